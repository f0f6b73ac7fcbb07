#include "processor/standins/MasterFXBus.h"

#include <cmath>
#include <numbers>

namespace Quillon::Processor {

MasterFXBus::MasterFXBus(const std::string& name)
    : StandInModule(name, kNumInputs, kNumOutputs, kNumParameters, {{kTestTone, "Bus"}}) {
    Define(kTestTone, "StandIn_TestTone");
    Define(kFxEnable, dsp::ModuleParam("FX_Enable", 2, 0.0f, 1.0f));
}

void MasterFXBus::DoInit(uint32_t, float sampleRate) {
    increment_ = sampleRate > 0.0f ? double(kTestToneHz) / double(sampleRate) : 0.0;
    phase_ = 0.0;
}

bool MasterFXBus::Process(const dsp::ProcessContext& context) {
    ClearOutputs(context);
    const float level = GetParameterValue(kTestTone) * kTestToneScale;
    if (!(level > 0.0f) || !context.outputs)
        return true;
    double phase = phase_;
    for (uint32_t i = 0; i < context.numFrames; ++i) {
        const float s = level * float(std::sin(2.0 * std::numbers::pi * phase));
        for (uint32_t ch = 0; ch < context.numOutputs; ++ch)
            if (context.outputs[ch])
                context.outputs[ch][i] = s;
        phase += increment_;
        phase -= std::floor(phase);
    }
    phase_ = phase;
    return true;
}

}  // namespace Quillon::Processor
