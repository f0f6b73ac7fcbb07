#pragma once
#include <cstdint>

// Single-precision sine and cosine by the classic minimax polynomials of the
// Cephes library: the argument is reduced by the nearest even multiple of
// pi/4 (one constant, 0.7853982, so the reduction loses precision for very
// large arguments; the plate reverb's phases stay within a few turns), then
// one of two polynomials serves each octant. Absolute error about 1e-7 for
// arguments within a few turns. cos(pi/2) comes out exactly 0, so a wet angle of pi/2 passes no
// dry signal. Inline and branch-light: the plate reverb's per-sample loops
// evaluate it in groups of four.
namespace Quillon::dsp {

namespace polysine {
constexpr float kFourOverPi = 1.27323954473516f;
constexpr float kQuarterPi = 0.7853982f;

// sin(x) on |x| <= pi/4.
inline float SinKernel(float x, float z) noexcept {
    return ((-1.9515296e-4f * z + 8.332161e-3f) * z - 0.16666655f) * z * x + x;
}
// cos(x) on |x| <= pi/4, z = x * x.
inline float CosKernel(float z) noexcept {
    return ((2.4433157e-5f * z - 1.3887316e-3f) * z + 4.1666646e-2f) * z * z - 0.5f * z + 1.0f;
}
}  // namespace polysine

inline float PolySin(float x) noexcept {
    using namespace polysine;
    float sign = 1.0f;
    if (x < 0.0f) {
        x = -x;
        sign = -1.0f;
    }
    uint32_t j = uint32_t(x * kFourOverPi);
    j += j & 1u;  // the nearest even octant boundary
    const float y = float(j);
    j &= 7u;
    if (j > 3u) {
        sign = -sign;
        j -= 4u;
    }
    const float r = x - y * kQuarterPi;
    const float z = r * r;
    return sign * (j == 2u ? CosKernel(z) : SinKernel(r, z));
}

inline float PolyCos(float x) noexcept {
    using namespace polysine;
    if (x < 0.0f)
        x = -x;
    uint32_t j = uint32_t(x * kFourOverPi);
    j += j & 1u;
    const float y = float(j);
    j &= 7u;
    float sign = 1.0f;
    if (j > 3u) {
        sign = -sign;
        j -= 4u;
    }
    if (j > 1u)
        sign = -sign;
    const float r = x - y * kQuarterPi;
    const float z = r * r;
    return sign * (j == 2u ? SinKernel(r, z) : CosKernel(z));
}

}  // namespace Quillon::dsp
