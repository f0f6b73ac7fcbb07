#pragma once
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "modulation/LFO.h"

namespace Quillon::dsp {

// Stereo phaser: per channel 2 to 12 first-order all-pass stages with feedback
// from the end of the chain to its input, a level compensation that follows the
// feedback, and a mix of the dry input with the chain output:
// out = (chain x compensation x gain + in) / (1 + gain). The corner frequency
// is swept by the LFO child (one value per block, the right channel offset by
// "Stereo" degrees) and can be moved directly by input 5; the per-sample
// coefficients are slew-limited.
//
// Inputs: 0, 1 audio (with input 1 or output 1 absent, only the left channel
// is processed); 2 "Gain", 3 LFO rate, 4 "Feedback", 5 corner frequency,
// 6 "LFOAmount", 7 "Stereo" modulation. Outputs 0, 1.
// DoInit allocates; the block path allocates nothing.
class Phaser final : public ModuleContainer<LFO> {
public:
    // Own records, after the LFO's.
    enum Param : uint32_t {
        kGain = LFO::kNumParams,
        kFreq,
        kNPoles,
        kFeedback,
        kLFOAmount,
        kStereo,
        kLFOWaveform,
    };
    enum Input : uint32_t {
        kGainInput = 2,
        kRateInput = 3,
        kFeedbackInput = 4,
        kFreqInput = 5,
        kLFOAmountInput = 6,
        kStereoInput = 7,
        kNumInputs = 8
    };

    explicit Phaser(uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // The static coefficient from "Freq", the coefficient channel `ch` reached
    // at the end of the last block, and the stage count.
    float GetStaticCoefficient() const noexcept { return coefficient_; }
    float GetChannelCoefficient(uint32_t ch) const noexcept { return coefSmoother_[ch & 1].GetCurrent(); }
    uint32_t GetStageCount() const noexcept { return stages_; }

private:
    static constexpr uint32_t kMaxStages = 12;
    enum Buffer : uint32_t { kFeedbackBuf, kCompensationBuf, kGainBuf, kNormaliserBuf, kCoefL, kCoefR, kNumBuffers };
    struct Channel {
        float previousInput = 0.0f;
        float stage[kMaxStages] = {};    // previous stage outputs
        float working[kMaxStages] = {};  // this frame's stage outputs
    };

    float Own(uint32_t id) noexcept { return GetOwnParameterValue(id - FirstOwnId()); }
    ModuleParam& OwnRecord(uint32_t id) noexcept { return OwnParam(id - FirstOwnId()); }
    bool OwnChanged(uint32_t id) const noexcept { return IsOwnParameterChanged(id - FirstOwnId()); }
    float* Buf(uint32_t k) noexcept { return buffers_.data() + size_t(k) * stride_; }
    void ClearState() noexcept;
    void RunChannel(Channel& s, const float* in, float* out, const float* coef, uint32_t n) noexcept;

    double twoFs_ = 88200.0;
    float omega_ = 6.2831853f;
    float coefficient_ = 0.98585f;
    uint32_t stages_ = 2;
    float halfDepth_ = 0.0f;
    bool sweeping_ = false;
    int32_t waveform_ = 0;
    Channel state_[2];
    uint32_t stride_ = 0;
    AlignedFloatVector buffers_;
    AlignedFloatVector lfoOut_;
    SmootherInterpLPF feedbackSmoother_{0.01};
    SmootherInterpLPF gainSmoother_{0.01};
    SmootherSRL coefSmoother_[2] = {SmootherSRL(0.01f, 1, 1.0f), SmootherSRL(0.01f, 1, 1.0f)};
};

}  // namespace Quillon::dsp
