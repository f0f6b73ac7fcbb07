#pragma once
// A block of channels for driving an insert slot or chain directly.
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ProcessContext.h"

namespace Quillon::test {

// `inputs` channels, the first two holding `left` and `right` (the others
// null), and two outputs, `frames` long.
struct SlotBlock {
    SlotBlock(uint32_t inputs, uint32_t frames, float left = 1.0f, float right = -0.5f)
        : in0(frames, left), in1(frames, right), out0(frames, 0.0f), out1(frames, 0.0f), ins(inputs, nullptr) {
        ins[0] = in0.data();
        ins[1] = in1.data();
        outs[0] = out0.data();
        outs[1] = out1.data();
        ctx.inputs = ins.data();
        ctx.numInputs = inputs;
        ctx.outputs = outs;
        ctx.numOutputs = 2;
        ctx.numFrames = frames;
    }
    dsp::AlignedFloatVector in0, in1, out0, out1;
    std::vector<const float*> ins;
    float* outs[2];
    dsp::ProcessContext ctx;
};

inline std::string NameOfId(dsp::Module& m, uint32_t id) {
    char buffer[256];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

}  // namespace Quillon::test
