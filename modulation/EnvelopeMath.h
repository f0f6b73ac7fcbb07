#pragma once
#include <cstdint>
#include <cstring>

// Polynomial base-2 exponential and logarithm for the envelope curves: a few
// multiply-adds per call instead of library calls, accurate to about 1e-4
// relative, monotonic over the range the curves use, with no table and no
// branch beyond the underflow test.
namespace Quillon::dsp::envelope {

// log2(e): turns e^y into 2^(y log2 e).
inline constexpr float kLog2E = 1.44269502f;
// ln(2): turns log2 into ln.
inline constexpr float kLn2 = 0.693147182f;

// 2^x: a cubic for the fraction, added into the exponent field for the integer
// part. Below -126 (under the smallest normal float) the result is 0.
inline float FastExp2(float x) noexcept {
    if (!(x >= -126.0f))
        return 0.0f;
    // Integer part rounded down; a negative integer x takes x - 1 and f = 1,
    // which the cubic maps to 2 as well.
    int32_t i = int32_t(x);
    if (x < 0.0f)
        i -= 1;
    const float f = x - float(i);
    // Minimax-style cubic for 2^f on [0, 1]: 1 at 0, 2 at 1.
    const float p = ((0.0794415399f * f + 0.227411285f) * f + 0.693147182f) * f + 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits += uint32_t(i) << 23;
    float result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// log2(y) for y > 0: the exponent field plus a cubic in the mantissa (1..2).
inline float FastLog2(float y) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    const float e = float(int32_t((bits >> 23) & 0xffu) - 127);
    // Mantissa with the exponent of 1.0 (0x3f800000), sign kept.
    bits = (bits & 0x807fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    return ((0.164042562f * m - 1.09886527f) * m + 3.14829803f) * m + e - 2.21347523f;
}

// e^y.
inline float FastExp(float y) noexcept { return FastExp2(y * kLog2E); }

// One curved segment: g(phase) = (e^(c phase) - 1) / k with k = e^c - 1, from 0
// at phase 0 to 1 at phase 1; c > 0 starts slowly, c < 0 steeply; k = 0 (c
// snapped to 0) is the straight line.
struct Curve {
    float c = 0.0f;       // curvature, -20..20
    float k = 0.0f;       // e^c - 1, 0 for a straight line
    float cLog2E = 0.0f;  // c log2(e), the exponent scale
    float invK = 0.0f;    // 1 / k

    // Curvatures closer to 0 than this are straight lines: the curved formula
    // loses its precision there (k tends to 0).
    static constexpr float kStraightBelow = 0.01f;
    // The knob range of every curvature.
    static constexpr float kLimit = 20.0f;

    void Set(float curvature) noexcept {
        float v = curvature > kLimit ? kLimit : (curvature < -kLimit ? -kLimit : curvature);
        if (!(v >= kStraightBelow || v <= -kStraightBelow))
            v = 0.0f;  // also catches NaN
        c = v;
        k = v == 0.0f ? 0.0f : FastExp(v) - 1.0f;
        cLog2E = v * kLog2E;
        invK = k == 0.0f ? 0.0f : 1.0f / k;
    }
    float operator()(float phase) const noexcept {
        if (k == 0.0f)
            return phase;
        return (FastExp2(cLog2E * phase) - 1.0f) * invK;
    }
};

}  // namespace Quillon::dsp::envelope
