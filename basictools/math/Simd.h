#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

// Four-lane float arithmetic with two interchangeable back ends:
// - ScalarOps: a plain array of four floats, lane by lane (reference path, and
//   the only path on targets without SSE2);
// - SseOps: SSE2 intrinsics (the x86_64 baseline, so no run-time dispatch).
// NativeOps names the back end the library uses. Algorithms are written once as
// templates over the back end (Exp, Expm1, Log, Pow below; the knob mappings'
// buffer kernels), so tests can run the same table over both.
//
// The transcendental functions use the classic Cody-Waite range reduction with
// minimax polynomials (Cephes single-precision coefficients): relative error of
// a few ulp over the float range; arguments of Exp are clamped to +-88.37626 so
// the result stays finite. Everything is inline, allocation-free and
// exception-free, so it may run on the audio thread.
namespace Quillon::simd {

struct ScalarOps {
    struct V {
        float v[4];
    };
    struct M {
        bool m[4];
    };

    static V Load(const float* p) noexcept { return {{p[0], p[1], p[2], p[3]}}; }
    static void Store(float* p, V a) noexcept {
        for (int i = 0; i < 4; ++i)
            p[i] = a.v[i];
    }
    static V Set1(float x) noexcept { return {{x, x, x, x}}; }

    template <class F>
    static V Map(V a, F f) noexcept {
        V r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = f(a.v[i]);
        return r;
    }
    template <class F>
    static V Map2(V a, V b, F f) noexcept {
        V r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = f(a.v[i], b.v[i]);
        return r;
    }
    template <class F>
    static M Cmp(V a, V b, F f) noexcept {
        M r;
        for (int i = 0; i < 4; ++i)
            r.m[i] = f(a.v[i], b.v[i]);
        return r;
    }

    static V Add(V a, V b) noexcept {
        return Map2(a, b, [](float x, float y) { return x + y; });
    }
    static V Sub(V a, V b) noexcept {
        return Map2(a, b, [](float x, float y) { return x - y; });
    }
    static V Mul(V a, V b) noexcept {
        return Map2(a, b, [](float x, float y) { return x * y; });
    }
    static V Div(V a, V b) noexcept {
        return Map2(a, b, [](float x, float y) { return x / y; });
    }
    // Same NaN rule as minps/maxps: the second operand wins when either is NaN.
    static V Min(V a, V b) noexcept {
        return Map2(a, b, [](float x, float y) { return x < y ? x : y; });
    }
    static V Max(V a, V b) noexcept {
        return Map2(a, b, [](float x, float y) { return x > y ? x : y; });
    }
    static V Abs(V a) noexcept {
        return Map(a, [](float x) { return std::fabs(x); });
    }
    static V Floor(V a) noexcept {
        return Map(a, [](float x) { return std::floor(x); });
    }
    // Toward zero; and the truncated value's integer bits as a float's bit
    // pattern. Both for finite |x| < 2^31.
    static V Trunc(V a) noexcept {
        return Map(a, [](float x) { return float(int32_t(x)); });
    }
    static V TruncBits(V a) noexcept {
        return Map(a, [](float x) { return std::bit_cast<float>(int32_t(x)); });
    }

    static M Gt(V a, V b) noexcept {
        return Cmp(a, b, [](float x, float y) { return x > y; });
    }
    static M Ge(V a, V b) noexcept {
        return Cmp(a, b, [](float x, float y) { return x >= y; });
    }
    static M Lt(V a, V b) noexcept {
        return Cmp(a, b, [](float x, float y) { return x < y; });
    }
    static M Le(V a, V b) noexcept {
        return Cmp(a, b, [](float x, float y) { return x <= y; });
    }
    static M Eq(V a, V b) noexcept {
        return Cmp(a, b, [](float x, float y) { return x == y; });
    }
    static M And(M a, M b) noexcept {
        return {{a.m[0] && b.m[0], a.m[1] && b.m[1], a.m[2] && b.m[2], a.m[3] && b.m[3]}};
    }
    static V Select(M m, V a, V b) noexcept {
        V r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = m.m[i] ? a.v[i] : b.v[i];
        return r;
    }

    // a * 2^n for integral n in [-254, 254].
    static V Ldexp(V a, V n) noexcept {
        V r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = std::ldexp(a.v[i], int(n.v[i]));
        return r;
    }
    // Mantissa in [0.5, 1) and exponent (as float) of positive normal values.
    static V Frexp(V a, V& e) noexcept {
        V r;
        for (int i = 0; i < 4; ++i) {
            int ex = 0;
            r.v[i] = std::frexp(a.v[i], &ex);
            e.v[i] = float(ex);
        }
        return r;
    }
};

#if defined(__SSE2__)
struct SseOps {
    using V = __m128;
    using M = __m128;

    static V Load(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void Store(float* p, V a) noexcept { _mm_storeu_ps(p, a); }
    static V Set1(float x) noexcept { return _mm_set1_ps(x); }
    static V Add(V a, V b) noexcept { return _mm_add_ps(a, b); }
    static V Sub(V a, V b) noexcept { return _mm_sub_ps(a, b); }
    static V Mul(V a, V b) noexcept { return _mm_mul_ps(a, b); }
    static V Div(V a, V b) noexcept { return _mm_div_ps(a, b); }
    static V Min(V a, V b) noexcept { return _mm_min_ps(a, b); }
    static V Max(V a, V b) noexcept { return _mm_max_ps(a, b); }
    static V Abs(V a) noexcept { return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))); }
    // SSE2 has no floor instruction: truncate, then step down where truncation
    // went up (negative non-integers). Valid for |x| < 2^31, which covers every
    // caller (exponents and table indices).
    static V Floor(V a) noexcept {
        const V t = _mm_cvtepi32_ps(_mm_cvttps_epi32(a));
        return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, a), _mm_set1_ps(1.0f)));
    }
    static V Trunc(V a) noexcept { return _mm_cvtepi32_ps(_mm_cvttps_epi32(a)); }
    static V TruncBits(V a) noexcept { return _mm_castsi128_ps(_mm_cvttps_epi32(a)); }
    static M Gt(V a, V b) noexcept { return _mm_cmpgt_ps(a, b); }
    static M Ge(V a, V b) noexcept { return _mm_cmpge_ps(a, b); }
    static M Lt(V a, V b) noexcept { return _mm_cmplt_ps(a, b); }
    static M Le(V a, V b) noexcept { return _mm_cmple_ps(a, b); }
    static M Eq(V a, V b) noexcept { return _mm_cmpeq_ps(a, b); }
    static M And(M a, M b) noexcept { return _mm_and_ps(a, b); }
    static V Select(M m, V a, V b) noexcept { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }

    // 2^n built from exponent bits, for integral n in [-126, 127].
    static V Pow2i(V n) noexcept {
        const __m128i e = _mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127));
        return _mm_castsi128_ps(_mm_slli_epi32(e, 23));
    }
    // a * 2^n for integral n in [-252, 254]: two factors keep each power normal.
    static V Ldexp(V a, V n) noexcept {
        const V half = Floor(_mm_mul_ps(n, _mm_set1_ps(0.5f)));
        return _mm_mul_ps(_mm_mul_ps(a, Pow2i(half)), Pow2i(_mm_sub_ps(n, half)));
    }
    static V Frexp(V a, V& e) noexcept {
        const __m128i bits = _mm_castps_si128(a);
        const __m128i ex =
            _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(0xff)), _mm_set1_epi32(126));
        e = _mm_cvtepi32_ps(ex);
        const __m128i mant =
            _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(int(0x807fffff))), _mm_set1_epi32(0x3f000000));
        return _mm_castsi128_ps(mant);
    }
};
using NativeOps = SseOps;
#else
using NativeOps = ScalarOps;
#endif

#if defined(__AVX2__) && defined(__FMA__)
// Eight lanes with fused multiply-add, for the few kernels that are built a
// second time in a translation unit of their own compiled for AVX2 and FMA,
// and chosen at run time when the processor has them (the library's baseline
// stays SSE2). Only what those kernels use.
struct Avx2FmaOps {
    using V = __m256;
    static constexpr int kLanes = 8;

    static V Load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void Store(float* p, V a) noexcept { _mm256_storeu_ps(p, a); }
    static V Set1(float x) noexcept { return _mm256_set1_ps(x); }
    static V Add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
    static V Mul(V a, V b) noexcept { return _mm256_mul_ps(a, b); }
    // a * b + c, rounded once.
    static V MulAdd(V a, V b, V c) noexcept { return _mm256_fmadd_ps(a, b, c); }
};
#endif

// Lanes of a back end's vector: 4 unless it says otherwise.
template <class O>
constexpr int LanesOf() noexcept {
    if constexpr (requires { O::kLanes; })
        return O::kLanes;
    else
        return 4;
}

// a * b + c on any back end (fused where the back end has it).
template <class O>
typename O::V MulAdd(typename O::V a, typename O::V b, typename O::V c) noexcept {
    if constexpr (requires { O::MulAdd(a, b, c); })
        return O::MulAdd(a, b, c);
    else
        return O::Add(O::Mul(a, b), c);
}

// Largest argument of Exp whose result is still a finite float.
inline constexpr float kExpArgLimit = 88.37626f;

// e^x, relative error about 2 ulp; arguments clamped to +-kExpArgLimit.
template <class O>
typename O::V Exp(typename O::V x) noexcept {
    using V = typename O::V;
    x = O::Min(O::Max(x, O::Set1(-kExpArgLimit)), O::Set1(kExpArgLimit));
    const V n = O::Floor(O::Add(O::Mul(x, O::Set1(1.44269504088896341f)), O::Set1(0.5f)));
    // Cody-Waite: ln2 split into an exactly representable high part and the rest.
    V r = O::Sub(x, O::Mul(n, O::Set1(0.693359375f)));
    r = O::Sub(r, O::Mul(n, O::Set1(-2.12194440e-4f)));
    const V z = O::Mul(r, r);
    V p = O::Set1(1.9875691500e-4f);
    p = O::Add(O::Mul(p, r), O::Set1(1.3981999507e-3f));
    p = O::Add(O::Mul(p, r), O::Set1(8.3334519073e-3f));
    p = O::Add(O::Mul(p, r), O::Set1(4.1665795894e-2f));
    p = O::Add(O::Mul(p, r), O::Set1(1.6666665459e-1f));
    p = O::Add(O::Mul(p, r), O::Set1(5.0000001201e-1f));
    p = O::Add(O::Add(O::Mul(p, z), r), O::Set1(1.0f));
    return O::Ldexp(p, n);
}

// e^x - 1 without the cancellation of Exp(x) - 1 near 0: a Taylor polynomial
// (degree 8, truncation below 1e-9 relative) for |x| < 0.5, Exp(x) - 1 elsewhere.
template <class O>
typename O::V Expm1(typename O::V x) noexcept {
    using V = typename O::V;
    V t = O::Set1(1.0f / 40320.0f);
    t = O::Add(O::Mul(t, x), O::Set1(1.0f / 5040.0f));
    t = O::Add(O::Mul(t, x), O::Set1(1.0f / 720.0f));
    t = O::Add(O::Mul(t, x), O::Set1(1.0f / 120.0f));
    t = O::Add(O::Mul(t, x), O::Set1(1.0f / 24.0f));
    t = O::Add(O::Mul(t, x), O::Set1(1.0f / 6.0f));
    t = O::Add(O::Mul(t, x), O::Set1(0.5f));
    t = O::Mul(O::Add(O::Mul(t, x), O::Set1(1.0f)), x);
    const V e = O::Sub(Exp<O>(x), O::Set1(1.0f));
    return O::Select(O::Lt(O::Abs(x), O::Set1(0.5f)), t, e);
}

// Natural logarithm of positive normal values (relative error about 2 ulp).
// Zero, negative and denormal inputs are the caller's business.
template <class O>
typename O::V Log(typename O::V x) noexcept {
    using V = typename O::V;
    V e;
    V m = O::Frexp(x, e);  // m in [0.5, 1)
    // Keep the reduced argument in [sqrt(0.5) - 1, sqrt(2) - 1).
    const auto small = O::Lt(m, O::Set1(0.707106781186547524f));
    e = O::Select(small, O::Sub(e, O::Set1(1.0f)), e);
    m = O::Select(small, O::Sub(O::Add(m, m), O::Set1(1.0f)), O::Sub(m, O::Set1(1.0f)));
    const V z = O::Mul(m, m);
    V p = O::Set1(7.0376836292e-2f);
    p = O::Add(O::Mul(p, m), O::Set1(-1.1514610310e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(1.1676998740e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(-1.2420140846e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(1.4249322787e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(-1.6668057665e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(2.0000714765e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(-2.4999993993e-1f));
    p = O::Add(O::Mul(p, m), O::Set1(3.3333331174e-1f));
    p = O::Mul(O::Mul(p, m), z);
    p = O::Add(p, O::Mul(e, O::Set1(-2.12194440e-4f)));
    p = O::Sub(p, O::Mul(z, O::Set1(0.5f)));
    return O::Add(O::Add(m, p), O::Mul(e, O::Set1(0.693359375f)));
}

// x^p for x >= 0 with the conventions of std::pow at x = 0 (given as pow0 =
// std::pow(0.0f, p), so 0^0 = 1 and 0^p = 0 for p > 0).
template <class O>
typename O::V PowNonNegative(typename O::V x, float p, float pow0) noexcept {
    using V = typename O::V;
    const auto positive = O::Gt(x, O::Set1(0.0f));
    // Lanes at 0 take log(1) so that no inf/NaN is computed.
    const V safe = O::Select(positive, x, O::Set1(1.0f));
    const V r = Exp<O>(O::Mul(O::Set1(p), Log<O>(safe)));
    return O::Select(positive, r, O::Set1(pow0));
}

}  // namespace Quillon::simd
