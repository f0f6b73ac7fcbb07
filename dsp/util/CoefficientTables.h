#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dsp/framework/GeneratorTables.h"

// Shared read-only constants and IIR design tables. Everything here is built once
// when the library is loaded, before any module exists, and never changes. The
// design maps are dynamically initialised namespace-scope objects: read them from
// constructors and functions, never from another file's static initialiser.
namespace Quillon::dsp {

// 1 / (e^6 - 1) = 0.0024849116: normalises an exponential curve exp(6x) - 1 to 0..1.
inline constexpr float kInvExpMinusOne6 = 0.0024849116f;
// 1 / (e^1.5 - 1) = 0.28721693: normalises exp(1.5x) - 1 to 0..1.
inline constexpr float kInvExpMinusOne1_5 = 0.28721693f;

// One IIR low-pass as a cascade of second-order sections. Section k has the
// numerator 1 + numerator[k] z^-1 + z^-2 (zeros on the unit circle) and the
// denominator 1 + denominator[2k] z^-1 + denominator[2k+1] z^-2; gain scales the
// whole cascade. Every table design has unity gain at DC.
struct OversamplerDesign {
    float gain = 0.0f;
    std::vector<float> numerator;    // b1 per section
    std::vector<float> denominator;  // a1, a2 per section
    uint32_t sections = 0;
};

// Low-passes with their zeros spread over the stop band, for integer-factor rate
// conversion, keyed by factor:
// 2, 4, 6, 8, 16, 32; eight sections each, at least 79 dB of stop-band
// attenuation beyond 1.1 times the lower rate's Nyquist frequency.
extern const std::unordered_map<uint32_t, OversamplerDesign> OversamplerDesigns;

// Gentler designs for the convolution reverb's rate conversion, factors 2, 4, 6, 8:
// two (factor 2) or four sections, all zeros at the higher rate's Nyquist (b1 = 2).
extern const std::unordered_map<uint32_t, OversamplerDesign> ResamplingDesigns;

// Gain 0 and one all-zero section: an oversampler built with it outputs silence.
extern const OversamplerDesign kNullOversamplerDesign;

}  // namespace Quillon::dsp
