#pragma once
// Shared pieces of the convolution engine tests: signals, an engine built the
// way the reverb builds one, a block driver with ragged block sizes, and the
// reference convolution in double precision over the whole signal.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ProcessContext.h"
#include "fx/master/ConvolutionEngine.h"

namespace Quillon::test::convolution {

using dsp::ConvolutionEngine;
using dsp::ConvoEngineConfig;

inline std::vector<float> Noise(size_t n, uint32_t seed, float amplitude = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x)
        v = d(rng);
    return x;
}

// A reverb-like IR: noise under an exponential decay to about -60 dB at the end.
inline std::vector<float> DecayingNoise(size_t n, uint32_t seed) {
    std::vector<float> h = Noise(n, seed);
    for (size_t i = 0; i < n; ++i)
        h[i] *= float(std::exp(-6.9 * double(i) / double(n)));
    return h;
}

inline std::vector<float> Impulse(size_t n) {
    std::vector<float> x(n, 0.0f);
    if (n)
        x[0] = 1.0f;
    return x;
}

enum class Workers { kNone, kRunning };

// An engine for the IR with the default plan fitted to it, initialised and reset
// as its builder does. Without workers (terminated at once) every stage runs
// on the calling thread, so the output does not depend on timing.
inline std::unique_ptr<ConvolutionEngine> MakeEngine(const std::vector<float>& left, const std::vector<float>& right,
                                                     uint32_t block, Workers workers = Workers::kNone,
                                                     const ConvoEngineConfig& base = dsp::DefaultConvoEngineConfig()) {
    auto engine = std::make_unique<ConvolutionEngine>();
    engine->SetImpulseResponse(left, right, dsp::MakeConvoEngineConfig(base)(left.size(), block, 48000.0f));
    engine->Init(block, 48000.0f);
    if (workers == Workers::kNone)
        engine->Terminate();
    return engine;
}

// The first x.size() samples of x * h, computed in double precision.
inline std::vector<double> ReferenceConvolution(const std::vector<float>& x, const std::vector<float>& h) {
    size_t n = 1;
    while (n < x.size() + h.size())
        n *= 2;
    std::vector<double> a(n, 0.0), b(n, 0.0);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    auto* fa = fftw_alloc_complex(n / 2 + 1);
    auto* fb = fftw_alloc_complex(n / 2 + 1);
    fftw_plan pa = fftw_plan_dft_r2c_1d(int(n), a.data(), fa, FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(int(n), b.data(), fb, FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    for (size_t k = 0; k <= n / 2; ++k) {
        const double re = fa[k][0] * fb[k][0] - fa[k][1] * fb[k][1];
        const double im = fa[k][0] * fb[k][1] + fa[k][1] * fb[k][0];
        fa[k][0] = re / double(n);
        fa[k][1] = im / double(n);
    }
    fftw_plan inverse = fftw_plan_dft_c2r_1d(int(n), fa, a.data(), FFTW_ESTIMATE);
    fftw_execute(inverse);
    for (fftw_plan p : {pa, pb, inverse})
        fftw_destroy_plan(p);
    fftw_free(fa);
    fftw_free(fb);
    a.resize(x.size());
    return a;
}

// Error energy relative to the reference's, in dB (-300 for an exact match).
inline double ErrorDb(const std::vector<float>& y, const std::vector<double>& reference) {
    double error = 0.0, energy = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double d = (i < y.size() ? double(y[i]) : 0.0) - reference[i];
        error += d * d;
        energy += reference[i] * reference[i];
    }
    if (error == 0.0)
        return -300.0;
    return 10.0 * std::log10(error / std::max(energy, 1e-300));
}

// Block sizes for a driver: full blocks, or a ragged cycle of sizes up to the
// block size (1, odd counts, 0, half blocks).
inline std::vector<uint32_t> RaggedBlocks(uint32_t block) {
    const uint32_t half = std::max(1u, block / 2 + 1);
    return {block, 1, std::max(1u, block - 3), 0, std::min(block, half), std::min(block, 7u), block};
}

// Runs one or two input channels through the engine in blocks whose sizes
// cycle through `sizes` (input from startIndex, at most total frames; offline
// sets the context's flag), returning `outputs` rendered channels. Inputs and
// outputs are separate buffers; outputs start each block at zero.
inline std::vector<std::vector<float>> Render(ConvolutionEngine& engine, const std::vector<float>& x0,
                                              const std::vector<float>* x1, uint32_t outputs,
                                              const std::vector<uint32_t>& sizes, size_t startIndex = 0,
                                              size_t total = SIZE_MAX, bool offline = false) {
    const size_t length = std::min(total, x0.size() - startIndex);
    uint32_t largest = 1;
    for (uint32_t s : sizes)
        largest = std::max(largest, s);
    dsp::AlignedFloatVector in[2] = {dsp::AlignedFloatVector(largest), dsp::AlignedFloatVector(largest)};
    dsp::AlignedFloatVector out[2] = {dsp::AlignedFloatVector(largest), dsp::AlignedFloatVector(largest)};
    const float* ins[2] = {in[0].data(), x1 ? in[1].data() : nullptr};
    float* outs[2] = {out[0].data(), outputs > 1 ? out[1].data() : nullptr};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.outputs = outs;
    c.numInputs = x1 ? 2 : 1;
    c.numOutputs = outputs;
    c.offline = offline ? 1 : 0;
    std::vector<std::vector<float>> rendered(outputs);
    for (auto& r : rendered)
        r.reserve(length);
    size_t done = 0;
    for (size_t k = 0; done < length; ++k) {
        const uint32_t n = uint32_t(std::min<size_t>(sizes[k % sizes.size()], length - done));
        for (uint32_t i = 0; i < n; ++i) {
            in[0][i] = x0[startIndex + done + i];
            in[1][i] = x1 ? (*x1)[startIndex + done + i] : 0.0f;
        }
        for (uint32_t ch = 0; ch < outputs; ++ch)
            std::fill(out[ch].begin(), out[ch].end(), 0.0f);
        c.numFrames = n;
        engine.RunBlock(c);
        for (uint32_t ch = 0; ch < outputs; ++ch)
            rendered[ch].insert(rendered[ch].end(), out[ch].begin(), out[ch].begin() + n);
        done += n;
    }
    return rendered;
}

}  // namespace Quillon::test::convolution
