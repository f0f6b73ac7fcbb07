/*
 * Adds the two layers' stereo mixes into the bus's stereo output. The reverb is built with the bus
 * but takes no part in the sum.
 */
#include "processor/standins/MasterFXBus.h"

#include <algorithm>

namespace Quillon::Processor {

MasterFXBus::MasterFXBus(const std::string& name)
    : StandInModule(name, kNumInputs, kNumOutputs, kNumParameters, {{kFxEnable, "Bus"}}), convolutionReverb_("") {
    Define(kFxEnable, dsp::ModuleParam("FX_Enable", 2, 0.0f, 1.0f));
}

bool MasterFXBus::Process(const dsp::ProcessContext& context) {
    if (!context.outputs)
        return true;
    for (uint32_t ch = 0; ch < std::min(context.numOutputs, kNumOutputs); ++ch) {
        float* out = context.outputs[ch];
        if (!out)
            continue;
        // Layer A's channel, then layer B's; an absent one adds nothing.
        const float* a = context.inputs && ch < context.numInputs ? context.inputs[ch] : nullptr;
        // Layer B's pair sits two inputs after layer A's. With three inputs, output 1 looks for
        // input 3, finds it absent and carries layer A alone.
        const float* b = context.inputs && ch + 2 < context.numInputs ? context.inputs[ch + 2] : nullptr;
        for (uint32_t i = 0; i < context.numFrames; ++i)
            out[i] = (a ? a[i] : 0.0f) + (b ? b[i] : 0.0f);
    }
    return true;
}

}  // namespace Quillon::Processor
