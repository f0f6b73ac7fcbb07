#pragma once
// Small pieces the distortion models share: decibel conversions, the 2x
// oversampling filter pair and first-order antiderivative anti-aliasing.
// Everything here is inline, allocation-free and safe on the audio thread.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/framework/ProcessContext.h"

namespace Quillon::dsp::distortion {

// log2(10) / 20: 2^(dB * this) is the linear gain of dB decibels.
inline constexpr float kDbToLog2 = 0.1660964f;
// ln(10) / 20: e^(dB * this) is the linear gain; the four-wide paths use it.
inline constexpr float kDbToLn = 0.115129255f;
// Largest exponent e^x keeps finite in single precision.
inline constexpr float kMaxLnExponent = 88.37626f;
// Two inputs of one anti-aliased curve closer than this use the curve at their
// midpoint instead of the divided difference (which loses all precision there).
inline constexpr float kAdaaTolerance = 0.0001f;

inline float DbToGain(float db) noexcept { return std::exp2(db * kDbToLog2); }
// The clamped natural-exponential form of DbToGain.
inline float DbToGainClamped(float db) noexcept {
    return std::exp(std::clamp(db * kDbToLn, -kMaxLnExponent, kMaxLnExponent));
}

// One filter of the 2x oversampling pair: a fourth-order elliptic-like
// low-pass in transposed direct form II, single precision. The upsampling
// form has a gain of 2 at 0 Hz (it runs on the zero-stuffed sequence and makes
// up for the inserted zeros); the downsampling form has unit gain. About 1 dB
// of pass-band ripple, -3 dB near 0.48 of the oversampled Nyquist frequency.
struct OversamplingFilter {
    // Numerator of the upsampling form; the downsampling form halves it.
    static constexpr float kB[5] = {0.086664736f, 0.34665895f, 0.5199884f, 0.34665895f, 0.086664736f};
    // Denominator after the leading 1.
    static constexpr float kA[4] = {-1.151526f, 1.3424125f, -0.762187f, 0.26461843f};

    // One sample through the filter with numerator scale `scale` (1 up, 0.5
    // down); s holds the four states.
    static inline float Tick(float x, float* s, float scale) noexcept {
        const float y = scale * kB[0] * x + s[0];
        s[0] = scale * kB[1] * x - kA[0] * y + s[1];
        s[1] = scale * kB[2] * x - kA[1] * y + s[2];
        s[2] = scale * kB[3] * x - kA[2] * y + s[3];
        s[3] = scale * kB[4] * x - kA[3] * y;
        return y;
    }
    static inline float Up(float x, float* s) noexcept { return Tick(x, s, 1.0f); }
    static inline float Down(float x, float* s) noexcept { return Tick(x, s, 0.5f); }
};

// Cubic soft clipper f(x) = 1.5 x - 0.5 x^3 inside +-1, sign(x) outside, and
// its antiderivative F (continuous at +-1: 0.625 there).
inline float CubicClip(float x) noexcept {
    if (x > 1.0f)
        return 1.0f;
    if (x < -1.0f)
        return -1.0f;
    return (1.5f - 0.5f * x * x) * x;
}
inline float CubicClipIntegral(float x) noexcept {
    if (x >= -1.0f && x <= 1.0f) {
        const float x2 = x * x;
        return (0.75f - 0.125f * x2) * x2;
    }
    // 0.375 = 0.625 at |x| = 1 minus the 1 the linear part adds there.
    return std::fabs(x) - 0.375f;
}

// Anti-aliased cubic clipper from the previous input u to the new input v:
// the mean of f over [u, v], or f at the midpoint when the two are too close
// (1/12 and 0.75 come from expanding f((u + v) / 2) = 0.75 s (1 - s^2 / 12),
// s = u + v).
inline float CubicClipAntialiased(float u, float v) noexcept {
    const float d = v - u;
    if (std::fabs(d) > kAdaaTolerance)
        return (CubicClipIntegral(v) - CubicClipIntegral(u)) / d;
    if (std::fabs(v) <= 1.0f && std::fabs(u) <= 1.0f) {
        const float s = u + v;
        return (1.0f - s * s * 0.083333336f) * 0.75f * s;
    }
    return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
}

// Calls f(c, in, out) for each of the first `channels` channels the context
// holds; a null output is skipped and a null input gives n zeros.
template <class F>
inline void ForEachChannel(const ProcessContext& context, uint32_t channels, uint32_t n, F&& f) {
    channels = std::min({channels, context.numInputs, context.numOutputs});
    for (uint32_t c = 0; c < channels; ++c) {
        const float* in = context.inputs[c];
        float* out = context.outputs[c];
        if (!out)
            continue;
        if (!in) {
            std::fill(out, out + n, 0.0f);
            continue;
        }
        f(c, in, out);
    }
}

// Whether an external feedback path can run: both sends (outputs 2 and 3) and
// both returns (inputs firstReturn and the next) present and non-null. Inside
// a selector's adapter the sends are null and the returns absent or another
// model's inputs, so the path stays off there.
inline bool FeedbackPathPresent(const ProcessContext& context, uint32_t firstReturn) noexcept {
    return context.numOutputs >= 4 && context.numInputs > firstReturn + 1 && context.outputs[2] &&
           context.outputs[3] && context.inputs[firstReturn] && context.inputs[firstReturn + 1];
}

}  // namespace Quillon::dsp::distortion
