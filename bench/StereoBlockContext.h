/*
 * Owns the sample buffers and points a ProcessContext at them, so a benchmark can pass the same
 * input block to an effect again and again. The context holds raw pointers into this object's own
 * members, so use the object where it was built: a copy's context would still point at the
 * original's buffers.
 */
#pragma once
// A block context with two sine inputs (at 0 and 1, the others null) and two
// outputs, for the effect benchmarks.
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ProcessContext.h"

namespace Quillon::bench {

struct StereoBlockContext {
    StereoBlockContext(uint32_t inputs, uint32_t frames)
        : in{dsp::AlignedFloatVector(frames), dsp::AlignedFloatVector(frames)},
          out{dsp::AlignedFloatVector(frames), dsp::AlignedFloatVector(frames)}, ins(inputs, nullptr) {
        for (uint32_t i = 0; i < frames; ++i) {
            in[0][i] = 0.5f * std::sin(0.031f * float(i));
            in[1][i] = 0.5f * std::sin(0.047f * float(i));
        }
        // The first two slots are written unconditionally, so inputs must be at least 2.
        ins[0] = in[0].data();
        ins[1] = in[1].data();
        outs[0] = out[0].data();
        outs[1] = out[1].data();
        context.inputs = ins.data();
        context.numInputs = inputs;
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = frames;
    }
    dsp::AlignedFloatVector in[2];
    dsp::AlignedFloatVector out[2];
    std::vector<const float*> ins;
    float* outs[2];
    dsp::ProcessContext context;
};

}  // namespace Quillon::bench
