#pragma once
#include <cmath>
#include <cstdint>

// Filter sections of the bucket-brigade models (the ensemble chorus and the
// vintage flanger): first-order sections and all-pole low-passes of order up to
// five, each in transposed direct form II with one state set per channel.
namespace Quillon::dsp::bbd {

// y = b0 x + s, s = b1 x - a1 y.
struct FirstOrder {
    float b0 = 1.0f, b1 = 0.0f, a1 = 0.0f;
    float s[2] = {0.0f, 0.0f};

    // Bilinear transform without prewarping of tau s / (1 + tau s) (high-pass)
    // or 1 / (1 + tau s) (low-pass), given c = 2 tau fs.
    void SetHighPass(double c) noexcept {
        const double inv = 1.0 / double(float(1.0 + c));
        b0 = float(c * inv);
        b1 = -b0;
        a1 = float((1.0 - c) * inv);
    }
    void SetLowPass(double c) noexcept {
        const double inv = 1.0 / double(float(1.0 + c));
        b0 = b1 = float(inv);
        a1 = float((1.0 - c) * inv);
    }
    // Low-pass from k = tan(pi fc / fs): b0 = b1 = k / (1 + k), a1 = (k - 1) / (k + 1).
    void SetLowPassTan(double k) noexcept {
        b0 = b1 = float(k / (1.0 + k));
        a1 = float((k - 1.0) / (k + 1.0));
    }
    float Tick(float x, uint32_t c) noexcept {
        const float y = b0 * x + s[c];
        s[c] = b1 * x - a1 * y;
        return y;
    }
    void Clear(float value = 0.0f) noexcept { s[0] = s[1] = value; }
};

// g / (1 + d1 s + ... + dN s^N) through the bilinear transform
// s = K (1 - z^-1) / (1 + z^-1), K = wp / tan(wp / (2 fs)) (prewarped at wp).
template <uint32_t N>
struct AllPole {
    float b[N + 1] = {};
    float a[N + 1] = {};  // a[0] = 1
    float s[2][N] = {};

    void Design(const double (&d)[N], double g, double wp, double fs) noexcept {
        const double K = wp / std::tan(wp / (2.0 * fs));
        double den[N + 1] = {};
        double num[N + 1] = {};
        // (1 + z)^(N - k) (1 - z)^k for each power k of s.
        for (uint32_t k = 0; k <= N; ++k) {
            double poly[N + 1] = {1.0};
            for (uint32_t j = 0; j < N; ++j) {
                const double sign = j < k ? -1.0 : 1.0;
                for (uint32_t m = N; m > 0; --m)
                    poly[m] += sign * poly[m - 1];
            }
            const double coefficient = k == 0 ? 1.0 : d[k - 1] * std::pow(K, double(k));
            for (uint32_t m = 0; m <= N; ++m) {
                den[m] += coefficient * poly[m];
                if (k == 0)
                    num[m] = g * poly[m];
            }
        }
        const double inv = 1.0 / den[0];
        for (uint32_t m = 0; m <= N; ++m) {
            b[m] = float(num[m] * inv);
            a[m] = float(den[m] * inv);
        }
    }
    float Tick(float x, uint32_t c) noexcept {
        float* st = s[c];
        const float y = b[0] * x + st[0];
        for (uint32_t m = 1; m < N; ++m)
            st[m - 1] = b[m] * x + st[m] - a[m] * y;
        st[N - 1] = b[N] * x - a[N] * y;
        return y;
    }
    void Clear() noexcept {
        for (auto& channel : s)
            for (float& v : channel)
                v = 0.0f;
    }
};

// Integrated four-point Lagrange kernel minus one: the band-limited step
// correction a clock edge t samples away contributes (0 from 2 samples on).
inline float StepKernel(float t) noexcept {
    if (t < 1.0f) {
        const float t2 = t * t;
        return t2 * t2 * 0.125f - t2 * t * (1.0f / 3.0f) - t2 * 0.25f + t - 0.5f;
    }
    if (t < 2.0f) {
        const float t2 = t * t;
        return -t2 * t2 * (1.0f / 24.0f) + t2 * t * (1.0f / 3.0f) - t2 * (11.0f / 12.0f) + t - (1.0f / 3.0f);
    }
    return 0.0f;
}

}  // namespace Quillon::dsp::bbd
