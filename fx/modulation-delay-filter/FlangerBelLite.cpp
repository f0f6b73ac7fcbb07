/*
 * Models a bucket-brigade flanger: an LFO sweeps a control voltage, the voltage sets a clock, and
 * the clock steps the audio through a ring of buckets with filtered regeneration. UpdateParameters
 * passes the rate settings to the LFO child and fills the wet and dry gain buffers that Process
 * mixes with, so it has to run first. Process selects the input, runs the LFO, turns the slewed
 * voltage into clock rates in place and calls RunLine for each channel. Both channels share the
 * filter objects, which keep a state per channel, and buckets rest at kIdle rather than 0.
 */
#include "fx/modulation-delay-filter/FlangerBelLite.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "fx/modulation-delay-filter/EffectBlock.h"
#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

namespace {
constexpr float kIdle = -7.24f;       // bucket level with no signal
constexpr float kCentreCv = 5.45f;    // control voltage with no manual offset and no sweep
constexpr float kInputGain = 1.07f;
constexpr float kReadoutOffset = 7.36f;  // read-out level of an idle bucket is 0.12
constexpr double kTwelveKHz = 75398.225784301758;   // rad/s
constexpr double kFourteenKHz = 87964.596748352051;  // rad/s

// Scratch buffers.
enum Buffer : uint32_t { kLeft, kRight, kSourceL, kSourceR, kLfoL, kLfoR, kCvL, kCvR, kWetL, kWetR, kWetGain,
                         kDryGain, kMix, kNumBuffers };
}  // namespace

FlangerBelLite::FlangerBelLite(const std::string& name, uint32_t seed)
    : ModuleContainer(name, 7, 2, ModuleParamSet(FlangerBelLiteOwnParameters()), ChildArgs(std::string("LFO"), seed)) {
    LFO& lfo = Child<0>();
    // The range is widened before the rate is set below; 0..10 also covers the 0.016835..5 that
    // "AutoRateUnSync" later writes here as a plain value.
    lfo.RedefineParameter(LFO::kRateUnSynced, 1, false, 0.0f, 10.0f, 1.0f, 0.5f);
    lfo.SetParameterPlain(LFO::kStereoSpread, 0.0f);
    lfo.SetParameterPlain(LFO::kWaveform, 1.0f);
    lfo.SetParameterPlain(LFO::kRateUnSynced, 0.5f);
    lfo.SetParameterPlain(LFO::kStereo, 1.0f);
    lfo.SetSyncRateTable(TempoRatioTable28);
}

// Maps control voltage to clock rate in Hz on an exponential curve: 5.45 gives about 578 kHz and 0
// about 24.5 kHz. The voltage clamp keeps the result between roughly 23 and 820 kHz, so RunLine
// can divide by it.
float FlangerBelLite::ClockOf(float cv) noexcept {
    const float u = 0.47320858f * std::clamp(cv, -0.625f, 8.0f) - 1.5199747f;
    // Rational tanh-like saturation of the converter, limited to +-1.
    const float t = std::clamp(u * (27.0f + u * u) / (27.0f + 9.0f * u * u), -1.0f, 1.0f);
    return 0.5f * std::exp(1.822222f * t + 12.49773f);
}

void FlangerBelLite::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    padded_ = PaddedBlockSize(blockSize);
    scratch_.assign(size_t(kNumBuffers) * padded_, 0.0f);
    const double fs = sampleRate;
    // First-order sections by their c / fs = 1 / (pi f).
    h1_.SetHighPass(0.63661974668502808 * fs);     // 0.5 Hz
    h2_.SetHighPass(0.0008376575424335897 * fs);   // 380 Hz
    h3_.SetHighPass(0.028937261551618576 * fs);    // 11 Hz
    l1_.SetLowPass(4.1882878576871008e-05 * fs);   // 7600 Hz
    h4_.SetHighPass(0.043904811143875122 * fs);    // 7.25 Hz
    // Anti-alias: w0^2 / (s^2 + 283687.9375 s + w0^2), two real poles near 22.6 kHz.
    constexpr double w0sq = 20119711744.0;
    f0_.Design({283687.9375 / w0sq, 1.0 / w0sq}, 1.0, kTwelveKHz, fs);
    f1_.Design({9.462594457946725e-6, 9.471978209345218e-11, 2.818488562251638e-16}, -1.000431052565412,
               kFourteenKHz, fs);
    f2_.Design({2.147780311111264e-5, 2.866020602968163e-10, 1.349645547014801e-15}, -1.000269465427823, kTwelveKHz,
               fs);
    for (SmootherSRL* s : {&cv_[0], &cv_[1], &inputMix_}) {
        s->SetRate(sampleRate);
        // One tick per sample, as Process calls Tick on the control voltages for each frame.
        s->SetTicks(1);
        s->UpdateCoefficients();
    }
    mixWet_.SetRate(fs);
    mixWet_.SetRampLength(blockSize);
    mixWet_.UpdateCoefficients();
}

// Needs DoInit first, since the settled state of h4_ is computed from its coefficient b0. The
// control-voltage smoothers are left to Process, because their start value depends on the LFO's
// output.
void FlangerBelLite::DoReset(bool) {
    for (Line& line : lines_) {
        std::fill(std::begin(line.ring), std::end(line.ring), kIdle);
        line.previous = line.V = line.U = line.W2 = kIdle;
        line.phase = 0.0f;
        line.index = 0;
        line.feedback = 0.0f;
    }
    f0_.Clear();
    f1_.Clear();
    f2_.Clear();
    h2_.Clear();
    h3_.Clear();
    l1_.Clear();
    // Settled on the idle read-out (Z + 7.36 = 0.12): the state that makes its
    // output exactly 0, so a reset instance is silent.
    h4_.Clear(-h4_.b0 * (kIdle + kReadoutOffset));
    h1_.Clear(8.9e-06f);
    const uint32_t own = FirstOwnId();
    inputMix_.Reset(GetOwnParameterValue(kStereoInputMix - own));
    mixWet_.Reset(GetOwnParameterValue(kMixWet - own));
}

bool FlangerBelLite::UpdateParameters(const ProcessContext& context) {
    const uint32_t own = FirstOwnId();
    auto changed = [&](uint32_t id) { return IsOwnParameterChanged(id - own); };
    LFO& lfo = Child<0>();
    // The synced and free rates share one LFO, so a change of any of the three rewrites both the
    // mode and the rate that mode uses.
    if (changed(kAutoRateUnSync) || changed(kAutoRateSync) || changed(kAutoSync)) {
        if (OwnParam(kAutoSync - own).GetNormalizedValue() >= 0.5f) {
            lfo.SetParameter(LFO::kMidiSync, 1.0f);
            lfo.SetParameterPlain(LFO::kRateSynced, GetOwnParameterValue(kAutoRateSync - own));
        } else {
            lfo.SetParameter(LFO::kMidiSync, 0.0f);
            lfo.SetParameterPlain(LFO::kRateUnSynced, GetOwnParameterValue(kAutoRateUnSync - own));
        }
    }
    depth_ = OwnParam(kAutoDepth - own).GetModulatedValue(context, kDepthInput);
    manual_ = OwnParam(kManualRange - own).GetModulatedValue(context, kManualInput);

    // Wet w and dry sqrt(1 - w^2), recomputed while the mix moves; once settled
    // the whole buffer holds the constant, whatever the next block's length.
    mixWet_.SetTarget(OwnParam(kMixWet - own).GetModulatedValue(context, kMixWetInput));
    const uint32_t n = std::min(context.numFrames, padded_);
    if (n > 0 && (!mixWet_.IsSettled() || resetPending)) {
        const bool settled = mixWet_.IsSettled();
        float* w = buffer(kWetGain);
        float* d = buffer(kDryGain);
        mixWet_.ProcessBlock(w, n);
        const uint32_t end = settled ? padded_ : n;
        for (uint32_t i = 0; i < end; ++i) {
            if (i >= n)
                w[i] = w[n - 1];
            const float r = 1.0f - w[i] * w[i];
            // Keeps w^2 + d^2 = 1, so w = 0.6 gives d = 0.8. At w = 1, or slightly above it by
            // rounding, the root's argument is zero or negative, and the dry gain becomes 0
            // instead of NaN.
            d[i] = r < FLT_MIN ? 0.0f : std::sqrt(r);
        }
    }
    regen_ = OwnParam(kRegen - own).GetModulatedValue(context, kRegenInput);
    if (changed(kStereoInputMix))
        inputMix_.SetTarget(GetOwnParameterValue(kStereoInputMix - own));
    return true;
}

// Runs one channel's bucket line. The state is worked on in locals and written back at the end, so
// the next block continues at the same clock phase and bucket.
void FlangerBelLite::RunLine(uint32_t c, const float* source, const float* clock, float* wet, uint32_t n) noexcept {
    Line& line = lines_[c];
    const float invRate = 1.0f / sampleRate_;
    const float regen = regen_ * 1.1809168f;
    float phase = line.phase;
    uint32_t index = line.index;
    float previous = line.previous;
    float V = line.V, U = line.U, W2 = line.W2;
    float feedback = line.feedback;
    float* ring = line.ring;
    for (uint32_t i = 0; i < n; ++i) {
        // Regeneration gain rises from 0.85 (fast clock) to 1.07 (slowest).
        const float period = 1.0f / clock[i];
        // Reaches 0 at clocks above about 797 kHz; at 24.5 kHz it is about 0.97, a gain of 0.85 +
        // 0.22 x 0.97 = 1.06.
        const float k = std::clamp(24505.58f * period - 0.03076599f, 0.0f, 1.0f);
        const float m = -0.56234133f * source[i] + (0.85f + 0.22f * k) * feedback * regen;
        const float h = clock[i] * invRate;  // clock periods per sample
        const float W = sampleRate_ * period;
        phase += h;
        // Slightly asymmetric bucket charge around the idle level: m = 1 moves it by +0.582, m =
        // -1 by -0.678, and m = 0 leaves exactly kIdle.
        const float v = 0.63f * m * (1.0f - 0.0756f * m) + kIdle;
        // A sample may hold several clock ticks or none: at 48 kHz, 578 kHz gives about 12 per
        // sample and 24.5 kHz about one every second sample.
        while (phase >= 1.0f) {
            // The last three values to leave the ring are kept for the read-out; they must shift
            // before the oldest bucket is overwritten.
            W2 = U;
            U = V;
            V = ring[index];
            // Interpolates the input at the tick's own time, (phase - 1) x W samples ago. With h =
            // 2.5 and phase 2.5, W is 0.4: the ticks lie 0.6 and 0.2 samples back and take 0.4 and
            // 0.8 of the way from previous to v.
            ring[index] = previous + ((1.0f - phase) * W + 1.0f) * (v - previous);
            index = (index + 1) & (kStages - 1);
            phase -= 1.0f;
        }
        // After the ticks, index points at the oldest bucket, the next to be overwritten. Masking
        // with kStages - 1 wraps correctly only if kStages is a power of two.
        const float Z = ring[index];
        float y;
        if (plainReadout_) {
            y = Z + kReadoutOffset;
        } else {
            const float X = ring[(index + 1) & (kStages - 1)];
            const float Y = ring[(index + 2) & (kStages - 1)];
            const float P = ring[(index + 3) & (kStages - 1)];
            // Time in samples since the last tick; t1 is the time to the next. The kernel smooths
            // the held output's steps at three ticks on either side, so X, Y, P supply the coming
            // levels and V, U, W2 the past ones. With equal buckets the correction vanishes.
            const float t0 = phase * W;
            const float t1 = (1.0f - phase) * W;
            y = Z + kReadoutOffset -
                ((X - Z) * bbd::StepKernel(t1) + (Y - X) * bbd::StepKernel(t1 + W) +
                 (P - Y) * bbd::StepKernel(t1 + 2.0f * W) + (V - Z) * bbd::StepKernel(t0) +
                 (U - V) * bbd::StepKernel(t0 + W) + (W2 - U) * bbd::StepKernel(t0 + 2.0f * W));
        }
        // Limits the read-out before the filters, so the regeneration loop is fed a bounded level
        // even at high gain.
        y = std::clamp(y, -2.3f, 1.8f);
        // h4_ comes first to take out the idle offset of 0.12 before the gain of 2.465. The result
        // z feeds both the wet output and the regeneration path.
        const float z = h1_.Tick(f2_.Tick(f1_.Tick(2.465f * h4_.Tick(y, c), c), c), c);
        wet[i] = 0.6896551f * z;
        // Used by the next sample's m, which puts one sample of delay in the loop and lets each
        // pass lose lows and highs again.
        feedback = 0.52723f * l1_.Tick(h3_.Tick(h2_.Tick(z, c), c), c);
        previous = v;
    }
    line.phase = phase;
    line.index = index;
    line.previous = previous;
    line.V = V;
    line.U = U;
    line.W2 = W2;
    line.feedback = feedback;
}

bool FlangerBelLite::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (!HasAudioBlock(context))
        return true;
    const uint32_t own = FirstOwnId();
    const float* in0 = context.inputs[0];
    // A missing right input takes the left signal, so mono material still feeds both lines.
    const float* in1 = context.numInputs > 1 && context.inputs[1] != nullptr ? context.inputs[1] : in0;
    float* x[2] = {buffer(kLeft), buffer(kRight)};
    float* source[2] = {buffer(kSourceL), buffer(kSourceR)};
    float* lfo[2] = {buffer(kLfoL), buffer(kLfoR)};
    float* cv[2] = {buffer(kCvL), buffer(kCvR)};
    float* wet[2] = {buffer(kWetL), buffer(kWetR)};

    // Input selection: each channel, or both on the mono sum, crossfaded over 10 ms.
    if (!inputMix_.IsSettled()) {
        float* mix = buffer(kMix);
        inputMix_.ProcessBlock(mix, n);
        for (uint32_t i = 0; i < n; ++i) {
            const float sum = 0.5f * (in0[i] + in1[i]);
            x[0][i] = (1.0f - mix[i]) * in0[i] + mix[i] * sum;
            x[1][i] = (1.0f - mix[i]) * in1[i] + mix[i] * sum;
        }
    } else if (GetOwnParameterValue(kStereoInputMix - own) > 0.0f) {
        for (uint32_t i = 0; i < n; ++i)
            x[0][i] = x[1][i] = 0.5f * (in0[i] + in1[i]);
    } else {
        std::copy(in0, in0 + n, x[0]);
        std::copy(in1, in1 + n, x[1]);
    }
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < n; ++i) {
            // x keeps the unfiltered signal for the dry path; only source, which enters the
            // buckets, is band-limited. As x is a copy, the outputs may share the input buffers.
            x[c][i] *= kInputGain;
            source[c][i] = f0_.Tick(x[c][i], c);
        }

    const float* rate = ModuleParam::IsModulationInput(context, kRateInput) ? context.inputs[kRateInput] : nullptr;
    RunOscillatorBlock(Child<0>(), context, rate, 2, lfo[0], lfo[1]);

    // Control voltage, slew-limited, then the clock it sets.
    const float offset = kCentreCv - manual_;
    // An LFO value of -1 gives the offset itself and +1 the offset minus depth_, so a rising LFO
    // slows the clock and lengthens the delay.
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < n; ++i)
            cv[c][i] = offset - (lfo[c][i] + 1.0f) * depth_ * 0.5f;
        // Starts at the first voltage after a reset instead of gliding from an old one.
        if (resetPending)
            cv_[c].Reset(cv[c][0]);
        for (uint32_t i = 0; i < n; ++i) {
            cv_[c].SetTarget(cv[c][i]);
            cv[c][i] = cv_[c].Tick();
        }
    }
    // Mirrors the left voltage, so the right delay falls while the left rises: 1 on the left gives
    // 4.45 on the right. It must happen before ClockOf turns voltages into Hz.
    if (OwnParam(kReverseMod - own).GetNormalizedValue() > 0.5f)
        for (uint32_t i = 0; i < n; ++i)
            cv[1][i] = kCentreCv - cv[0][i];
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < n; ++i)
            cv[c][i] = ClockOf(cv[c][i]);

    for (uint32_t c = 0; c < 2; ++c)
        RunLine(c, source[c], cv[c], wet[c], n);

    const float* w = buffer(kWetGain);
    const float* d = buffer(kDryGain);
    for (uint32_t c = 0; c < 2 && c < context.numOutputs; ++c) {
        float* out = context.outputs[c];
        if (out == nullptr)
            continue;
        // The outer minus restores the dry polarity: with w = 0 and d = 1 the total gain is 1.07 x
        // 0.64 x 1.458, about 0.998, while the wet part is subtracted.
        for (uint32_t i = 0; i < n; ++i)
            out[i] = std::clamp(-1.4579438f * (0.869f * wet[c][i] * w[i] - 0.64f * x[c][i] * d[i]), -10.0f, 10.0f);
    }
    return true;
}

}  // namespace Quillon::dsp
