/*
 * Turns the effect's parameters into block-long curves and runs up to three modulated delay lines
 * per channel over them. DoInit sizes the lines and the shared scratch, DoReset marks the lines as
 * unwritten, and UpdateParameters sets smoother targets, oscillator settings and loop-filter
 * coefficients. Process then fills the scratch with delay, depth, gain, feedback and oscillator
 * curves, writes the dry signal, and lets RunLine add each voice on top. UpdateParameters has to
 * come before Process in a block, because the delay and depth targets and the filter coefficients
 * are set only there.
 */
#include "fx/modulation-delay-filter/Chorus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/framework/Seed.h"
#include "fx/modulation-delay-filter/EffectBlock.h"
#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

namespace {
// A zero base is passed on as zero, because zero asks each oscillator to seed itself; mixing the
// voice number into it would lose that meaning.
uint32_t VoiceSeed(uint32_t seed, uint32_t v) noexcept {
    return seed != 0 ? MixSeed(seed, v) : 0u;
}
// x limited to [lo, hi]; NaN gives lo.
float Limit(float x, float lo, float hi) noexcept {
    return x >= lo ? (x <= hi ? x : hi) : lo;
}
}  // namespace

// Nine inputs are two audio channels and seven modulations, the last being kHPFInput = 8. The
// plain values set here are defaults only: an owner may redefine the ranges before DoInit reads
// them.
Chorus::Chorus(const std::string& name, uint32_t seed)
    : UnitModule(name, 9, 2, ChorusParameters()),
      lfos_{LFO("LFO", VoiceSeed(seed, 0)), LFO("LFO", VoiceSeed(seed, 1)), LFO("LFO", VoiceSeed(seed, 2))} {
    SetParameterPlain(kDryWet, 0.5f);
    SetParameterPlain(kDelay, 5.0f);
    SetParameterPlain(kDepth, 2.2f);
    SetParameterPlain(kFreq, 0.99f);
    SetParameter(kFBPolarity, 0.0f);
    SetParameter(kMidiSync, 0.0f);
    for (LFO& lfo : lfos_) {
        lfo.SetParameter(LFO::kGateIn, 1.0f);
        lfo.SetParameter(LFO::kControlRate, 1.0f);
        lfo.SetParameter(LFO::kStereo, 0.0f);
    }
    // Array elements cannot take the in-class initializer the other smoothers use, so they get
    // their 10 ms time here.
    for (auto& s : oscSmoothers_)
        s = SmootherInterpLPF(0.01, 1, 1);
}

void Chorus::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    // The limits are copied once because the lines are sized from them. UpdateParameters clamps to
    // these copies, so a range widened later cannot push a read past the end of a line until
    // DoInit runs again.
    maxDelay_ = params[kDelay].hi;
    maxDepth_ = params[kDepth].hi;
    minFreq_ = params[kFreq].lo;
    maxFreq_ = params[kFreq].hi;

    for (LFO& lfo : lfos_) {
        lfo.Init(blockSize, sampleRate);
        lfo.anyParameterChanged = 1;
        lfo.RedefineParameter(LFO::kRateUnSynced, 4, false, minFreq_, maxFreq_, 1.0f, 0.5f);
        lfo.SetParameterPlain(LFO::kStereoSpread, 90.0f);
    }

    // Longest delay plus deviation, in single precision as the owners size it
    // (30 ms at 44.1 kHz: 1324 samples, the product lying just above 1323).
    const auto base = uint32_t(std::ceil((maxDelay_ + maxDepth_) * (0.001f * sampleRate)));
    // At 44.1 kHz this is ceil(220.5) = 221 frames, so voice 2 sits 442 frames behind voice 0 and
    // its line has 1324 + 5 + 442 = 1771 cells. The spare cells cover the interpolator's second
    // read at d + 1.
    const auto e = uint32_t(std::ceil(0.005f * sampleRate));  // 5 ms between voices
    for (uint32_t v = 0; v < kMaxVoices; ++v) {
        extra_[v] = v * e;
        for (uint32_t c = 0; c < 2; ++c)
            lines_[3 * c + v].cells.assign(base + 5 + v * e, 0.0f);
    }

    padded_ = PaddedBlockSize(blockSize);
    // Fourteen slices: six oscillator curves (3 voices x 2 channels), then the eight work buffers
    // that buffer(0) to buffer(7) return.
    scratch_.assign(size_t(14) * padded_, 0.0f);

    const auto rate = double(sampleRate);
    for (SmootherLPF* s : {static_cast<SmootherLPF*>(&delay_), static_cast<SmootherLPF*>(&depth_),
                           static_cast<SmootherLPF*>(&feedback_)}) {
        s->SetRate(rate);
        s->UpdateCoefficients();
    }
    dryWet_.SetRate(rate);
    dryWet_.SetRampLength(blockSize);
    dryWet_.UpdateCoefficients();
    for (auto& s : oscSmoothers_) {
        s.SetRate(rate);
        s.SetRampLength(blockSize);
        s.UpdateCoefficients();
    }
    // The slew step follows from the width of the range, so it is taken from the records as the
    // owner left them, not from the constructor's figures. Both cutoffs move once per block, hence
    // the tick count of blockSize.
    lowCutoff_.SetRange(params[kLPFfc].hi - params[kLPFfc].lo);
    highCutoff_.SetRange(params[kHPFfc].hi - params[kHPFfc].lo);
    for (SmootherSRL* s : {&lowCutoff_, &highCutoff_}) {
        s->SetTicks(blockSize);
        s->SetRate(sampleRate);
        s->UpdateCoefficients();
    }
    cutoffFrames_ = blockSize;
}

// The cells keep their old contents: with written at 0, the read in RunLineLoop returns 0 for
// them. Delay, depth and cutoffs are not reset here but in the next UpdateParameters, and the
// oscillator smoothers in the next Process, both while resetPending is set.
void Chorus::DoReset(bool hard) {
    for (Line& line : lines_) {
        line.write = 0;
        line.written = 0;
        line.allpass = line.low = line.high = 0.0f;
    }
    for (LFO& lfo : lfos_) {
        lfo.DoReset(hard);
        lfo.resetPending = 1;
        if (hard) {
            lfo.refreshAllParameters = 1;
            lfo.anyParameterChanged = 1;
        }
    }
    dryWet_.Reset(GetParameterValue(kDryWet));
    sign_ = params[kFBPolarity].GetNormalizedValue() < 0.5f ? 1.0f : -1.0f;
    feedback_.Reset(GetParameterValue(kFeedback) * sign_);
    // Forces Process to recompute the dry and wet gains even though the dry/wet smoother now
    // counts as settled.
    gainsValid_ = false;
}

void Chorus::ComputeLowPass() noexcept {
    // The upper limit keeps the tangent away from its pole at half the sample rate, and the lower
    // one keeps 1 / t finite. At a quarter of the sample rate t = 1, which gives lb0_ = lb1_ = 0.5
    // and la1_ = 0.
    const float fc = Limit(lowFc_, 1.0f, 0.49f * sampleRate_);
    const float t = std::tan(std::numbers::pi_v<float> * fc / sampleRate_);
    const float it = 1.0f / t;
    lb0_ = lb1_ = 1.0f / (1.0f + it);
    la1_ = (1.0f - it) / (1.0f + it);
}

void Chorus::ComputeHighPass() noexcept {
    const float fc = Limit(highFc_, 1.0f, 0.49f * sampleRate_);
    // Bilinear without prewarping, c being 2 tau fs. At 20 Hz and 44.1 kHz, c is about 702, hb0_
    // about 0.9986 and ha1_ about -0.9972. Since hb1_ = -hb0_, a constant input gives no output.
    const float c = sampleRate_ / (std::numbers::pi_v<float> * fc);
    hb0_ = c / (1.0f + c);
    hb1_ = -hb0_;
    ha1_ = (1.0f - c) / (1.0f + c);
}

// Only the voices in use are served, so a rise in the voice count has to call this again. The
// start phases spread evenly over a turn: three voices get 0, 120 and 240 degrees.
void Chorus::SetOscillatorRates() noexcept {
    for (uint32_t k = 0; k < voices_; ++k) {
        lfos_[k].SetParameterPlain(LFO::kRateUnSynced, Limit(freq_, minFreq_, maxFreq_));
        lfos_[k].SetParameterPlain(LFO::kPhaseInit, float(k) * 360.0f * invVoices_);
    }
}

bool Chorus::UpdateParameters(const ProcessContext& context) {
    const float k = 0.001f * sampleRate_;
    const float delay = Limit(params[kDelay].GetModulatedValue(context, kDelayInput) * k, 2.0f, maxDelay_ * k);
    // Keeping the depth at least 2 frames under the delay means the target position never drops
    // below 2 frames at full negative swing. At 44.1 kHz a 0.1 ms delay is 4.41 frames, so the
    // depth is held to 2.41.
    const float depth =
        Limit(params[kDepth].GetModulatedValue(context, kDepthInput) * k, 0.0f, std::min(delay - 2.0f, maxDepth_ * k));
    const float lowTarget = params[kLPFfc].GetModulatedValue(context, kLPFInput);
    const float highTarget = params[kHPFfc].GetModulatedValue(context, kHPFInput);
    // After a reset the values jump instead of gliding. The coefficients are computed even for a
    // filter that is off, because the code further down recomputes them only when the cutoff
    // differs from lowFc_ or highFc_.
    if (resetPending) {
        delay_.Reset(delay);
        depth_.Reset(depth);
        lowCutoff_.Reset(lowTarget);
        highCutoff_.Reset(highTarget);
        lowFc_ = lowTarget;
        highFc_ = highTarget;
        ComputeLowPass();
        ComputeHighPass();
    } else {
        delay_.SetTarget(delay);
        depth_.SetTarget(depth);
        lowCutoff_.SetTarget(lowTarget);
        highCutoff_.SetTarget(highTarget);
    }

    bool rates = false;
    if (IsParameterChanged(kFreq)) {
        freq_ = GetParameterValue(kFreq);
        rates = true;
    }
    if (IsParameterChanged(kVoices)) {
        // One whole count serves the loop, the gains and the phases, whatever
        // grid the owner gave the record.
        const float plain = GetParameterValue(kVoices);
        // 2.6 gives 3 voices and 8 is held at 3, the number of lines and oscillators there are.
        const auto n = uint32_t(Limit(std::round(plain), 1.0f, float(kMaxVoices)));
        // A continuous control can change without changing the rounded count. The oscillators
        // restart only when the count itself moves or everything is refreshed, so such small moves
        // do not break their phase.
        if (n != voices_ || refreshAllParameters) {
            voices_ = n;
            invVoices_ = 1.0f / float(n);
            voiceGain_ = std::sqrt(invVoices_);
            for (uint32_t v = 0; v < n; ++v) {
                lfos_[v].DoReset(false);
                lfos_[v].resetPending = 1;
            }
            // The start phases depend on 1 / n, and voices that have just joined may still carry
            // an old rate.
            rates = true;
        }
    }
    if (rates)
        SetOscillatorRates();
    if (IsParameterChanged(kDryWet))
        dryWet_.SetTarget(GetParameterValue(kDryWet));
    if (IsParameterChanged(kFBPolarity))
        sign_ = params[kFBPolarity].GetNormalizedValue() < 0.5f ? 1.0f : -1.0f;
    if (IsParameterChanged(kStereoMode)) {
        const float s = params[kStereoMode].GetNormalizedValue();
        stereo_ = s > 0.5f;
        channels_ = stereo_ ? 2 : 1;
        for (LFO& lfo : lfos_)
            lfo.SetParameter(LFO::kStereo, s);
    }
    if (IsParameterChanged(kLFOShape)) {
        // Anything but exactly 1 falls back to the sine.
        const float shape = GetParameterValue(kLFOShape) == 1.0f ? 1.0f : 0.0f;
        for (LFO& lfo : lfos_)
            lfo.SetParameterPlain(LFO::kWaveform, shape);
    }
    if (IsParameterChanged(kLPFOn))
        lowOn_ = params[kLPFOn].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kHPFOn))
        highOn_ = params[kHPFOn].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kMidiSync) || IsParameterChanged(kRateSynced) || IsParameterChanged(kRateSyncedType)) {
        const float sync = params[kMidiSync].GetNormalizedValue();
        const float index = GetParameterValue(kRateSynced);
        const float type = params[kRateSyncedType].GetNormalizedValue();
        // All three oscillators are updated, idle ones included, so a voice added later already
        // has the right sync settings.
        for (LFO& lfo : lfos_) {
            lfo.SetParameter(LFO::kMidiSync, sync);
            lfo.SetParameterPlain(LFO::kRateSynced, index);
            lfo.SetParameter(LFO::kRateSyncedType, type);
        }
    }
    // The cutoffs slew one step per block; a host may send blocks shorter than
    // the block size, and each step then covers only the frames of this block,
    // so a sweep over the whole range keeps its 0.1 s.
    if (context.numFrames != cutoffFrames_) {
        for (SmootherSRL* s : {&lowCutoff_, &highCutoff_}) {
            s->SetTicks(context.numFrames);
            s->UpdateCoefficients();
        }
        cutoffFrames_ = context.numFrames;
    }
    // A filter that is switched off does not tick, so its cutoff stays where it was and slews on
    // from there when it is switched back on.
    if (lowOn_) {
        const float fc = lowCutoff_.Tick();
        if (fc != lowFc_) {
            lowFc_ = fc;
            ComputeLowPass();
        }
    }
    if (highOn_) {
        const float fc = highCutoff_.Tick();
        if (fc != highFc_) {
            highFc_ = fc;
            ComputeHighPass();
        }
    }
    return true;
}

// The choice is made once at the start of a block, so the block in which the line fills up still
// runs with the checked reads.
void Chorus::RunLine(Line& line, const float* x, const float* modulation, float extra, float* acc,
                     uint32_t n) noexcept {
    // Once the line has been filled since the reset, every read is valid.
    if (line.written >= line.cells.size())
        RunLineLoop<true>(line, x, modulation, extra, acc, n);
    else
        RunLineLoop<false>(line, x, modulation, extra, acc, n);
}

// Adds one voice to acc, which must already hold the dry signal. The line's state is kept in
// locals during the loop and stored back at the end.
template <bool Filled>
void Chorus::RunLineLoop(Line& line, const float* x, const float* modulation, float extra, float* acc,
                         uint32_t n) noexcept {
    const float* delay = buffer(1);
    const float* depth = buffer(2);
    const float* wetGain = buffer(4);
    const float* feedback = buffer(5);
    float* cells = line.cells.data();
    const auto size = uint32_t(line.cells.size());
    uint32_t write = line.write;
    uint32_t written = line.written;
    float s = line.allpass, low = line.low, high = line.high;
    const float voiceGain = voiceGain_;
    const bool lowOn = lowOn_, highOn = highOn_;
    // The sample written d frames ago; 0 where nothing was written since the reset.
    auto read = [&](uint32_t d) {
        // Distances count back from the cell about to be written, so d = 1 is the previous frame
        // and d = size the oldest one.
        if (!Filled && d > written)
            return 0.0f;
        // Wraps around the ring: with write = 3, size = 10 and d = 5, the cell read is 8.
        return cells[write >= d ? write - d : write + size - d];
    };
    for (uint32_t i = 0; i < n; ++i) {
        const float xc = x[i];
        // Never below 1 frame (the depth stays under the delay, which is at
        // least 2), so truncation is the floor.
        const float position = extra + delay[i] + depth[i] * modulation[i];
        const float whole = float(int32_t(position));
        const float f = position - whole;
        float y;
        if (!(position >= 1.0f)) {
            y = xc;
        } else {
            // First-order all-pass interpolation between d and d + 1 frames back.
            const auto d = uint32_t(whole);
            // s is the previous output, not the previous input. The coefficient falls from 1 at f
            // = 0 to 0 at f = 1: f = 0.25 gives 0.75 / 1.25 = 0.6.
            y = (read(d) - s) * (1.0f - f) / (1.0f + f) + read(d + 1);
            s = y;
        }
        if (lowOn) {
            const float z = lb0_ * y + low;
            low = lb1_ * y - la1_ * z;
            y = z;
        }
        if (highOn) {
            const float z = hb0_ * y + high;
            high = hb1_ * y - ha1_ * z;
            y = z;
        }
        // The polarity is already part of the feedback curve: an amount of 0.5 subtracts half of y
        // with sign +1 and adds half with sign -1. The write comes after both reads, so a read at
        // d = size still finds the oldest sample.
        cells[write] = xc - feedback[i] * y;
        if (++write == size)
            write = 0;
        if (!Filled && written < size)
            ++written;
        acc[i] += y * voiceGain * wetGain[i];
    }
    line.write = write;
    line.written = written;
    line.allpass = s;
    line.low = low;
    line.high = high;
}

bool Chorus::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    // Leaving here writes no output and moves no smoother, oscillator or line.
    if (!HasAudioBlock(context))
        return true;
    float* wetDry = buffer(0);
    float* delay = buffer(1);
    float* depth = buffer(2);
    float* dryGain = buffer(3);
    float* wetGain = buffer(4);
    float* feedback = buffer(5);

    // Dry/wet position and its equal-power gains, recomputed only while it moves.
    const float mix = params[kDryWet].GetModulatedValue(context, kDryWetInput);
    dryWet_.SetTarget(mix);
    // Asked before the smoother runs, so the block in which the glide ends still gets per-sample
    // gains. The next block computes the constant gains once, and later ones skip the sines and
    // cosines.
    const bool settled = dryWet_.IsSettled();
    if (!settled)
        gainsValid_ = false;
    dryWet_.ProcessBlock(wetDry, n);

    // The sign is applied before smoothing, so a polarity flip glides through zero instead of
    // jumping from +g to -g.
    feedback_.SetTarget(params[kFeedback].GetModulatedValue(context, kFeedbackInput) * sign_);
    feedback_.ProcessBlock(feedback, n);
    delay_.ProcessBlock(delay, n);
    depth_.ProcessBlock(depth, n);

    // Oscillators: one value per block each, interpolated per sample.
    const float* rateInput = nullptr;
    if (ModuleParam::IsModulationInput(context, kRateInput))
        rateInput = context.inputs[kRateInput];
    for (uint32_t v = 0; v < voices_; ++v) {
        RunOscillatorBlock(lfos_[v], context, rateInput, 2, lfoBuffer(v, 0), lfoBuffer(v, 1));
        for (uint32_t c = 0; c < 2; ++c) {
            SmootherInterpLPF& s = oscSmoothers_[3 * c + v];
            // Only the first value of each oscillator curve is used, and the smoothed curve then
            // overwrites the slice. In mono the second channel's target is 0.
            const float value = c < channels_ ? lfoBuffer(v, c)[0] : 0.0f;
            if (resetPending)
                s.Reset(value);
            s.SetTarget(value);
            s.ProcessBlock(lfoBuffer(v, c), n);
        }
    }

    if (!settled || !gainsValid_) {
        constexpr float halfPi = 0.5f * std::numbers::pi_v<float>;
        for (uint32_t i = 0; i < n; ++i) {
            // At a mix of 0.5 both gains are 0.707. With two voices each line then adds its wet
            // signal at 0.707 x 0.707 = 0.5.
            dryGain[i] = std::cos(halfPi * wetDry[i]);
            wetGain[i] = std::sin(halfPi * wetDry[i]);
        }
        gainsValid_ = settled;
        if (settled)  // a later, longer block reads the same constant gains
            for (uint32_t i = n; i < padded_; ++i) {
                dryGain[i] = dryGain[n - 1];
                wetGain[i] = wetGain[n - 1];
            }
    }

    const float* in0 = context.inputs[0];
    const float* in1 = context.numInputs > 1 && context.inputs[1] != nullptr ? context.inputs[1] : in0;
    float* out0 = context.outputs[0];
    float* out1 = context.numOutputs > 1 ? context.outputs[1] : nullptr;
    float* x[2] = {buffer(6), buffer(7)};
    if (stereo_) {
        // The input is copied because each voice reads it again after the dry signal has been
        // written to the output, and a host may pass the same buffer for both.
        std::copy(in0, in0 + n, x[0]);
        std::copy(in1, in1 + n, x[1]);
    } else {
        for (uint32_t i = 0; i < n; ++i)
            x[0][i] = (in0[i] + in1[i]) * 0.5f;
    }
    // The depth never reaches the delay while the two smoothers converge.
    for (uint32_t i = 0; i < n; ++i)
        if (depth[i] >= delay[i])
            depth[i] = delay[i] - 1.0f;

    // The dry part once at cos(pi/2 w), then each voice's line adds its wet
    // share at sin(pi/2 w) / sqrt(n).
    float* acc[2] = {out0, out1 != nullptr && stereo_ ? out1 : nullptr};
    for (uint32_t c = 0; c < channels_; ++c) {
        // With a single output in stereo mode the right channel is skipped altogether, so its
        // lines do not advance.
        if (acc[c] == nullptr)
            continue;
        for (uint32_t i = 0; i < n; ++i)
            acc[c][i] = dryGain[i] * x[c][i];
        for (uint32_t v = 0; v < voices_; ++v)
            RunLine(lines_[3 * c + v], x[c], lfoBuffer(v, c), float(extra_[v]), acc[c], n);
    }
    if (out1 != nullptr && !stereo_)
        std::copy(out0, out0 + n, out1);
    return true;
}

}  // namespace Quillon::dsp
