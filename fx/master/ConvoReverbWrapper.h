#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "fx/master/ConvolutionReverb.h"
#include "voice/MultiModeFilterPresets.h"

namespace Quillon::engine {

// The convolution reverb as the master reverb selector's second alternative:
// an input stage (smoothed gain in dB, optional low-pass "InputLPF" and
// high-pass "InputHPF", optional fold to mono), the reverb running fully wet,
// and an output stage (smoothed gain on the reverb signal, equal-power mix
// with the untouched input):
//   out = sin(theta) * Gout * Reverb(filters(Gin * in)) + cos(theta) * in,
//   theta = "DryWet_Internal" * pi/2 (0 while bypassed).
// A bypass fades to the dry signal (2 ms) and then copies the input without
// running any child; the reverb then neither takes engines handed over nor
// advances its own.
//
// Flat ids: 0..9 the reverb's, 10..27 "InputLPF", 28..45 "InputHPF", 46..55
// the own records (Param). "LPFFreq" and "HPFFreq" forward to the filters'
// "Freq" (ids 23 and 41), both ends with the same mapping.
//
// Inputs: 0, 1 audio; 2 modulation of "DryWet_Internal"; 3 the low-pass's and
// 4 the high-pass's cut-off modulation. Outputs: 2 (with one, the reverb writes
// output 0 twice).
//
// Each Init asks the reverb once more for its stored response (a forced
// rebuild on its worker, installed without a cross-fade), after the reverb's
// own Init has built it synchronously; before the children's Init the reverb
// learns whether it may run at a reduced rate (even rates, or up to 48 kHz).
//
// The template flag is the master bus's build (false), the only one there is.
// Audio thread: Process allocates, locks and throws nothing.
template <bool kVariant>
class ConvoReverbWrapper final
    : public dsp::ModuleContainer<dsp::ConvolutionReverb, dsp::MultiModeFilterPresetVesperFilter,
                                  dsp::MultiModeFilterPresetVesperFilter> {
    static_assert(!kVariant, "only the master bus's convolution wrapper is built");
    using Base = dsp::ModuleContainer<dsp::ConvolutionReverb, dsp::MultiModeFilterPresetVesperFilter,
                                      dsp::MultiModeFilterPresetVesperFilter>;

public:
    static constexpr uint32_t kLowPassFirst = dsp::ConvolutionReverb::kNumParams;                               // 10
    static constexpr uint32_t kHighPassFirst = kLowPassFirst + dsp::MultiModeFilterPresetVesperFilter::kNumParams;  // 28
    enum Param : uint32_t {
        kBypass = kHighPassFirst + dsp::MultiModeFilterPresetVesperFilter::kNumParams,  // 46
        kDryWetInternal,  // 0..1, 0 all dry
        kMonoize,         // > 0.5: the reverb hears (L + R) / 2
        kInputGain,       // dB, -24..24 (0)
        kOutputGain,      // dB, -24..24 (0), on the reverb signal
        kLPFOn,           // non-zero: "InputLPF" in the path (1)
        kHPFOn,           // non-zero: "InputHPF" in the path (1)
        kLPFFreq,         // 100..20000 Hz, exponential curve 6 (20000)
        kHPFFreq,         // 30..10000 Hz, exponential curve 6 (30)
        kImpulse,         // stored only
        kNumParams        // 56
    };
    enum Input : uint32_t { kInLeft, kInRight, kInDryWetMod, kInLowPassMod, kInHighPassMod, kNumInputs };

    explicit ConvoReverbWrapper(const std::string& name);

    dsp::ConvolutionReverb& Reverb() noexcept { return Child<0>(); }
    dsp::MultiModeFilterPresetVesperFilter& LowPass() noexcept { return Child<1>(); }
    dsp::MultiModeFilterPresetVesperFilter& HighPass() noexcept { return Child<2>(); }

    std::pair<uint32_t, float> AdjustChildInit(uint32_t blockSize, float sampleRate) override;
    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

private:
    float Own(Param p) noexcept { return GetOwnParameterValue(p - kBypass); }
    bool OwnChanged(Param p) const noexcept { return IsOwnParameterChanged(p - kBypass); }
    // The dry/wet angle's smoother targets (bypass: all dry).
    void MixTargets(float theta, double& dry, double& wet) const noexcept;

    enum Slice : uint32_t {
        kMono,
        kDryRamp,
        kWetRamp,
        kInputGainRamp,
        kOutputGainRamp,
        kGainedLeft,
        kGainedRight,
        kLowLeft,
        kLowRight,
        kHighLeft,
        kHighRight,
        kSilence,
        kNumSlices
    };
    float* SliceOf(Slice s) noexcept { return scratch_.data() + size_t(s) * stride_; }

    float sampleRate_ = 0.0f;
    dsp::AlignedFloatVector scratch_;
    size_t stride_ = 0;
    dsp::SmootherLPF drySmoother_{0.002, 1};
    dsp::SmootherLPF wetSmoother_{0.002, 1};
    dsp::SmootherLPF inputGainSmoother_{0.002, 1};
    dsp::SmootherLPF outputGainSmoother_{0.002, 1};
    std::array<const float*, dsp::MultiModeFilterPresetVesperFilter::kNumInputs> lowPassInputs_{};
    std::array<float*, 2> lowPassOutputs_{};
    std::array<const float*, dsp::MultiModeFilterPresetVesperFilter::kNumInputs> highPassInputs_{};
    std::array<float*, 2> highPassOutputs_{};
    std::array<const float*, 2> reverbInputs_{};
};

extern template class ConvoReverbWrapper<false>;

}  // namespace Quillon::engine
