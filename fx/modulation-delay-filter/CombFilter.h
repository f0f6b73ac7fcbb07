#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Tuned comb filter with five structures ("FilterType"):
//   0 feedback comb        y = x + g r, the line stores y
//   1 feed-forward comb    y = x + g r, the line stores x (faded in over ~1 ms
//                          after a reset, so a cleared line does not click)
//   2 damped, low-pass     r -> all-pass -> x + g ap -> one-pole low-pass ->
//                          3 Hz DC blocker = y
//   3 damped, band-pass    2 (x + g ap) -> low-pass -> high-pass = y
//   4 damped, high-pass    x + g ap -> high-pass = y
// with r the line read at the loop length D (fifth-order interpolated) and g
// the gain. Types 2..4 store Clip(1.01 y) (a cubic soft clipper bounded to
// +-1), so their loop cannot grow without bound. Their loop length is the
// period rate / f minus the phase delay at f of the first-order all-pass
// ("AllPassFreq", dispersion) and of the loop's one-pole sections, so the comb
// stays in tune. The damping sections are one-pole trapezoidal (TPT) filters at
// "DampingFreq" or at f x 2^(semitones / 12) ("eConfDampingSemitones" on). A
// keyboard signal (input 5, first sample) moves f by "KbdAmount" x 10 octaves
// per unit. Level compensation follows the gain by a cubic (1 at g 0, 0.219 at
// 0.99), x 1.15 for the damped types. A type change fades output and loop input
// out over 50 ms, clears the lines and state, and fades back in.
//
// Safeguards and corrections beyond the textbook comb:
// - the tuning counts the phase of every one-pole section in the loop, with the
//   exact arctangent (once per block): counting only type 2's low-pass left the
//   band-pass and high-pass types up to two semitones sharp, and a polynomial
//   arctangent was up to 10 cents off;
// - the comb frequency is always clamped to the "Freq" range (a plain 0 Hz meant
//   an infinite loop length);
// - the feedback gain is clamped to the "Gain" range and to 0.99 (a plain gain
//   of 1 or more made the feedback comb run away);
// - the damping frequency is kept within 10 Hz..0.49 x rate (at or past Nyquist
//   the tangent turned negative and the high-pass divided by zero);
// - the loop length itself, not only its integer part, is kept within
//   [2, Dmax - 1] before it is split, so the interpolation never extrapolates;
// - "AllPassFreq", "FilterType" and "Stereo" plain values are clamped to their
//   ranges;
// - the gain and compensation slices are filled for the block's frame count,
//   so a short block continues where it stopped;
// - switched from mono to stereo, the right channel continues from the left's
//   loop and state instead of from its own stale ones.
//
// Channels: inputs 0, 1 audio; 2 modulation of "Freq"; 3 of "Gain"; 4 of
// "KbdAmount"; 5 keyboard signal; 6 of "DampingFreq"; 7 of "AllPassFreq"; 8 of
// "SemitonesDampingFreq". Outputs 0, 1 (with "Stereo" off only 0 is written).
// DoInit allocates the lines, six control slices and the onset ramp;
// UpdateParameters and Process never allocate, lock or throw.
class CombFilter : public UnitModule {
public:
    enum Param : uint32_t {
        kFilterType,  // 0..4, see above
        kFreq,        // Hz, exponential 20..2000
        kGain,        // 0..0.99
        kStereo,      // normalised above 0.5: both channels
        kKbdAmount,   // 1: ten octaves per unit of the keyboard signal
        kDampingFreq,
        kAllPassFreq,           // 0: all-pass at 20 kHz; towards 1 it moves down to 0.03 f
        kSemitonesDampingFreq,  // damping frequency relative to f (semitone mode)
        kConfDampingSemitones,  // above 0.5: semitone mode
        kNumParams
    };
    enum Input : uint32_t {
        kFreqInput = 2,
        kGainInput = 3,
        kKbdAmountInput = 4,
        kKeyboardInput = 5,
        kDampingFreqInput = 6,
        kAllPassFreqInput = 7,
        kSemitonesInput = 8,
        kNumInputs = 9
    };

    explicit CombFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // Channels the blocks render as "Stereo" stands now: 1 leaves output 1
    // unwritten.
    uint32_t GetChannelCount() const noexcept { return stereo_ ? 2u : 1u; }
    // The damping frequency (Hz) the loop's damping sections are set for.
    float GetDampingFrequency() const noexcept { return dampingSmoother_.GetCurrent(); }

private:
    enum Slice : uint32_t {
        kGainSlice,
        kDelaySlice,
        kCompSlice,
        kAllPassCoef,
        kAllPassFreqSlice,
        kFadeSlice,
        kNumSlices
    };
    float* Slice(uint32_t s) noexcept { return work_.data() + size_t(s) * stride_; }
    float TrackedFrequency(const ProcessContext& context);
    float DampingTarget(const ProcessContext& context, float f);
    void SetDamping(float d) noexcept;
    float ClampGain(float g) const noexcept;
    void ApplyType() noexcept;
    void ClearState() noexcept;
    template <int Type>
    void RunKernel(const float* in, float* out, uint32_t ch, uint32_t n, bool fading) noexcept;

    // Per channel: all-pass input/output history, damping low-pass and
    // high-pass states, DC-blocker state.
    struct Channel {
        float apIn = 0.0f, apOut = 0.0f;
        float lowPass = 0.0f, highPass = 0.0f, dcBlock = 0.0f;
    };

    int32_t type_ = 0;
    bool stereo_ = false;
    bool damped_ = false;       // types 2..4
    bool feedForward_ = false;  // type 1
    bool semitoneMode_ = false;
    bool fadeActive_ = false;
    float rate_ = 48000.0f;
    float invRate_ = 1.0f / 48000.0f;
    float fLow_ = 20.0f;
    float fHigh_ = 2000.0f;
    float maxDelay_ = 2400.0f;  // rate / lowest frequency
    float gainLow_ = 0.0f;
    float gainHigh_ = 0.99f;
    float maxDamping_ = 22000.0f;
    // Damping one-pole: t = tan(pi d / rate), H = 1 / (1 + t), G = t / (1 + t).
    float dampT_ = 0.0f, dampH_ = 1.0f, dampG_ = 0.0f;
    // DC blocker at 3 Hz.
    float dcT_ = 0.0f, dcH_ = 1.0f;
    float lastAllPassCoef_ = 0.0f;
    float frequency_ = 20.0f;
    uint32_t stride_ = 0;
    uint32_t onsetIndex_ = 0;  // onset ramp position at the block start
    uint32_t onsetEnd_ = 0;
    DelayLineBase<float> lines_[2];
    Channel state_[2];
    SmootherInterpLPF gainSmoother_{0.001};
    SmootherInterpLPF compSmoother_{0.001};
    SmootherSRL delaySmoother_{0.03f, 1, 1.0f};
    SmootherSRL dampingSmoother_{0.01f, 1, 21990.0f};
    uint32_t dampingFrames_ = 0;  // the block length the damping's step is set for
    SmootherSRL allPassSmoother_{0.02f, 1, 19999.0f};
    SmootherSRL fade_{0.05f, 1, 1.0f};
    AlignedFloatVector work_;
    AlignedFloatVector onsetRamp_;
};

}  // namespace Quillon::dsp
