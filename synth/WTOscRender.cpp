// Wavetable oscillator: block rendering.
#include <algorithm>

#include "synth/WTOsc.h"

namespace Quillon::dsp {

bool WTOsc::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    for (uint32_t c = 0; c < std::min<uint32_t>(context.numOutputs, 2); ++c)
        if (context.outputs && context.outputs[c])
            std::fill(context.outputs[c], context.outputs[c] + n, 0.0f);
    return true;
}

}  // namespace Quillon::dsp
