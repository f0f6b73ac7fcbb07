#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

namespace overdrive {

// The Wright omega function w(z) (w + ln w = z) by piecewise polynomials
// (single precision; 0 below -7, z - ln z above 20).
float WrightOmega(float z) noexcept;

// Wave reflected by two anti-parallel diodes for the incident wave a at a port
// of resistance R, without iteration: for a >= 0,
// b = a + 2 R Is - 2 Vt w(a / Vt + ln(R Is / Vt) + R Is / Vt), mirrored for
// a < 0 (the reverse diode's current, below Is, is neglected).
// twoRIs = 2 R Is; c0 = ln(R Is / Vt) + R Is / Vt.
float DiodePairReflect(float a, float twoRIs, float c0) noexcept;
// Diode saturation current (A) and thermal voltage times ideality (V).
inline constexpr float kDiodeIs = 2.52e-9f;
inline constexpr float kDiodeVt = 0.04530672f;

// The pedal's tone stage as a biquad whose coefficients are polynomials in the
// tone knob T (0 dark .. 1 bright) and the sample rate (bilinear transform of
// the analogue tone network). Transposed direct form II per channel.
struct ToneFilter {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    void Compute(float tone, float sampleRate) noexcept;
    float Tick(float y, float* s) const noexcept {
        const float out = b0 * y + s[0];
        s[0] = b1 * y + s[1] - a1 * out;
        s[1] = b2 * y - a2 * out;
        return out;
    }
};

}  // namespace overdrive

// Overdrive pedal model, per sample: input coupling high-pass (about 11.5 Hz),
// a wave-digital model of the op-amp clipping stage (drive potentiometer of
// 500 kOhm plus 51 kOhm, 47 nF / 4.7 kOhm and 1 uF / 10 kOhm networks, 51 pF
// feedback capacitor, two anti-parallel diodes solved through the Wright omega
// function), the tone biquad and an output level (0.9783966 x "Level").
// "InGainCompensated" (dB) drives the circuit harder and is divided out again
// at the output. "ClippingLED" = clamp(3.1565657 env N - 0.010101, 0, 1) with
// env a 5-per-second envelope of the left input and N the "Drive" knob.
//
// "DryWet", "Drive", "Tone" and "Level" glide through one-pole smoothers
// (0.25 s, whatever the blocks' lengths) stepped once per block;
// drive-dependent values and the tone biquad are recomputed only when their
// smoothed value moves.
// Inputs: 0, 1 audio; 2 "DryWet", 3 "Drive", 4 "Tone", 5 "Level" modulation.
// "Stereo" below 0.5 processes the left channel only and leaves output 1
// untouched. Audio thread: no allocation, no locks, no divisions per sample.
class TubeScreamer808 : public UnitModule {
public:
    enum Param : uint32_t { kDryWet, kDrive, kTone, kLevel, kStereo, kInGainCompensated, kClippingLED, kNumParams };
    enum Input : uint32_t { kInDryWet = 2, kInDrive, kInTone, kInLevel, kNumInputs };

    explicit TubeScreamer808(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    const overdrive::ToneFilter& GetToneFilter() const noexcept { return tone_; }
    float GetLastTone() const noexcept { return lastTone_; }

private:
    void ComputeDrive(float drive) noexcept;

    float rate_ = 48000.0f;
    float inputGain_ = 1.0f, inverseInputGain_ = 1.0f;
    float bHp_ = 0.0f, aHp_ = 0.0f;
    float hpState_[2] = {0.0f, 0.0f};
    // Wave-digital port values: from the sample rate, and from the drive.
    float rF_ = 0.0f, k1_ = 0.0f, k2_ = 0.0f, k3_ = 0.0f;
    float rD_ = 0.0f, e_ = 0.0f, twoRIs_ = 0.0f, c0_ = 0.0f, k4_ = 0.0f;
    float lastDrive_ = -1.0f;
    float sA_[2] = {0.0f, 0.0f}, sB_[2] = {0.0f, 0.0f}, sC_[2] = {0.0f, 0.0f};
    overdrive::ToneFilter tone_;
    float toneState_[2][2] = {};
    float lastTone_ = -1.0f;
    float drive_ = 0.0f, toneValue_ = 0.0f, level_ = 0.0f;
    uint32_t channels_ = 2;
    SmootherLPF dryWetSmoother_{0.25, 1};
    SmootherLPF driveSmoother_{0.25, 1};
    SmootherLPF toneSmoother_{0.25, 1};
    SmootherLPF levelSmoother_{0.25, 1};
    uint32_t smootherFrames_ = 1;  // the block length the smoothers' steps are set for
    float envelope_ = 0.0f;
    float kLed_ = 1.0f;
};

}  // namespace Quillon::dsp
