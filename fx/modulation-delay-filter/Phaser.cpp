/*
 * Sends each channel through a chain of first-order all-pass sections with feedback around it and
 * adds the result to the dry signal, so notches form and move with the section frequency. DoInit
 * sets the rate and sizes the buffers, and DoReset depends on that rate for its starting
 * coefficient. UpdateParameters refreshes the settings and decides whether the LFO is needed.
 * Process then renders gain, feedback and coefficient curves into buffers, which RunChannel reads
 * while keeping separate filter memory per channel.
 */
#include "fx/modulation-delay-filter/Phaser.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/PhaserShared.h"

namespace Quillon::dsp {

namespace {

constexpr float kTwoPi = 6.28318530718f;
constexpr uint32_t kLfo = 0;
constexpr int32_t kLastWaveform = 5;

// The count is checked first so that an index beyond the supplied inputs is not looked up.
bool HasModulation(const ProcessContext& c, uint32_t input) noexcept {
    return c.numInputs > input && ModuleParam::IsModulationInput(c, input);
}

}  // namespace

Phaser::Phaser(uint32_t seed)
    : ModuleContainer("Phaser", kNumInputs, 2, ModuleParamSet(PhaserOwnParameters()), ChildArgs(std::string("LFO"), seed)) {
    LFO& lfo = Child<kLfo>();
    lfo.SetParameter(LFO::kStereo, 1.0f);
    lfo.SetParameter(LFO::kControlRate, 1.0f);
    lfo.SetParameterPlain(LFO::kPhaseInit, 0.0f);
    lfo.RedefineParameter(LFO::kRateUnSynced, 4, false, 0.1f, 10.0f, 6.0f, 0.5f);
}

void Phaser::DoInit(uint32_t blockSize, float sampleRate) {
    twoFs_ = 2.0 * double(sampleRate);
    // At least one frame is reserved even for a block size of 0. Process limits its frame count to
    // this stride, the length of each buffer.
    stride_ = PaddedBlockSize(std::max(blockSize, 1u));
    buffers_.assign(size_t(kNumBuffers) * stride_, 0.0f);
    lfoOut_.assign(size_t(2) * stride_, 0.0f);
    for (SmootherInterpLPF* s : {&feedbackSmoother_, &gainSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    for (SmootherSRL& s : coefSmoother_) {
        s.SetRate(sampleRate);
        s.UpdateCoefficients();
    }
}

void Phaser::ClearState() noexcept {
    state_[0] = Channel{};
    state_[1] = Channel{};
}

void Phaser::DoReset(bool /*hard*/) {
    // The smoothers restart at the unmodulated parameter values, so the next block does not glide
    // in from earlier settings.
    feedbackSmoother_.Reset(std::clamp(Own(kFeedback), 0.0f, phaser::kMaxFeedback));
    gainSmoother_.Reset(Own(kGain));
    omega_ = kTwoPi * Own(kFreq);
    coefficient_ = phaser::Coefficient(twoFs_, omega_);
    for (SmootherSRL& s : coefSmoother_)
        s.Reset(coefficient_);
    ClearState();
}

bool Phaser::UpdateParameters(const ProcessContext& c) {
    if (OwnChanged(kFreq)) {
        omega_ = kTwoPi * Own(kFreq);
        coefficient_ = phaser::Coefficient(twoFs_, omega_);
    }
    if (OwnChanged(kNPoles)) {
        stages_ = std::clamp(uint32_t(std::lround(Own(kNPoles))), 1u, kMaxStages);
        // Feedback is tapped at the last active stage, so a new count moves the tap, and stages
        // switched back in would still hold old output.
        ClearState();
    }
    const bool depthModulated = HasModulation(c, kLFOAmountInput);
    // The sweep is an offset in normalised frequency: at depth 1, LFO values of 1 and -1 move it
    // by 0.5 and -0.5. A connected depth input keeps the LFO running even while the depth is 0.
    halfDepth_ = OwnRecord(kLFOAmount).GetModulatedValue(c, kLFOAmountInput) * 0.5f;
    sweeping_ = depthModulated || halfDepth_ != 0.0f;
    if (OwnChanged(kStereo) || depthModulated)
        Child<kLfo>().SetParameterPlain(LFO::kStereoSpread, OwnRecord(kStereo).GetModulatedValue(c, kStereoInput));
    if (OwnChanged(kLFOWaveform)) {
        const int32_t k = int32_t(std::lround(Own(kLFOWaveform)));
        // An index outside 0..5 is ignored, and the last accepted waveform is sent again.
        if (k >= 0 && k <= kLastWaveform)
            waveform_ = k;
        Child<kLfo>().SetParameterPlain(LFO::kWaveform, float(waveform_));
    }
    return true;
}

void Phaser::RunChannel(Channel& s, const float* in, float* out, const float* coef, uint32_t n) noexcept {
    const float* fb = Buf(kFeedbackBuf);
    const float* comp = Buf(kCompensationBuf);
    const float* gain = Buf(kGainBuf);
    const float* norm = Buf(kNormaliserBuf);
    const uint32_t last = stages_ - 1;
    for (uint32_t i = 0; i < n; ++i) {
        const float dry = in ? in[i] : 0.0f;
        // The feedback is the last stage's output from the previous sample, as the current one is
        // not computed yet.
        const float x = dry + fb[i] * s.stage[last];
        const float c = coef[i];
        // Stage k: y = C (X_k - input) + previous input of the stage (the
        // previous chain input for stage 0, stage k-1's old output after).
        float input = x;
        float inputBefore = s.previousInput;
        for (uint32_t k = 0; k <= last; ++k) {
            // Saved before the overwrite because the next stage takes it as its own previous
            // input.
            const float old = s.stage[k];
            // With c = 0.5 and a single input of 1, the first stage gives 0.5 * (0 - 1) + 0 =
            // -0.5, then 0.5 * (-0.5 - 0) + 1 = 0.75. The section changes phase but not the level
            // of a steady tone.
            const float y = c * (old - input) + inputBefore;
            s.stage[k] = y;
            input = y;
            inputBefore = old;
        }
        s.previousInput = x;
        if (out)
            out[i] = (input * comp[i] * gain[i] + dry) * norm[i];
    }
    std::copy(s.stage, s.stage + stages_, s.working);
    // A non-finite sample must not stay in the recursion.
    float probe = s.previousInput * 0.0f;
    for (uint32_t k = 0; k <= last; ++k)
        probe += s.stage[k] * 0.0f;
    // A finite value times 0 is 0, while infinity or NaN times 0 is NaN, which compares unequal to
    // 0. One bad stage therefore clears the whole channel.
    if (probe != 0.0f)
        s = Channel{};
}

bool Phaser::Process(const ProcessContext& c) {
    const uint32_t n = std::min(c.numFrames, stride_);
    if (n == 0)
        return true;

    float* gain = Buf(kGainBuf);
    float* norm = Buf(kNormaliserBuf);
    gainSmoother_.SetTarget(OwnRecord(kGain).GetModulatedValue(c, kGainInput));
    gainSmoother_.ProcessBlock(gain, n);
    // Makes the dry and wet weights sum to 1 before compensation: gain 1 gives 0.5 each, gain 3
    // gives 0.25 dry and 0.75 wet.
    for (uint32_t i = 0; i < n; ++i)
        norm[i] = 1.0f / (1.0f + gain[i]);

    float* fb = Buf(kFeedbackBuf);
    float* comp = Buf(kCompensationBuf);
    // Clamped after modulation, since the input could otherwise push the loop gain past the limit.
    feedbackSmoother_.SetTarget(
        std::clamp(OwnRecord(kFeedback).GetModulatedValue(c, kFeedbackInput), 0.0f, phaser::kMaxFeedback));
    feedbackSmoother_.ProcessBlock(fb, n);
    for (uint32_t i = 0; i < n; ++i)
        comp[i] = phaser::Compensation(fb[i]);

    const bool direct = c.numInputs >= 6 && HasModulation(c, kFreqInput);
    float m[2] = {0.0f, 0.0f};
    if (sweeping_) {
        ProcessContext sub = c;
        const float* rate[1] = {HasModulation(c, kRateInput) ? c.inputs[kRateInput] : nullptr};
        float* lfoOut[2] = {lfoOut_.data(), lfoOut_.data() + stride_};
        sub.inputs = rate;
        sub.numInputs = 1;
        sub.outputs = lfoOut;
        sub.numOutputs = 2;
        sub.numFrames = n;
        RunChild<kLfo>(sub);
        // Just the first LFO sample of the block is used per channel; the coefficient smoothers
        // below turn these steps into ramps.
        m[0] = lfoOut[0][0] * halfDepth_;
        m[1] = lfoOut[1][0] * halfDepth_;
    }
    if (direct) {
        const float* d = c.inputs[kFreqInput];
        // The frequency input moves both channels equally and adds to the sweep, in the same
        // normalised units.
        m[0] += d[0];
        m[1] += d[0];
    }
    for (uint32_t ch = 0; ch < 2; ++ch) {
        float target = coefficient_;
        if (sweeping_ || direct) {
            ModuleParam& freq = OwnRecord(kFreq);
            const float moved = std::clamp(freq.GetNormalizedValue() + m[ch], 0.0f, 1.0f);
            // A normalised 0.8 plus 0.5 stops at 1. std::clamp lets NaN through, so the
            // self-comparison replaces it with 0 before it can reach the coefficient smoother.
            const float f = freq.NormalizedToPlain(moved == moved ? moved : 0.0f);
            target = phaser::Coefficient(twoFs_, double(kTwoPi) * f);
        }
        coefSmoother_[ch].SetTarget(target);
        coefSmoother_[ch].ProcessBlock(Buf(ch == 0 ? kCoefL : kCoefR), n);
    }

    // Both channels when both are there; otherwise the left one alone.
    const float* inL = c.inputs && c.numInputs > 0 ? c.inputs[0] : nullptr;
    float* outL = c.outputs && c.numOutputs > 0 ? c.outputs[0] : nullptr;
    const float* inR = c.inputs && c.numInputs > 1 ? c.inputs[1] : nullptr;
    float* outR = c.outputs && c.numOutputs > 1 ? c.outputs[1] : nullptr;
    // RunChannel accepts null pointers: a missing input counts as silence, and without an output
    // the filter state still advances.
    RunChannel(state_[0], inL, outL, Buf(kCoefL), n);
    if (inR && outR)
        RunChannel(state_[1], inR, outR, Buf(kCoefR), n);
    return true;
}

}  // namespace Quillon::dsp
