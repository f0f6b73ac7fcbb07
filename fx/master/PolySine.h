#pragma once
#include <bit>
#include <cstdint>

// Single-precision sine and cosine by the classic minimax polynomials of the
// Cephes library: the argument is reduced by the nearest even multiple of
// pi/4 with one constant (0.7853982), then one of two polynomials serves each
// octant. Absolute error about 1e-7 for arguments within a few turns (the
// single-constant reduction loses precision for large ones; the plate
// reverb's phases stay below two turns). cos(pi/2) comes out exactly 0, so a
// wet angle of pi/2 passes no dry signal.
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
// Kernel k selected by a mask of all ones (the cosine kernel) or zeros.
inline float SelectKernel(uint32_t useCos, float c, float s) noexcept {
    return std::bit_cast<float>((std::bit_cast<uint32_t>(c) & useCos) | (std::bit_cast<uint32_t>(s) & ~useCos));
}
}  // namespace polysine

// Both are branch-free (sign and octant by bit operations, the kernel picked
// by a mask), so the compiler can vectorise loops over them (GCC does at
// -O3; at -O2 its cheapest cost model leaves them scalar).
inline float PolySin(float x) noexcept {
    using namespace polysine;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const float ax = std::bit_cast<float>(bits & 0x7fffffffu);
    uint32_t j = uint32_t(int32_t(ax * kFourOverPi));
    j += j & 1u;  // the nearest even octant boundary
    const float y = float(int32_t(j));
    const uint32_t sign = (bits & 0x80000000u) ^ ((j & 4u) << 29);  // octants 4 and 6: lower half-turn
    const float r = ax - y * kQuarterPi;
    const float z = r * r;
    const float v = SelectKernel(0u - ((j >> 1) & 1u), CosKernel(z), SinKernel(r, z));
    return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ sign);
}

inline float PolyCos(float x) noexcept {
    using namespace polysine;
    const float ax = std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7fffffffu);
    uint32_t j = uint32_t(int32_t(ax * kFourOverPi));
    j += j & 1u;
    const float y = float(int32_t(j));
    const uint32_t sign = ((j & 4u) << 29) ^ ((j & 2u) << 30);  // octants 2 and 4 are negative
    const float r = ax - y * kQuarterPi;
    const float z = r * r;
    const float v = SelectKernel(0u - (((j >> 1) & 1u) ^ 1u), CosKernel(z), SinKernel(r, z));
    return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ sign);
}

}  // namespace Quillon::dsp
