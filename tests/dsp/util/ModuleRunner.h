#pragma once
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/framework/Module.h"

// Drives a module block by block over whole signals, as a parent would.
namespace Quillon::test {

// A channel buffer with one float in front for the modulation marker.
struct Channel {
    std::vector<float> storage;
    explicit Channel(size_t n, float marker = 0.0f) : storage(n + 4, 0.0f) { storage[3] = marker; }
    float* data() { return storage.data() + 4; }
};

struct RunResult {
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> aux;
};

// Runs `module` over the input signals (all the same length, a multiple of
// blockSize) and returns numOutputs output signals. Output buffers start each
// block filled with `fill`, so untouched channels can be seen. A non-zero
// modulationMarker on an input marks it as modulation (input index >= audio).
inline RunResult RunModule(dsp::Module& module, const std::vector<std::vector<float>>& inputs, uint32_t numOutputs,
                           uint32_t blockSize, float fill = 0.0f, std::vector<float> markers = {},
                           uint32_t numAux = 0) {
    const size_t total = inputs.empty() ? 0 : inputs[0].size();
    RunResult r;
    r.outputs.assign(numOutputs, std::vector<float>(total, fill));
    r.aux.assign(numAux, std::vector<float>(total, fill));
    markers.resize(inputs.size(), 0.0f);
    std::vector<Channel> in, out, aux;
    for (size_t c = 0; c < inputs.size(); ++c)
        in.emplace_back(blockSize, markers[c]);
    for (uint32_t c = 0; c < numOutputs; ++c)
        out.emplace_back(blockSize);
    for (uint32_t c = 0; c < numAux; ++c)
        aux.emplace_back(blockSize);
    std::vector<const float*> inPtrs;
    std::vector<float*> outPtrs, auxPtrs;
    for (auto& c : in)
        inPtrs.push_back(c.data());
    for (auto& c : out)
        outPtrs.push_back(c.data());
    for (auto& c : aux)
        auxPtrs.push_back(c.data());
    for (size_t start = 0; start + blockSize <= total; start += blockSize) {
        for (size_t c = 0; c < inputs.size(); ++c)
            std::copy_n(inputs[c].begin() + long(start), blockSize, in[c].data());
        for (auto& c : out)
            std::fill_n(c.data(), blockSize, fill);
        for (auto& c : aux)
            std::fill_n(c.data(), blockSize, fill);
        dsp::ProcessContext ctx;
        ctx.inputs = inPtrs.data();
        ctx.numInputs = uint32_t(inPtrs.size());
        ctx.outputs = outPtrs.data();
        ctx.numOutputs = numOutputs;
        ctx.auxOutputs = numAux ? auxPtrs.data() : nullptr;
        ctx.numAuxOutputs = numAux;
        ctx.numFrames = blockSize;
        module.RunBlock(ctx);
        for (uint32_t c = 0; c < numOutputs; ++c)
            std::copy_n(out[c].data(), blockSize, r.outputs[c].begin() + long(start));
        for (uint32_t c = 0; c < numAux; ++c)
            std::copy_n(aux[c].data(), blockSize, r.aux[c].begin() + long(start));
    }
    return r;
}

inline std::vector<float> SineWave(size_t n, double frequency, double sampleRate, double amplitude = 1.0,
                                   double phase = 0.0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / sampleRate + phase));
    return x;
}

inline double ToDb(double x) { return 20.0 * std::log10(std::max(x, 1e-30)); }

}  // namespace Quillon::test
