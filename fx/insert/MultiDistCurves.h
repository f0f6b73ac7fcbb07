#pragma once
// The seventeen transfer curves of the multi-type distortion (ids 0..16), their
// continuous antiderivatives, the plain and the anti-aliased shaping of a
// buffer, four-wide plain forms for the curves 0, 1, 2, 8, 13, 14 and 15, and
// the make-up gain table over curve and drive.
//
// Most curves are made of exponential segments (ExpSegment): mirrored for
// negative inputs (odd curves, given as g(|x|)) or given piece by piece over x
// (signed curves). Antiderivatives are closed forms or exact sums of the
// pieces' integrals, continuous everywhere; their additive constant is free
// (F(0) = 0 here), since the anti-aliased form only uses their differences.
// Anti-aliasing is the first-order antiderivative form: the mean of the curve
// between the previous and the present input, or the curve at their midpoint
// when they are closer than 0.0001.
//
// Ids above 16 select no curve: shaping leaves the samples as they are, the
// antiderivative and the make-up gain are 0. Curve 7's anti-aliased form
// clamps its input to +-124.75; the others take any finite input.
// Single precision throughout; everything is allocation-free, lock-free and
// safe on the audio thread.
#include <cmath>
#include <cstdint>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

// Exponential segment from (x0, y0) to (x1, y1) at x, with curvature k: k < 0
// starts steeply at the first point, k > 0 ends steeply at the second, 0 is a
// straight line, |k| >= 1000 holds y0 (k > 0) or y1 (k < 0). The result stays
// between y0 and y1; x1 == x0 gives their mean.
float ExpSegment(float x0, float y0, float x1, float y1, float x, float k) noexcept;

namespace multidist {

inline constexpr uint32_t kNumCurves = 17;
// Make-up table: 41 values over drives -60, -57, ..., +60 dB plus a guard
// entry repeating the last.
inline constexpr uint32_t kCompensationEntries = 42;
extern const float kCompensationDb[kNumCurves][kCompensationEntries];

// Anti-aliasing state of one channel: the previous shaper input and the
// curve's antiderivative there.
struct AntialiasState {
    float xPrev = 0.0f;
    float FPrev = 0.0f;
};

// f and F of curve id at x (x itself for f and 0 for F when id > 16).
float Curve(uint32_t id, float x) noexcept;
float Antiderivative(uint32_t id, float x) noexcept;

// Shapes n samples in place: the four-wide form where the curve has one
// (scalar tail for the remainder), else one sample at a time.
void ShapePlain(uint32_t id, float* x, uint32_t n) noexcept;
// The same, always one sample at a time (the reference for the four-wide forms).
void ShapePlainScalar(uint32_t id, float* x, uint32_t n) noexcept;
// Anti-aliased shaping of n samples in place with one channel's state.
void ShapeAntialiased(uint32_t id, float* x, uint32_t n, AntialiasState& state) noexcept;
// One anti-aliased sample.
float ShapeAntialiasedSample(uint32_t id, float x, AntialiasState& state) noexcept;

// Whether curve id has a four-wide plain form.
constexpr bool HasFourWideForm(uint32_t id) noexcept {
    return id == 0 || id == 1 || id == 2 || id == 8 || id == 13 || id == 14 || id == 15;
}

// Make-up gain (dB) of curve id at a drive of driveDb, interpolated in the
// table; drives outside -60..+60 dB read the table's end (0 dB for id > 16).
float AutoCompensationDb(uint32_t id, float driveDb) noexcept;

// --- Four-wide forms --------------------------------------------------------
// Curve 0 and the Pade quotient of curve 14 divide exactly: a reciprocal
// estimate with a Newton step measured no faster here and is less exact.

namespace detail {
// [7/6] Pade approximant of sin about 0 and [6/6] of cos (exact rational
// coefficients of the expansions, rounded to float).
inline constexpr float kSinP[4] = {1.0f, -29593.0f / 207636.0f, 34911.0f / 7613320.0f,
                                   -479249.0f / 11511339840.0f};
inline constexpr float kSinQ[4] = {1.0f, 1671.0f / 69212.0f, 97.0f / 351384.0f, 2623.0f / 1644477120.0f};
inline constexpr float kCosP[4] = {1.0f, -3665.0f / 7788.0f, 711.0f / 25960.0f, -2923.0f / 7850304.0f};
inline constexpr float kCosQ[4] = {1.0f, 229.0f / 7788.0f, 1.0f / 2360.0f, 127.0f / 39251520.0f};
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kPi = 3.1415927f;

// Curve 0's constants: f(x) = kNum x / (kDen + kAbs |kIn x|).
inline constexpr float kC0Num = 2.0501223f, kC0Den = 0.5536444f, kC0Abs = 2.055593f, kC0In = 0.83233666f;
// Curve 1's knee divides by 3 as a product.
inline constexpr float kThird = 1.0f / 3.0f;
// Curve 8: o = 2a - kC8Offset; q = trunc((o + 1) kC8Scale); the step is q div 17.
inline constexpr float kC8Offset = 0.9411765f, kC8Scale = 135.995f;

// c0 + c1 t2 + c2 t2^2 + c3 t2^3 (coefficients by value, so they stay constants).
template <class Ops>
[[gnu::always_inline]] inline typename Ops::V Poly3(typename Ops::V t2, float c0, float c1, float c2,
                                                    float c3) noexcept {
    using V = typename Ops::V;
    V r = Ops::Add(Ops::Mul(Ops::Set1(c3), t2), Ops::Set1(c2));
    r = Ops::Add(Ops::Mul(r, t2), Ops::Set1(c1));
    return Ops::Add(Ops::Mul(r, t2), Ops::Set1(c0));
}

// -1 where x < 0, else +1.
template <class Ops>
typename Ops::V Sign(typename Ops::V x) noexcept {
    return Ops::Select(Ops::Lt(x, Ops::Set1(0.0f)), Ops::Set1(-1.0f), Ops::Set1(1.0f));
}

// Inlined into its loop: a call per group of four costs as much as the curve.
template <class Ops, uint32_t Id>
[[gnu::always_inline]] inline typename Ops::V CurveFourWide(typename Ops::V x) noexcept {
    using V = typename Ops::V;
    const V a = Ops::Abs(x);
    const V one = Ops::Set1(1.0f);
    if constexpr (Id == 0) {
        const V den = Ops::Add(Ops::Set1(kC0Den), Ops::Mul(Ops::Set1(kC0Abs), Ops::Abs(Ops::Mul(Ops::Set1(kC0In), x))));
        return Ops::Div(Ops::Mul(Ops::Set1(kC0Num), x), den);
    } else if constexpr (Id == 1) {
        // The knee at a held to [1/3, 2/3] is 2/3 below and 1 above; below 1/3
        // the line 2a lies 2 (1/3 - a) under it. No selects.
        const V held = Ops::Min(Ops::Max(a, Ops::Set1(1.0f / 3.0f)), Ops::Set1(2.0f / 3.0f));
        const V d = Ops::Sub(Ops::Set1(2.0f), Ops::Mul(Ops::Set1(3.0f), held));
        const V knee = Ops::Mul(Ops::Sub(Ops::Set1(3.0f), Ops::Mul(d, d)), Ops::Set1(kThird));
        const V below = Ops::Min(Ops::Sub(a, Ops::Set1(1.0f / 3.0f)), Ops::Set1(0.0f));
        return Ops::Mul(Sign<Ops>(x), Ops::Add(knee, Ops::Add(below, below)));
    } else if constexpr (Id == 2) {
        return Ops::Select(Ops::Le(a, Ops::Set1(0.5f)), Ops::Add(x, x), Sign<Ops>(x));
    } else if constexpr (Id == 8) {
        const V o = Ops::Sub(Ops::Add(a, a), Ops::Set1(kC8Offset));
        const V q = Ops::Trunc(Ops::Add(Ops::Mul(o, Ops::Set1(kC8Scale)), Ops::Set1(kC8Scale)));
        // q div 17 for the integers q in 0..272: (q + 0.5) / 17 stays at least
        // 0.029 from the next integer, far beyond the product's rounding.
        const V step = Ops::Trunc(Ops::Mul(Ops::Add(q, Ops::Set1(0.5f)), Ops::Set1(1.0f / 17.0f)));
        const V g = Ops::Select(Ops::Ge(o, one), one, Ops::Mul(step, Ops::Set1(0.0625f)));
        return Ops::Mul(Sign<Ops>(x), g);
    } else if constexpr (Id == 13) {
        const V t = Ops::Sub(Ops::Add(x, Ops::Set1(0.25f)), Ops::Floor(Ops::Add(x, Ops::Set1(0.75f))));
        const V tri = Ops::Sub(Ops::Mul(Ops::Set1(4.0f), Ops::Abs(t)), one);
        return Ops::Select(Ops::Le(a, Ops::Set1(0.75f)), tri, Ops::Sub(Ops::Set1(0.0f), Sign<Ops>(x)));
    } else if constexpr (Id == 14) {
        // sin(2 pi x) = (-1)^k sin(2 pi (x - k / 2)) with k the integer nearest
        // to 2x, held to -1..1 within +-0.75: the argument stays in +-pi/2.
        const V k = Ops::Min(Ops::Max(Ops::Floor(Ops::Add(Ops::Add(x, x), Ops::Set1(0.5f))), Ops::Set1(-1.0f)), one);
        const V t = Ops::Mul(Ops::Set1(kTwoPi), Ops::Sub(x, Ops::Mul(Ops::Set1(0.5f), k)));
        const V t2 = Ops::Mul(t, t);
        const V p = Poly3<Ops>(t2, kSinP[0], kSinP[1], kSinP[2], kSinP[3]);
        const V q = Poly3<Ops>(t2, kSinQ[0], kSinQ[1], kSinQ[2], kSinQ[3]);
        const V kk = Ops::Mul(k, k);
        const V sign = Ops::Sub(one, Ops::Add(kk, kk));  // (-1)^k
        const V s = Ops::Div(Ops::Mul(Ops::Mul(t, p), sign), q);
        return Ops::Select(Ops::Le(a, Ops::Set1(0.75f)), s, Ops::Sub(Ops::Set1(0.0f), Sign<Ops>(x)));
    } else {
        static_assert(Id == 15, "no four-wide form");
        const V twoX = Ops::Add(x, x);
        const V u = Ops::Floor(Ops::Sub(twoX, Ops::Set1(0.5f)));
        return Ops::Mul(Ops::Set1(2.0f), Ops::Sub(Ops::Sub(twoX, one), u));
    }
}

template <class Ops, uint32_t Id>
void ShapeFourWideLoop(float* x, uint32_t n) noexcept {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4)
        Ops::Store(x + i, CurveFourWide<Ops, Id>(Ops::Load(x + i)));
    for (; i < n; ++i)
        x[i] = Curve(Id, x[i]);
}
}  // namespace detail

// Four-wide plain shaping with the back end Ops (whole groups of four, then a
// scalar tail); false (nothing done) for a curve without a four-wide form.
template <class Ops>
bool ShapeFourWide(uint32_t id, float* x, uint32_t n) noexcept {
    switch (id) {
    case 0: detail::ShapeFourWideLoop<Ops, 0>(x, n); return true;
    case 1: detail::ShapeFourWideLoop<Ops, 1>(x, n); return true;
    case 2: detail::ShapeFourWideLoop<Ops, 2>(x, n); return true;
    case 8: detail::ShapeFourWideLoop<Ops, 8>(x, n); return true;
    case 13: detail::ShapeFourWideLoop<Ops, 13>(x, n); return true;
    case 14: detail::ShapeFourWideLoop<Ops, 14>(x, n); return true;
    case 15: detail::ShapeFourWideLoop<Ops, 15>(x, n); return true;
    default: return false;
    }
}

}  // namespace multidist
}  // namespace Quillon::dsp
