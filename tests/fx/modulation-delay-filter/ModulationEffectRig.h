#pragma once
// Block runner and measurements for the modulation effects' tests: feeds a
// module stereo signals through a context of the module's input count (the
// modulation inputs absent) and collects both outputs.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"

namespace Quillon::test {

struct EffectRun {
    std::vector<float> left, right;
};

// Runs `frames` samples of the signals (indexed by absolute frame) through m
// in blocks of `block` frames. `rightInput` false leaves input 1 absent;
// `outputs` 1 leaves output 1 absent.
inline EffectRun RunEffect(dsp::Module& m, uint32_t frames, const std::function<float(uint64_t)>& left,
                           const std::function<float(uint64_t)>& right, uint32_t block = 64, bool rightInput = true,
                           uint32_t outputs = 2, uint64_t start = 0) {
    dsp::AlignedFloatVector in0(block), in1(block), out0(block), out1(block);
    std::vector<const float*> ins(m.GetNumInputs(), nullptr);
    ins[0] = in0.data();
    if (rightInput && ins.size() > 1)
        ins[1] = in1.data();
    float* outs[2] = {out0.data(), outputs > 1 ? out1.data() : nullptr};
    dsp::ProcessContext ctx;
    ctx.inputs = ins.data();
    ctx.numInputs = uint32_t(ins.size());
    ctx.outputs = outs;
    ctx.numOutputs = outputs;
    EffectRun run;
    for (uint32_t done = 0; done < frames; done += block) {
        const uint32_t n = std::min(block, frames - done);
        for (uint32_t i = 0; i < n; ++i) {
            in0[i] = left(start + done + i);
            in1[i] = right(start + done + i);
        }
        ctx.numFrames = n;
        m.RunBlock(ctx);
        run.left.insert(run.left.end(), out0.begin(), out0.begin() + n);
        if (outputs > 1)
            run.right.insert(run.right.end(), out1.begin(), out1.begin() + n);
    }
    return run;
}

inline std::function<float(uint64_t)> Sine(double f, double rate, double amplitude = 0.5) {
    return [=](uint64_t i) { return float(amplitude * std::sin(2.0 * std::numbers::pi * f * double(i) / rate)); };
}
inline std::function<float(uint64_t)> Impulse(float height = 1.0f, uint64_t at = 0) {
    return [=](uint64_t i) { return i == at ? height : 0.0f; };
}
inline std::function<float(uint64_t)> Silence() {
    return [](uint64_t) { return 0.0f; };
}

// Complex amplitude of frequency f in x[from, from + count), sample i at
// absolute frame `offset` + i (a whole number of cycles keeps it exact).
inline std::complex<double> Phasor(const std::vector<float>& x, double f, double rate, size_t from, size_t count,
                                   uint64_t offset = 0) {
    std::complex<double> acc;
    for (size_t i = from; i < from + count; ++i) {
        const double w = 2.0 * std::numbers::pi * f * double(offset + i) / rate;
        acc += double(x[i]) * std::complex<double>(std::sin(w), std::cos(w));
    }
    return acc * (2.0 / double(count));
}

inline double GainDb(const std::vector<float>& y, double f, double rate, size_t from, size_t count, double amp) {
    return 20.0 * std::log10(std::abs(Phasor(y, f, rate, from, count)) / amp);
}

// Energy left in x[from, from + count) after removing DC and frequency f.
inline double ResidualEnergy(const std::vector<float>& x, double f, double rate, size_t from, size_t count) {
    const std::complex<double> p = Phasor(x, f, rate, from, count);
    double mean = 0.0;
    for (size_t i = from; i < from + count; ++i)
        mean += x[i];
    mean /= double(count);
    double e = 0.0;
    for (size_t i = from; i < from + count; ++i) {
        const double w = 2.0 * std::numbers::pi * f * double(i) / rate;
        const double r = double(x[i]) - mean - p.real() * std::sin(w) - p.imag() * std::cos(w);
        e += r * r;
    }
    return e;
}

// Frequencies of successive cycles from rising zero crossings (interpolated).
inline std::vector<double> CycleFrequencies(const std::vector<float>& x, double rate, size_t from) {
    std::vector<double> crossings;
    for (size_t i = from + 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(double(i - 1) + double(x[i - 1]) / double(x[i - 1] - x[i]));
    std::vector<double> f;
    for (size_t k = 1; k < crossings.size(); ++k)
        f.push_back(rate / (crossings[k] - crossings[k - 1]));
    return f;
}

inline size_t ArgMaxAbs(const std::vector<float>& x, size_t from, size_t to) {
    size_t best = from;
    for (size_t i = from; i < to && i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best]))
            best = i;
    return best;
}

}  // namespace Quillon::test
