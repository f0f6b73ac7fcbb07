#pragma once
#include <algorithm>
#include <cstdint>

namespace Quillon::dsp::phaser {

// Level compensation of the all-pass chain against its feedback amount,
// 101 entries indexed by feedback x 100 (the last repeats the one before so
// the interpolation at 0.99 needs no special case).
inline constexpr float kCompensation[101] = {
    1.05925f, 1.05844f, 1.05763f, 1.05682f, 1.05601f, 1.0552f,  1.05439f, 1.05358f, 1.05277f, 1.05196f,
    1.05115f, 1.05035f, 1.04954f, 1.04874f, 1.04793f, 1.04713f, 1.04633f, 1.04552f, 1.04472f, 1.04392f,
    1.04312f, 1.04232f, 1.04152f, 1.04072f, 1.03992f, 1.03912f, 1.03648f, 1.03384f, 1.03121f, 1.02858f,
    1.02597f, 1.02336f, 1.02075f, 1.01815f, 1.01556f, 1.01298f, 1.0104f,  1.00783f, 1.00526f, 1.00271f,
    1.00015f, 0.99761f, 0.99507f, 0.99254f, 0.99001f, 0.98749f, 0.98498f, 0.98247f, 0.97997f, 0.97748f,
    0.97499f, 0.96924f, 0.96353f, 0.95786f, 0.95221f, 0.9466f,  0.94102f, 0.93548f, 0.92997f, 0.92449f,
    0.91904f, 0.91271f, 0.90643f, 0.90019f, 0.89399f, 0.88784f, 0.88173f, 0.87566f, 0.86963f, 0.86364f,
    0.8577f,  0.84853f, 0.83946f, 0.83049f, 0.82161f, 0.81283f, 0.80291f, 0.79311f, 0.78343f, 0.77387f,
    0.76442f, 0.75278f, 0.74131f, 0.72778f, 0.71231f, 0.69716f, 0.68444f, 0.67194f, 0.65564f, 0.63582f,
    0.6166f,  0.59452f, 0.57324f, 0.54639f, 0.52079f, 0.49166f, 0.45709f, 0.41687f, 0.36308f, 0.2873f,
    0.2873f};

inline constexpr uint32_t kMaxStages = 12;
inline constexpr float kMaxFeedback = 0.99f;

// Compensation for a feedback amount (clamped to 0..0.99; NaN reads as 0),
// linearly interpolated between neighbouring entries.
inline float Compensation(float feedback) noexcept {
    const float x = std::clamp(feedback == feedback ? feedback : 0.0f, 0.0f, kMaxFeedback) * 100.0f;
    const uint32_t k = std::min(uint32_t(x), 99u);
    const float frac = x - float(k);
    return kCompensation[k] + frac * (kCompensation[k + 1] - kCompensation[k]);
}

// Coefficient of a first-order all-pass with corner `omega` (rad/s): the
// bilinear transform of (omega - s) / (omega + s) at 2fs = twoFs, unwarped.
inline float Coefficient(double twoFs, double omega) noexcept {
    return float((twoFs - omega) / (twoFs + omega));
}

}  // namespace Quillon::dsp::phaser
