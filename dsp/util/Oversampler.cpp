/*
 * Raises and lowers the sample rate by a whole factor, using one recursive low-pass cascade for
 * both directions. ApplyDesign, called from both constructors, copies the coefficients and sizes
 * the states and scratch, so the processing calls do not allocate. Upsample inserts zeros between
 * samples and smooths them with the cascade; Downsample filters at the high rate and keeps one
 * result per group. Each direction has its own state, which persists between calls until Reset
 * clears it.
 */
#include "dsp/util/Oversampler.h"

#include <algorithm>
#include <cstring>

namespace Quillon::dsp {

namespace {

// The cascade over a run of samples, in place: every sample passes all sections
// in order (transposed direct form II). With the section count fixed at compile
// time the states live in registers, and as each section's recursion depends only
// on its own past, the processor overlaps the sections of neighbouring samples.
template <uint32_t S>
void RunCascade(float* x, uint32_t count, const float* b1, const float* a1, const float* a2, float* s1,
                float* s2) noexcept {
    float z1[S], z2[S], cb[S], ca1[S], ca2[S];
    for (uint32_t k = 0; k < S; ++k) {
        z1[k] = s1[k];
        z2[k] = s2[k];
        cb[k] = b1[k];
        ca1[k] = a1[k];
        ca2[k] = a2[k];
    }
    for (uint32_t i = 0; i < count; ++i) {
        float v = x[i];
        for (uint32_t k = 0; k < S; ++k) {
            const float y = v + z1[k];
            // The outer numerator coefficients are 1, so v enters the output and z2 unscaled. From
            // zero state, an input of 1 gives y = 1, z1 = b1 - a1 and z2 = 1 - a2; a following 0
            // then outputs b1 - a1.
            z1[k] = cb[k] * v + z2[k] - ca1[k] * y;
            z2[k] = v - ca2[k] * y;
            v = y;
        }
        x[i] = v;
    }
    // Handing the states back lets the next run continue as if the signal had not been cut.
    for (uint32_t k = 0; k < S; ++k) {
        s1[k] = z1[k];
        s2[k] = z2[k];
    }
}

// Decimating form: the gained input samples pass the cascade and the first of
// each group of `factor` results is kept.
template <uint32_t S>
void RunCascadeDecimating(const float* in, float* out, uint32_t n, uint32_t factor, float gain, const float* b1,
                          const float* a1, const float* a2, float* s1, float* s2) noexcept {
    float z1[S], z2[S], cb[S], ca1[S], ca2[S];
    for (uint32_t k = 0; k < S; ++k) {
        z1[k] = s1[k];
        z2[k] = s2[k];
        cb[k] = b1[k];
        ca1[k] = a1[k];
        ca2[k] = a2[k];
    }
    // Widened before multiplying, so a large block times the factor does not wrap at 32 bits.
    const size_t total = size_t(n) * factor;
    uint32_t phase = 0;
    // Every input sample has to pass the cascade, even when its result is dropped, because the
    // recursion depends on all earlier outputs.
    for (size_t i = 0; i < total; ++i) {
        float v = gain * in[i];
        for (uint32_t k = 0; k < S; ++k) {
            const float y = v + z1[k];
            z1[k] = cb[k] * v + z2[k] - ca1[k] * y;
            z2[k] = v - ca2[k] * y;
            v = y;
        }
        // With factor 4 and n = 2, results 0 and 4 of the eight are kept.
        if (phase == 0)
            *out++ = v;
        if (++phase == factor)
            phase = 0;
    }
    for (uint32_t k = 0; k < S; ++k) {
        s1[k] = z1[k];
        s2[k] = z2[k];
    }
}

// Any section count: section by section over the run (the same result).
void RunCascadeGeneric(float* x, uint32_t count, uint32_t sections, const float* b1, const float* a1, const float* a2,
                       float* s1, float* s2) noexcept {
    // Each pass leaves its output in x as the next section's input. With no sections, x stays as
    // it is.
    for (uint32_t k = 0; k < sections; ++k) {
        float z1 = s1[k], z2 = s2[k];
        for (uint32_t i = 0; i < count; ++i) {
            const float in = x[i];
            const float y = in + z1;
            z1 = b1[k] * in + z2 - a1[k] * y;
            z2 = in - a2[k] * y;
            x[i] = y;
        }
        s1[k] = z1;
        s2[k] = z2;
    }
}

}  // namespace

Oversampler::Oversampler(uint32_t requestedFactor, int32_t requestedMode, uint32_t /*maxBlockSize*/)
    : factor(std::clamp(requestedFactor, 1u, kMaxFactor)), mode(requestedMode) {
    // A factor without a table entry, such as 1 or 3, gets the null design and therefore outputs
    // silence. A requested 0 has already become 1.
    const auto it = OversamplerDesigns.find(factor);
    ApplyDesign(it != OversamplerDesigns.end() ? it->second : kNullOversamplerDesign);
}

Oversampler::Oversampler(uint32_t requestedFactor, const OversamplerDesign& design)
    : factor(std::max(requestedFactor, 1u)), mode(0) {
    ApplyDesign(design);
}

void Oversampler::ApplyDesign(const OversamplerDesign& design) {
    scratch.assign(factor, 0.0f);
    // A design whose coefficient vectors are shorter than its section count is
    // cut to the sections it fully describes.
    sections =
        std::min<uint32_t>(design.sections, uint32_t(std::min(design.numerator.size(), design.denominator.size() / 2)));
    gain = design.gain;
    // Zero-stuffing divides the average level by the factor, and this gain restores it: with
    // factor 4, a steady 1 enters as 4, 0, 0, 0 before the design's gain.
    interpolationGain = float(factor) * design.gain;
    numerator.assign(design.numerator.begin(), design.numerator.begin() + sections);
    a1.resize(sections);
    a2.resize(sections);
    for (uint32_t k = 0; k < sections; ++k) {
        a1[k] = design.denominator[2 * k];
        a2[k] = design.denominator[2 * k + 1];
    }
    upS1.assign(sections, 0.0f);
    upS2.assign(sections, 0.0f);
    downS1.assign(sections, 0.0f);
    downS2.assign(sections, 0.0f);
}

void Oversampler::Reset() noexcept {
    std::fill(upS1.begin(), upS1.end(), 0.0f);
    std::fill(upS2.begin(), upS2.end(), 0.0f);
    std::fill(downS1.begin(), downS1.end(), 0.0f);
    std::fill(downS2.begin(), downS2.end(), 0.0f);
}

void Oversampler::Filter(float* x, uint32_t count, float* s1, float* s2) const noexcept {
    const float* b = numerator.data();
    // The fixed counts pick the faster form and leave the result unchanged; other counts,
    // including 0, take the generic path.
    switch (sections) {
    case 1: RunCascade<1>(x, count, b, a1.data(), a2.data(), s1, s2); break;
    case 2: RunCascade<2>(x, count, b, a1.data(), a2.data(), s1, s2); break;
    case 4: RunCascade<4>(x, count, b, a1.data(), a2.data(), s1, s2); break;
    case 8: RunCascade<8>(x, count, b, a1.data(), a2.data(), s1, s2); break;
    default: RunCascadeGeneric(x, count, sections, b, a1.data(), a2.data(), s1, s2); break;
    }
}

void Oversampler::Upsample(const float* in, float* out, uint32_t n) noexcept {
    const uint32_t total = n * factor;
    // Clears the whole output before in is read, so the two buffers must not overlap; out needs
    // room for n * factor samples.
    std::memset(out, 0, sizeof(float) * total);
    for (uint32_t i = 0; i < n; ++i)
        out[size_t(i) * factor] = in[i] * interpolationGain;
    Filter(out, total, upS1.data(), upS2.data());
}

void Oversampler::Downsample(const float* in, float* out, uint32_t n) noexcept {
    const float* b = numerator.data();
    switch (sections) {
    case 4:
        RunCascadeDecimating<4>(in, out, n, factor, gain, b, a1.data(), a2.data(), downS1.data(), downS2.data());
        return;
    case 8:
        RunCascadeDecimating<8>(in, out, n, factor, gain, b, a1.data(), a2.data(), downS1.data(), downS2.data());
        return;
    default: break;
    }
    // Other section counts work on one group at a time in scratch, because Filter runs in place
    // and in is const.
    float* group = scratch.data();
    for (uint32_t i = 0; i < n; ++i) {
        const float* src = in + size_t(i) * factor;
        for (uint32_t j = 0; j < factor; ++j)
            group[j] = gain * src[j];
        // The state carries over from group to group, so the result matches filtering the whole
        // run at once.
        Filter(group, factor, downS1.data(), downS2.data());
        out[i] = group[0];
    }
}

}  // namespace Quillon::dsp
