#pragma once
#include <cstdint>
#include <cstring>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

// log2(e): turns a natural exponent into the base-2 one FastExp2 takes.
inline constexpr float kLog2e = 1.44269504f;

// 2^p by the fast base-2 exponential of the fastapprox family (Mineiro): the
// integer part of p goes into the float's exponent field, the fraction
// through a rational correction, all in single precision. Relative error
// below 8e-5 over [-126, 127]; FastExp2(0) is exactly 1.
//
// The order of the float operations is part of the result (the remap curve's
// factor and its kernel must round alike so that remap(1) stays 1); keep it.
//
// FastExp2Lanes is the same function on four lanes (any back end of
// basictools/math/Simd.h): the same float operations in the same order, so
// every lane equals FastExp2 of its input bit for bit.
//
// Safe form: p is clamped to [-126, 127] (so the bit pattern stays a finite
// float and the float-to-integer conversion stays in range) and a NaN p counts
// as -126. Exponents that large mean a source value far outside -1..1 times a
// curve at its limit; they saturate near 2^127 instead of overflowing.
inline float FastExp2(float p) noexcept {
    const float offset = p < 0.0f ? 1.0f : 0.0f;
    float c = p > -126.0f ? p : -126.0f;  // a NaN takes the lower bound
    c = c < 127.0f ? c : 127.0f;
    const float z = c - float(int32_t(c)) + offset;
    // Rational fit of 2^z on the fraction (constants of the published
    // approximation): the exponent bias 127 minus the fit's offset, the slope
    // and the pole of the correction term.
    const float t = (-1.49012907f * z + (c + 121.2740575f)) + 27.7280233f / (4.84252568f - z);
    const uint32_t bits = uint32_t(t * 8388608.0f);  // 2^23: t's integer part lands in the exponent field
    float result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

template <class O>
typename O::V FastExp2Lanes(typename O::V p) noexcept {
    using V = typename O::V;
    const V zero = O::Set1(0.0f);
    const V offset = O::Select(O::Lt(p, zero), O::Set1(1.0f), zero);
    V c = O::Max(p, O::Set1(-126.0f));  // a NaN takes the second operand, the lower bound
    c = O::Min(c, O::Set1(127.0f));
    const V z = O::Add(O::Sub(c, O::Trunc(c)), offset);
    const V t = O::Add(O::Add(O::Mul(O::Set1(-1.49012907f), z), O::Add(c, O::Set1(121.2740575f))),
                       O::Div(O::Set1(27.7280233f), O::Sub(O::Set1(4.84252568f), z)));
    return O::TruncBits(O::Mul(t, O::Set1(8388608.0f)));
}

}  // namespace Quillon::dsp
