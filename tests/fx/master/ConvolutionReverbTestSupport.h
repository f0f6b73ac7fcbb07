#pragma once
// Helpers for the convolution reverb tests: impulse-response files written by
// the test, blocks rendered through the module protocol, and small engines of
// a known gain for the swap tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fx/master/ConvolutionReverb.h"
#include "tests/samples/SampleTestSupport.h"

namespace Quillon::test {

using dsp::ConvolutionReverb;

// A positive, smoothly decaying response with a ripple: its sum and shape
// survive resampling, so preparation can be checked by sum and by samples.
inline std::vector<float> DecayingResponse(size_t n, float peak, float rate) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(rate);
        v[i] = float(peak * std::exp(-t * 40.0) * (1.0 + 0.3 * std::sin(2.0 * std::numbers::pi * 300.0 * t)));
    }
    return v;
}

// Decaying white noise: a broadband response for the frequency comparisons.
inline std::vector<float> NoiseResponse(size_t n, float rate, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const float white = float(state >> 8) / float(1u << 24) * 2.0f - 1.0f;
        v[i] = 0.5f * white * float(std::exp(-double(i) / double(rate) * 60.0));
    }
    return v;
}

inline double Sum(const float* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += x[i];
    return s;
}

// Writes a 32-bit float WAV of the channels at rate into folder.
inline std::string WriteIr(const TempFolder& folder, const std::string& name,
                           const std::vector<std::vector<float>>& channels, int rate) {
    const std::string path = folder / name;
    WavFormat format;
    format.rate = rate;
    format.floatData = true;
    WriteBytes(path, MakeWav(channels, format));
    return path;
}

// Hands a path in as the processor does before the first Init (stored only).
inline void StorePath(ConvolutionReverb& reverb, const std::string& path) {
    ASSERT_TRUE(reverb.SetImpulseResponse(path.data(), path.size(), false, true, 0.0f));
}

// Renders whole signals through the block protocol in blocks of at most
// `block` frames (a multiple of 4); right input may be empty (one input), and
// outputs counts the output channels (1 or 2). Offline: faster than real time,
// every stage on the calling thread, so nothing depends on the workers'
// timing.
struct Rendered {
    std::vector<float> left, right;
};
inline Rendered Render(dsp::Module& unit, uint32_t block, const std::vector<float>& left,
                       const std::vector<float>& right, uint32_t outputs = 2) {
    Rendered r;
    r.left.assign(left.size(), 0.0f);
    r.right.assign(left.size(), 0.0f);
    dsp::AlignedFloatVector inL(block), inR(block), outL(block), outR(block);
    for (size_t pos = 0; pos < left.size(); pos += block) {
        const auto n = uint32_t(std::min<size_t>(block, left.size() - pos));
        std::copy(left.begin() + long(pos), left.begin() + long(pos + n), inL.begin());
        if (!right.empty())
            std::copy(right.begin() + long(pos), right.begin() + long(pos + n), inR.begin());
        const float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        dsp::ProcessContext c;
        c.inputs = ins;
        c.numInputs = right.empty() ? 1 : 2;
        c.outputs = outs;
        c.numOutputs = outputs;
        c.numFrames = n;
        c.offline = 1;
        unit.RunBlock(c);
        std::copy(outL.begin(), outL.begin() + n, r.left.begin() + long(pos));
        if (outputs > 1)
            std::copy(outR.begin(), outR.begin() + n, r.right.begin() + long(pos));
    }
    return r;
}

// An engine that multiplies by gain (a one-sample response), as a rebuild
// would hand it over.
inline std::shared_ptr<ConvolutionReverb::Convolver> GainEngine(float gain, uint32_t block, float rate) {
    auto c = std::make_shared<ConvolutionReverb::Convolver>();
    c->engine.SetImpulseResponse({gain}, {gain}, dsp::ConvoEngineConfig{1, {}});
    c->sampleRate = rate;
    c->engine.Init(block, rate);
    return c;
}

// Magnitude of the discrete-time Fourier transform of x at frequency f.
inline double ResponseMagnitude(const std::vector<float>& x, double rate, double f) {
    double re = 0.0, im = 0.0;
    const double w = 2.0 * std::numbers::pi * f / rate;
    for (size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(w * double(i));
        im -= x[i] * std::sin(w * double(i));
    }
    return std::sqrt(re * re + im * im);
}

}  // namespace Quillon::test
