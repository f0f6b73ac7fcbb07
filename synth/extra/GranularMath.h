#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "basictools/math/Simd.h"

namespace Quillon::dsp::granular {

// Fixed approximations of the granular oscillator's loops: their constants
// belong to its sound, so they are used instead of library calls.

inline constexpr float kPi = 3.14159265f;
inline constexpr float kHalfPi = 1.57079633f;

// 2^y with a rational correction of the fraction (error about 1e-4
// relative); y below -126 counts as -126.
inline float Pow2(float y) noexcept {
    y = std::max(y, -126.0f);
    const float w = y - std::trunc(y) + (y < 0.0f ? 1.0f : 0.0f);
    const auto bits = int32_t(8388608.0f * (y + 121.274055f + 27.728024f / (4.8425255f - w) - 1.4901291f * w));
    return std::bit_cast<float>(bits);
}

// Sine by a parabola with one correction step, for angles folded into
// (-pi, pi].
inline float ParabolicSin(float x) noexcept {
    if (x > kPi || x <= -kPi)
        x -= 2.0f * kPi * std::floor((x + kPi) / (2.0f * kPi));
    const float y = x * (1.2732395f - 0.40528473f * std::fabs(x));
    return 0.225f * (y * std::fabs(y) - y) + y;
}
inline float ParabolicCos(float x) noexcept { return ParabolicSin(x + kHalfPi); }

// Cubic sine, exact at 0 and +-pi/2, for the loop cross-fade (equal power).
inline float CubicSin(float x) noexcept {
    if (x > kHalfPi)
        x = kPi - x;
    else if (x < -kHalfPi)
        x = -kPi - x;
    return x * (0.95492965f - 0.12900613f * x * x);
}

// tan x by its Pade form, for x in [0, pi/2).
inline float PadeTan(float x) noexcept {
    const float x2 = x * x;
    const float x4 = x2 * x2;
    const float x6 = x4 * x2;
    return x * (x6 - 378.0f * x4 + 17325.0f * x2 - 135135.0f) / (28.0f * x6 - 3150.0f * x4 + 62370.0f * x2 - 135135.0f);
}

// Linear interpolation at position p (x[p] and x[p + 1] must exist).
inline float Lerp(const float* x, double p) noexcept {
    const auto i = int64_t(p);
    const auto f = float(p - double(i));
    return x[i] + (x[i + 1] - x[i]) * f;
}

// One step of the state-variable filter (trapezoidal integrators): the input,
// band and low outputs mixed by the coefficient set.
template <class Coefficients, class State>
inline float Svf(const Coefficients& k, State& s, float x) noexcept {
    const float v3 = x - s.s2;
    const float b = k.a1 * s.s1 + k.a2 * v3;
    const float l = s.s2 + k.a2 * s.s1 + k.a3 * v3;
    s.s1 = 2.0f * b - s.s1;
    s.s2 = 2.0f * l - s.s2;
    return k.m0 * x + k.m1 * b + k.m2 * l;
}

// Pow2 on four lanes (Ops: a back end of basictools/math/Simd.h).
template <class Ops>
typename Ops::V Pow2(typename Ops::V y) noexcept {
    using V = typename Ops::V;
    y = Ops::Max(y, Ops::Set1(-126.0f));
    const V one = Ops::Set1(1.0f);
    const V w = Ops::Add(Ops::Sub(y, Ops::Trunc(y)), Ops::Select(Ops::Lt(y, Ops::Set1(0.0f)), one, Ops::Set1(0.0f)));
    const V r = Ops::Sub(Ops::Add(Ops::Add(y, Ops::Set1(121.274055f)),
                                  Ops::Div(Ops::Set1(27.728024f), Ops::Sub(Ops::Set1(4.8425255f), w))),
                         Ops::Mul(Ops::Set1(1.4901291f), w));
    return Ops::TruncBits(Ops::Mul(Ops::Set1(8388608.0f), r));
}

// The grain envelopes: shape a and second value b from "EnvelopeParam" x,
// and the envelope at phase phi in [0, 1] of the segment. halfMsShare is
// 0.5 ms over the segment length (the attack of type 7).
struct EnvelopeValues {
    float a = 0.5f;
    float b = 0.5f;
};

inline EnvelopeValues EnvelopeShape(int32_t type, float x) noexcept {
    const float m = 0.999f * x + 0.001f;
    switch (type) {
    case 1: return {m * 0.5f, x};
    case 2: return {m * 0.5f, m};
    case 3: return {16.0f / (m * m), x};
    case 4: return {0.9f * x + 0.1f, x};
    case 5:
    case 6: return {1.0f / (Pow2(14.42695f * m) - 1.0f), m};  // 1 / (e^(10 m) - 1)
    case 7: return {1.0f / (Pow2(-14.42695f * m) - 1.0f), m};
    default: return {0.998f * x + 0.001f, x};
    }
}

inline float Envelope(int32_t type, float phi, float a, float b, float halfMsShare) noexcept {
    phi = std::clamp(phi, 0.0f, 1.0f);
    switch (type) {
    case 1:  // trapezoid
        if (phi < a)
            return phi / a;
        return 1.0f - phi < a ? (1.0f - phi) / a : 1.0f;
    case 2: {  // raised-cosine edges
        const float w = phi < a ? phi : 1.0f - phi;
        return w < a ? 0.5f - 0.5f * ParabolicCos(2.0f * kPi * w / b) : 1.0f;
    }
    case 3:  // Gaussian: e^(-a (phi - 0.5)^2 / 2)
        return Pow2(-0.7213475f * a * (phi - 0.5f) * (phi - 0.5f));
    case 4: {  // windowed sinc
        if (phi == 0.5f)
            return 1.0f;
        const float w = std::min(phi, 1.0f - phi);
        const float edge = w < 0.1f ? 0.5f - 0.5f * ParabolicCos(10.0f * kPi * w) : 1.0f;
        const float y = 31.415928f * a * (phi - 0.5f);
        return edge * ParabolicSin(y) / y;
    }
    case 5:  // rising exponential
        return (Pow2(14.42695f * b * phi) - 1.0f) * a;
    case 6:  // falling exponential
        return (Pow2(14.42695f * b * (1.0f - phi)) - 1.0f) * a;
    case 7: {  // 0.5 ms attack, exponential decay to 0 at the end
        const float q = std::min(halfMsShare, 0.999f);
        if (phi < q)
            return phi / q;
        if (phi < 1.0f)
            return 1.0f + (1.0f - Pow2(-14.42695f * b * (phi - q) / (1.0f - q))) * a;
        return 0.0f;
    }
    default:  // triangle peaking at a
        return phi <= a ? phi / a : (phi - 1.0f) / (a - 1.0f);
    }
}

}  // namespace Quillon::dsp::granular
