#pragma once
#include <array>
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Voice stacker of the oscillators: turns one oscillator voice into up to
// `maxVoices` copies and tells the owner, block by block, how many copies to
// render (GetActiveVoiceCount), the frequency ratio of each (GetVoiceRatio),
// the phase each starts at (GetVoicePhase, read at the owner's reset) and two
// per-sample gain curves per copy (GetLeftGains, GetRightGains). It renders no
// audio.
//
// Modes: 0 detune spread (copies symmetric around the pitch over
// +-0.06 x "Detune" semitones; a fractional "Voices" fades the top copy in and
// moves the inner copies from the even layout of one copy less to the new
// one), 1 chord (copies take the notes of one of twelve chords in turn,
// wrapping into higher octaves), 2 supersaw (seven copies at fixed ratios
// scaled by the cube of the normalised "Detune", a centre/side balance from
// "Mix", applied at once every block).
//
// Levels and pans are slew-limited (a full unit per 0.2 s) per copy; a copy
// stays active until its level has reached 0. Pans come from a fixed layout
// per copy count (interpolated for a fractional count) and are scaled about
// the centre by the smoothed "Stereo" amount. Gains are normalised per sample
// to constant power: left_k = (0.5 - u_k) 2 g_k / sqrt(sum of the left values),
// likewise right, u_k = (pan_k - 0.5) x stereo. A channel whose sum is 0 (all
// copies silent) gets gains 0 instead of a division by zero.
//
// Capacity: 1..8 copies (values outside are clamped; the pan layout has eight
// rows); supersaw uses min(7, capacity) copies. Random start phases (supersaw)
// come from a private xorshift32 state seeded by the constructor (0: a seed
// from the clock, MakeSeed). Buffers are made in DoInit; Process neither
// allocates nor locks; any frame count up to the block size works.
class Unison final : public UnitModule {
public:
    enum Param : uint32_t {
        kMode,          // stepped 0..2: detune spread, chord, supersaw
        kVoices,        // linear 1..maxVoices; the fraction fades the next copy in
        kDetune,        // spread; owners re-map it (0..100 exponential in the oscillators)
        kStereo,        // 0: all copies centred
        kChord,         // stepped 0..11: chord of mode 1
        kMix,           // supersaw centre/side balance
        kOn,            // > 0.5: stacking on (default 1); otherwise one copy
        kPhaseControl,  // scale of the fixed start-phase spread of mode 0 (default 1), read at reset
        kNumParams
    };
    enum Input : uint32_t { kVoicesInput, kDetuneInput, kStereoInput, kChordInput, kMixInput, kNumInputs };
    enum Mode : int32_t { kDetuneSpread, kChordStack, kSupersaw };

    static constexpr uint32_t kMaxCapacity = 8;
    static constexpr uint32_t kSupersawCopies = 7;
    static constexpr uint32_t kChordCount = 12;

    explicit Unison(uint32_t maxVoices, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    uint32_t GetMaxVoices() const noexcept { return maxVoices; }
    // Copies 0 .. GetActiveVoiceCount() - 1 are rendered this block (at least 1).
    uint32_t GetActiveVoiceCount() const noexcept { return activeVoiceCount; }
    // The last GetNewVoiceCount() active copies became audible this block.
    uint32_t GetNewVoiceCount() const noexcept { return newVoiceCount; }
    // Frequency ratio of copy v this block (1: the played pitch).
    float GetVoiceRatio(uint32_t v) const noexcept { return voiceRatios[v]; }
    // Start phase of copy v in [0, 1), fresh after every reset.
    float GetVoicePhase(uint32_t v) const noexcept { return voicePhases[v]; }
    // Per-sample gains of copy v for this block's frames (v below the active count).
    const float* GetLeftGains(uint32_t v) const noexcept { return leftGains[v]; }
    const float* GetRightGains(uint32_t v) const noexcept { return rightGains[v]; }
    // Every copy's gains hold one value over this block (levels, pans and the
    // stereo amount at rest): an owner may read sample 0 and multiply by it.
    bool AreGainsConstant() const noexcept { return gainsConstant; }
    // The owner should render in stereo this block.
    bool IsStereoActive() const noexcept { return stereoActive; }
    // Restarts the random sequence of the supersaw phases (MakeSeed(seed)).
    void SetSeed(uint32_t seed) noexcept;

    // Semitone offsets of chord c (0..11), in the order the copies take them.
    struct Chord {
        uint32_t length;
        std::array<int32_t, 4> notes;
    };
    static const std::array<Chord, kChordCount>& ChordTable() noexcept;

private:
    float VoiceCountValue(const ProcessContext& context) noexcept;
    void TargetsFor(float voices, bool jump) noexcept;
    void ComputeRatios(const ProcessContext& context) noexcept;
    void ComputePhases() noexcept;
    float StereoAmount(const ProcessContext& context) noexcept;
    void RenderGains(uint32_t frames) noexcept;
    void RenderConstantGains(uint32_t frames) noexcept;
    float NextUniform() noexcept;

    AlignedFloatVector blockBuffer;  // stereo amount, then the left, then the right gains of every copy
    float* stereoBuffer = nullptr;
    std::array<float*, kMaxCapacity> leftGains{};
    std::array<float*, kMaxCapacity> rightGains{};
    uint32_t maxVoices;
    uint32_t newVoiceCount = 0;
    uint32_t activeVoiceCount = 1;
    uint32_t previousVoiceCount = 1;
    float lastVoices = 0.0f;
    int32_t mode = kDetuneSpread;
    std::array<float, kMaxCapacity> voiceRatios{};
    std::array<float, kMaxCapacity> voicePhases{};
    std::array<SmootherSRL, kMaxCapacity> gainSmoothers;
    std::array<SmootherSRL, kMaxCapacity> panSmoothers;
    SmootherInterpLPF stereoSmoother;
    uint32_t blockSize = 0;
    uint32_t randomState;
    bool stackOn = true;
    float phaseControl = 1.0f;
    bool stereoActive = false;
    bool gainsConstant = false;
};

}  // namespace Quillon::dsp
