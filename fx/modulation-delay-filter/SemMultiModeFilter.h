#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Resonant two-pole state-variable filter whose "MultiMode" control sweeps
// continuously from low-pass (0) through a notch at half level (0.5) to
// high-pass (1); "BandPassSwitch" cross-fades to the band-pass output over
// 10 ms. The filter runs two half-steps per sample (2x oversampled, the input
// linearly interpolated, no decimation filter) with a tanh-like saturator on
// the integrators' input, so it stays bounded at any resonance. Three analog
// imperfections: a per-block random jitter of the resonance (+0.01 x u) and of
// the FM pitch (+0.1 x u semitones), u drawn from a linear congruential
// generator in [-0.5, 1.5); a 2.5 % brightness wobble driven by a 50 Hz sine;
// and a larger gain of the low-pass integrator above 5 kHz (e, 0.6 at 20 kHz).
//
// "Cutoff" is read as Hz: an owner installs its frequency mapping before Init
// (the voice filter: exponential 20..20000 Hz); Init copies the record's range,
// which bounds every cutoff. Frequency modulation by input 6 (audio) is applied
// per sample ("FMIsAudioRate" on) or once per block, "FMAmount" 1 meaning 120
// semitones per unit of the source, the source clamped to -1..1.
//
// Safeguards beyond the textbook state-variable filter, each for safety or for
// the same sound at every rate:
// - the cutoff is always clamped to the record's range (and below 0.9 x rate),
//   also without FM, so a plain value set out of range cannot detune the
//   integrators into instability;
// - the high-cutoff term e is computed from the clamped cutoff (an unclamped FM
//   excursion drove it to hundreds and the filter rang at Nyquist), and it is
//   scaled by 48 kHz / rate above 48 kHz, so the tuning it adds at the higher
//   rates (up to 384 kHz) is the one it adds at 48 kHz;
// - the smoothed control slices are filled for the block's frame count, not
//   for the full block size, so a short block continues where it stopped;
// - switched from mono to stereo, the right channel continues from the left's
//   state instead of from its own stale state.
//
// Channels: inputs 0, 1 audio; 2..5 modulation of "Cutoff", "Resonance",
// "FMAmount", "MultiMode" (first sample, when marked); 6 FM source (audio).
// Outputs 0, 1; with "Stereo" 0 only channel 0 is processed and written.
// DoInit allocates; UpdateParameters and Process never allocate, lock or throw.
//
// Voices side by side: with SetDeferChannels(true) Process prepares the block
// (the control slices and the integrators' coefficients) and leaves its
// channel loop pending; RunPending then runs the pending loops of several
// filters four channels to an SSE register, two registers side by side (the
// last group padded with repeats of its last channel). Every lane does the
// scalar loop's operations in the scalar loop's order, so each channel gets
// exactly the samples it gets alone.
class SemMultiModeFilter final : public UnitModule {
public:
    enum Param : uint32_t {
        kCutoff,          // Hz once an owner installed its mapping
        kResonance,       // 0..1; damping k = 2 - 1.96364117 x value
        kMultiMode,       // 0 low-pass, 0.5 notch, 1 high-pass
        kBandPassSwitch,  // 1: band-pass output
        kStereo,          // 1 (constructor): both channels
        kFMAmount,        // 1: 120 semitones per unit of the FM source
        kFMIsAudioRate,   // 1 (constructor): FM per sample
        kNumParams
    };
    enum Input : uint32_t {
        kCutoffInput = 2,
        kResonanceInput = 3,
        kFMAmountInput = 4,
        kMultiModeInput = 5,
        kFMSourceInput = 6,
        kNumInputs = 7
    };

    explicit SemMultiModeFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // Channels the blocks render as "Stereo" stands now: 1 leaves output 1
    // unwritten.
    uint32_t GetChannelCount() const noexcept { return channels_; }

    // Grouped rendering (see above). The pending loop keeps the context's
    // channel pointers until RunPending.
    void SetDeferChannels(bool on) noexcept { deferChannels_ = on; }
    bool HasPendingChannels() const noexcept { return pending_.channels != 0; }
    static void RunPending(SemMultiModeFilter* const* filters, uint32_t count) noexcept;

private:
    struct Lane;
    // 4 G lanes in G registers.
    template <uint32_t G>
    static void RunLanes(const Lane* lanes, uint32_t n) noexcept;
    enum Slice : uint32_t { kMode, kRes, kG, kBandPass, kK, kA, kB, kC, kD, kSine, kE, kNumSlices };
    float* Slice(uint32_t s) noexcept { return work_.data() + size_t(s) * stride_; }
    float ClampCutoff(float f) const noexcept;
    float HighCutoffTerm(float clampedCutoff) const noexcept;
    float CutoffCoefficient(float clampedCutoff) const noexcept;
    void FillCutoff(const ProcessContext& context, uint32_t n, float u);
    // The wobble sine of the block into its slice, from its last two values.
    void FillSine(float y1, float y2, uint32_t n) noexcept;
    template <uint32_t N>
    void RunChannels(const float* const* inputs, float* const* outputs, uint32_t n) noexcept;

    struct Channel {
        float s1 = 0.0f;  // band-pass integrator
        float s2 = 0.0f;  // low-pass integrator
        float previousInput = 0.0f;
        float previousHalfOutput = 0.0f;  // for the wobble
    };

    float rate_ = 48000.0f;
    float invRate_ = 1.0f / 48000.0f;
    float sineStep_ = 0.0f;    // 2 pi 50 Hz / rate
    float sineTwoCos_ = 2.0f;  // 2 cos(sineStep_)
    float sinePhase_ = 0.0f;   // radians
    bool highRate_ = false;    // above 48 kHz: the high-cutoff term is retuned
    uint32_t noise_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t stride_ = 0;
    uint32_t channels_ = 2;
    float fmAmount_ = 0.0f;
    float lower_ = 0.0f;
    float upper_ = 1.0f;
    Channel state_[2];
    struct Pending {
        const float* inputs[2] = {};
        float* outputs[2] = {};
        uint32_t frames = 0;
        uint32_t channels = 0;  // 0: nothing pending
        float sine1 = 0.0f;     // the wobble sine's last two values before the block
        float sine2 = 0.0f;
    };
    Pending pending_;
    bool deferChannels_ = false;
    SmootherInterpLPF modeSmoother_{0.01};
    SmootherInterpLPF resonanceSmoother_{0.01};
    SmootherInterpLPF gSmoother_{0.00020392};
    SmootherInterpLPF bandPassSmoother_{0.01};
    AlignedFloatVector work_;
};

}  // namespace Quillon::dsp
