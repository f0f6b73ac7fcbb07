#pragma once
#include <cmath>
#include <cstddef>

#include "tests/support/SignalAnalysis.h"

// Where the strongest tone of a stretch of signal lies near an expected
// frequency: Hann-windowed magnitudes on a grid of cents, refined by a
// parabola through the best three points.
namespace Quillon::test {

// Frequency in Hz of the largest magnitude within `spanCents` of `expected`.
inline double SpectralPeak(const float* x, size_t n, double rate, double expected, double spanCents = 80.0,
                           double stepCents = 1.0) {
    const auto at = [&](double cents) { return ToneMagnitude(x, n, rate, expected * std::exp2(cents / 1200.0)); };
    double best = -spanCents, bestMagnitude = -1.0;
    for (double c = -spanCents; c <= spanCents; c += stepCents) {
        const double m = at(c);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = c;
        }
    }
    const double lo = at(best - stepCents), hi = at(best + stepCents);
    const double curve = lo - 2.0 * bestMagnitude + hi;
    const double shift = curve < 0.0 ? 0.5 * (lo - hi) / curve * stepCents : 0.0;
    return expected * std::exp2((best + shift) / 1200.0);
}

inline double CentsBetween(double from, double to) { return 1200.0 * std::log2(to / from); }

}  // namespace Quillon::test
