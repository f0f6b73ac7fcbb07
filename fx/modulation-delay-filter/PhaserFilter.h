#pragma once
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// The phaser as a per-voice filter: 2 to 12 first-order all-pass stages with
// feedback from the end of the chain to its input, no oscillator. The output
// is (chain input + chain output) x half the level compensation, so "Gain"-free
// notches sit where the chain's phase reaches an odd multiple of pi. The corner
// frequency ("Freq", its modulation and an exponential FM of ten octaves per
// unit of the FM source's first sample) is set once per block and glides with
// a 1 ms one-pole from block to block, whatever the blocks' lengths. Both channels run in one four-lane
// vector (lanes 0 and 1); in mono only the left channel is written.
//
// Channels: inputs 0, 1 audio; 2..4 modulation of "Freq", "Feedback",
// "FMAmount"; 5 frequency-modulation source (absent or null reads as 0).
// Outputs 0, 1. DoInit allocates; the block path allocates nothing.
class PhaserFilter : public UnitModule {
public:
    enum Param : uint32_t {
        kFreq,      // Hz, exponential 20..20000, 5000 after construction
        kFeedback,  // 0..0.99
        kNPoles,    // 2..12 stages by 2
        kStereo,    // 1: both channels
        kFMAmount,  // 1: ten octaves per unit of the FM source
        kNumParams
    };
    enum Input : uint32_t {
        kFreqInput = 2,
        kFeedbackInput = 3,
        kFMAmountInput = 4,
        kFMSourceInput = 5,
        kNumInputs = 6
    };

    PhaserFilter();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // Channels the blocks render as "Stereo" stands now: 1 leaves output 1
    // unwritten.
    uint32_t GetChannelCount() const noexcept { return stereo_ ? 2u : 1u; }

    // The all-pass coefficient in use (lane 0) and the stage count.
    float GetCoefficient() const noexcept { return coefficient_[0]; }
    uint32_t GetStageCount() const noexcept { return stages_; }

private:
    static constexpr uint32_t kLanes = 4;
    static constexpr uint32_t kMaxStages = 12;
    // Four lanes each: lane 0 left, lane 1 right, lanes 2 and 3 idle.
    struct alignas(16) State {
        float previousInput[kLanes];
        float stage[kMaxStages][kLanes];    // previous stage outputs
        float working[kMaxStages][kLanes];  // this frame's stage outputs
    };
    static_assert(sizeof(State) == 400);

    float TargetFrequency(const ProcessContext& context);
    void SetCoefficient(double frequency) noexcept;
    void ClearState() noexcept;

    double twoFs_ = 88200.0;
    alignas(16) float coefficient_[kLanes] = {};
    uint32_t stages_ = 2;
    bool stereo_ = false;
    float fLow_ = 20.0f;
    float fHigh_ = 20000.0f;
    State state_{};
    uint32_t stride_ = 0;
    AlignedFloatVector feedback_;
    AlignedFloatVector halfCompensation_;
    SmootherInterpLPF feedbackSmoother_{0.01};
    SmootherLPF frequencySmoother_{0.005};
    uint32_t frequencyFrames_ = 1;  // the block length the corner's step is set for
};

}  // namespace Quillon::dsp
