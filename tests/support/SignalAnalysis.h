#pragma once
#include <cstddef>
#include <vector>

// Measurements for audio tests: assert properties, not copied sample values.
namespace Quillon::test {

bool AllFinite(const float* x, size_t n);
bool IsSilent(const float* x, size_t n, float threshold = 0.0f);
float PeakAbs(const float* x, size_t n);
float Rms(const float* x, size_t n);
// 20*log10(rms); -inf dB is returned as -300.
float RmsDb(const float* x, size_t n);
// Frequency from rising zero crossings, interpolated between samples.
double ZeroCrossingFrequency(const float* x, size_t n, double sampleRate);
// Magnitude spectrum (Hann window) by direct DFT at one frequency, normalised so a
// full-scale sine gives about 1.
double ToneMagnitude(const float* x, size_t n, double sampleRate, double frequency);
// Largest sample-to-sample step, for click checks.
float MaxStep(const float* x, size_t n);

inline bool AllFinite(const std::vector<float>& v) { return AllFinite(v.data(), v.size()); }
inline float PeakAbs(const std::vector<float>& v) { return PeakAbs(v.data(), v.size()); }
inline float RmsDb(const std::vector<float>& v) { return RmsDb(v.data(), v.size()); }

}  // namespace Quillon::test
