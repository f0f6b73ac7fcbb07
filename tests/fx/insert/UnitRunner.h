#pragma once
// Drives one leaf module block by block on a context of its own channel
// counts: inputs 0 and 1 from two signals, chosen further inputs from given
// buffers (the rest null), every output collected.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "dsp/framework/ProcessContext.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::test {

using Signal = std::function<float(uint64_t)>;

struct UnitRunner {
    UnitRunner(dsp::Module& unit, uint32_t inputs, uint32_t outputs, uint32_t block)
        : unit(unit), block(block), in(inputs), out(outputs), ins(inputs, nullptr), outs(outputs, nullptr),
          rendered(outputs) {
        for (auto& b : in)
            b.assign(block + 4, 0.0f);
        for (uint32_t c = 0; c < outputs; ++c) {
            out[c].assign(block, 0.0f);
            outs[c] = out[c].data();
        }
    }
    // Feeds input `channel` from `signal` (a null signal leaves it absent).
    void Feed(uint32_t channel, Signal signal) { signals[channel] = std::move(signal); }
    void DropOutput(uint32_t channel) { outs[channel] = nullptr; }

    // Renders `frames` frames in blocks of at most the block size.
    void Render(uint64_t frames) {
        for (uint64_t done = 0; done < frames;) {
            const auto n = uint32_t(std::min<uint64_t>(block, frames - done));
            RenderBlock(n);
            done += n;
        }
    }
    void RenderBlock(uint32_t n) {
        for (uint32_t c = 0; c < ins.size(); ++c) {
            const auto it = signals.find(c);
            if (it == signals.end() || !it->second) {
                ins[c] = nullptr;
                continue;
            }
            float* data = in[c].data() + 4;
            for (uint32_t i = 0; i < n; ++i)
                data[i] = it->second(position + i);
            ins[c] = data;
        }
        dsp::ProcessContext ctx;
        ctx.inputs = ins.data();
        ctx.outputs = outs.data();
        ctx.numInputs = uint32_t(ins.size());
        ctx.numOutputs = uint32_t(outs.size());
        ctx.numFrames = n;
        unit.RunBlock(ctx);
        for (uint32_t c = 0; c < outs.size(); ++c)
            if (outs[c])
                rendered[c].insert(rendered[c].end(), outs[c], outs[c] + n);
        position += n;
    }
    // The last `frames` samples of output c.
    std::vector<float> Tail(uint32_t c, uint64_t frames) const {
        const auto& r = rendered[c];
        return std::vector<float>(r.end() - long(std::min<uint64_t>(frames, r.size())), r.end());
    }

    dsp::Module& unit;
    uint32_t block;
    uint64_t position = 0;
    std::vector<dsp::AlignedFloatVector> in, out;
    std::vector<const float*> ins;
    std::vector<float*> outs;
    std::map<uint32_t, Signal> signals;
    std::vector<std::vector<float>> rendered;
};

// Level of a tone in dB relative to full scale (Hann-windowed DFT).
inline double ToneDb(const std::vector<float>& x, double rate, double frequency) {
    return 20.0 * std::log10(std::max(ToneMagnitude(x.data(), x.size(), rate, frequency), 1e-15));
}

// Energy (dB) of the components of a 5 kHz tone at `rate` (48 kHz) below 20
// kHz that are not its harmonics (every alias lands on a multiple of 1 kHz).
// The band stops at 20 kHz: the 2x oversampling filters' transition (-3.5 dB
// at 23 kHz, -11 dB at 25 kHz) lets the 25 kHz harmonic fold to 23 kHz by
// design.
inline double AliasEnergyDb(const std::vector<float>& x, double rate) {
    double alias = 0.0;
    for (int k = 1; k < 20; ++k) {
        if (k % 5 == 0)
            continue;
        const double m = ToneMagnitude(x.data(), x.size(), rate, 1000.0 * k);
        alias += m * m;
    }
    return 10.0 * std::log10(alias + 1e-30);
}

}  // namespace Quillon::test
