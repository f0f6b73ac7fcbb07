/*
 * Stateless, single-pass measurements over a caller's buffer of n samples, with sums kept in
 * double so long float buffers lose little precision.
 */
#include "tests/support/SignalAnalysis.h"

#include <cmath>
#include <numbers>

namespace Quillon::test {

bool AllFinite(const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]))
            return false;
    return true;
}

bool IsSilent(const float* x, size_t n, float threshold) {
    // The negated comparison makes a NaN sample count as not silent.
    for (size_t i = 0; i < n; ++i)
        if (!(std::fabs(x[i]) <= threshold))
            return false;
    return true;
}

float PeakAbs(const float* x, size_t n) {
    float p = 0.0f;
    // fmax drops a NaN operand, so NaN samples do not show in the peak; AllFinite detects them.
    for (size_t i = 0; i < n; ++i)
        p = std::fmax(p, std::fabs(x[i]));
    return p;
}

float Rms(const float* x, size_t n) {
    if (n == 0)
        return 0.0f;
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * x[i];
    return float(std::sqrt(s / double(n)));
}

float RmsDb(const float* x, size_t n) {
    const float r = Rms(x, n);
    return r > 0.0f ? 20.0f * std::log10(r) : -300.0f;
}

double ZeroCrossingFrequency(const float* x, size_t n, double sampleRate) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = 1; i < n; ++i) {
        // Strict on one side only, so a crossing that lands exactly on 0 counts once.
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            // Linear interpolation: -0.25 followed by 0.75 crosses 0.25 of a sample after i - 1.
            const double frac = double(-x[i - 1]) / double(x[i] - x[i - 1]);
            const double t = double(i - 1) + frac;
            if (first < 0.0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    if (crossings == 0)
        return 0.0;
    // The first crossing only starts the span, so crossings counts whole periods: crossings at 10,
    // 110 and 210 give 2 periods in 200 samples.
    return sampleRate * crossings / (last - first);
}

double ToneMagnitude(const float* x, size_t n, double sampleRate, double frequency) {
    double re = 0.0, im = 0.0, wsum = 0.0;
    const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
        re += w * x[i] * std::cos(w0 * double(i));
        im -= w * x[i] * std::sin(w0 * double(i));
        wsum += w;
    }
    // A real sine puts half its amplitude at the positive frequency, hence the 2; dividing by wsum
    // removes the window's gain. Needs n of at least 2, since wsum is otherwise 0.
    return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

float MaxStep(const float* x, size_t n) {
    float m = 0.0f;
    for (size_t i = 1; i < n; ++i)
        m = std::fmax(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

}  // namespace Quillon::test
