#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/util/StereoEnhancer.h"

namespace Quillon::dsp {

// Unison thickener: up to eight copies per channel, each a tap of a short
// delay line whose delay sweeps between 1 sample and the "Detune" depth along
// its own slow triangle (block-rate LFOs from random start phases, at rates
// spread by a fixed ratio table per channel, interpolated per sample). The
// moving delay detunes each copy by about 2 x rate x depth. A high-pass feeds
// the delay lines, a low-pass follows the voice sum, the sum is scaled by
// n^(-3/8) for n voices, the "MidSideMixer" child sets the width and an
// equal-power crossfade mixes the result with the dry input.
//
// Channels: inputs 0, 1 audio; 2 "Wet", 3 "Detune", 4 the mid/side width,
// 5 "Rate", 6 "HPFCutoff", 7 "LPFCutoff" modulation. Outputs 0, 1.
// "ResetLFO" is kept as a record and not consulted.
class SuperUnison final : public ModuleContainer<StereoEnhancer> {
public:
    // Ids: the mid/side child's 0, 1, then the own records.
    enum Param : uint32_t { kVoices = 2, kDetune, kRate, kWet, kHPFCutoff, kLPFCutoff, kResetLFO };
    static constexpr uint32_t kMaxVoices = 8;
    static constexpr uint32_t kWetInput = 2, kDetuneInput = 3, kWidthInput = 4, kRateInput = 5, kHPFInput = 6,
                              kLPFInput = 7;
    static constexpr float kLowPassLimit = 0.495f;  // of the sample rate
    static const float kVoiceGain[kMaxVoices];      // n^(-3/8)

    // seed 0: seeded from the clock and a process counter.
    explicit SuperUnison(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    uint32_t GetRandomState() const noexcept { return randomState_; }
    // Restarts the generator from `seed` (0: clock and counter) and draws new
    // start phases from it, as a reset does.
    void Reseed(uint32_t seed) noexcept;
    // Voice v's LFO phase in cycles, [0, 1] (channel 0 left, 1 right).
    float GetPhase(uint32_t voice, uint32_t channel) const noexcept {
        return voice < kMaxVoices ? phase_[channel ? 1 : 0][voice] : 0.0f;
    }
    // The low-pass frequency in force (Hz), after the limit.
    float GetLowPassFrequency() const noexcept { return lowPassDesigned_; }
    // The high-pass frequency in force (Hz).
    float GetHighPassFrequency() const noexcept { return highPassDesigned_; }

private:
    struct Biquad {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    };
    struct History {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };
    static float Run(const Biquad& c, History& h, float x) noexcept {
        const float y = c.b0 * x + c.b1 * h.x1 + c.b2 * h.x2 - c.a1 * h.y1 - c.a2 * h.y2;
        h.x2 = h.x1;
        h.x1 = x;
        h.y2 = h.y1;
        h.y1 = y;
        return y;
    }
    uint32_t OwnIndex(Param p) const noexcept { return uint32_t(p) - FirstOwnId(); }
    uint32_t NextRandom() noexcept;
    void DrawStartPhases() noexcept;
    void ComputeIncrements() noexcept;
    void DesignHighPass(float frequency) noexcept;
    void DesignLowPass(float frequency) noexcept;
    void RenderChannel(uint32_t c, const float* in, float* sum, uint32_t n) noexcept;

    uint32_t randomState_;
    float sampleRate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    float rateMin_ = 0.0f, rateMax_ = 2.0f;  // LFO rate bounds, Hz
    float detuneMax_ = 30.0f;                // ms, sizes the delay lines
    uint32_t voiceCount_ = 5, pairCount_ = 3;
    float voiceGain_ = 1.0f;
    float rate_ = -1.0f;

    float phase_[2][kMaxVoices] = {};
    float increment_[2][kMaxVoices] = {};  // cycles per frame
    float triangle_[2][kMaxVoices] = {};
    SmootherInterpLPF lfoSmoother_[2][kMaxVoices];
    SmootherLPF depthSmoother_{0.2, 1};
    SmootherInterpLPF wetSmoother_{0.01, 1, 1};
    SmootherSRL highPassSlew_{0.05f, 1, 1.0f};
    SmootherLPF lowPassSmoother_{0.05, 1};
    uint32_t cutoffFrames_ = 1;  // the block length the cutoffs' steps are set for
    float highPassDesigned_ = -1.0f, lowPassDesigned_ = -1.0f;
    Biquad highPass_, lowPass_;
    History highPassState_[2], lowPassState_[2];
    // Delay lines of the high-passed input; writePos_ holds the newest sample.
    AlignedFloatVector line_[2];
    uint32_t writePos_[2] = {};
    float maxDelay_ = 1.0f;  // longest tap, samples

    AlignedFloatVector lfoCurve_[2][kMaxVoices];
    AlignedFloatVector depth_, wet_, voiceSum_[2];
};

}  // namespace Quillon::dsp
