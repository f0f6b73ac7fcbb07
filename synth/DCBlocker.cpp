#include "synth/DCBlocker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Quillon::dsp {

namespace {
constexpr uint32_t kLinearMapping = 1;
constexpr float kMinCutoffHz = 1.0f;
constexpr float kMaxCutoffHz = 20.0f;
}  // namespace

template <uint32_t N>
DCBlockerN<N>::DCBlockerN()
    : UnitModule("DCBlocker", N, N,
                 {ModuleParam("ConfCutoff", kLinearMapping, false, kMinCutoffHz, kMaxCutoffHz, 1.0f, 0.5f)}) {}

template <uint32_t N>
void DCBlockerN<N>::DoInit(uint32_t, float sampleRate) {
    sampleRate_ = sampleRate;
    cutoff_ = GetParameterValue(kConfCutoff);
    UpdateCoefficients();
}

template <uint32_t N>
void DCBlockerN<N>::DoReset(bool) {
    state_.fill(0.0f);
}

template <uint32_t N>
bool DCBlockerN<N>::UpdateParameters(const ProcessContext&) {
    if (IsParameterChanged(kConfCutoff)) {
        cutoff_ = GetParameterValue(kConfCutoff);
        UpdateCoefficients();
    }
    return true;
}

template <uint32_t N>
void DCBlockerN<N>::UpdateCoefficients() noexcept {
    const double g = 2.0 * double(sampleRate_) / (2.0 * std::numbers::pi * double(cutoff_));
    const double h = 1.0 / (g + 1.0);
    const double b0 = g * h;
    const double a1 = (1.0 - g) * h;
    b0_.fill(float(b0));
    b1_.fill(float(-b0));
    a1_.fill(float(a1));
}

template <uint32_t N>
bool DCBlockerN<N>::Process(const ProcessContext& context) {
    const uint32_t channels = std::min({N, context.numInputs, context.numOutputs});
    const float* in[kLanes] = {};
    float* out[kLanes] = {};
    for (uint32_t c = 0; c < channels; ++c) {
        in[c] = context.inputs[c];
        out[c] = context.outputs[c];
        if (!in[c] || !out[c])
            return true;
    }
    // The states live in locals for the loop; every lane is one channel.
    std::array<float, kLanes> s = state_;
    const uint32_t n = context.numFrames;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const float x = in[c][i];
            const float y = b0_[c] * x + s[c];
            s[c] = b1_[c] * x - a1_[c] * y;
            out[c][i] = y;
        }
    }
    state_ = s;
    return true;
}

template class DCBlockerN<2>;

}  // namespace Quillon::dsp
