#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/UnitModule.h"
#include "synth/NoiseGenerator.h"
#include "synth/PolyBlepPhaseGen.h"
#include "synth/PolyBlepSaw.h"
#include "synth/PolyBlepSine.h"
#include "synth/PolyBlepSquare.h"
#include "synth/PolyBlepTriangle.h"

namespace Quillon::dsp {

// Ratios of the oscillators' "ModOscRatio" choices: 0.25, 0.5, then 1 to 48 in
// steps of 1 (one step of the parameter per entry).
inline constexpr uint32_t kModOscRatioCount = 50;
inline constexpr std::array<float, kModOscRatioCount> ModOscRatioTable = [] {
    std::array<float, kModOscRatioCount> t{};
    t[0] = 0.25f;
    t[1] = 0.5f;
    for (uint32_t i = 2; i < kModOscRatioCount; ++i)
        t[i] = float(i - 1);
    return t;
}();

// Small audio-rate modulation oscillator carried beside an oscillator's main
// source: one phase generator that runs every block, and per block the one
// shape "Waveform" selects: 0 sine (naive: it has no discontinuity), 1
// triangle, 2 falling saw, 3 rising saw, 4 square (band-limited, width 0.5),
// 5..9 noise of the noise generator's types 0..4 (violet, white, pink, red,
// integrated pink). Shapes not selected keep their state and resume from it.
//
// Pitch: "Freq" x 2^(("Semitone" + "Finetune") / 12), computed when one of
// them changes; inputs 0 and 1 (when present and marked as modulation) add
// their first sample to the normalised "Semitone" and "Finetune" for the
// block. The frequency is clamped to 0.01..40000 Hz.
//
// Outputs: 0 the waveform; 1 the wrap flags (1 where the phase wrapped) and 2
// the samples since the last wrap, both only with "HardSyncMaster" on (else 0
// and polyblep::kNoEvent everywhere). Null outputs are skipped.
//
// "Phase" restarts the phase at its value as soon as it changes; a reset
// restarts it there too. Buffers are made in DoInit; Process neither
// allocates nor locks; any frame count up to the block size works.
class ModOsc final : public UnitModule {
public:
    enum Param : uint32_t {
        kFreq,            // Hz, linear 0.01..40000 (default 0.01)
        kSemitone,        // semitones (owners re-map it, e.g. stepped -36..36)
        kFinetune,        // semitones (owners re-map it, e.g. -1..1)
        kPhase,           // start phase in cycles
        kWaveform,        // stepped 0..9, see the class comment
        kHardSyncMaster,  // >= 0.5: outputs 1 and 2 carry the wraps
        kNumParams
    };
    enum Input : uint32_t { kSemitoneInput, kFinetuneInput, kNumInputs };
    enum Output : uint32_t { kWave, kWrapFlags, kSinceWrap, kNumOutputs };
    enum Waveform : int32_t { kSine, kTriangle, kSawDown, kSawUp, kSquare, kFirstNoise, kNumWaveforms = 10 };

    static constexpr float kMinFrequency = 0.01f;
    static constexpr float kMaxFrequency = 40000.0f;

    // noiseSeed: the noise generator's seed (0: drawn from the clock).
    explicit ModOsc(const std::string& name, uint32_t noiseSeed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Frequency (Hz) the last block ran at.
    float GetFrequency() const noexcept { return lastFrequency; }
    // Restarts the noise sequence (NoiseGenerator::SetSeed; 0 reads the clock,
    // so not on the audio thread then).
    void SetNoiseSeed(uint32_t seed) noexcept { noise.SetSeed(seed); }

private:
    PolyBlepPhaseGen phaseGen;
    PolyBlepSine sine;
    PolyBlepSquare square;
    PolyBlepSaw saw;
    PolyBlepTriangle triangle;
    NoiseGenerator noise;
    float frequency = kMinFrequency;  // from the parameters, without modulation
    float lastFrequency = kMinFrequency;
    int32_t waveform = kSine;
    uint32_t blockSize = 0;
    uint32_t padded = 0;
    AlignedFloatVector work;  // phase, increment, wrap timing (samples to the next wrap), waveform
};

// The eight modulation oscillators of an oscillator with unison, each named
// "ModOsc".
using ModOscBank = std::array<ModOsc, 8>;
ModOscBank ConstructModOscs();

}  // namespace Quillon::dsp
