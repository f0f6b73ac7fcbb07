#include "synth/PolyBlepPostFilter.h"

#include <algorithm>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

namespace {

using O = simd::NativeOps;
constexpr uint32_t kMemory = PolyBlepPostFilter::kTaps - 1;
// Frames filtered per pass over a local window of history + input.
constexpr uint32_t kChunk = 64;

}  // namespace

PolyBlepPostFilter::PolyBlepPostFilter(const std::string& name) : UnitModule(name, 1, 1, {ModuleParam("On")}) {}

void PolyBlepPostFilter::DoInit(uint32_t /*blockSize*/, float /*sampleRate*/) {}

void PolyBlepPostFilter::DoReset(bool /*hard*/) { history.fill(0.0f); }

bool PolyBlepPostFilter::UpdateParameters(const ProcessContext& /*context*/) {
    if (IsParameterChanged(kOn)) {
        const bool on = GetParameterValue(kOn) >= 0.5f;
        if (on && !filterOn)
            history.fill(0.0f);
        filterOn = on;
    }
    return true;
}

bool PolyBlepPostFilter::Process(const ProcessContext& context) {
    const uint32_t frames = context.numFrames;
    const float* in = context.numInputs > 0 && context.inputs ? context.inputs[0] : nullptr;
    float* out = context.numOutputs > 0 && context.outputs ? context.outputs[0] : nullptr;
    if (!out)
        return true;
    if (!in) {
        std::fill_n(out, frames, 0.0f);
        return true;
    }
    if (!filterOn) {
        if (in != out)
            std::copy_n(in, frames, out);
        return true;
    }
    // window[kMemory + i] = x[i]; window[kMemory - k] = x[-k]. The symmetric
    // taps pair samples k and 8 - k, so five products per output.
    alignas(16) float window[kMemory + kChunk];
    for (uint32_t k = 0; k < kMemory; ++k)
        window[kMemory - 1 - k] = history[k];
    const auto h = kCoefficients;
    const O::V h0 = O::Set1(h[0]), h1 = O::Set1(h[1]), h2 = O::Set1(h[2]), h3 = O::Set1(h[3]), h4 = O::Set1(h[4]);
    for (uint32_t start = 0; start < frames; start += kChunk) {
        const uint32_t n = std::min(kChunk, frames - start);
        std::copy_n(in + start, n, window + kMemory);
        const uint32_t whole = n & ~3u;
        for (uint32_t i = 0; i < whole; i += 4) {
            const float* x = window + kMemory + i;  // x[0] newest of the lane, x[-8] oldest
            O::V acc = O::Mul(h4, O::Load(x - 4));
            acc = O::Add(acc, O::Mul(h0, O::Add(O::Load(x), O::Load(x - 8))));
            acc = O::Add(acc, O::Mul(h1, O::Add(O::Load(x - 1), O::Load(x - 7))));
            acc = O::Add(acc, O::Mul(h2, O::Add(O::Load(x - 2), O::Load(x - 6))));
            acc = O::Add(acc, O::Mul(h3, O::Add(O::Load(x - 3), O::Load(x - 5))));
            O::Store(out + start + i, acc);
        }
        for (uint32_t i = whole; i < n; ++i) {
            const float* x = window + kMemory + i;
            out[start + i] = h[4] * x[-4] + h[0] * (x[0] + x[-8]) + h[1] * (x[-1] + x[-7]) + h[2] * (x[-2] + x[-6]) +
                             h[3] * (x[-3] + x[-5]);
        }
        // Keep the last eight inputs as the next pass's past.
        std::copy_n(window + n, kMemory, window);
    }
    for (uint32_t k = 0; k < kMemory; ++k)
        history[k] = window[kMemory - 1 - k];
    return true;
}

}  // namespace Quillon::dsp
