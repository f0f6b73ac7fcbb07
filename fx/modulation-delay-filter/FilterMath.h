#pragma once
#include <cmath>
#include <cstdint>

// Small numeric helpers shared by the filter models of this folder. All are
// inline, allocation-free and exception-free.
namespace Quillon::dsp::filtermath {

inline constexpr float kPi = 3.14159265358979f;

// tan(x) by the [7/6] Pade form: relative error below 1e-7 up to x = 0.49 pi;
// its pole lies just above pi/2, so callers keep x below 0.49 pi.
inline float PadeTan(float x) noexcept {
    const float x2 = x * x;
    const float x4 = x2 * x2;
    const float x6 = x4 * x2;
    return x * (x6 - 378.0f * x4 + 17325.0f * x2 - 135135.0f) / (28.0f * x6 - 3150.0f * x4 + 62370.0f * x2 - 135135.0f);
}

// Odd soft saturator close to tanh: equal to it at |x| = 1 (0.7616) and |x| = 2
// (0.9639), tending to +-1. NaN passes through.
inline float Saturate(float x) noexcept {
    // All three pieces are evaluated and one is selected, so the filter loops
    // stay free of branches.
    const float a = std::fabs(x);
    const float low = a - a * a * (0.135191873f + 0.103213973f * a);
    const float middle = ((0.085758321f * a - 0.560574174f) * a + 1.28384781f) * a - 0.0474377386f;
    const float high = (a - 1.50915778f) / (a - 1.49084222f);
    const float y = a <= 1.0f ? low : (a <= 2.0f ? middle : high);
    return std::copysign(y, x);
}

// Clamp that maps NaN to the lower bound (fmax drops a NaN operand), for values
// read from signal inputs that index tables or drive coefficients.
inline float ClampSignal(float x, float lo, float hi) noexcept { return std::fmin(std::fmax(x, lo), hi); }

// True when every value is finite; filters test their recursive state with it
// once per block and clear a state that a non-finite input has poisoned.
template <class... T>
inline bool AllFinite(T... v) noexcept {
    return (std::isfinite(v) && ...);
}

}  // namespace Quillon::dsp::filtermath
