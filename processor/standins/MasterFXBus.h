#pragma once
#include <cstdint>
#include <string>

#include "processor/standins/ConvolutionReverb.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-in for the master effects bus until the master-bus subsystem lands:
// 171 parameter ids ("Delay" and "Reverb" sides, then its own "FX_Enable" last,
// 2 steps), 46 inputs (the two layer mixes, then modulation), 2 outputs. It
// does not pass the layer mixes through.
//
// It holds the convolution reverb (its stand-in), whose "Resource worker"
// starts while the bus is constructed. Terminate stops that worker; a second
// call finds nothing left to stop. A bus whose worker cannot be started is not
// constructed (std::system_error).
//
// STAND-IN ONLY: record 169, "StandIn_TestTone" (normalised level, 0 at
// construction), makes the bus output a 1 kHz sine of that level x 0.05 on both
// channels (0.5 at the processor's output at full level), so that the output
// stage can be checked end to end through a host before any engine sounds.
class MasterFXBus final : public standins::StandInModule {
public:
    static constexpr uint32_t kTestTone = 169;
    static constexpr uint32_t kFxEnable = 170;
    static constexpr uint32_t kNumParameters = 171;
    static constexpr uint32_t kNumInputs = 46;
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr float kTestToneHz = 1000.0f;
    static constexpr float kTestToneScale = 0.05f;

    explicit MasterFXBus(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool) override { phase_ = 0.0; }
    bool Process(const dsp::ProcessContext& context) override;
    // Stops the reverb's worker (the bus's delay stage has no thread).
    void Terminate() override { convolutionReverb_.Terminate(); }

    dsp::ConvolutionReverb& GetConvolutionReverb() noexcept { return convolutionReverb_; }

    // Values of the delay (k 0..8) and reverb (k 0..4) stages for the editor's
    // destination display; the stand-in bus has neither stage, so they read 0.
    float GetDelayParameterPlain(uint32_t /*k*/) const noexcept { return 0.0f; }
    float GetReverbParameterPlain(uint32_t /*k*/) const noexcept { return 0.0f; }

private:
    double phase_ = 0.0;      // cycles, 0..1
    double increment_ = 0.0;  // cycles per sample
    // Its worker touches nothing of the bus but the reverb.
    dsp::ConvolutionReverb convolutionReverb_;
};

}  // namespace Quillon::Processor
