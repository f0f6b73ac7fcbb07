#pragma once
#include <cstdint>
#include <string>

#include "fx/master/ConvolutionReverb.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-in for the master effects bus until the master-bus subsystem lands:
// 171 parameter ids ("Delay" and "Reverb" sides, then its own "FX_Enable" last,
// 2 steps), 46 inputs (the two layer mixes, then modulation), 2 outputs. It
// outputs the sum of the two layer mixes (left = input 0 + input 2, right =
// input 1 + input 3), as the real bus does with its effects off; it has no
// effects to switch on.
//
// It holds the convolution reverb, whose "Resource worker" starts while the
// bus is constructed; the bus initialises and resets it with itself (so it
// builds the impulse response it is given) but never runs it: with the bus's
// effects off its engines wait for it. Terminate stops that worker; a second
// call finds nothing left to stop. A bus whose worker cannot be started is not
// constructed (std::system_error).
class MasterFXBus final : public standins::StandInModule {
public:
    static constexpr uint32_t kFxEnable = 170;
    static constexpr uint32_t kNumParameters = 171;
    static constexpr uint32_t kNumInputs = 46;
    static constexpr uint32_t kNumOutputs = 2;

    explicit MasterFXBus(const std::string& name);

    bool Process(const dsp::ProcessContext& context) override;
    void DoInit(uint32_t blockSize, float sampleRate) override { convolutionReverb_.Init(blockSize, sampleRate); }
    void DoReset(bool hard) override { convolutionReverb_.Reset(hard); }
    // Stops the reverb's worker (the bus's delay stage has no thread).
    void Terminate() override { convolutionReverb_.Terminate(); }

    dsp::ConvolutionReverb& GetConvolutionReverb() noexcept { return convolutionReverb_; }
    const dsp::ConvolutionReverb& GetConvolutionReverb() const noexcept { return convolutionReverb_; }

    // Values of the delay (k 0..8) and reverb (k 0..4) stages for the editor's
    // destination display; the stand-in bus has neither stage, so they read 0.
    float GetDelayParameterPlain(uint32_t /*k*/) const noexcept { return 0.0f; }
    float GetReverbParameterPlain(uint32_t /*k*/) const noexcept { return 0.0f; }

private:
    // Its worker touches nothing of the bus but the reverb.
    dsp::ConvolutionReverb convolutionReverb_;
};

}  // namespace Quillon::Processor
