// The harmonic oscillator's block: pitch modulation, random phases, the
// modulator, the spectral laws and partial effects, amplitude smoothing and
// the additive render.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "synth/extra/HarmonicForms.h"
#include "synth/extra/HarmonicOsc.h"
#include "synth/extra/HarmonicOscMath.h"
#include "synth/extra/HarmonicOscPartials.h"

namespace Quillon::dsp {

using namespace harmonic;

namespace {

constexpr uint32_t kMaxPartials = HarmonicOsc::kMaxPartials;
constexpr float kSilenceFloor = 0.00031622776f;  // -70 dB
// The 1024 form points span nine octaves, so partial 2 lies about 113.8 points above partial 1,
// and partial 512 lies 1024 points above it.
constexpr float kLog2Points = 377.96158f * 0.30103f;  // form points per octave (1024 / 9)

// NaN fails both comparisons and comes back unchanged, so a caller that may hold NaN has to test
// for it first.
float Clamp(float v, float lo, float hi) noexcept { return v < lo ? lo : (v > hi ? hi : v); }

// The result can be null even for a valid index, since the channel pointer is passed on unchecked.
// Callers test it before reading samples.
const float* InputOrNull(const ProcessContext& context, uint32_t input) noexcept {
    return input < context.numInputs && context.inputs != nullptr ? context.inputs[input] : nullptr;
}

// A phase accumulator moved by a signed whole number of accumulator units,
// wrapping modulo 2^32 in integer arithmetic whatever the size of the move.
void MovePhase(uint32_t& phase, double units) noexcept {
    // Converting a double outside the int64 range is undefined, so larger moves, and NaN, leave
    // the phase alone. A negative move works through two's complement: -1 becomes 0xFFFFFFFF, and
    // adding that steps the accumulator back by one.
    if (std::fabs(units) < 9.0e18)
        phase += uint32_t(uint64_t(int64_t(units)));
}

}  // namespace

// One block, run as a chain of stages that hand results on through the arrays in p_ and through
// dirty flags. Pitch comes first because the modulator and the increments read f0_ and inc0_.
// Amplitudes then pass from base through effectAmp, voiced, amp, cluster and final to smooth, and
// stages up to voiced are skipped while their inputs stand still. Render comes last, as it needs
// the smoothed amplitudes, the increments and the modulator signal.
bool HarmonicOsc::Process(const ProcessContext& context) {
    const bool first = resetPending != 0;
    ApplyPitchModulation(context);
    ApplyRandomPhases(first);
    RunModulator(context);

    // Spectrum of the partial count N.
    if (stereoActive_)
        ComputeStereoGains();
    if (tiltDirty_)
        ComputeTiltLaw();
    if (lookupDirty_)
        LookUpForms();
    // Must follow LookUpForms, which writes new targets and sets glideCount_ back to 0. The glide
    // then starts in this same block, and glideActive_ tells the steps below to recompute.
    GlideForms(first);
    if (formsDirty_ || glideActive_)
        ComputeFormGain();
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    bool baseRecomputed = false;
    // A base that changed for whatever reason has to go through the window gain again, hence
    // effectRerun_. The local flag says the same to ApplyWindowGain for this block.
    if (tiltDirty_ || formsDirty_ || glideActive_ || effectSwitchChanged_) {
        for (uint32_t k = 0; k < n; ++k)
            p.base[k] = p.formGain[k] * p.tilt[k] * p.natural[k];
        tiltDirty_ = formsDirty_ = effectSwitchChanged_ = false;
        effectRerun_ = true;
        baseRecomputed = true;
    }
    // The return value is not needed here, because effectProduced_ carries the outcome to the test
    // for voiced below.
    ApplyWindowGain(baseRecomputed);
    if (oddEvenDirty_)
        ComputeOddEvenLaw();
    // The natural rolloff enters a second time here. Without a window effect, form and tilt are
    // therefore weighted by its square, while a window gain is added in between the two factors.
    if (oddEvenDirty_ || effectProduced_) {
        for (uint32_t k = 0; k < n; ++k)
            p.voiced[k] = p.oddEven[k] * p.effectAmp[k] * p.natural[k];
        oddEvenDirty_ = effectProduced_ = false;
    }
    if (stereoActive_) {
        for (uint32_t k = 0; k < n; ++k) {
            p.ampL[k] = p.voiced[k] * p.stereoL[k];
            p.ampR[k] = p.voiced[k] * p.stereoR[k];
        }
    } else {
        // In mono just the left array is filled. The later stages check stereoActive_ before they
        // read the right one, and SmoothAmplitudes copies left to right at the end.
        std::copy(p.voiced, p.voiced + n, p.ampL);
    }
    ApplyCluster();
    ApplyShepard();
    // With no partials, n - 1 would wrap to a huge unsigned index. topGain_ scales the highest
    // partial alone, after cluster and Shepard have settled which amplitude sits in that slot.
    if (n > 0) {
        p.finalL[n - 1] *= topGain_;
        p.finalR[n - 1] *= topGain_;
    }
    SmoothAmplitudes(first);
    if (ClusterActive())
        ApplyClusterPhaseSpread();
    // Has to run after ApplyCluster and ApplyShepard, which write ratioIndex, and before Render,
    // which reads the resulting incBase, fmDepth and renderCount_.
    ComputeRenderCount();
    Render(context);
    return true;
}

// Recomputes f0_ and inc0_ once a block while a coarse or fine input is connected. pitchModulated_
// remembers that they were overwritten, so the plain values are put back once when the last input
// goes away.
void HarmonicOsc::ApplyPitchModulation(const ProcessContext& context) noexcept {
    const bool coarseIn = ModuleParam::IsModulationInput(context, kCoarseIn);
    const bool fineIn = ModuleParam::IsModulationInput(context, kFineIn);
    if (coarseIn || fineIn) {
        const float c0 = GetParameterValue(kCoarse);
        float c = coarseIn ? params[kCoarse].GetModulatedValue(context, kCoarseIn) : c0;
        const float fine = fineIn ? params[kFine].GetModulatedValue(context, kFineIn) : GetParameterValue(kFine);
        if (quantize_ && coarseIn) {
            // The modulation part snaps to the scale, whole semitones rounded
            // half away from zero.
            const auto steps = int32_t(std::round(c - c0));
            // Division rounded down, so that the degree stays within 0 to 11 for negative steps
            // too. With steps = -1 the octave is -1 and the degree 11; with steps = -12 they are
            // -1 and 0. Plain integer division would give a negative index into the scale.
            const int32_t octave = steps >= 0 ? steps / 12 : -((-steps + 11) / 12);
            const int32_t degree = steps - 12 * octave;
            c = c0 + float(12 * octave + int32_t(scale_.nearest[degree]));
        }
        // Coarse and fine are both in semitones here: a sum of 12 doubles the frequency.
        f0_ = baseHz_ * masterTune_ * std::exp2((c + fine) / 12.0f);
        inc0_ = f0_ * hzToInc_;
        pitchModulated_ = true;
    } else if (pitchModulated_) {
        f0_ = f0Plain_;
        inc0_ = inc0Plain_;
        pitchModulated_ = false;
    }
}

// Random start phases: the offsets are whole accumulator steps, added when the
// switch goes on (or at a reset with it on) and taken off again when it goes
// off, so the phases come back exactly.
void HarmonicOsc::ApplyRandomPhases(bool first) noexcept {
    Partials& p = *p_;
    if (first)
        randDrawRequested_ = true;
    if (randPhaseOn_ && randDrawRequested_) {
        // Partial 0 gets no offset, so the fundamental keeps its start phase whether the switch is
        // on or off.
        for (uint32_t k = 1; k < limitCount_; ++k)
            p.randOffset[k] = NextPhaseRandom();
        p.randOffset[0] = 0;
        randDrawRequested_ = false;
    }
    // The zero test keeps the offsets from being added twice. randPhaseApplied_ then records how
    // many partials received one, so that switching off takes them from exactly those slots even
    // if limitCount_ has changed since.
    if (randPhaseOn_ && (first || randPhaseSwitched_) && randPhaseApplied_ == 0) {
        for (uint32_t k = 0; k < limitCount_; ++k)
            p.phase[k] += p.randOffset[k];
        randPhaseApplied_ = limitCount_;
    } else if (!randPhaseOn_ && randPhaseSwitched_) {
        for (uint32_t k = 0; k < randPhaseApplied_; ++k)
            p.phase[k] -= p.randOffset[k];
        randPhaseApplied_ = 0;
    }
    randPhaseSwitched_ = false;
}

// Fills modOut0_ with the modulator signal and modGain_ with its level in the output mix. Render
// uses the first for FM or PM and the product of both for the audible modulator. A block longer
// than the buffers is cut to their size, here and in Render alike.
void HarmonicOsc::RunModulator(const ProcessContext& context) noexcept {
    const uint32_t frames = std::min<uint32_t>(context.numFrames, uint32_t(modOut0_.size()));
    float* modulator = modOut0_.data();
    if (crossMod_) {
        // An outside modulator; a missing or non-finite signal counts as silence.
        const float* in = InputOrNull(context, kCrossModIn);
        for (uint32_t t = 0; t < frames; ++t)
            modulator[t] = in != nullptr && std::isfinite(in[t]) ? in[t] : 0.0f;
    } else {
        // By default the modulator follows the modulated pitch. Mode 1 leaves out coarse and fine,
        // mode 2 takes a frequency of its own, and mode 3 multiplies f0_ by a table ratio.
        float hz = f0_;
        if (modOscMode_ == 1) {
            hz = baseHz_ * masterTune_;
        } else if (modOscMode_ == 2) {
            hz = params[kModOscFreq].GetModulatedValue(context, kModOscIn0) * masterTune_;
        } else if (modOscMode_ == 3) {
            // The ratio parameter is cut to a whole table index, so 2.7 picks entry 2. Negative
            // values are raised to 0 before the unsigned conversion, and large ones stop at the
            // last entry.
            const auto step = uint32_t(std::max(params[kModOscRatio].GetModulatedValue(context, kModOscIn0), 0.0f));
            hz = f0_ * ModOscRatioTable[std::min(step, kModOscRatioCount - 1)];
        }
        // NaN would pass straight through Clamp, so it is replaced by the lowest frequency
        // beforehand.
        hz = std::isnan(hz) ? ModOsc::kMinFrequency : Clamp(hz, ModOsc::kMinFrequency, ModOsc::kMaxFrequency);
        modOsc_.SetParameterPlain(ModOsc::kFreq, hz);
        // In modes 2 and 3 the first input already modulates the frequency or the ratio above, so
        // it is withheld from the inner oscillator.
        const float* inputs[2] = {modOscMode_ < 2 ? InputOrNull(context, kModOscIn0) : nullptr,
                                  InputOrNull(context, kModOscIn1)};
        float* outputs[3] = {modOut0_.data(), modOut1_.data(), modOut2_.data()};
        // The copy keeps the block's other settings and swaps in the local buffers and the
        // shortened length. Of the three outputs, modOut0_ is the modulator signal; modOut2_ is
        // overwritten later, when Render uses it for the display fade.
        ProcessContext sub = context;
        sub.inputs = inputs;
        sub.numInputs = 2;
        sub.outputs = outputs;
        sub.numOutputs = 3;
        sub.numFrames = frames;
        modOsc_.RunBlock(sub);
    }
    // This output carries the modulator before its volume is applied.
    if (modOscOut_ && context.numOutputs > 2 && context.outputs != nullptr && context.outputs[2] != nullptr)
        std::memcpy(context.outputs[2], modulator, sizeof(float) * frames);

    // Decibels to linear gain: -20 dB gives 0.1. The smoother also runs with an outside modulator,
    // so its level is up to date when the inner one returns.
    const float target = std::pow(10.0f, params[kModOscVolume].GetModulatedValue(context, kModOscVolumeIn) / 20.0f);
    modGainSmoother_.SetTarget(target);
    float* gain = modGain_.data();
    modGainSmoother_.ProcessBlock(gain, frames);
    // If the whole block sits at the -70 dB floor, the gain becomes a true zero, with a small
    // tolerance for rounding in the smoother. An outside modulator is zeroed too: it still drives
    // FM or PM, but it is not mixed into the outputs.
    bool atFloor = true;
    for (uint32_t t = 0; t < frames && atFloor; ++t)
        atFloor = gain[t] <= kSilenceFloor * 1.0001f;
    if (atFloor || crossMod_)
        std::fill(gain, gain + frames, 0.0f);
}

// Writes a left and a right gain per partial that add up to 2, so a centred partial gets 1 on both
// sides. The motion of the random and periodic modes advances once per call, which means once per
// block while stereo is on.
void HarmonicOsc::ComputeStereoGains() noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    if (stereoMode_ == kStereoOddEvenMode) {
        const auto o = float(stereoOddSmoother_.GetCurrent());
        const auto e = float(stereoEvenSmoother_.GetCurrent());
        for (uint32_t k = 0; k < n; ++k) {
            // v is a pan position from 0 (left) to 1 (right): 0.25 gives 1.5 and 0.5. Even k are
            // the odd-numbered harmonics, as k counts from 0, and the fundamental stays in the
            // centre.
            const float v = k == 0 ? 0.5f : (k % 2 == 0 ? o : e);
            p.stereoL[k] = 2.0f - 2.0f * v;
            p.stereoR[k] = 2.0f * v;
        }
    } else if (stereoMode_ == kStereoRandomMode) {
        // The old target becomes the start of the next stretch, so the pan carries on without a
        // jump. Draws cover limitCount_ rather than n, so that slots above the present partial
        // count have targets when the count grows.
        if (rndPosition_ > 1.0f) {
            for (uint32_t k = 0; k < limitCount_; ++k) {
                p.rndPrev[k] = p.rndNext[k];
                p.rndNext[k] = float(NextStereoRandom()) * 0x1p-31f - 1.0f;
            }
            rndPosition_ = 0.0f;
        }
        for (uint32_t k = 0; k < n; ++k) {
            p.rndDrift[k] += rndRate_ * p.rndDirection[k];
            // The drift turns round once it has passed its bound: with bound -0.4 and drift -0.41
            // the test is 0.81 > 0.8. The new bound takes the sign of the new direction and a
            // random size up to 1. If it is less than a third of the drift's present distance on
            // the other side, the next test turns the drift again.
            if (std::fabs(p.rndBound[k] + p.rndDrift[k]) > std::fabs(2.0f * p.rndBound[k])) {
                const float direction = p.rndDirection[k];
                p.rndDirection[k] = -direction;
                p.rndBound[k] = direction * (-float(NextStereoRandom()) * 0x1p-32f);
            }
            // The interpolated target and the drift each move within about -1 to 1. The factor 0.5
            // brings their sum back to about that range before the depth applies.
            const float pan = 0.5f * p.rndDepth[k] *
                              (p.rndPrev[k] + (p.rndNext[k] - p.rndPrev[k]) * rndPosition_ + p.rndDrift[k]);
            p.stereoL[k] = 1.0f + pan;
            p.stereoR[k] = 1.0f - pan;
        }
        rndPosition_ += rndRate_;
    } else {
        const float* sine = SineTable();
        for (uint32_t k = 0; k < n; ++k) {
            // One subtraction is enough to wrap as long as periodicStep_ is less than a full cycle
            // of 65536.
            float phase = p.perPhase[k] + periodicStep_;
            if (phase >= 65536.0f)
                phase -= 65536.0f;
            p.perPhase[k] = phase;
            // i is at most 65535, and reading i + 1 there lands on the repeated first entry, so
            // the interpolation runs smoothly across the cycle's end.
            const auto i = std::min(uint32_t(phase), kSineSize - 1);
            const float f = phase - float(i);
            const float s = sine[i] + (sine[i + 1] - sine[i]) * f;
            p.stereoL[k] = 1.0f + s * p.perDepth[k];
            p.stereoR[k] = 1.0f - s * p.perDepth[k];
        }
    }
}

// Tilt: a power law around the partial "TiltOffset", lowering the partials
// below it (tilt > 0) or above it (tilt < 0).
void HarmonicOsc::ComputeTiltLaw() noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    const float a = tiltExponent_;
    // 3.321928 is log2(10), so this is 10^a, and a = 0 gives a slope of 0 and a gain of 1
    // throughout.
    const float tenPowA = FastPow2(a * 3.321928f);
    const float log2T = FastLog2(tiltOffset_);
    // The slope s is negative here, so partials below the offset fall and those above it are held
    // at 1 by the clamp.
    if (a <= 0.0f) {
        const float s = tenPowA > 0.0f ? 90.0f * (tenPowA - 1.0f) : -90.0f;
        for (uint32_t k = 0; k < n; ++k)
            p.tilt[k] =
                k >= tiltFloor_ ? 1.0f : Clamp(FastPow2((log2T - FastLog2(float(k + 1))) * s), 0.0f, 1.0f);
    } else {
        // Now the partials above the offset fall, by s powers of two per octave. With 10^a = 1.1,
        // s is 2.5, and a partial one octave above the offset gets 2^-2.5, about 0.18.
        const float s = 25.0f * (tenPowA - 1.0f);
        for (uint32_t k = 0; k < n; ++k)
            p.tilt[k] = k < tiltFloor_ ? 1.0f : Clamp(FastPow2((log2T - FastLog2(float(k + 1))) * s), 0.0f, 1.0f);
    }
}

// Two mirrored S-curves in v. At v = 0 the rise is about 0 and the fall about 0.97; at v = 1 they
// change places; at 0.5 both are about 0.68. The subtracted constant brings the low ends down to
// 0. Partial 0 takes the larger curve, so the fundamental stays present at both extremes.
void HarmonicOsc::ComputeOddEvenLaw() noexcept {
    Partials& p = *p_;
    const float v = oddEven_;
    const float rise = 1.0f / (1.0f + FastPow2(5.193702f - 12.984255f * v)) - 0.026597f;
    const float fall = 1.0f / (1.0f + FastPow2(12.984255f * v - 7.790553f)) - 0.026597f;
    for (uint32_t k = 0; k < numPartials_; ++k)
        p.oddEven[k] = k == 0 ? std::max(rise, fall) : (k % 2 == 1 ? rise : fall);
}

// Each partial's place in the two forms, with the optional high- and
// low-pass ramps at the ends of the form's range.
void HarmonicOsc::LookUpForms() noexcept {
    Partials& p = *p_;
    const float* formA = FormTable(formA_);
    const float* formB = FormTable(formB_);
    const float* hp = PassRamps();
    const float* lp = PassRamps() + 128;
    const auto lerp = [](const float* t, uint32_t i, float f) { return t[i] + (t[i + 1] - t[i]) * f; };
    for (uint32_t k = 0; k < numPartials_; ++k) {
        // With formSection_ at 0, partial 1 lands on point 1024, the start of the form, and
        // partial 2 near 1137.8. Each whole unit of the section moves the partials by one form
        // length.
        const float pos = 1024.0f + 1024.0f * formSection_ + kLog2Points * FastLog2(float(k + 1));
        const float fi = std::floor(std::max(pos, 0.0f));
        // The cap comes before the conversion, since a float too large for uint32_t would make it
        // undefined. Any index past 2046 takes the same branch below.
        const auto i = uint32_t(std::min(fi, 4096.0f));
        const float f = pos - fi;
        float a = 1.0f, b = 1.0f;
        if (i >= 1 && i <= 1024) {
            a = b = hiPass_ ? 0.0f : 1.0f;
        } else if (i <= 2046) {
            // The range stops at 2046 because interpolating from 2047, the form's last point,
            // would blend in the 1.0 that follows it.
            a = lerp(formA, i, f);
            b = lerp(formB, i, f);
            // i - 1024 runs from 1 to 126, so reading one entry further stays inside the 128-value
            // ramp; the low-pass case below works the same way. Taking the minimum lets a ramp
            // lower the form but not raise it.
            if (i >= 1025 && i <= 1150 && hiPass_) {
                const float r = lerp(hp, i - 1024, f);
                a = std::min(a, r);
                b = std::min(b, r);
            }
            if (i >= 1921 && i <= 2046 && loPass_) {
                const float r = lerp(lp, i - 1920, f);
                a = std::min(a, r);
                b = std::min(b, r);
            }
        } else {
            a = b = loPass_ ? 0.0f : 1.0f;
        }
        p.formTargetA[k] = a;
        p.formTargetB[k] = b;
    }
    lookupDirty_ = false;
    formsDirty_ = true;
    // Restarts the glide, through which GlideForms brings the new targets into use.
    glideCount_ = 0;
}

// The twelve lowest partials glide to a new form, the lowest slowest.
void HarmonicOsc::GlideForms(bool first) noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    glideActive_ = false;
    // After a reset there is nothing to glide from, so the values jump to their targets and the
    // full count marks the glide as finished.
    if (first) {
        std::copy(p.formTargetA, p.formTargetA + n, p.formGlideA);
        std::copy(p.formTargetB, p.formTargetB + n, p.formGlideB);
        glideCount_ = glideBlocks_;
        formsDirty_ = true;
        return;
    }
    if (glideCount_ >= glideBlocks_)
        return;
    // Each block closes a fixed share of the remaining distance, with its own coefficient per
    // partial. The partials from 12 upwards take their targets at once.
    for (uint32_t k = 0; k < 12; ++k) {
        p.formGlideA[k] += (p.formTargetA[k] - p.formGlideA[k]) * glideCoef_[k];
        p.formGlideB[k] += (p.formTargetB[k] - p.formGlideB[k]) * glideCoef_[k];
    }
    for (uint32_t k = 12; k < n; ++k) {
        p.formGlideA[k] = p.formTargetA[k];
        p.formGlideB[k] = p.formTargetB[k];
    }
    ++glideCount_;
    glideActive_ = true;
}

void HarmonicOsc::ComputeFormGain() noexcept {
    Partials& p = *p_;
    const float d = formDepth_;
    const float boost = 1.0f + formBoost_;
    const float ab = formAB_;
    for (uint32_t k = 0; k < numPartials_; ++k) {
        // Blends the two forms, then applies depth and boost around a resting value of 0.65. The
        // shifted clamp leaves a gain of 0 to 1. Without boost, form 1 gives 1 at any depth, and
        // at depth 1 form 0.5 gives 0.15 + 0.35 = 0.5.
        const float form = p.formGlideA[k] + (p.formGlideB[k] - p.formGlideA[k]) * ab;
        const float g = (0.65f + d * (form - 1.0f)) * boost;
        p.formGain[k] = Clamp(g, -0.35f, 0.65f) + 0.35f;
    }
}

// Window over partials first..end - 1: 0 at both edges, highest at sqrt(2) - 1
// of the way up.
void HarmonicOsc::ComputeWindow(float lo, float hi, uint32_t first, uint32_t end) noexcept {
    Partials& p = *p_;
    const float width = hi - lo;
    for (uint32_t k = first; k < end; ++k) {
        // Needs hi and lo to differ whenever the range holds a partial. With lo = 0, hi = 8 and k
        // = 4, u is 0.5, log2(1.5) is 0.585 and the window comes to about 0.93.
        const float u = (float(k) - lo) / width;
        p.window[k] = 0.5f + 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * FastLog2(1.0f + u) -
                                             0.5f * std::numbers::pi_v<float>);
    }
}

// Stage 1: the window gain of partial select or Shepard on the base
// amplitudes; a plain copy otherwise.
bool HarmonicOsc::ApplyWindowGain(bool baseRecomputed) noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    const bool partialSelect = PartialSelectActive();
    if (partialSelect || ShepardActive()) {
        // Partial select takes precedence when both effects are on. The window's dirty state is
        // copied before it is cleared, because the early exit below still has to know about it.
        EffectWindow& w = partialSelect ? partialWindow_ : shepardWindow_;
        const bool windowRecomputed = w.windowDirty;
        if (w.windowDirty) {
            ComputeWindow(w.lo, w.hi, w.first, w.end);
            w.windowDirty = false;
        }
        // Nothing has changed, so effectAmp from an earlier block still holds.
        if (!(windowRecomputed || w.gainDirty || baseRecomputed || effectRerun_))
            return false;
        std::copy(p.base, p.base + n, p.effectAmp);
        for (uint32_t k = w.first; k < std::min(w.end, n); ++k) {
            const float g = DbToGain(p.window[k] * w.gainDb);
            // The gain is applied to the natural amplitude and the difference added to the base,
            // so a boost can lift partials that the form had silenced. Base 0.2, natural 0.5 and g
            // = 2 give 0.7; with g = 0.5 the result would be -0.05 and is clamped to 0. A boost is
            // also kept from lowering the base.
            const float v = Clamp(p.base[k] + (g - 1.0f) * p.natural[k], 0.0f, 1.0f);
            p.effectAmp[k] = w.gainDb >= 0.0f && p.base[k] > v ? p.base[k] : v;
        }
        w.gainDirty = false;
    } else {
        if (!(baseRecomputed || effectRerun_))
            return false;
        std::copy(p.base, p.base + n, p.effectAmp);
    }
    effectRerun_ = false;
    effectProduced_ = true;
    return true;
}

// Stage 2: groups of partials share one frequency and amplitude; DW blends
// from the plain series (0) to the clustered one (1).
void HarmonicOsc::ApplyCluster() noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    if (!ClusterActive())
        return;
    // The flag stays set while cluster is off, so a change made meanwhile takes effect at the next
    // active block. A fractional size mixes two whole sizes: 2.25 weights groups of 2 by 0.75 and
    // groups of 3 by 0.25. The dry and the two clustered weights add up to 1.
    if (clMapDirty_) {
        const float whole = std::floor(clSize_);
        const float fraction = clSize_ - whole;
        clDry_ = 1.0f - clDw_;
        clW0_ = clDw_ * (1.0f - fraction);
        clW1_ = clDw_ * fraction;
        clMapDirty_ = false;
    }
    const float groupSize = std::max(std::floor(clSize_), 1.0f);
    const uint32_t first = clFirst_;
    const uint32_t end = clEnd_;
    const uint32_t m = std::min(end, n);
    const auto run = [&](const float* a, float* out, bool writeRatios) {
        for (uint32_t k = 0; k < std::min(first, n); ++k) {
            out[k] = a[k];
            if (writeRatios)
                p.ratioIndex[k] = float(k);
        }
        for (uint32_t k = first; k < m; ++k) {
            const float e = float(k - first);
            // Groups of partials read one source slot. With first = 0 and size 2, partials 4 and 5
            // both read slot 2, while with size 3 partial 5 reads slot 1.
            const uint32_t i0 = first + uint32_t(std::floor(e / groupSize));
            const uint32_t i1 = first + uint32_t(std::floor(e / (groupSize + 1.0f)));
            out[k] = clDry_ * a[k] + clW0_ * a[i0] + clW1_ * a[i1];
            if (writeRatios)
                p.ratioIndex[k] = clDry_ * float(k) + clW0_ * float(i0) + clW1_ * float(i1);
        }
        // The partials above the range close up behind the groups. With first = 0, end = 8 and
        // size 2 there are four groups, so partial 8 moves to slot 4 and partial 9 to slot 5.
        // clSize_ must be above 0, as it divides here.
        const uint32_t groups = m > first ? uint32_t(std::ceil(float(m - first) / clSize_)) : 0u;
        for (uint32_t k = end; k < n; ++k) {
            const uint32_t j = std::min(groups + first + (k - m), k);
            out[k] = clDry_ * a[k] + clDw_ * a[j];
            if (writeRatios)
                p.ratioIndex[k] = clDw_ * float(j) + clDry_ * float(k);
        }
    };
    // Both channels share the same frequencies, so the left run alone writes ratioIndex.
    run(p.ampL, p.clusterL, true);
    if (stereoActive_)
        run(p.ampR, p.clusterR, false);
}

// Each partial's phase offset follows spread x DW; the accumulator moves by the
// change since the last block.
void HarmonicOsc::ApplyClusterPhaseSpread() noexcept {
    Partials& p = *p_;
    for (uint32_t k = 0; k < limitCount_; ++k) {
        const float target = p.clusterSpread[k] * clDw_;
        const float change = target - p.clusterApplied[k];
        if (change != 0.0f) {
            // Spread is in table units, and one table step is 65536 accumulator units. Rounding
            // the size before restoring the sign makes a change and its exact reverse cancel.
            const double units = std::round(std::fabs(double(change)) * 65536.0);
            MovePhase(p.phase[k], change < 0.0f ? -units : units);
            p.clusterApplied[k] = target;
        }
    }
}

// Stage 3: the window's partials glide from harmonic k - 1 to k as phi goes
// from 0 to 1; when phi wraps, each phase hands over to the next partial so
// the sines carry on.
void HarmonicOsc::ApplyShepard() noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    const float* srcL = ClusterActive() ? p.clusterL : p.ampL;
    const float* srcR = ClusterActive() ? p.clusterR : p.ampR;
    if (!ShepardActive() || n == 0) {
        std::copy(srcL, srcL + n, p.finalL);
        if (stereoActive_)
            std::copy(srcR, srcR + n, p.finalR);
        return;
    }
    const uint32_t s = std::min(shepardWindow_.first, n - 1);
    const uint32_t t = std::min(shepardWindow_.end, n - 1);
    const float phi = shPhi_;
    const float d = phi - shPrevPhi_;
    // phi ran past 1 and started again, as from 0.98 to 0.03. Slot j now starts at the harmonic
    // where slot j - 1 ended, so it takes over that phase. Going downwards reads each phase before
    // it is overwritten; the opposite wrap below goes upwards for the same reason.
    if (d < -0.5f) {
        shWrapped_ = true;
        for (uint32_t j = t; j > s; --j)
            p.phase[j] = p.phase[j - 1];
    } else if (d > 0.5f) {
        shWrapped_ = true;
        for (uint32_t j = s; j <= t && j + 1 < kMaxPartials; ++j)
            p.phase[j] = p.phase[j + 1];
    }
    shPrevPhi_ = phi;
    const auto run = [&](const float* a, float* out, bool writeRatios) {
        for (uint32_t k = 0; k < n; ++k) {
            float v, r;
            if (k < s) {
                v = a[k];
                r = float(k);
            } else if (k == s) {
                // The lowest slot of the window fades in. With s = 0 there is no harmonic below
                // it, so for a ratio of at least 1 it slides up from half of f0 to f0 instead.
                v = phi * a[s];
                r = s == 0 ? (0.5f * phi - 0.5f) / std::max(ratio_, 1.0f) : float(s) - 1.0f + phi;
            } else if (k < t) {
                // With phi = 0.25, slot 3 plays at index 2.25, with an amplitude a quarter of the
                // way from a[2] to a[3].
                v = a[k - 1] + (a[k] - a[k - 1]) * phi;
                r = float(k) - 1.0f + phi;
            } else if (k == t) {
                // The top slot fades out as it approaches harmonic t, which the slot above it
                // already plays. The window takes up one extra slot, so everything above is
                // shifted by one.
                v = a[t - 1] * (1.0f - phi);
                r = float(t) - 1.0f + phi;
            } else {
                v = a[k - 1];
                r = float(k) - 1.0f;
            }
            out[k] = v;
            if (writeRatios)
                p.ratioIndex[k] = r;
        }
    };
    run(srcL, p.finalL, true);
    if (stereoActive_)
        run(srcR, p.finalR, false);
}

void HarmonicOsc::SmoothAmplitudes(bool first) noexcept {
    Partials& p = *p_;
    const uint32_t n = numPartials_;
    // A Shepard wrap moves every sounding harmonic of the window to a neighbouring slot. Gliding
    // from the slot's old value would make an audible dip or bump, so the amplitudes jump along
    // with the phases.
    if (first || shWrapped_) {
        std::copy(p.finalL, p.finalL + n, p.smoothL);
        if (stereoActive_)
            std::copy(p.finalR, p.finalR + n, p.smoothR);
    } else {
        const float c = ampCoef_;
        for (uint32_t k = 0; k < n; ++k)
            p.smoothL[k] += (p.finalL[k] - p.smoothL[k]) * c;
        if (stereoActive_)
            for (uint32_t k = 0; k < n; ++k)
                p.smoothR[k] += (p.finalR[k] - p.smoothR[k]) * c;
    }
    // Keeping the right side equal in mono lets a switch to stereo start from the present levels.
    if (!stereoActive_)
        std::copy(p.smoothL, p.smoothL + n, p.smoothR);
    // Render may run past n, so those slots have to be silent. A partial that returns later also
    // fades in from 0.
    std::fill(p.smoothL + n, p.smoothL + kMaxPartials, 0.0f);
    std::fill(p.smoothR + n, p.smoothR + kMaxPartials, 0.0f);
}

// Partials are rendered while f0 (1 + R r(k)) stays below 16 kHz plus the FM
// allowance; then the base increments of every partial below the limit.
void HarmonicOsc::ComputeRenderCount() noexcept {
    Partials& p = *p_;
    const float r = ratio_;
    renderCount_ = limitCount_;
    // The early cut is left out for PM, cluster and a ratio of 0 or less. The ceiling test on each
    // partial in Render does the silencing there.
    if (r > 0.0f && !pm_ && !ClusterActive()) {
        const float a = PartialSelectActive() ? 1.0f : fmAmount_;
        // The limit solved for the ratio index. With inc0_ = 100, a ceiling of 1600, no allowance
        // and r = 1, x is 15, so indices 0 to 15 are kept. The negated comparison below also stops
        // at NaN.
        const float x = (a * fmAllowanceInc_ + ceilingInc_ - inc0_) / (r * inc0_);
        for (uint32_t k = 0; k < limitCount_; ++k) {
            if (!(p.ratioIndex[k] <= x)) {
                renderCount_ = k;
                break;
            }
        }
    }
    // Covers the partials above renderCount_ too, since Render keeps their phases moving. With r =
    // 1 the series is 1, 2, 3 times f0, with r = 2 it is 1, 3, 5.
    for (uint32_t k = 0; k < limitCount_; ++k)
        p.incBase[k] = inc0_ * (1.0f + r * p.ratioIndex[k]);
    const bool partialSelect = PartialSelectActive();
    for (uint32_t k = 0; k < limitCount_; ++k)
        p.fmDepth[k] = fmAmount_;
    // Inside the window partial select adds FM on top of the general amount: window 0.5, factor 1
    // and amount 0.2 give 0.7. It relies on ApplyWindowGain having brought the window up to date
    // earlier in the block.
    if (partialSelect)
        for (uint32_t k = partialWindow_.first; k < partialWindow_.end; ++k)
            p.fmDepth[k] = Clamp(std::min(p.window[k] * psFmFactor_, 1.0f) + fmAmount_, 0.0f, 1.0f);
}

// Adds up the partials four at a time for every sample, reading the sine at the present phase
// before moving it on. The display buffers serve as accumulators, so the sums are formed even when
// an output is missing. The loops step in whole groups, so the arrays must have room for
// limitCount_ rounded up to a multiple of four.
void HarmonicOsc::Render(const ProcessContext& context) noexcept {
    Partials& p = *p_;
    const uint32_t frames = std::min<uint32_t>(context.numFrames, uint32_t(modOut0_.size()));
    float* out0 = context.numOutputs > 0 && context.outputs != nullptr ? context.outputs[0] : nullptr;
    float* out1 = context.numOutputs > 1 && context.outputs != nullptr ? context.outputs[1] : nullptr;
    const float* modulator = modOut0_.data();
    const float* gain = modGain_.data();
    const float* volume = volume_.data();
    float* sumL = displayL_.data();
    float* sumR = displayR_.data();
    const float* sine = SineTable();
    const bool stereo = stereoActive_;

    const uint32_t rendered = std::min(numPartials_ + 10u, renderCount_);
    const uint32_t fullGroups = rendered / 4u;
    const uint32_t limit = limitCount_;
    const bool partialFm = PartialSelectActive();
    const bool fm = partialFm || fmAmount_ != 0.0f;
    const float scale = pm_ ? 1.0f : fmAllowanceInc_;
    const __m128 ceiling = _mm_set1_ps(ceilingInc_);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 cycle = _mm_set1_ps(65536.0f);
    const __m128 perCycle = _mm_set1_ps(1.0f / 65536.0f);
    // Lanes of the partial group that holds the last rendered partial.
    const uint32_t tail = rendered % 4u;
    // With 10 rendered partials tail is 2, and lanes 0 and 1 of the third group pass.
    const __m128 tailMask = _mm_castsi128_ps(
        _mm_setr_epi32(tail > 0 ? -1 : 0, tail > 1 ? -1 : 0, tail > 2 ? -1 : 0, 0));

    // Without FM every step is the same whole number of accumulator units.
    alignas(16) uint32_t fixedStep[kMaxPartials];
    if (!fm) {
        for (uint32_t k = 0; k < limit; k += 4) {
            const __m128 v = _mm_load_ps(p.incBase + k);
            _mm_store_ps(p.incCurrent + k, _mm_and_ps(v, absMask));
            // Increments are in table units, 65536 per cycle, and times 65536 they would overflow
            // 32 bits. Removing the nearest whole number of cycles leaves at most half a cycle
            // either way: 100000 becomes 100000 - 131072 = -31072, which reaches the same phase.
            // Exactly half a cycle converts to 0x80000000, which is still right modulo 2^32.
            const __m128i q = _mm_cvtps_epi32(_mm_mul_ps(v, perCycle));
            const __m128 r = _mm_sub_ps(v, _mm_mul_ps(_mm_cvtepi32_ps(q), cycle));
            _mm_store_si128(reinterpret_cast<__m128i*>(fixedStep + k), _mm_cvttps_epi32(_mm_mul_ps(r, cycle)));
        }
    }

    float prev = prevModulator_;
    for (uint32_t t = 0; t < frames; ++t) {
        const float m = fmScale_ * modulator[t];
        // PM adds the change of the modulator since the last sample; summed in the accumulator,
        // that makes the phase follow the modulator itself. This is why the last value is carried
        // over to the next block in prevModulator_.
        const float deviation = (pm_ ? m - prev : m) * scale;
        prev = m;
        const __m128 dev = _mm_set1_ps(deviation);
        __m128 accL = _mm_setzero_ps();
        __m128 accR = _mm_setzero_ps();
        // Sine of one group at its present phases, silent above the ceiling.
        const auto group = [&](uint32_t k, __m128 lanes) {
            const uint32_t* ph = p.phase + k;
            // The top 16 bits of the phase index the 65536-step table directly, without
            // interpolation.
            __m128 s = _mm_setr_ps(sine[ph[0] >> 16], sine[ph[1] >> 16], sine[ph[2] >> 16], sine[ph[3] >> 16]);
            // incCurrent holds the size of the step that led to this phase, so a strong modulation
            // silences a partial sample by sample. The sign is dropped, so a backward step counts
            // like a forward one.
            s = _mm_and_ps(s, _mm_and_ps(_mm_cmplt_ps(_mm_load_ps(p.incCurrent + k), ceiling), lanes));
            accL = _mm_add_ps(accL, _mm_mul_ps(_mm_load_ps(p.smoothL + k), s));
            if (stereo)
                accR = _mm_add_ps(accR, _mm_mul_ps(_mm_load_ps(p.smoothR + k), s));
        };
        // The next phases: whole cycles of the step drop out, the rest wraps
        // modulo 2^32 in integer arithmetic.
        const auto advance = [&](uint32_t k) {
            __m128i* ph = reinterpret_cast<__m128i*>(p.phase + k);
            if (fm) {
                const __m128 v = _mm_add_ps(_mm_load_ps(p.incBase + k), _mm_mul_ps(dev, _mm_load_ps(p.fmDepth + k)));
                _mm_store_ps(p.incCurrent + k, _mm_and_ps(v, absMask));
                const __m128i q = _mm_cvtps_epi32(_mm_mul_ps(v, perCycle));
                const __m128 r = _mm_sub_ps(v, _mm_mul_ps(_mm_cvtepi32_ps(q), cycle));
                _mm_store_si128(ph, _mm_add_epi32(_mm_load_si128(ph), _mm_cvttps_epi32(_mm_mul_ps(r, cycle))));
            } else {
                _mm_store_si128(ph, _mm_add_epi32(_mm_load_si128(ph),
                                                  _mm_load_si128(reinterpret_cast<const __m128i*>(fixedStep + k))));
            }
        };
        const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
        uint32_t k = 0;
        for (; k < fullGroups * 4u; k += 4) {
            group(k, all);
            advance(k);
        }
        if (tail != 0) {
            group(k, tailMask);
            advance(k);
            k += 4;
        }
        // Partials that are not heard still advance, so they come back at the phase they would
        // have had.
        for (; k < limit; k += 4)
            advance(k);
        alignas(16) float l[4], r[4];
        _mm_store_ps(l, accL);
        _mm_store_ps(r, accR);
        sumL[t] = (l[0] + l[1]) + (l[2] + l[3]);
        sumR[t] = stereo ? (r[0] + r[1]) + (r[2] + r[3]) : sumL[t];
    }
    prevModulator_ = frames > 0 ? prev : prevModulator_;

    // Outputs and the display signals (partial sums faded in after a reset).
    float* fade = modOut2_.data();
    // modOut2_ is free as scratch space by now, as the modulator has already run for this block.
    displayFade_.ProcessBlock(fade, frames);
    for (uint32_t t = 0; t < frames; ++t) {
        // The outputs take the sums before the fade is applied, so the fade shapes the display
        // signals alone.
        const float mix = gain[t] * modulator[t];
        if (out0 != nullptr)
            out0[t] = mix + sumL[t] * volume[t];
        if (out1 != nullptr)
            out1[t] = mix + sumR[t] * volume[t];
        sumL[t] *= fade[t];
        sumR[t] *= fade[t];
    }
}

}  // namespace Quillon::dsp
