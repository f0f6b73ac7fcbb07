#pragma once
// Drives a voice-path unit block by block, as its parent would, over whole
// signals. Channels may be absent (a null pointer) or carry the modulation
// marker; a callback may change parameters before any block.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "dsp/framework/ParameterNameSink.h"

namespace Quillon::test {

struct RigChannel {
    std::vector<float> samples;  // the whole signal; empty: the channel is absent
    float marker = 0.0f;         // non-zero: the channel carries modulation
};

inline RigChannel Absent() { return {}; }
inline RigChannel Constant(size_t n, float v, float marker = 0.0f) { return {std::vector<float>(n, v), marker}; }
inline RigChannel Sine(size_t n, double hz, double rate, double amplitude = 0.5, double phase = 0.0) {
    RigChannel c;
    c.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        c.samples[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate + phase));
    return c;
}

struct RigOptions {
    uint32_t numOutputs = 2;
    // Host block sizes, used in turn (each a multiple of 4); empty: full blocks.
    std::vector<uint32_t> blocks;
    uint32_t blockSize = 48;
    float fill = 0.0f;  // what output buffers hold before each block
    // Called before block b with the frame at which it starts.
    std::function<void(uint32_t b, size_t frame)> beforeBlock;
    // Outputs alias inputs (in-place processing).
    bool inPlace = false;
};

// Runs `module` over the inputs (the length of the longest present channel)
// and returns the outputs.
inline std::vector<std::vector<float>> RunUnit(dsp::Module& module, const std::vector<RigChannel>& inputs,
                                               const RigOptions& o) {
    size_t total = 0;
    for (const RigChannel& c : inputs)
        total = std::max(total, c.samples.size());
    const uint32_t cap =
        std::max(o.blockSize, o.blocks.empty() ? 0u : *std::max_element(o.blocks.begin(), o.blocks.end()));
    std::vector<dsp::AlignedFloatVector> in(inputs.size(), dsp::AlignedFloatVector(cap + 4, 0.0f));
    std::vector<dsp::AlignedFloatVector> out(o.numOutputs, dsp::AlignedFloatVector(cap + 4, 0.0f));
    std::vector<const float*> inPtrs(inputs.size(), nullptr);
    std::vector<float*> outPtrs(o.numOutputs);
    for (uint32_t c = 0; c < o.numOutputs; ++c)
        outPtrs[c] = (o.inPlace && c < inputs.size()) ? in[c].data() + 4 : out[c].data() + 4;
    std::vector<std::vector<float>> result(o.numOutputs, std::vector<float>(total, 0.0f));
    size_t frame = 0;
    for (uint32_t b = 0; frame < total; ++b) {
        uint32_t n = o.blocks.empty() ? o.blockSize : o.blocks[b % o.blocks.size()];
        n = uint32_t(std::min<size_t>(n, total - frame));
        if (o.beforeBlock)
            o.beforeBlock(b, frame);
        for (size_t c = 0; c < inputs.size(); ++c) {
            const RigChannel& ch = inputs[c];
            if (ch.samples.empty()) {
                inPtrs[c] = nullptr;
                continue;
            }
            float* d = in[c].data() + 4;
            d[-1] = ch.marker;
            for (uint32_t i = 0; i < n; ++i)
                d[i] = frame + i < ch.samples.size() ? ch.samples[frame + i] : 0.0f;
            inPtrs[c] = d;
        }
        for (uint32_t c = 0; c < o.numOutputs; ++c)
            if (!(o.inPlace && c < inputs.size()))
                std::fill(outPtrs[c], outPtrs[c] + n, o.fill);
        dsp::ProcessContext ctx;
        ctx.inputs = inPtrs.data();
        ctx.numInputs = uint32_t(inPtrs.size());
        ctx.outputs = outPtrs.data();
        ctx.numOutputs = o.numOutputs;
        ctx.numFrames = n;
        module.RunBlock(ctx);
        for (uint32_t c = 0; c < o.numOutputs; ++c)
            std::copy_n(outPtrs[c], n, result[c].begin() + long(frame));
        frame += n;
    }
    return result;
}

// The full name of parameter `id`, as the processor composes it.
inline std::string ParameterName(dsp::Module& m, uint32_t id) {
    char buffer[256];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

inline double Db(double x) { return 20.0 * std::log10(std::max(x, 1e-30)); }

// RMS of x[from, to).
inline double RmsOf(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i)
        s += double(x[i]) * double(x[i]);
    return to > from ? std::sqrt(s / double(to - from)) : 0.0;
}

}  // namespace Quillon::test
