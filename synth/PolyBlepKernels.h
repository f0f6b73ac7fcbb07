#pragma once
#include <cmath>
#include <cstdint>

#include "basictools/math/Simd.h"

// Building blocks shared by the band-limited phase generator and its waveform
// shapers: the polynomial residuals, the phase wrap, the naive sine and a few
// lane helpers. Each kernel exists once as a template over the four-lane back
// ends of basictools/math/Simd.h (scalar reference and SSE2) plus a scalar
// overload for per-frame code; all are inline, allocation-free and noexcept.
namespace Quillon::dsp::polyblep {

// Samples-to-event value meaning "no event known" (the largest finite float).
inline constexpr float kNoEvent = 3.4028235e38f;
// Largest float below 1: the wrap never returns 1 (x - floor(x) rounds to 1
// for tiny negative x in single precision).
inline constexpr float kBelowOne = 0x1.fffffep-1f;

// --- scalar forms -----------------------------------------------------------

// x - floor(x) kept in [0, 1); NaN and infinities give kBelowOne, magnitudes
// of 2^23 or more give 0.
inline float Wrap(float x) noexcept {
    const float r = x - std::floor(x);
    return r < kBelowOne ? r : kBelowOne;
}

// Band-limited step residual over a distance x in samples, 0 <= x < 2:
// P(0) = -1, P(1) ~ -0.1057, P(2) ~ 0. The six-degree polynomial spreads a
// unit step's correction over two samples on each side.
inline float PolyBlepResidual(float x) noexcept {
    return ((((((-0.000435890834f * x - 0.0577479005f) * x + 0.37992996f) * x - 0.752273679f) * x + 0.0827394351f) * x +
             1.24209118f) *
                x -
            1.0f);
}

// Band-limited ramp residual, 0.496670336 plus the integral of
// PolyBlepResidual from 0 to x: T(0) = 0.496670336, T(1) ~ 0.02353, T(2) ~ 0.
inline float PolyBlampResidual(float x) noexcept {
    return (
        ((((((-6.22701191e-05f * x - 0.00962464977f) * x + 0.0759859905f) * x - 0.18806842f) * x + 0.0275798105f) * x +
          0.621045589f) *
             x -
         1.0f) *
            x +
        0.496670336f);
}

// --- lane forms -------------------------------------------------------------

template <class O>
typename O::V Wrap(typename O::V x) noexcept {
    // minps returns its second operand for NaN, so NaN lanes become kBelowOne.
    return O::Min(O::Sub(x, O::Floor(x)), O::Set1(kBelowOne));
}

template <class O>
typename O::V PolyBlepResidual(typename O::V x) noexcept {
    using V = typename O::V;
    V p = O::Add(O::Mul(O::Set1(-0.000435890834f), x), O::Set1(-0.0577479005f));
    p = O::Add(O::Mul(p, x), O::Set1(0.37992996f));
    p = O::Add(O::Mul(p, x), O::Set1(-0.752273679f));
    p = O::Add(O::Mul(p, x), O::Set1(0.0827394351f));
    p = O::Add(O::Mul(p, x), O::Set1(1.24209118f));
    return O::Add(O::Mul(p, x), O::Set1(-1.0f));
}

template <class O>
typename O::V PolyBlampResidual(typename O::V x) noexcept {
    using V = typename O::V;
    V p = O::Add(O::Mul(O::Set1(-6.22701191e-05f), x), O::Set1(-0.00962464977f));
    p = O::Add(O::Mul(p, x), O::Set1(0.0759859905f));
    p = O::Add(O::Mul(p, x), O::Set1(-0.18806842f));
    p = O::Add(O::Mul(p, x), O::Set1(0.0275798105f));
    p = O::Add(O::Mul(p, x), O::Set1(0.621045589f));
    p = O::Add(O::Mul(p, x), O::Set1(-1.0f));
    return O::Add(O::Mul(p, x), O::Set1(0.496670336f));
}

// sin(2 pi phase) for phases of moderate size (|2 pi phase| < 2^23): the
// Cephes single-precision sine and cosine polynomials after a one-constant
// reduction by pi/4 (absolute error about 1e-7 over one cycle). The octant
// bookkeeping is done in floats so both back ends share the code.
template <class O>
typename O::V NaiveSine(typename O::V phase) noexcept {
    using V = typename O::V;
    const V x = O::Mul(phase, O::Set1(6.28318531f));
    const V ax = O::Abs(x);
    // j = floor(|x| 4/pi) + 1 with its lowest bit cleared, kept as q = j / 2.
    const V q = O::Floor(O::Mul(O::Add(O::Floor(O::Mul(ax, O::Set1(1.27323949f))), O::Set1(1.0f)), O::Set1(0.5f)));
    const V r = O::Sub(ax, O::Mul(q, O::Set1(1.57079637f)));  // |x| - j pi/4
    const V z = O::Mul(r, r);
    V s = O::Add(O::Mul(z, O::Set1(-0.000195152956f)), O::Set1(0.00833216123f));
    s = O::Add(O::Mul(s, z), O::Set1(-0.166666552f));
    s = O::Add(O::Mul(O::Mul(s, z), r), r);
    V c = O::Add(O::Mul(z, O::Set1(0.0000244331568f)), O::Set1(-0.00138873165f));
    c = O::Add(O::Mul(c, z), O::Set1(0.0416666456f));
    c = O::Add(O::Sub(O::Set1(1.0f), O::Mul(z, O::Set1(0.5f))), O::Mul(O::Mul(z, z), c));
    // Bit 1 of j (q odd) selects the cosine polynomial, bit 2 (q / 2 odd) flips the sign.
    const V half = O::Floor(O::Mul(q, O::Set1(0.5f)));
    const auto useCosine = O::Gt(O::Sub(q, O::Add(half, half)), O::Set1(0.5f));
    const V quarter = O::Floor(O::Mul(half, O::Set1(0.5f)));
    const auto flip = O::Gt(O::Sub(half, O::Add(quarter, quarter)), O::Set1(0.5f));
    V y = O::Select(useCosine, c, s);
    y = O::Select(flip, O::Sub(O::Set1(0.0f), y), y);
    return O::Select(O::Lt(x, O::Set1(0.0f)), O::Sub(O::Set1(0.0f), y), y);
}

inline float NaiveSine(float phase) noexcept {
    using S = simd::ScalarOps;
    float out[4];
    S::Store(out, NaiveSine<S>(S::Set1(phase)));
    return out[0];
}

// Mask helpers the Simd.h back ends do not offer: whether any / every lane is
// set, lane-wise or, and "a and not b".
inline bool AnyLane(const simd::ScalarOps::M& m) noexcept { return m.m[0] || m.m[1] || m.m[2] || m.m[3]; }
inline bool AllLanes(const simd::ScalarOps::M& m) noexcept { return m.m[0] && m.m[1] && m.m[2] && m.m[3]; }
inline simd::ScalarOps::M MaskOr(const simd::ScalarOps::M& a, const simd::ScalarOps::M& b) noexcept {
    return {{a.m[0] || b.m[0], a.m[1] || b.m[1], a.m[2] || b.m[2], a.m[3] || b.m[3]}};
}
inline simd::ScalarOps::M MaskAndNot(const simd::ScalarOps::M& a, const simd::ScalarOps::M& b) noexcept {
    return {{a.m[0] && !b.m[0], a.m[1] && !b.m[1], a.m[2] && !b.m[2], a.m[3] && !b.m[3]}};
}
#if defined(__SSE2__)
inline bool AnyLane(__m128 m) noexcept { return _mm_movemask_ps(m) != 0; }
inline bool AllLanes(__m128 m) noexcept { return _mm_movemask_ps(m) == 0xf; }
inline __m128 MaskOr(__m128 a, __m128 b) noexcept { return _mm_or_ps(a, b); }
inline __m128 MaskAndNot(__m128 a, __m128 b) noexcept { return _mm_andnot_ps(b, a); }
#endif

// a where the mask is set, 0 elsewhere (NaN or infinite values in unset lanes
// are dropped).
template <class O>
typename O::V Masked(typename O::M m, typename O::V a) noexcept {
    return O::Select(m, a, O::Set1(0.0f));
}

template <class O>
typename O::V Clamp(typename O::V x, float lo, float hi) noexcept {
    // Min first: a NaN lane becomes hi.
    return O::Max(O::Min(x, O::Set1(hi)), O::Set1(lo));
}

}  // namespace Quillon::dsp::polyblep
