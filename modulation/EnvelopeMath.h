#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "basictools/math/Simd.h"

// Arithmetic of the envelope stages.
//
// Curves: polynomial base-2 exponential and logarithm, a few multiply-adds
// per call instead of library calls, with no table: the exponential is within
// 6e-4 relative of 2^x, the logarithm within 5e-3 of log2 (the attack's
// inverse only needs to land close to the present level). The curve has a
// scalar form (per sample) and a four-lane form over the SIMD back ends (the
// tight loops); the two agree to a float rounding.
//
// Stage phases: integers in units of 2^-52 of a stage. Integer steps are
// exact, so a phase reached sample by sample equals one reached in any other
// split, and the stage ends at the same sample whatever the block sizes; the
// smallest step, a 200 s stage at 384 kHz, is 5.9e7 units, so every stage
// advances (a float phase stops moving under half its spacing, 3e-8 near 1).
namespace Quillon::dsp::envelope {

// A whole stage, 2^52 units: below 2^53, so every phase converts to a double
// exactly.
inline constexpr int64_t kPhaseOne = int64_t(1) << 52;
inline constexpr double kPhaseUnits = 4503599627370496.0;       // 2^52
inline constexpr double kPhaseUnit = 1.0 / 4503599627370496.0;  // 2^-52

// The step of an increment per sample: rounded up, so a stage of exactly N
// samples ends after N steps; 1 or more (one step at most one stage: an
// infinite or NaN increment ends the stage in one step).
inline int64_t PhaseStep(double increment) noexcept {
    if (!(increment < 1.0))
        return kPhaseOne;
    const double units = std::ceil(increment * kPhaseUnits);
    return units < 1.0 ? int64_t(1) : int64_t(units);
}
inline int64_t PhaseFromFraction(double fraction) noexcept {
    if (!(fraction > 0.0))
        return 0;
    return fraction >= 1.0 ? kPhaseOne : int64_t(std::llround(fraction * kPhaseUnits));
}
inline double PhaseFraction(int64_t phase) noexcept { return double(phase) * kPhaseUnit; }
inline float PhaseToFloat(int64_t phase) noexcept { return float(double(phase) * kPhaseUnit); }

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

// FastExp2 on four lanes: the same cubic on the fraction above floor(x),
// scaled by 2^floor(x); 0 below -126.
// Inlined into the stage loops (a call per four samples costs as much as the
// arithmetic).
template <class O>
[[gnu::always_inline]] inline typename O::V FastExp2(typename O::V x) noexcept {
    using V = typename O::V;
    const V i = O::Floor(x);
    const V f = O::Sub(x, i);
    V p = O::Add(O::Mul(O::Set1(0.0794415399f), f), O::Set1(0.227411285f));
    p = O::Add(O::Mul(p, f), O::Set1(0.693147182f));
    p = O::Add(O::Mul(p, f), O::Set1(1.0f));
    // Exponents held to the normal range; one power of two suffices there.
    const V e = O::Min(O::Max(i, O::Set1(-126.0f)), O::Set1(127.0f));
    V scaled;
    if constexpr (requires { O::Pow2i(e); })
        scaled = O::Mul(p, O::Pow2i(e));
    else
        scaled = O::Ldexp(p, e);
    return O::Select(O::Lt(x, O::Set1(-126.0f)), O::Set1(0.0f), scaled);
}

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

    // Recomputes the coefficients when the curvature changed.
    void Set(float curvature) noexcept {
        if (curvature == last_)
            return;
        last_ = curvature;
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
    template <class O>
    [[gnu::always_inline]] typename O::V Apply(typename O::V phase) const noexcept {
        if (k == 0.0f)
            return phase;
        return O::Mul(O::Sub(FastExp2<O>(O::Mul(O::Set1(cLog2E), phase)), O::Set1(1.0f)), O::Set1(invK));
    }

private:
    float last_ = 0.0f;  // the curvature the coefficients belong to (0 at start, as they are)
};

}  // namespace Quillon::dsp::envelope
