/*
 * Filters up to two channels through cascades of ten second-order sections whose coefficients stay
 * fixed for a block. In each block UpdateParameters must run before Process: it smooths the
 * frequency, steps the mode fade and leaves the mode and coefficients that Process applies. The
 * fade needs both, because Process advances the gain and UpdateParameters checks whether it has
 * settled. DoInit comes first, as it sets the frequency bounds and sizes the ramp buffer that
 * limits the block length.
 */
#include "fx/modulation-delay-filter/SurgeonFilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fx/modulation-delay-filter/FilterMath.h"

namespace Quillon::dsp {

namespace {

using filtermath::ClampSignal;

constexpr double kSqrt2 = 1.4142135623730951;
constexpr float kFMOctaves = 10.0f;          // "FMAmount" 1: ten octaves per unit of the source
constexpr float kWidthToOctaves = 0.02f;     // r = 2^(w / 50)
constexpr float kMaxFrequencyShare = 0.49f;  // below Nyquist, where tan(pi f / rate) has its pole

// The order must match the Param enum, whose values index these records.
std::vector<ModuleParam> SurgeonParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Freq");
    p.emplace_back("Mode", 4u, 0.0f, 1.0f);
    p.emplace_back("Width");
    p.emplace_back("WidthBP");
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    p.emplace_back("FMAmount");
    return p;
}

}  // namespace

SurgeonFilter::SurgeonFilter(const std::string& moduleName) : UnitModule(moduleName, kNumInputs, 2, SurgeonParams()) {
    SetParameterPlain(kFMAmount, 0.0f);
}

void SurgeonFilter::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    piOverRate_ = filtermath::kPi / sampleRate;
    gainRamp_.assign(PaddedBlockSize(blockSize), 0.0f);
    gainRamp_.shrink_to_fit();
    lower_ = params[kFreq].lo;
    upper_ = std::min(params[kFreq].hi, kMaxFrequencyShare * sampleRate);
    gain_.SetRate(sampleRate);
    gain_.UpdateCoefficients();
    frequencySmoother_.SetRate(sampleRate);
    frequencySmoother_.SetTicks(blockSize);
    frequencySmoother_.UpdateCoefficients();
    frequencyFrames_ = blockSize;
}

// Only the section histories are cleared here; the smoothers wait for UpdateParameters, which has
// the context needed to find the target frequency.
void SurgeonFilter::DoReset(bool /*hard*/) {
    for (Channel& c : state_)
        c = Channel{};
    recompute_ = true;
}

float SurgeonFilter::TargetFrequency(const ProcessContext& c) {
    const float a = params[kFMAmount].GetModulatedValue(c, kFMAmountInput);
    float f = params[kFreq].GetModulatedValue(c, kFreqInput);
    if (a > 0.0f) {
        const bool source = c.inputs && c.numInputs > kFMSourceInput && c.inputs[kFMSourceInput];
        const float s = source ? ClampSignal(c.inputs[kFMSourceInput][0], -1.0f, 1.0f) : 0.0f;
        // The shift is in octaves and comes before the clamp: an amount of 0.1 and a sample of 0.5
        // give 2^0.5, so 1000 Hz becomes about 1414 Hz.
        f *= std::exp2(a * kFMOctaves * s);
    }
    return ClampSignal(f, lower_, upper_);
}

void SurgeonFilter::ReadMode() {
    mode_ = std::clamp(int32_t(GetParameterValue(kMode)), 0, 3);
    lowPassInUse_ = mode_ == 0 || mode_ == 2 || mode_ == 3;
    highPassInUse_ = mode_ == 1 || mode_ == 2 || mode_ == 3;
    bandPassMode_ = mode_ == 3;
    widthParam_ = bandPassMode_ ? kWidthBP : kWidth;
}

// Both types share one denominator and differ in the numerator. At a quarter of the sample rate t
// is 1, so n is about 0.293, a1 is 0 and a2 about 0.172. The low-pass has unity gain at 0 Hz
// because b0 + b1 + b2 and 1 + a1 + a2 both equal 4 t2 n.
SurgeonFilter::Coefficients SurgeonFilter::Butterworth(double t, bool highPass) noexcept {
    const double t2 = t * t;
    const double n = 1.0 / (1.0 + kSqrt2 * t + t2);
    Coefficients k;
    k.a1 = (2.0 * t2 - 2.0) * n;
    k.a2 = (1.0 - kSqrt2 * t + t2) * n;
    if (highPass) {
        k.b0 = n;
        k.b1 = -2.0 * n;
        k.b2 = n;
    } else {
        k.b0 = t2 * n;
        k.b1 = 2.0 * t2 * n;
        k.b2 = t2 * n;
    }
    return k;
}

// A width of 50 gives a ratio of 2, so at 1000 Hz the notch has its low-pass at 500 Hz and its
// high-pass at 2000 Hz; the band-pass swaps them. Each edge is clamped by itself, so near a bound
// one side stops while the other keeps moving.
void SurgeonFilter::ComputeCoefficients() {
    const float f = frequency_;
    auto clamp = [&](float x) { return ClampSignal(x, lower_, upper_); };
    switch (mode_) {
    case 0: f1_ = f; break;
    case 1: f2_ = f; break;
    case 2:
        f1_ = clamp(f / ratio_);
        f2_ = clamp(f * ratio_);
        break;
    default:
        f1_ = clamp(f * ratio_);
        f2_ = clamp(f / ratio_);
        break;
    }
    if (lowPassInUse_)
        lowPassK_ = Butterworth(std::tan(double(f1_) * double(piOverRate_)), false);
    if (highPassInUse_)
        highPassK_ = Butterworth(std::tan(double(f2_) * double(piOverRate_)), true);
}

bool SurgeonFilter::UpdateParameters(const ProcessContext& c) {
    if (resetPending) {
        gain_.Reset(1.0f);
        frequency_ = TargetFrequency(c);
        frequencySmoother_.Reset(frequency_);
    }
    if (IsParameterChanged(kStereo)) {
        const bool stereo = params[kStereo].GetNormalizedValue() > 0.5f;
        if (stereo && !stereo_)
            state_[1] = state_[0];  // the right channel continues from the left's state
        stereo_ = stereo;
    }

    // Mode changes fade out, switch while silent, and fade back in.
    bool modeRead = false;
    const int32_t wanted = std::clamp(int32_t(GetParameterValue(kMode)), 0, 3);
    // Comparing with the mode in force also catches a change made during a fade, once the state is
    // back to 0.
    if (fadeState_ == 0 && (IsParameterChanged(kMode) || wanted != mode_)) {
        if (resetPending) {
            ReadMode();
            modeRead = true;
        } else {
            gain_.SetTarget(0.0f);
            fadeState_ = 1;
        }
    }
    if (fadeState_ == 1 && gain_.IsSettled()) {
        fadeState_ = 2;
        gain_.SetTarget(1.0f);
        // The parameter is read again here, so the latest choice made during the fade-out wins.
        ReadMode();
        modeRead = true;
    } else if (fadeState_ == 2 && gain_.IsSettled()) {
        fadeState_ = 0;
    }

    const bool widthInput = ModuleParam::IsModulationInput(c, kWidthInput);
    const float previous = frequency_;
    // The frequency steps once per block; a host may send blocks shorter than
    // the block size, and each step then covers only the frames of this block,
    // so the glide keeps its 5 ms.
    const uint32_t frames = std::max(c.numFrames, 1u);
    if (frames != frequencyFrames_) {
        frequencySmoother_.SetTicks(frames);
        frequencySmoother_.UpdateCoefficients();
        frequencyFrames_ = frames;
    }
    frequencySmoother_.SetTarget(TargetFrequency(c));
    frequency_ = frequencySmoother_.Tick();
    // The mode must be settled before this point, because it selects which width record is read.
    if (IsParameterChanged(kWidth) || IsParameterChanged(kWidthBP) || widthInput || modeRead || recompute_) {
        width_ = params[widthParam_].GetModulatedValue(c, kWidthInput);
        ratio_ = std::exp2(kWidthToOctaves * width_);
        ComputeCoefficients();
    } else if (frequency_ != previous) {
        ComputeCoefficients();
    }
    // One more pass after the width modulation goes away brings the unmodulated width back.
    recompute_ = widthInput;
    return true;
}

// Each section's output is the next one's input, and the older history value is overwritten first
// so that none is lost. At the cutoff each section loses about 3 dB, so the ten together lose
// about 30 dB.
double SurgeonFilter::RunCascade(Cascade& c, const Coefficients& k, double x) noexcept {
    for (Section& s : c.s) {
        const double y = k.b0 * x + k.b1 * s.x1 + k.b2 * s.x2 - k.a1 * s.y1 - k.a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        x = y;
    }
    return x;
}

bool SurgeonFilter::Process(const ProcessContext& c) {
    const uint32_t n = c.numFrames;
    if (n > gainRamp_.size() || !c.inputs || !c.outputs)
        return false;
    const uint32_t channels = std::min({stereo_ ? 2u : 1u, c.numInputs, c.numOutputs});
    for (uint32_t ch = 0; ch < channels; ++ch) {
        const float* in = c.inputs[ch];
        float* out = c.outputs[ch];
        if (!in || !out)
            continue;
        Channel st = state_[ch];
        // Each input sample is read before its output is written, so a channel may be processed in
        // place.
        switch (mode_) {
        case 0:
            for (uint32_t i = 0; i < n; ++i)
                out[i] = float(RunCascade(st.lowPass, lowPassK_, in[i]));
            break;
        case 1:
            for (uint32_t i = 0; i < n; ++i)
                out[i] = float(RunCascade(st.highPass, highPassK_, in[i]));
            break;
        case 2:
            for (uint32_t i = 0; i < n; ++i)
                out[i] = float(RunCascade(st.lowPass, lowPassK_, in[i]) + RunCascade(st.highPass, highPassK_, in[i]));
            break;
        default:
            for (uint32_t i = 0; i < n; ++i)
                out[i] = float(RunCascade(st.highPass, highPassK_, RunCascade(st.lowPass, lowPassK_, in[i])));
            break;
        }
        // A non-finite input would stay in the sections for good.
        const Section& last = (mode_ == 0 ? st.lowPass : st.highPass).s[kSections - 1];
        // Once non-finite, y1 feeds back into its section's later outputs, so a test at the end of
        // the block still finds it.
        if (!filtermath::AllFinite(last.y1, last.y2, st.lowPass.s[0].y1, st.highPass.s[0].y1))
            st = Channel{};
        state_[ch] = st;
    }
    float* ramp = gainRamp_.data();
    // The gain runs in every accepted block, fading or not, since UpdateParameters relies on it to
    // settle.
    gain_.ProcessBlock(ramp, n);
    if (fadeState_ != 0 && n >= 4) {
        for (uint32_t ch = 0; ch < channels; ++ch)
            if (float* out = c.outputs[ch])
                for (uint32_t i = 0; i < n; ++i)
                    out[i] *= ramp[i];
    }
    return true;
}

}  // namespace Quillon::dsp
