#include "dsp/util/Oversampler.h"

#include <algorithm>
#include <cstring>

namespace Quillon::dsp {

namespace {

// One transposed-direct-form-II section over a run of samples, in place. The
// result equals running every sample through all sections in turn, because each
// section only depends on its own past; running section by section keeps the
// state in registers.
inline void RunSection(float* x, uint32_t count, float b1, float a1, float a2, float& s1, float& s2) noexcept {
    float z1 = s1, z2 = s2;
    for (uint32_t i = 0; i < count; ++i) {
        const float in = x[i];
        const float y = in + z1;
        z1 = b1 * in + z2 - a1 * y;
        z2 = in - a2 * y;
        x[i] = y;
    }
    s1 = z1;
    s2 = z2;
}

} // namespace

Oversampler::Oversampler(uint32_t requestedFactor, int32_t requestedMode, uint32_t /*maxBlockSize*/)
    : factor(std::clamp(requestedFactor, 1u, kMaxFactor)), mode(requestedMode) {
    const auto it = OversamplerDesigns.find(factor);
    ApplyDesign(it != OversamplerDesigns.end() ? it->second : kNullOversamplerDesign);
}

Oversampler::Oversampler(uint32_t requestedFactor, const OversamplerDesign& design)
    : factor(std::max(requestedFactor, 1u)), mode(0) {
    ApplyDesign(design);
}

void Oversampler::ApplyDesign(const OversamplerDesign& design) {
    scratch.Resize(factor);
    // A design whose coefficient vectors are shorter than its section count is
    // cut to the sections it fully describes.
    sections = std::min<uint32_t>(design.sections, uint32_t(std::min(design.numerator.size(), design.denominator.size() / 2)));
    gain = design.gain;
    interpolationGain = float(factor) * design.gain;
    numerator.clear();
    denominator.clear();
    upState.clear();
    downState.clear();
    for (uint32_t k = 0; k < sections; ++k) {
        numerator.push_back(design.numerator[k]);
        denominator.push_back({design.denominator[2 * k], design.denominator[2 * k + 1]});
        upState.push_back({});
        downState.push_back({});
    }
}

void Oversampler::Reset() noexcept {
    std::fill(upState.begin(), upState.end(), Pair{});
    std::fill(downState.begin(), downState.end(), Pair{});
}

void Oversampler::Upsample(const float* in, float* out, uint32_t n) noexcept {
    const uint32_t total = n * factor;
    std::memset(out, 0, sizeof(float) * total);
    for (uint32_t i = 0; i < n; ++i)
        out[i * factor] = in[i] * interpolationGain;
    for (uint32_t k = 0; k < sections; ++k)
        RunSection(out, total, numerator[k], denominator[k].first, denominator[k].second, upState[k].first,
                   upState[k].second);
}

void Oversampler::Downsample(const float* in, float* out, uint32_t n) noexcept {
    float* group = scratch.Data();
    for (uint32_t i = 0; i < n; ++i) {
        const float* src = in + size_t(i) * factor;
        for (uint32_t j = 0; j < factor; ++j)
            group[j] = gain * src[j];
        for (uint32_t k = 0; k < sections; ++k)
            RunSection(group, factor, numerator[k], denominator[k].first, denominator[k].second, downState[k].first,
                       downState[k].second);
        out[i] = group[0];
    }
}

} // namespace Quillon::dsp
