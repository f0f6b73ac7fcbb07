#pragma once

namespace Quillon::dsp {

// sin(x) for x in [0, pi/2] by its odd Taylor series through x^11: the error
// is below 6e-8 over that range, sin(0) is exactly 0.
inline float SineQuarter(float x) noexcept {
    const float x2 = x * x;
    return x * (1.0f - x2 * (1.0f / 6.0f) *
                           (1.0f - x2 * (1.0f / 20.0f) *
                                       (1.0f - x2 * (1.0f / 42.0f) *
                                                   (1.0f - x2 * (1.0f / 72.0f) * (1.0f - x2 * (1.0f / 110.0f))))));
}

}  // namespace Quillon::dsp
