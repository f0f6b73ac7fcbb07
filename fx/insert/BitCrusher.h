#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::dsp {

// Fast single-precision approximations the crusher's companding uses in place
// of library calls (x > 0 for the logarithms; about 1e-4 absolute error).
namespace crusher {
// log2 from the float's bits read as an integer plus a rational correction of
// the mantissa taken in [0.5, 1).
float FastLog2(float x) noexcept;
// log2 from the exponent field plus a cubic of the mantissa in [1, 2).
float FastLog2Cubic(float x) noexcept;
// 2^d from a cubic of the fraction added into the exponent field; d below
// -126 gives 0.
float FastPow2(float d) noexcept;
}  // namespace crusher

// Sample-rate and word-length reduction of a stereo signal.
//
// Per channel: input gain, a first-order DC blocker (5 Hz), optionally two
// cascaded trapezoidal state-variable low-passes just under the reduced rate's
// Nyquist frequency ("Aliasing" opens them toward 22.05 kHz), a phase counter
// that takes a new sample every P = rate / target frames (the fraction is
// kept, so non-integer periods work) and either holds it ("Mode" 1) or ramps
// linearly toward it ("Mode" 0), optional mu-law companding ("Scale" is mu),
// a mid-rise quantizer with 2^bits levels over -1..1 (fractional bit depths
// allowed) and a dead zone that snaps small values to exact 0, expansion, and
// a dry/wet mix from which the input gain is divided out again.
//
// Jitter: "JitterMode" 0 offsets the target rate by up to +-J/200 of itself,
// redrawn every fs/"JitterRate" samples (checked at block starts); mode 1
// lengthens each channel's period per block by a random 1.1..2.3 with a
// probability of 0.9 J percent.
// Random numbers: xorshift32, seeded at construction (seed 0 asks MakeSeed for
// a clock-and-counter seed); a reset keeps the random state and the periods.
//
// Inputs: 0, 1 audio; 2 "Wet", 3 "Bitdepth", 4 "Downsample" or "Frequency",
// 5 "Jitter", 6 "Aliasing", 7 "Scale" modulation; 8, 9 feedback returns.
// Outputs: 0, 1 audio; 2, 3 feedback sends. The feedback path runs only when
// "ConfFeedbackOn" is on and both sends and both returns are present and
// non-null (an adapter that passes two outputs switches it off).
// Audio thread: no allocation outside DoInit, no locks, no library calls in
// the per-sample loop; a block of 0 frames touches no frame.
class BitCrusher : public UnitModule {
public:
    enum Param : uint32_t {
        kWet,
        kBitdepth,
        kDownsample,
        kFrequency,
        kStereoBC,
        kAliasing,
        kJitter,
        kJitterRate,
        kJitterMode,
        kMode,
        kScale,
        kConfDownSample,
        kConfAliasing,
        kConfScale,
        kConfFeedbackOn,
        kInGainCompensated,
        kNumParams
    };
    enum Input : uint32_t {
        kInWet = 2,
        kInBitdepth,
        kInRate,
        kInJitter,
        kInAliasing,
        kInScale,
        kInReturnLeft,
        kInReturnRight,
        kNumInputs
    };
    static constexpr uint32_t kNumOutputs = 4;
    // The reference rate "Downsample" divides (Hz).
    static constexpr float kReferenceRate = 44100.0f;

    explicit BitCrusher(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    uint32_t GetRandomState() const noexcept { return random_; }
    // This block's sample period of channel c (frames per reduced sample).
    float GetPeriod(uint32_t c) const noexcept { return period_[c]; }
    float GetBitDepth() const noexcept { return lastBits_; }
    float GetTargetRate() const noexcept { return targetRate_; }
    float GetJitterOffset() const noexcept { return jitterOffset_; }

private:
    // One state-variable low-pass stage (trapezoidal integrators).
    struct SvfStage {
        float ic1[2] = {0.0f, 0.0f};
        float ic2[2] = {0.0f, 0.0f};
    };
    uint32_t NextRandom() noexcept { return NextXorShift32(random_); }
    void ComputeFilter() noexcept;
    void ComputePeriods() noexcept;
    void CrushChannel(uint32_t c, float* out, uint32_t n) noexcept;

    float rate_ = 48000.0f;
    float inverseRate_ = 1.0f / 48000.0f;
    uint32_t blockSize_ = 0;
    // DC blocker.
    float bDc_ = 1.0f, aDc_ = 0.0f;
    float dcState_[2] = {0.0f, 0.0f};
    // Rate reduction, per channel.
    float period_[2] = {1.0f, 1.0f};
    float inversePeriod_[2] = {1.0f, 1.0f};
    float phase_[2] = {0.0f, 0.0f};
    float held_[2] = {0.0f, 0.0f};
    float slope_[2] = {0.0f, 0.0f};
    // Quantizer: dead-zone threshold, half the level count, step, two steps.
    float deadZone_ = 0.0f, halfLevels_ = 1.0f, halfStep_ = 1.0f, step_ = 2.0f;
    float lastBits_ = -1.0f;
    float targetRate_ = 1.0f;
    float aliasing_ = 0.0f;
    float jitter_ = 0.0f;
    float jitterInterval_ = 0.0f;  // samples between redraws (mode 0)
    float jitterOffset_ = 0.0f;    // Hz added to the target rate (mode 0)
    uint32_t samplesElapsed_ = 0;
    float scale_ = 0.1f;
    float scaleThreshold_ = 0.1f;  // companding only above the range start of "Scale"
    // Anti-aliasing low-pass: both stages share a1..a3.
    float a1_ = 0.0f, a2_ = 0.0f, a3_ = 0.0f;
    SvfStage stages_[2];
    uint32_t random_;
    bool filterOn_ = false, compandingOn_ = false, feedbackOn_ = false;
    uint32_t channels_ = 2;
    uint32_t mode_ = 0, jitterMode_ = 0, rateSource_ = 0;
    float inputGain_ = 1.0f, inverseInputGain_ = 1.0f;
    SmootherInterpLPF wetSmoother_{0.005, 1, 1};
    AlignedFloatVector wet_;
};

}  // namespace Quillon::dsp
