#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "voice/MultiModeFilter.h"

namespace Quillon::dsp {

// User-facing face of the multimode filter for the voice filter and the
// reverb's input filters: a 16-way mode selector, cutoff, resonance, bell
// gain, stereo switch and frequency-modulation depth, forwarded to the filter
// (ids 0..11 are the filter's, 12..17 the face's own). "Mode" positions select
// low-pass 6/12/24/36 dB/oct, high-pass 6/12/24/36, band-pass with 1/2/3
// stages, notch with 1/2/3 stages, bell and, last, the 6 dB band-pass.
//
// Inputs: 0, 1 audio; 2 cutoff modulation; 3 Q modulation; 4 FM-depth
// modulation; 5 frequency-modulation source; 6 bell-gain modulation. They
// reach the filter in its own order. No state of its own; the block path
// allocates nothing.
class MultiModeFilterPresetVesperFilter : public ModuleContainer<MultiModeFilter> {
public:
    enum Param : uint32_t {
        kMode = MultiModeFilter::kNumParams,  // 0..15 (0)
        kFreq,                                // 20..20000 Hz, exponential curve 6 (20)
        kQ,                                   // 0.5..15, exponential curve 5 (0.5)
        kGaindB,                              // bell gain, -15..15 dB (0)
        kStereo,                              // > 0.5: both channels (0)
        kFMAmount,                            // 0..1 (0)
        kNumParams
    };
    enum Input : uint32_t {
        kInLeft,
        kInRight,
        kInFreqModulation,
        kInQModulation,
        kInFMAmountModulation,
        kInFrequencyModulation,
        kInGainModulation,
        kNumInputs
    };
    // The filter modes this face offers (in the filter's list order) and the
    // mode each "Mode" position selects.
    static constexpr std::array<uint32_t, 16> kModeList = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 18};
    static constexpr std::array<uint32_t, 16> kModeOfPosition = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 15, 16, 17, 18, 8};

    explicit MultiModeFilterPresetVesperFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    MultiModeFilter& Filter() noexcept { return Child<0>(); }
    uint32_t GetChannelCount() const noexcept { return Child<0>().GetChannelCount(); }
};

// Insert-effect face of the multimode filter: a 5-way type selector
// (low-pass, high-pass, band-pass, feedback comb, feed-forward comb), a slope
// for the first three (12/24/36 dB/oct), cutoff, resonance, comb frequency
// and a dry/wet mix smoothed per sample (a ramp over one block into a 2 ms
// one-pole): output = input + wet x (filtered - input). The filter runs in
// stereo without a frequency-modulation source.
//
// Inputs: 0, 1 audio; 2 "Wet" modulation; 3 cutoff and comb-frequency
// modulation; 4 Q modulation. Buffers are sized in DoInit; the block path
// allocates nothing. Processing in place (an input buffer also an output) keeps
// a copy of the dry input for the mix.
class MultiModeFilterPresetVesperFX : public ModuleContainer<MultiModeFilter> {
public:
    enum Param : uint32_t {
        kWet = MultiModeFilter::kNumParams,  // 0..1 (0)
        kMode,      // 0 low-pass, 1 high-pass, 2 band-pass, 3 feedback comb, 4 feed-forward comb
        kFreq,      // 20..20000 Hz, exponential curve 6 (20)
        kQ,         // 0.5..15, exponential curve 5 (0.5)
        kSlope,     // 12, 24 or 36 dB/oct (12)
        kCombFreq,  // 20..2000 Hz, exponential curve 6 (20)
        kNumParams
    };
    enum Input : uint32_t { kInLeft, kInRight, kInWetModulation, kInFreqModulation, kInQModulation, kNumInputs };
    static constexpr std::array<uint32_t, 11> kModeList = {1, 2, 3, 5, 6, 7, 9, 10, 11, 19, 20};
    static constexpr double kWetSmoothingSeconds = 0.01;

    explicit MultiModeFilterPresetVesperFX(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    MultiModeFilter& Filter() noexcept { return Child<0>(); }

private:
    SmootherInterpLPF wetSmoother_{kWetSmoothingSeconds, 1, 1};
    float* wet_ = nullptr;
    float* dry_[2] = {nullptr, nullptr};
    uint32_t capacity_ = 0;
    AlignedFloatVector buffers_;
};

}  // namespace Quillon::dsp
