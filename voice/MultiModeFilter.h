#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// The instrument's general-purpose stereo filter: 21 modes of three kinds.
// - One-pole (kind 0): low-pass g = tan(pi f / fs) and high-pass from the
//   bilinear transform without prewarping (k = fs / (pi f)); the 6 dB
//   band-pass runs the low-pass and then a high-pass section whose feedback
//   coefficient is halved, on twice the low-pass output.
// - State-variable (kind 1): the linear trapezoidal SVF (Simper, "Linear
//   trapezoidal integrated state variable filter", 2013) in one to three
//   identical stages; low-, high-, band-, all-pass, notch and bell come from
//   the mix m0 v0 + m1 v1 + m2 v2 of input, band and low outputs. Coefficients
//   glide linearly across each block towards the values for the block's
//   cutoff.
// - Comb (kind 2): feedback (y = x + d y[-D]) and feed-forward (x + d x[-D])
//   combs with D = fs / "CombFreq" (slew-limited, a full sweep in 30 ms) and
//   d = 0.99 x the normalised "Q".
//
// Around the filters: level compensation of resonance (a per-mode table in Q,
// a cubic in d for the feedback comb), a driven mode ("BassComp": input gain K
// from a table in Q, stages saturated by a tanh-like curve, output / K),
// frequency modulation of the cutoff by input 2 (2^(10 x "FMAmount" x input),
// once per block or per sample), bypass while fully open (low-pass at the top
// or high-pass at the bottom of the "Freq" range, without modulation), and
// optional fades out and in (25 blocks each) around mode changes. Cutoff, Q
// and bell gain are smoothed once per block.
//
// Owners restrict the modes with SetAvailableModes before Init ("Mode" is then
// a position in that list); without it all 21 modes are available in order.
// The comb delay lines exist only when the list holds a comb at DoInit.
//
// Per block the settings fixed for the block (kind, stages, mono/stereo,
// driven, audio-rate modulation) select one specialised inner loop, which
// keeps the filter memory in locals; the state-variable loop carries the two
// channels in two lanes of one four-lane register. Buffers and delay lines are sized in
// DoInit; UpdateParameters and Process never allocate, lock or throw.
// Parameter values outside their ranges (plain values are stored unclamped)
// are clamped to the ranges read at DoInit before they reach the filter.
class MultiModeFilter : public UnitModule {
public:
    enum Param : uint32_t {
        kStereo,                  // > 0.5: both channels, else the left only (0)
        kMode,                    // position in the list of available modes (mode 1)
        kFreq,                    // cutoff or centre, 20..20000 Hz, exponential curve 6 (20000)
        kCombFreq,                // comb frequency, 20..2000 Hz, exponential curve 6 (2000)
        kQ,                       // 0.5..15, exponential curve 5 (0.7071: no peak); the comb's feedback
        kGain,                    // bell gain, -15..15 dB (0)
        kFMAmount,                // 0..1 depth of modulation by input 2; 1: +-10 octaves (0)
        kConfBypassOnOpen,        // > 0.5: pass the input through while fully open (0)
        kConfFadeOnModeChange,    // > 0.5: fade out and in around a mode change (0)
        kConfGainCompensationOn,  // > 0.5: resonance level compensation (1)
        kBassComp,                // > 0.5: driven stages with saturation (0)
        kConfFMAudioRate,         // 1: modulation per sample instead of per block (0)
        kNumParams
    };
    enum Input : uint32_t {
        kInLeft,
        kInRight,
        kInFrequencyModulation,  // audio-rate source of the cutoff modulation
        kInFreqModulation,       // modulation of "Freq" and "CombFreq"
        kInQModulation,
        kInGainModulation,
        kInFMAmountModulation,
        kNumInputs
    };
    enum Mode : uint32_t {
        kLowPass6,
        kLowPass12,
        kLowPass24,
        kLowPass36,
        kHighPass6,
        kHighPass12,
        kHighPass24,
        kHighPass36,
        kBandPass6,
        kBandPass1,
        kBandPass2,
        kBandPass3,
        kAllPass1,
        kAllPass2,
        kAllPass3,
        kNotch1,
        kNotch2,
        kNotch3,
        kBell,
        kFeedbackComb,
        kFeedForwardComb,
        kNumModes
    };
    enum Kind : int32_t { kOnePole = 0, kStateVariable = 1, kComb = 2 };
    enum FadeState : int32_t { kFadeIdle = 0, kFadingOut = 1, kFadingIn = 2 };
    static constexpr uint32_t kFadeBlocks = 25;

    explicit MultiModeFilter(const std::string& name);

    // Restricts "Mode" to the listed modes in list order (a stepped parameter
    // with one value per entry, back at position 0) and rebuilds the position
    // table. Ignored after DoInit, for an empty list and for entries beyond 20.
    void SetAvailableModes(const std::vector<uint32_t>& modes);
    const std::vector<uint32_t>& GetAvailableModes() const noexcept { return modes_; }
    // Position of a mode in the list, -1 when it is not listed.
    float GetModePosition(uint32_t mode) const noexcept { return mode < kNumModes ? positions_[mode] : -1.0f; }

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // Channels the blocks render as "Stereo" stands now: 1 leaves output 1
    // unwritten.
    uint32_t GetChannelCount() const noexcept { return stereo_ ? 2u : 1u; }

    // Read-outs of the state the last update left.
    uint32_t GetCurrentMode() const noexcept { return mode_; }
    Kind GetKind() const noexcept { return kind_; }
    uint32_t GetStages() const noexcept { return stages_; }
    bool IsBypassed() const noexcept { return bypassed_; }
    FadeState GetFadeState() const noexcept { return fadeState_; }
    float GetCutoff() const noexcept { return cutoff_; }
    float GetQ() const noexcept { return q_; }
    bool IsDrivenActive() const noexcept { return drivenActive_; }
    bool IsAudioRateModulationActive() const noexcept { return audioRateActive_; }
    // Level compensation factor for the current mode, Q and comb feedback.
    float GetLevelCompensationTarget() const noexcept;
    // Driven-mode input gain K for a Q.
    static float DrivenGain(float q) noexcept;
    // The driven stages' saturation (tanh-like, equal to tanh at 1 and 2,
    // bounded by 1); the inner loop computes the same on four lanes.
    static float Saturate(float y) noexcept;

    // Coefficients of the state-variable stages: running values, their
    // per-frame increments and the targets of the last update.
    struct SvfCoefficients {
        float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        float m0 = 0.0f, m1 = 0.0f, m2 = 0.0f;
        float da1 = 0.0f, da2 = 0.0f, da3 = 0.0f, dm1 = 0.0f;
        float ta1 = 0.0f, ta2 = 0.0f, ta3 = 0.0f, tm1 = 0.0f;
    };
    // One-pole section y = b0 x + s, s = b1 x - a1 y, per channel state.
    struct OnePoleSection {
        float b0 = 0.0f, b1 = 0.0f, a1 = 0.0f;
        float s[2] = {0.0f, 0.0f};
    };
    static constexpr uint32_t kMaxStages = 3;
    struct SvfMemory {
        float ic1[kMaxStages][2] = {};
        float ic2[kMaxStages][2] = {};
    };

private:
    // What the inner loops need of one block.
    struct Block;

    void ApplyMode(const ProcessContext& context);
    void RunModeRules(const ProcessContext& context);
    void StartFade() noexcept;
    void ClearMemory() noexcept;
    void UpdateCoefficients() noexcept;
    void UpdateMixTargets() noexcept;
    void FillModulatedCutoff(const ProcessContext& context, uint32_t frames) noexcept;
    void RunFilter(const Block& block) noexcept;
    void ApplyFade(float* const* out, uint32_t channels, uint32_t frames) noexcept;

    float ModulatedPosition(uint32_t param, const ProcessContext& context, uint32_t input) noexcept;
    float ClampCutoff(float f) const noexcept;
    float ClampQ(float q) const noexcept;
    float ClampGainDb(float db) const noexcept;
    float ClampCombFreq(float f) const noexcept;

    // Block buffers (one aligned allocation): comb delay, level compensation,
    // driven gain, cutoff under audio-rate modulation, smoothed cutoff.
    AlignedFloatVector buffers_;
    float* combDelay_ = nullptr;
    float* level_ = nullptr;
    float* drive_ = nullptr;
    float* modulatedCutoff_ = nullptr;
    float* smoothedCutoff_ = nullptr;
    uint32_t capacity_ = 0;

    std::vector<uint32_t> modes_;
    std::array<float, kNumModes> positions_{};
    bool modesLocked_ = false;
    bool stereo_ = false;

    uint32_t mode_ = kLowPass12;
    Kind kind_ = kStateVariable;
    uint32_t stages_ = 1;

    float cutoff_ = 20000.0f;
    float q_ = 0.70710677f;
    float invQ_ = 1.4142135f;
    float qPosition_ = 0.0f;
    float bellGain_ = 1.0f;

    bool bypassOnOpen_ = false;
    bool bypassed_ = false;
    bool fadeOnModeChange_ = false;
    FadeState fadeState_ = kFadeIdle;
    // Samples done in the running fade phase (frames, not blocks, so short host
    // blocks fade as long as full ones).
    uint32_t fadePosition_ = 0;
    // Set by an idle block; clear in the first block after a fade ended, a
    // reset or construction, when pending differences start a new fade.
    bool idleSeen_ = false;
    uint32_t fadeLength_ = 1;  // 25 blocks of frames
    float fadeStep_ = 1.0f;    // 1 / (fade length - 1)

    bool levelCompensation_ = true;
    bool drivenSwitch_ = false;
    bool drivenActive_ = false;
    float stageGain_ = 1.0f;

    OnePoleSection first_;
    OnePoleSection second_;
    SvfCoefficients svf_;
    SvfMemory svfMemory_;
    float combFeedback_ = 0.0f;
    DelayLineBase<float> combLines_[2];

    float sampleRate_ = 48000.0f;
    float invSampleRate_ = 1.0f / 48000.0f;
    float invBlockSize_ = 1.0f;
    float minCutoff_ = 20.0f;
    float maxCutoff_ = 20000.0f;
    float minQ_ = 0.5f, maxQ_ = 15.0f;
    float minGainDb_ = -15.0f, maxGainDb_ = 15.0f;
    float minCombFreq_ = 20.0f, maxCombFreq_ = 2000.0f;

    SmootherLPF cutoffSmoother_{0.004, 1};
    SmootherInterpLPF audioRateCutoffSmoother_{0.004, 1, 1};
    SmootherLPF gainSmoother_{0.004, 1};  // dB
    SmootherLPF qSmoother_{0.1, 1};
    SmootherSRL combDelaySmoother_{0.03f, 1, 1.0f};
    SmootherInterpLPF levelSmoother_{0.01, 1, 1};
    SmootherInterpLPF driveSmoother_{0.01, 1, 1};

    float fmAmount_ = 0.0f;
    bool audioRateSwitch_ = false;
    bool audioRateActive_ = false;
};

}  // namespace Quillon::dsp
