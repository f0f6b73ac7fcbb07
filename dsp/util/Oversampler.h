#pragma once
#include <cstdint>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/util/CoefficientTables.h"

namespace Quillon::dsp {

// Integer-factor sample-rate conversion with an IIR low-pass (a cascade of
// second-order sections in transposed direct form II, numerator 1, b1, 1).
// Upsample stuffs zeros between the input samples, scaled by factor x gain to
// restore the level, and filters; Downsample filters every input sample and keeps
// the first of each group of factor. The two directions keep separate filter
// states, so one object converts a signal up and back down.
//
// Only the IIR cascade (mode 0) exists; the mode is recorded and does not change
// the structure. A factor without a table design gets the null design and outputs
// silence. Upsample and Downsample never allocate; the constructor sizes
// everything. Not a module: the owner calls Reset from its own reset.
class Oversampler {
public:
    static constexpr uint32_t kMaxFactor = 32;

    // factor is limited to 1..32; mode 0 takes the design of OversamplerDesigns for
    // that factor, or the null design when there is none. maxBlockSize is unused by
    // the IIR structure.
    Oversampler(uint32_t factor, int32_t mode, uint32_t maxBlockSize);
    // Mode 0 with the given design; factor taken as given (at least 1).
    Oversampler(uint32_t factor, const OversamplerDesign& design);

    // Zeroes both filter states.
    void Reset() noexcept;
    // Reads n samples, writes n x factor samples. in and out must not overlap.
    void Upsample(const float* in, float* out, uint32_t n) noexcept;
    // Reads n x factor samples, writes n samples.
    void Downsample(const float* in, float* out, uint32_t n) noexcept;

    uint32_t GetFactor() const noexcept { return factor; }
    int32_t GetMode() const noexcept { return mode; }
    uint32_t GetSections() const noexcept { return sections; }
    float GetGain() const noexcept { return gain; }

private:
    void ApplyDesign(const OversamplerDesign& design);
    // The cascade over a run of samples with one direction's state.
    void Filter(float* x, uint32_t count, float* s1, float* s2) const noexcept;

    uint32_t factor = 1;
    int32_t mode = 0;
    float gain = 0.0f;               // applied to every sample while decimating
    float interpolationGain = 0.0f;  // factor x gain: makes up for the stuffed zeros
    // Per section, one array per coefficient and state variable.
    std::vector<float> numerator;       // b1
    std::vector<float> a1, a2;          // denominator
    std::vector<float> upS1, upS2;      // interpolator state
    std::vector<float> downS1, downS2;  // decimator state
    AlignedFloatVector scratch;         // one group of factor filtered samples (decimating, odd section counts)
    uint32_t sections = 0;
};

}  // namespace Quillon::dsp
