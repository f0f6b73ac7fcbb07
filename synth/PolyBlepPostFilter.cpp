#include "synth/PolyBlepPostFilter.h"

#include <algorithm>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

namespace {

using O = simd::NativeOps;
constexpr uint32_t kMemory = PolyBlepPostFilter::kTaps - 1;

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
    // Groups of four outputs from the newest input backwards, so that in place
    // every group reads inputs no later group has overwritten (group i reads
    // x[i - 8] .. x[i + 3] and writes y[i] .. y[i + 3]). The frames whose taps
    // reach into the past read a window of the history and the first inputs.
    // The symmetric taps pair samples k and 8 - k: five products per output.
    const auto h = kCoefficients;
    const O::V h0 = O::Set1(h[0]), h1 = O::Set1(h[1]), h2 = O::Set1(h[2]), h3 = O::Set1(h[3]), h4 = O::Set1(h[4]);
    auto group = [&](const float* x) {  // x[0] the newest of the first lane, x[-8] the oldest
        O::V acc = O::Mul(h4, O::Load(x - 4));
        acc = O::Add(acc, O::Mul(h0, O::Add(O::Load(x), O::Load(x - 8))));
        acc = O::Add(acc, O::Mul(h1, O::Add(O::Load(x - 1), O::Load(x - 7))));
        acc = O::Add(acc, O::Mul(h2, O::Add(O::Load(x - 2), O::Load(x - 6))));
        return O::Add(acc, O::Mul(h3, O::Add(O::Load(x - 3), O::Load(x - 5))));
    };
    auto scalar = [&](const float* x) {
        return h[4] * x[-4] + h[0] * (x[0] + x[-8]) + h[1] * (x[-1] + x[-7]) + h[2] * (x[-2] + x[-6]) +
               h[3] * (x[-3] + x[-5]);
    };
    // window = x[-8] .. x[-1], x[0] .. x[head - 1], padded with zeros to a group.
    const uint32_t head = std::min(frames, kMemory);
    alignas(16) float window[2 * kMemory + 4] = {};
    for (uint32_t k = 0; k < kMemory; ++k)
        window[kMemory - 1 - k] = history[k];
    std::copy_n(in, head, window + kMemory);
    // The new history: the last eight inputs (from the window when the block is short).
    std::array<float, kMemory> next;
    for (uint32_t k = 0; k < kMemory; ++k)
        next[k] = frames > k ? in[frames - 1 - k] : history[k - frames];

    const uint32_t whole = frames & ~3u;
    // The frames after the last group, newest first for the same reason: in
    // place, frame i reads inputs up to i that a forward loop would already
    // have overwritten with outputs.
    for (uint32_t i = frames; i-- > whole;)
        out[i] = i >= kMemory ? scalar(in + i) : scalar(window + kMemory + i);
    for (uint32_t i = whole; i >= 4 + kMemory;) {
        i -= 4;
        O::Store(out + i, group(in + i));
    }
    for (uint32_t i = std::min(whole, kMemory); i > 0;) {
        i -= 4;
        O::Store(out + i, group(window + kMemory + i));
    }
    history = next;
    return true;
}

}  // namespace Quillon::dsp
