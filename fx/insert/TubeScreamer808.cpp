/*
 * Turns each input sample into an overdriven one by sending it through a high-pass, two
 * resistor-capacitor networks, a diode clipping stage and a tone biquad, then mixing it with the
 * dry sample. The clipping stage is solved directly from the capacitor states left by the sample
 * before. DoInit derives what depends on the sample rate and needs DoReset after it, which derives
 * the drive values from rF_ and clears the states. Process moves the smoothed controls once per
 * block, ahead of the sample loop. Filter and capacitor states are kept per channel, while
 * coefficients and smoothers are shared.
 */
#include "fx/insert/TubeScreamer808.h"

#include <algorithm>
#include <cmath>

#include "fx/insert/DistortionTools.h"
#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

namespace overdrive {

// The two polynomials share the value 0.56714326 and the slope 0.36189625 at 0, so the curve has
// no kink where they meet. Above 20 one logarithm replaces them: z = 20.1 gives about 17.1.
float WrightOmega(float z) noexcept {
    if (z > 20.0f)
        return z - std::log(z);
    if (z > 0.0f)
        return ((((-1.6799623e-6f * z + 1.4539552e-4f) * z - 4.6294061e-3f) * z + 7.0867613e-2f) * z + 0.36189625f) *
                   z +
               0.56714326f;
    if (z >= -7.0f)
        return ((((-1.7108663e-5f * z + 1.1650704e-4f) * z + 8.2247518e-3f) * z + 8.6121261e-2f) * z + 0.36189625f) *
                   z +
               0.56714326f;
    return 0.0f;
}

// The offset c0 makes the reflection vanish at rest: w(ln x + x) = x, so at a = 0 the last term
// becomes 2 R Is and cancels twoRIs, up to the polynomial's error. For large a that term grows
// nearly as 2 a, so b tends towards -a, much as a short circuit reflects.
float DiodePairReflect(float a, float twoRIs, float c0) noexcept {
    constexpr float kTwoVt = 2.0f * kDiodeVt;       // 0.09061344
    constexpr float kInverseVt = 1.0f / kDiodeVt;  // 22.071781
    if (a >= 0.0f)
        return a + twoRIs - kTwoVt * WrightOmega(kInverseVt * a + c0);
    return a - twoRIs + kTwoVt * WrightOmega(-kInverseVt * a + c0);
}

// Two sums check an edit here. The t and fs terms cancel at DC, where the gain is 40000 / 44000,
// about 0.909, at any knob position, and b0 - b1 + b2 = 0 puts a null at half the sample rate.
// Each coefficient is divided by den, because Tick assumes a leading denominator coefficient of 1.
void ToneFilter::Compute(float t, float fs) noexcept {
    const float m = 2.0f * fs;
    const float p = (114.4f * fs - 110.0f * fs * t) * t;
    const float den = ((-60.5f - 0.0242f * fs) * m * t + m * (0.0242f * fs + 58.3f)) * t + 11000.0f +
                      m * (2.1296e-4f * fs + 4.9324f);
    const float inverse = 1.0f / den;
    b0 = (10000.0f + 0.968f * fs + p) * inverse;
    b1 = 20000.0f * inverse;
    b2 = (10000.0f - 0.968f * fs - p) * inverse;
    const float m2 = m * m;
    a1 = (22000.0f - 2.1296e-4f * m2 + (0.0242f * m2 * t - 0.0242f * m2) * t) * inverse;
    a2 = ((60.5f - 0.0242f * fs) * m * t * t + (0.0242f * fs - 58.3f) * m * t + 11000.0f +
          m * (2.1296e-4f * fs - 4.9324f)) *
         inverse;
}

}  // namespace overdrive

namespace {
// 1 / (2 fs C) numerators for the 1 uF, 47 nF and 51 pF capacitors.
constexpr float kCap1u = 500000.0f;
constexpr float kCap47n = 10638298.0f;
constexpr float kCap51p = 9803921408.0f;
constexpr float kR10k = 10000.0f;
constexpr float kR4k7 = 4700.0f;
// Drive potentiometer (500 kOhm) in series with 51 kOhm.
constexpr float kPot = 500000.0f;
constexpr float kPotSeries = 51000.0f;
// Op-amp output resistance added to the diode port (Ohm).
constexpr float kPortSeries = 0.568f;
// Ratio R Is / Vt per ohm of port resistance.
constexpr float kIsOverVt = 5.5620887e-8f;
// Input coupling high-pass: 0.027594 fs is its bilinear pole term; 0.02754 /
// 0.027594 its pass-band gain.
constexpr float kHpPole = 0.027594f;
constexpr float kHpZero = 0.02754f;
constexpr float kLevelScale = 0.9783966f;
// "ClippingLED": 3.1565657 env N - 0.010101011, so it reaches 1 at env N = 0.32.
constexpr float kLedSlope = 3.1565657f;
constexpr float kLedOffset = 0.010101011f;
}  // namespace

TubeScreamer808::TubeScreamer808(const std::string& name)
    : UnitModule(name, kNumInputs, 2, TubeScreamer808Parameters()) {}

// Needs rF_ from DoInit. The product e_ rF_ is rF_ and rD_ in parallel: at 48 kHz and drive 0, rF_
// is about 204248 and rD_ is 51000, so e_ is about 0.1998 and the product about 40810 ohms.
void TubeScreamer808::ComputeDrive(float drive) noexcept {
    rD_ = kPot * drive + kPotSeries;
    e_ = rD_ / (rF_ + rD_);
    const float g = kPortSeries + e_ * rF_;
    k4_ = 0.5f * e_ * rF_ / g;
    twoRIs_ = 2.0f * overdrive::kDiodeIs * g;
    c0_ = std::log(kIsOverVt * g) + kIsOverVt * g;
    // Lets Process skip the logarithm above while the smoothed drive stands still.
    lastDrive_ = drive;
}

void TubeScreamer808::DoInit(uint32_t blockSize, float fs) {
    rate_ = fs;
    const float c = kHpPole * fs;
    // At 48 kHz c is about 1324.5 and aHp_ about -0.9985, a pole just inside the unit circle.
    bHp_ = kHpZero * fs / (1.0f + c);
    aHp_ = (1.0f - c) / (1.0f + c);
    // The values ComputeDrive builds on rF_ still belong to the former rate until it runs again.
    rF_ = kCap51p / fs;
    k1_ = (kCap1u / fs) / (kR10k + kCap1u / fs);
    k2_ = 2.0f * (kCap47n / fs) / (kR4k7 + kCap47n / fs);
    // This is 1 / (2 R) for the port resistance R of the 47 nF capacitor. In Process p is 2 R
    // times the branch current, so k3_ p is that current and vd its voltage across rD_.
    k3_ = 0.5f * fs / kCap47n;
    tone_.Compute(toneValue_, fs);
    lastTone_ = toneValue_;
    kLed_ = 1.0f - std::exp(-5.0f / fs);
    for (SmootherLPF* s : {&dryWetSmoother_, &driveSmoother_, &toneSmoother_, &levelSmoother_}) {
        s->SetRate(fs);
        s->SetTicks(std::max(blockSize, 1u));
        s->UpdateCoefficients();
    }
    // Must match the SetTicks value above, since Process retunes the smoothers only when its block
    // length differs from this.
    smootherFrames_ = std::max(blockSize, 1u);
}

void TubeScreamer808::DoReset(bool) {
    ComputeDrive(0.0f);
    drive_ = 0.0f;
    // -1 forces the biquad's recomputation at the next block, whatever tone
    // follows (a tone of 0 must not keep the biquad of the tone before).
    lastTone_ = -1.0f;
    for (uint32_t c = 0; c < 2; ++c) {
        hpState_[c] = sA_[c] = sB_[c] = sC_[c] = 0.0f;
        toneState_[c][0] = toneState_[c][1] = 0.0f;
    }
    toneValue_ = 0.0f;
    level_ = 0.0f;
    envelope_ = 0.0f;
    // The smoothers start on the knob values, so a reset is not followed by a glide from older
    // ones.
    dryWetSmoother_.Reset(params[kDryWet].GetNormalizedValue());
    driveSmoother_.Reset(params[kDrive].GetNormalizedValue());
    toneSmoother_.Reset(params[kTone].GetNormalizedValue());
    levelSmoother_.Reset(params[kLevel].GetNormalizedValue());
    SetParameter(kClippingLED, 0.0f);
}

bool TubeScreamer808::UpdateParameters(const ProcessContext&) {
    if (IsParameterChanged(kStereo))
        channels_ = params[kStereo].GetNormalizedValue() >= 0.5f ? 2u : 1u;
    if (IsParameterChanged(kInGainCompensated)) {
        const float db = GetParameterValue(kInGainCompensated);
        inputGain_ = std::exp2(db * distortion::kDbToLog2);
        inverseInputGain_ = 1.0f / inputGain_;
    }
    return true;
}

bool TubeScreamer808::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    // The smoothers step once per block; a host may send blocks shorter than
    // the block size, and each step then covers only the frames of this
    // block, so the glides keep their 0.25 s.
    const uint32_t frames = std::max(n, 1u);
    if (frames != smootherFrames_) {
        for (SmootherLPF* s : {&dryWetSmoother_, &driveSmoother_, &toneSmoother_, &levelSmoother_}) {
            s->SetTicks(frames);
            s->UpdateCoefficients();
        }
        smootherFrames_ = frames;
    }
    dryWetSmoother_.SetTarget(params[kDryWet].GetModulatedValue(context, kInDryWet));
    const float w = dryWetSmoother_.Tick();
    driveSmoother_.SetTarget(params[kDrive].GetModulatedValue(context, kInDrive));
    drive_ = driveSmoother_.Tick();
    if (drive_ != lastDrive_)
        ComputeDrive(drive_);
    toneSmoother_.SetTarget(params[kTone].GetModulatedValue(context, kInTone));
    toneValue_ = toneSmoother_.Tick();
    if (toneValue_ != lastTone_) {
        tone_.Compute(toneValue_, rate_);
        lastTone_ = toneValue_;
    }
    levelSmoother_.SetTarget(params[kLevel].GetModulatedValue(context, kInLevel));
    level_ = levelSmoother_.Tick();
    // The input gain is undone in the wet gain alone, because the dry path takes x before hpGain
    // applies it.
    const float wetGain = w * kLevelScale * level_ * inverseInputGain_;
    const float hpGain = bHp_ * inputGain_;

    distortion::ForEachChannel(context, channels_, n, [&](uint32_t c, const float* in, float* out) {
        float hp = hpState_[c], sA = sA_[c], sB = sB_[c], sC = sC_[c];
        float* ts = toneState_[c];
        float env = envelope_;
        for (uint32_t i = 0; i < n; ++i) {
            const float x = in[i];
            // The envelope follows the raw input, so "InGainCompensated" does not move the
            // clipping indicator.
            if (c == 0)
                env += (std::fabs(x) - env) * kLed_;
            const float u = hpGain * x;
            const float h = hp + u;
            // The stored term gives h[n] = u[n] - u[n-1] - aHp_ h[n-1], so a constant input dies
            // away to zero.
            hp = -(aHp_ * h + u);
            // Input network (1 uF, 10 kOhm), then the 47 nF, 4.7 kOhm branch.
            const float t = h + sA;
            // Here q is the part of t across the 1 uF capacitor and r the rest, across the 10 kOhm
            // resistor. Subtracting 2 q prepares the capacitor's wave for the next sample, so t
            // has to be read first.
            const float q = k1_ * t;
            sA -= 2.0f * q;
            const float r = t - q;
            const float p = (sB + r) * k2_;
            sB -= p;
            // Incident wave at the diodes through the drive network.
            const float vd = k3_ * p * rD_;
            const float a = (vd - sC) * e_ - vd;
            const float b = overdrive::DiodePairReflect(a, twoRIs_, c0_);
            // Without diode current the voltage would be -a, which is vd (1 - e_) + sC e_; the
            // term (a - b) k4_ is how far the diode current pulls it back. Only after this may sC
            // be updated.
            const float v = (a - b) * k4_ - a;
            sC = 2.0f * v - sC;
            const float y = v + r;
            out[i] = (1.0f - w) * x + tone_.Tick(y, ts) * wetGain;
        }
        hpState_[c] = hp;
        sA_[c] = sA;
        sB_[c] = sB;
        sC_[c] = sC;
        if (c == 0)
            envelope_ = env;
    });
    const float knob = params[kDrive].GetNormalizedValue();
    // The indicator leaves 0 once envelope times knob passes 0.0032, since 3.1565657 x 0.0032
    // equals the offset. The knob is read without its modulation.
    SetParameter(kClippingLED, std::clamp(envelope_ * kLedSlope * knob - kLedOffset, 0.0f, 1.0f));
    return true;
}

}  // namespace Quillon::dsp
