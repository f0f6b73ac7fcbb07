#pragma once
// Fast approximations and shared tables of the harmonic oscillator.
#include <bit>
#include <cmath>
#include <cstdint>

namespace Quillon::dsp::harmonic {

// log2 of x = 2^e m, m in [1, 2), through a cubic in m; x <= 0 (or
// subnormal) gives -126.
inline float FastLog2(float x) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const int32_t e = int32_t((bits >> 23) & 0xFFu) - 127;
    if (!(x > 0.0f) || e < -126)
        return -126.0f;
    const float m = std::bit_cast<float>((bits & 0x7FFFFFu) | 0x3F800000u);
    return float(e) + ((0.16404256f * m - 1.0988653f) * m + 3.148298f) * m - 2.2134752f;
}

// 2^x through a cubic on the fraction; 0 below -126, saturating at 2^127.
inline float FastPow2(float x) noexcept {
    if (!(x >= -126.0f))
        return 0.0f;
    if (x > 127.0f)
        x = 127.0f;
    const float i = std::floor(x);
    const float f = x - i;
    const float scale = std::bit_cast<float>(uint32_t(int32_t(i) + 127) << 23);
    return scale * (1.0f + f * (0.6931472f + f * (0.22741129f + f * 0.07944154f)));
}

inline constexpr float kDbToLog2 = 0.1660964f;  // log2(10) / 20
inline float DbToGain(float dB) noexcept { return FastPow2(dB * kDbToLog2); }

// Sine of one cycle in 65536 steps, plus the first entry again at 65536.
inline constexpr uint32_t kSineSize = 65536;
const float* SineTable() noexcept;

// Spectral envelopes laid out for the lookup: 1024 points of 1.0, the form's
// 1024 points, 1024 points of 1.0.
inline constexpr uint32_t kFormTableSize = 3072;
const float* FormTable(uint32_t form) noexcept;
// The high-pass ramp (128 values, -59.5 dB up to 0 dB) followed by the
// low-pass ramp (0 dB down to -59.5 dB).
const float* PassRamps() noexcept;

}  // namespace Quillon::dsp::harmonic
