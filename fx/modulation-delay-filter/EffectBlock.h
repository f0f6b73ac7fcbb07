#pragma once
#include <cstdint>

#include "dsp/framework/Module.h"
#include "dsp/framework/ProcessContext.h"

// Block helpers shared by the modulation effects.
namespace Quillon::dsp {

// True when the block has frames, a first input and a first output to work on.
inline bool HasAudioBlock(const ProcessContext& context) noexcept {
    return context.numFrames > 0 && context.numInputs > 0 && context.inputs[0] != nullptr &&
           context.numOutputs > 0 && context.outputs[0] != nullptr;
}

// Runs an oscillator through the block protocol on a copy of `context` with
// `numInputs` inputs (the rate input, or none, first; the rest absent) and two
// outputs.
inline bool RunOscillatorBlock(Module& oscillator, const ProcessContext& context, const float* rateInput,
                               uint32_t numInputs, float* out0, float* out1) {
    const float* inputs[3] = {rateInput, nullptr, nullptr};
    float* outputs[2] = {out0, out1};
    ProcessContext sub = context;
    sub.inputs = inputs;
    sub.numInputs = numInputs < 3 ? numInputs : 3;
    sub.outputs = outputs;
    sub.numOutputs = 2;
    return oscillator.RunBlock(sub);
}

}  // namespace Quillon::dsp
