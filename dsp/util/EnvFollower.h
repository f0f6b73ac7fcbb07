#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Envelope follower: input gain (dB, smoothed, modulated by input 2) -> level
// detector -> optional gate -> fixed linear gain -> one-pole attack/release
// smoothing. The detector is RMS over a sliding window (a running sum of squared
// samples kept in a double-precision history, one add and one subtract per
// sample) or, for a window of at most one sample, the peak. The RMS detector
// compares the gate threshold before the fixed gain, the peak detector after it.
// Attack and release coefficients 1 - exp(-5 / (time x rate)) reach about 99.3 %
// of a step after the given time; an envelope below 1e-6 snaps to 0.
//
// It follows its own inputs (mean of the two magnitudes in stereo) or, with
// "Source" exactly 1 and a side-chain present, the host's side-chain. It can clip
// its output to 0..1, write one value per block instead of one per sample, and
// copy the gained left input and the envelope to two auxiliary outputs starting at
// the feedback index; each auxiliary output is written only when the context has
// it.
//
// Channels: inputs 0, 1 (left, right), 2 (modulation of "Gain"); output 0.
// Buffers and the history are sized in DoInit; UpdateParameters and Process never
// allocate. A block longer than DoInit's block size renders nothing.
class EnvFollower final : public UnitModule {
public:
    enum Param : uint32_t {
        kAttack,               // seconds, 0.001..5 (0.005)
        kRelease,              // seconds, 0.001..5 (0.01)
        kRmsWindowMs,          // 0..100 ms (10); at most one sample: peak detector
        kFixedLinearGain,      // 0..100 (sqrt 2)
        kGain,                 // input gain, -24..24 dB (0)
        kStereoInput,          // > 0.5: mean of the left and right magnitudes
        kThreshold,            // gate threshold, -120..0 dB (-120: gate off)
        kThresholdActive,      // > 0.5: gate on (with the threshold above its lowest)
        kSource,               // exactly 1: follow the side-chain
        kConfClipOutput,       // > 0.5: clamp the output to 0..1
        kEnableFeedbacks,      // > 0.5: gained input and envelope to two aux outputs
        kConfCntrlRateOutput,  // > 0.5: one output value per block
        kNumParams
    };
    static constexpr uint32_t kGainModulationInput = 2;
    static constexpr float kMaxWindowMs = 100.0f;

    EnvFollower(const std::string& name, int32_t feedbackIndex);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    float GetEnvelope() const noexcept { return envelope; }
    int32_t GetWindow() const noexcept { return window; }

private:
    float* WorkBuffer(uint32_t k) noexcept { return work.data() + size_t(k) * padded; }

    float sampleRate = 1.0f;
    float fixedGain = 1.4142135f;
    uint8_t stereo = 0;
    uint8_t controlRateOutput = 0;
    float envelope = 0.0f;
    uint8_t gateActive = 0;
    float threshold = 0.0f;
    DelayLineBase<double> history;  // squared, scaled magnitudes of the RMS window
    double rmsSum = 0.0;
    double inverseWindow = 1.0;
    int32_t window = 1;  // RMS window in samples, at least 1
    uint8_t rmsOn = 0;
    float coefficients[2] = {1.0f, 1.0f};  // [0] release, [1] attack
    // Four buffers of `padded` floats: per-sample gain, gained left, gained right,
    // control-rate envelope.
    AlignedFloatVector work;
    uint32_t padded = 0;
    SmootherLPF gainSmoother{0.01, 1};
    int32_t feedbackIndex = 0;
};

}  // namespace Quillon::dsp
