/*
 * Copies one stereo block from inputs to outputs; the work sits in a static helper that needs no
 * EmptyModule object.
 */
#include "dsp/framework/EmptyModule.h"

#include <algorithm>

namespace Quillon::engine {

bool EmptyModule::Process(const dsp::ProcessContext& context) {
    CopyStereo(context);
    return true;
}

void EmptyModule::CopyStereo(const dsp::ProcessContext& context) noexcept {
    const uint32_t n = context.numFrames;
    for (uint32_t ch = 0; ch < 2 && ch < context.numOutputs; ++ch) {
        float* out = context.outputs[ch];
        if (!out)
            continue;
        const float* in = ch < context.numInputs ? context.inputs[ch] : nullptr;
        // When input and output share one buffer, the samples are already in place.
        if (!in)
            std::fill(out, out + n, 0.0f);
        else if (in != out)
            std::copy(in, in + n, out);
    }
}

}  // namespace Quillon::engine
