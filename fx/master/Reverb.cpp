/*
 * Band-limits a stereo input, folds it to mono, feeds that to the reverb tank held as child 0 and
 * blends the tank's stereo tail with the unfiltered input. UpdateParameters prepares the filter
 * coefficients and the output gain for the block, and Process then uses them along with per-sample
 * ramps for the wet angle and the channel cross-mix. DoInit has to come first, because it sizes
 * the one work buffer that all the intermediate signals share; without it Process returns without
 * touching the outputs.
 */
#include "fx/master/Reverb.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fx/master/PolySine.h"

namespace Quillon::dsp {

namespace {

constexpr float kFallbackRate = 29761.0f;  // the rate used when none (or a negative one) is given
constexpr float kHalfPi = 1.5707964f;
constexpr float kDbToLog2 = 0.1660964f;  // 2^(dB * this) = 10^(dB / 20)
constexpr float kPi = 3.14159265f;
// Highest low-pass cut-off as a share of the rate: keeps the pre-warped
// bilinear design stable when the rate is low (the fallback rate is below
// twice the 20 kHz maximum).
constexpr float kMaxLowPassShare = 0.49f;

std::vector<ModuleParam> OwnRecords() {
    std::vector<ModuleParam> r;
    r.emplace_back("LPBandWith", 4, false, 100.0f, 20000.0f, 6.0f, 0.5f);
    r.emplace_back("HPBandWith", 4, false, 30.0f, 10000.0f, 6.0f, 0.5f);
    r.emplace_back("Wet", 1, false, 0.0f, 1.0f, 1.0f, 0.5f);
    r.emplace_back("OutputGain", 1, false, -20.0f, 20.0f, 1.0f, 0.5f);
    r.emplace_back("MSMix", 1, false, 0.0f, 0.5f, 1.0f, 0.5f);
    return r;
}

// Checks the count, the array and the pointer in that order, so an input past the end or left null
// counts as absent.
bool HasInput(const ProcessContext& c, uint32_t k) noexcept {
    return k < c.numInputs && c.inputs && c.inputs[k];
}

}  // namespace

Reverb::Reverb(const std::string& name)
    : ModuleContainer(name, kNumReverbInputs, 2, ModuleParamSet(OwnRecords()), std::string()) {
    RedefineParameter(kMSMix, 1, false, 0.0f, 0.5f, 1.0f, 0.5f);
    RedefineParameter(kOutputGain, 1, false, -20.0f, 20.0f, 1.0f, 0.5f);
    SetParameterPlain(kOutputGain, 0.0f);
    SetParameter(kLPBandWith, 0.9995f);  // about 19940 Hz
    SetParameter(kHPBandWith, 0.0005f);  // about 30.07 Hz
    // Half wet gives an angle of pi/4, where the dry and wet factors are both about 0.707.
    SetParameter(kWet, 0.5f);
    // Gives a cross-mix of 1 - 2 * 0.5 = 0, so by default each output carries only its own tank
    // channel.
    SetParameterPlain(kMSMix, 0.5f);
}

void Reverb::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate > 0.0f ? sampleRate : kFallbackRate;
    blockSize_ = blockSize;
    for (SmootherInterpLPF* s : {&wetSmoother_, &crossMixSmoother_}) {
        s->SetRate(rate_);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    gainSmoother_.SetRate(rate_);
    gainSmoother_.UpdateCoefficients();

    const uint32_t n = PaddedBlockSize(blockSize);
    // One slice for each of the eight pointers listed below; a further buffer needs this count
    // raised too. The silence slice must never be written, since it stands in for absent inputs.
    work_.assign(size_t(8) * n, 0.0f);
    float* slice = work_.data();
    for (float** p :
         {&wetAngle_, &mono_, &filtered_[0], &filtered_[1], &coreOut_[0], &coreOut_[1], &crossMix_, &silence_}) {
        *p = slice;
        slice += n;
    }
    // Coefficients depend on the rate, so known cut-offs are redesigned here. A cut-off of 0 is
    // skipped, as both designs would divide by zero.
    if (lowPassHz_ > 0.0f)
        ComputeLowPass();
    if (highPassHz_ > 0.0f)
        ComputeHighPass();
}

// Clears the filter memory and puts the gain straight at its parameter value. The wet and
// cross-mix smoothers are left to UpdateParameters, which has the context needed to read their
// modulation. Marking both filters as modulated forces the next update to recompute their
// coefficients.
void Reverb::DoReset(bool /*hard*/) {
    lowPass_.state[0] = lowPass_.state[1] = 0.0f;
    highPass_.state[0] = highPass_.state[1] = 0.0f;
    const float dB = Own(kOutputGain).GetValue();
    gainSmoother_.Reset(dB);
    gain_ = std::exp2(dB * kDbToLog2);
    lowPassModulated_ = highPassModulated_ = true;
}

// Bilinear low-pass with pre-warping.
void Reverb::ComputeLowPass() noexcept {
    // At a rate of 29761 Hz a 20000 Hz cut-off is held to about 14583 Hz; past half the rate the
    // tangent would turn negative.
    const float f = std::min(lowPassHz_, kMaxLowPassShare * rate_);
    const float g = std::tan(kPi * f / rate_);
    // Unity gain at DC: 2 * b0 equals 1 + a1. At a quarter of the rate g is 1, giving b0 = b1 =
    // 0.5 and a1 = 0.
    lowPass_.b0 = lowPass_.b1 = 1.0f / (1.0f / g + 1.0f);
    lowPass_.a1 = lowPass_.b0 * (1.0f - 1.0f / g);
}

// Bilinear high-pass without pre-warping.
void Reverb::ComputeHighPass() noexcept {
    const float k = rate_ / (kPi * highPassHz_);
    const float c = 1.0f / (k + 1.0f);
    // b0 and b1 cancel, so a constant input gives no output. Since k is positive for any positive
    // cut-off, a1 stays between -1 and 1 and no clamp is needed.
    highPass_.b0 = c * k;
    highPass_.b1 = -c * k;
    highPass_.a1 = (1.0f - k) * c;
}

bool Reverb::UpdateParameters(const ProcessContext& context) {
    const uint32_t frames = std::min(context.numFrames, blockSize_);
    // After a reset both ramps start at their modulated values, so the first block doesn't glide
    // in from old settings.
    if (resetPending) {
        wetSmoother_.Reset(Own(kWet).GetModulatedValue(context, kWetMod) * kHalfPi);
        crossMixSmoother_.Reset(1.0f - 2.0f * Own(kMSMix).GetModulatedValue(context, kMSMixMod));
    }
    if (OwnChanged(kOutputGain))
        gainSmoother_.SetTarget(Own(kOutputGain).GetValue());
    if (!gainSmoother_.IsSettled()) {
        // One step per frame of this block; the gain holds for the block.
        for (uint32_t k = 0; k < frames && !gainSmoother_.IsSettled(); ++k)
            gainSmoother_.Tick();
        // The glide runs in dB and is converted once per block: 20 dB gives a factor of 10, -20 dB
        // gives 0.1.
        gain_ = std::exp2(float(gainSmoother_.GetCurrent()) * kDbToLog2);
    }

    const bool lowPassMod = ModuleParam::IsModulationInput(context, kLowPassMod);
    const bool highPassMod = ModuleParam::IsModulationInput(context, kHighPassMod);
    // The flag from the previous block adds one more recompute after modulation goes away; without
    // it the filter would stay at its last modulated cut-off.
    const bool lowPass = lowPassMod || lowPassModulated_ || OwnChanged(kLPBandWith);
    const bool highPass = highPassMod || highPassModulated_ || OwnChanged(kHPBandWith);
    if (lowPass || highPass) {
        lowPassHz_ = Own(kLPBandWith).GetModulatedValue(context, kLowPassMod);
        highPassHz_ = Own(kHPBandWith).GetModulatedValue(context, kHighPassMod);
        if (lowPass)
            ComputeLowPass();
        if (highPass)
            ComputeHighPass();
    }
    lowPassModulated_ = lowPassMod;
    highPassModulated_ = highPassMod;
    return true;
}

bool Reverb::Process(const ProcessContext& context) {
    // The work slices hold blockSize_ frames, so a longer block must not run past them.
    const uint32_t frames = std::min(context.numFrames, blockSize_);
    if (frames == 0 || work_.empty())
        return true;
    const float* dry[2] = {HasInput(context, kLeft) ? context.inputs[kLeft] : silence_,
                           HasInput(context, kRight) ? context.inputs[kRight] : silence_};

    // Band-limit each channel (low-pass, then high-pass) and fold to mono.
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const float* x = dry[ch];
        float* y = filtered_[ch];
        for (uint32_t k = 0; k < frames; ++k)
            y[k] = highPass_.Tick(lowPass_.Tick(x[k], ch), ch);
    }
    for (uint32_t k = 0; k < frames; ++k)
        mono_[k] = (filtered_[0][k] + filtered_[1][k]) * 0.5f;
    // A non-finite input sample must not stay in the filters' memory.
    for (FirstOrder* f : {&lowPass_, &highPass_})
        for (float& state : f->state)
            if (!std::isfinite(state))
                state = 0.0f;

    // The tank on a sub-context: the mono signal and its five modulation inputs.
    const float* coreInputs[DattorroCore::kNumCoreInputs] = {mono_};
    // Slot 0 is the mono signal; slot k takes this module's input kFirstCoreMod + k - 1, or null
    // when that input is absent.
    for (uint32_t k = 1; k < DattorroCore::kNumCoreInputs; ++k) {
        const uint32_t from = kFirstCoreMod + k - 1;
        coreInputs[k] = HasInput(context, from) ? context.inputs[from] : nullptr;
    }
    // The tank writes to its own buffers rather than the caller's outputs, which may share memory
    // with the dry inputs still needed for the blend below.
    ProcessContext sub = context;
    sub.inputs = coreInputs;
    sub.numInputs = DattorroCore::kNumCoreInputs;
    sub.outputs = coreOut_;
    sub.numOutputs = 2;
    sub.numFrames = frames;
    RunChild<0>(sub);

    // Only a new end point restarts a ramp, so a glide keeps its pace however
    // the host splits its blocks.
    const float theta = Own(kWet).GetModulatedValue(context, kWetMod) * kHalfPi;
    if (double(theta) != wetSmoother_.GetTarget())
        wetSmoother_.SetTarget(theta);
    wetSmoother_.ProcessBlock(wetAngle_, frames);
    // Maps MSMix 0..0.5 to a cross-mix of 1..0: at 0 both outputs get the same sum of the tank
    // channels, at 0.25 each gets half of the other, at 0.5 none.
    const float crossMix = 1.0f - 2.0f * Own(kMSMix).GetModulatedValue(context, kMSMixMod);
    if (double(crossMix) != crossMixSmoother_.GetTarget())
        crossMixSmoother_.SetTarget(crossMix);
    crossMixSmoother_.ProcessBlock(crossMix_, frames);

    float* outL = context.numOutputs > 0 && context.outputs ? context.outputs[0] : nullptr;
    float* outR = context.numOutputs > 1 && context.outputs ? context.outputs[1] : nullptr;
    const float g = gain_;
    const float* cL = coreOut_[0];
    const float* cR = coreOut_[1];
    const uint32_t groups = frames & ~3u;
    for (uint32_t k0 = 0; k0 < groups; k0 += 4) {
        float wetL[4], wetR[4], dryGain[4];
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t k = k0 + j;
            const float theta = wetAngle_[k];
            // Sine for the wet share and cosine for the dry keep the sum of their squares at 1
            // across the blend, before kTailScale is applied to the tail.
            const float wet = kTailScale * PolySin(theta);
            dryGain[j] = PolyCos(theta);
            wetL[j] = wet * (cL[k] + crossMix_[k] * cR[k]);
            wetR[j] = wet * (cR[k] + crossMix_[k] * cL[k]);
        }
        // Both outputs are computed before either is written: an output may be
        // the other channel's input.
        float left[4], right[4];
        for (uint32_t j = 0; j < 4; ++j) {
            // The dry part is the input as it arrived, not the filtered copy, and the output gain
            // applies to dry and wet alike.
            left[j] = g * (wetL[j] + dryGain[j] * dry[0][k0 + j]);
            right[j] = g * (wetR[j] + dryGain[j] * dry[1][k0 + j]);
        }
        for (uint32_t j = 0; j < 4; ++j) {
            if (outL)
                outL[k0 + j] = left[j];
            if (outR)
                outR[k0 + j] = right[j];
        }
    }
    return true;
}

}  // namespace Quillon::dsp
