#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "fx/master/MasterDelay.h"
#include "fx/master/MasterFXWrapper.h"
#include "fx/master/MasterReverb.h"

namespace Quillon::Processor {

// The master effects bus, last audio module of the processor's block: the two
// layer mixes summed (the dry sum), passed through the delay stage ("Delay")
// and then the reverb stage ("Reverb"), each a MasterFXWrapper around its
// selector, and cross-faded against the dry sum by "FX_Enable":
//   out = dry + (chain - dry) * f,  f a 10 ms one-pole (1 effects in, 0 out).
// Once the fade has settled at 0 only the dry sum is computed and neither stage
// runs (their parameter changes stay pending); in that first settled block
// both stages are reset once (soft). Switching back on before the fade settles
// cancels that reset. After any reset the fade runs once from the opposite
// end.
//
// Ids (171): 0..85 the delay stage (its selector 0..81), 86..169 the reverb
// stage (its selector 86..165), 170 "FX_Enable".
//
// Inputs (46): 0, 1 layer A's mix, 2, 3 layer B's; 4 the delay stage's
// "OutputGain" modulation, 5 the reverb stage's, 6 the delay stage's
// "SendLevel" modulation, 7 the reverb stage's; 8..32 the delay selector's
// modulation inputs (the stage's inputs 4..28), 33..45 the reverb selector's
// (the stage's inputs 4..16). A null input reads as unmodulated (a null layer
// channel as silence). Outputs: 2.
//
// The block path allocates, locks and throws nothing; buffers are sized in
// DoInit. No latency of its own.
class MasterFXBus final
    : public dsp::ModuleContainer<MasterFXWrapper<MasterDelay>, MasterFXWrapper<MasterReverb>> {
    using Base = dsp::ModuleContainer<MasterFXWrapper<MasterDelay>, MasterFXWrapper<MasterReverb>>;

public:
    using DelayStage = MasterFXWrapper<MasterDelay>;
    using ReverbStage = MasterFXWrapper<MasterReverb>;
    static constexpr uint32_t kNumInputs = 46;
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr uint32_t kDelayFirst = 0;
    static constexpr uint32_t kReverbFirst = 86;
    static constexpr uint32_t kFxEnable = 170;
    static constexpr uint32_t kNumParameters = 171;
    static constexpr uint32_t kDelayDestinations = 9;   // modulation destinations 157..165
    static constexpr uint32_t kReverbDestinations = 5;  // 166..170
    static constexpr double kFadeSeconds = 0.01;

    explicit MasterFXBus(const std::string& name);

    DelayStage& Delay() noexcept { return Child<0>(); }
    ReverbStage& Reverb() noexcept { return Child<1>(); }
    dsp::ConvolutionReverb& GetConvolutionReverb() noexcept {
        return Reverb().Selector().Convolution().Reverb();
    }
    const dsp::ConvolutionReverb& GetConvolutionReverb() const noexcept {
        return const_cast<MasterFXBus*>(this)->GetConvolutionReverb();
    }

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // Normalised value (0..1) of the parameter behind master-effect modulation
    // destination 157 + k (k 0..8) and 166 + k (k 0..4) for the running effect
    // types; 0 for other k and where the running type has no such parameter.
    float GetDelayDestinationValue(uint32_t k);
    float GetReverbDestinationValue(uint32_t k);

    // Ids the bus writes itself (each block): both selectors' "WetInternal" and
    // the wet amounts it forwards to. A host's write to them is overwritten.
    static bool IsEngineDrivenParameter(uint32_t id) noexcept;

    // The fade in force (1 effects in, 0 out) and whether its settled off state
    // has been reached; for tests and the editor.
    double GetFade() const noexcept { return fade_.GetCurrent(); }
    bool IsSettledOff() const noexcept { return !enabled_ && fade_.IsSettled(); }

private:
    enum Slice : uint32_t { kDryLeft, kDryRight, kDelayLeft, kDelayRight, kFadeTrajectory, kNumSlices };
    float* SliceOf(Slice s) noexcept { return buffers_.data() + size_t(s) * stride_; }

    bool enabled_ = true;
    bool resetArmed_ = false;
    dsp::SmootherLPF fade_{kFadeSeconds, 1};
    dsp::AlignedFloatVector buffers_;
    size_t stride_ = 0;
    std::array<const float*, 29> delayInputs_{};
    std::array<float*, 2> delayOutputs_{};
    std::array<const float*, 17> reverbInputs_{};
};

}  // namespace Quillon::Processor
