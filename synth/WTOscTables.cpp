/*
 * Evaluates closed-form curves in double precision and stores them as float lookup tables. The
 * first Get() runs Fill(), which samples TransformCurve() and FoldShape() point by point. The
 * curve functions keep no state between points, so joining saw resets into one continuous phase is
 * left to Fill().
 */
#include "synth/WTOscTables.h"

#include <cmath>
#include <numbers>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kPoints = WTOscTables::kPoints;

double Frac(double x) { return x - std::floor(x); }

// Point i (0..2047) of phase-transform curve t (1..6).
double TransformCurve(uint32_t t, uint32_t i) {
    const double x = double(i) / kPoints;
    switch (t) {
    case 1: return x < 0.5 ? 0.5 - 0.5 * std::exp(-36.0 * x) : 0.5 + 0.5 * std::exp(-36.0 * (1.0 - x));
    // The mirror pairs point i with 2047 - i, so the recursion goes one level deep: 1024 reads
    // 1023, 0.25 + 63/256 = 0.496, and returns 0.504.
    case 2: {
        // An exponential rise to a quarter, a straight ramp from point 960
        // (1/256 per point) towards the centre, then the mirror image.
        if (i >= kPoints / 2)
            return 1.0 - TransformCurve(2, kPoints - 1 - i);
        if (i < 960)
            return 0.25 * (1.0 - std::exp(-70.0 * x));
        return 0.25 + double(i - 960) / 256.0;
    }
    case 3: return x < 1.0 / 16.0 ? 8.0 * x : 0.5 + (x - 1.0 / 16.0) * 8.0 / 15.0;
    case 4:
        if (x < 1.0 / 32.0)
            return 16.0 * x;
        if (x < 0.5)
            return 0.5 * (0.5 - x) / (0.5 - 1.0 / 32.0);
        return 2.0 * x - 1.0;
    case 5: return 1.0 - std::exp(-30.0 * x);
    // Each segment starts on a whole cycle (8 x 0.25 = 2, 4 x 0.5 = 2), so the phase is 0 at both
    // joins.
    default:
        if (x < 0.25)
            return Frac(16.0 * x);
        if (x < 0.5)
            return Frac(8.0 * x);
        return Frac(4.0 * x);
    }
}

double FoldShape(uint32_t source, uint32_t i) {
    const double x = double(i) / kPoints;
    const double theta = 2.0 * std::numbers::pi * x;
    switch (source) {
    case 0: return std::sin(theta);
    case 1: return x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0);
    default:
        // 0.81 brings the three-partial sum (peak 1.2245) just inside +-1 (0.9919).
        return 0.81 * (std::sin(theta) + 0.5 * std::sin(3.0 * theta) + 0.25 * std::sin(4.0 * theta));
    }
}

}  // namespace

void WTOscTables::Fill() noexcept {
    for (uint32_t t = 0; t < kNumTransforms; ++t) {
        float* table = phaseTransforms[t];
        double previous = 0.0;
        table[0] = 0.0f;
        for (uint32_t j = 1; j <= kPoints; ++j) {
            // The modulo makes the last entry re-evaluate point 0. For curve 6, previous is about
            // 7.998 there, so the second loop lifts 0 to 8.
            double v = TransformCurve(t + 1, j % kPoints);
            while (v - previous > 0.5)
                v -= 1.0;
            while (previous - v > 0.5)
                v += 1.0;
            table[j] = float(v);
            previous = v;
        }
    }
    for (uint32_t s = 0; s < kNumFoldSources; ++s) {
        for (uint32_t i = 0; i < kPoints; ++i)
            foldSources[s][i] = float(FoldShape(s, i));
        // Set directly because sin at a rounded 2 pi leaves a tiny residue; this equals entry 0
        // exactly.
        foldSources[s][kPoints] = 0.0f;
    }
}

const WTOscTables& WTOscTables::Get() {
    static WTOscTables tables;  // zero until filled, below, exactly once
    // Concurrent first callers wait on this initialiser, so none returns a half-filled table.
    static const bool filled = (tables.Fill(), true);
    (void)filled;
    return tables;
}

}  // namespace Quillon::dsp
