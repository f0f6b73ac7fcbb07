/*
 * Implements a tuned comb filter in five types: plain feedback (0), feed-forward (1), and three
 * feedback loops with an all-pass and low-pass (2), band-pass (3) or high-pass (4) damping.
 * UpdateParameters works out the frequency, loop length and filter settings for the block and
 * fills the work slices with per-sample curves. Process then runs one kernel per channel, which
 * reads those slices and keeps its history in the channel's delay line and state. UpdateParameters
 * therefore has to run before Process with the same frame count, and DoInit before both.
 */
#include "fx/modulation-delay-filter/CombFilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fx/modulation-delay-filter/FilterMath.h"

namespace Quillon::dsp {

namespace {

using filtermath::ClampSignal;
using filtermath::kPi;
using filtermath::PadeTan;

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr float kCurve = 6.0f;
constexpr float kCurve2 = 0.5f;
// Below 1, so the loops die away: in type 0 a pulse comes back at 0.99 of its level after each
// period.
constexpr float kMaxFeedback = 0.99f;
constexpr float kKeyboardOctaves = 10.0f;  // "KbdAmount" 1: ten octaves per unit of the keyboard signal
constexpr float kMinDamping = 10.0f;
constexpr float kMaxDampingHz = 22000.0f;
constexpr float kMaxDampingShare = 0.49f;  // below Nyquist, where tan(pi d / rate) has its pole
constexpr float kDcBlockerHz = 3.0f;
constexpr float kOpenAllPassHz = 20000.0f;  // "AllPassFreq" 0
constexpr float kMinAllPassHz = 1.0f;
constexpr float kDampedCompensation = 1.15f;
// The clipper has slope 1 around zero, so small signals return to the loop 1.01 times larger. At
// the highest gain this makes 1.01 x 0.99 = 0.9999, still just under 1.
constexpr float kClipDrive = 1.01f;
constexpr float kOnsetSeconds = 0.001f;

// Level compensation of a comb with feedback g: 1.00086 at 0, 0.219 at 0.99.
float Compensation(float g) { return 1.00085998f - 0.543855429f * g + 1.29622102f * g * g - 1.56046796f * g * g * g; }

// Cubic soft clipper, bounded to +-1 (NaN reads as -1).
inline float Clip(float z) { return ClampSignal(z * (z * z + 27.0f) / (9.0f * z * z + 27.0f), -1.0f, 1.0f); }

// The records are addressed by position through params[...], so a new one must not shift those
// already here.
std::vector<ModuleParam> CombParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("FilterType", 5u, 0.0f, 1.0f);
    p.emplace_back("Freq", kExponential, false, 20.0f, 2000.0f, kCurve, kCurve2);
    p.emplace_back("Gain", kLinear, false, 0.0f, kMaxFeedback, 0.0f, kCurve2);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    p.emplace_back("KbdAmount", kLinear, false, 0.0f, 1.0f, 0.0f, kCurve2);
    p.emplace_back("DampingFreq", kExponential, false, kMinDamping, kMaxDampingHz, kCurve, kCurve2);
    p.emplace_back("AllPassFreq", kLinear, false, 0.0f, 1.0f, 0.0f, kCurve2);
    p.emplace_back("SemitonesDampingFreq", kLinear, false, -96.0f, 96.0f, 0.0f, kCurve2);
    p.emplace_back("eConfDampingSemitones");
    return p;
}

void SetTargetIfChanged(SmootherInterpLPF& s, float v) {
    if (double(v) != s.GetTarget())
        s.SetTarget(v);
}

}  // namespace

CombFilter::CombFilter(const std::string& moduleName) : UnitModule(moduleName, kNumInputs, 2, CombParams()) {}

void CombFilter::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    invRate_ = 1.0f / sampleRate;
    // The floor of 1 Hz keeps the longest period finite. With a lower limit of 20 Hz at 44.1 kHz,
    // maxDelay_ is 2205 frames and each line gets 2210 cells.
    fLow_ = std::max(params[kFreq].lo, 1.0f);
    fHigh_ = std::max(params[kFreq].hi, fLow_);
    maxDelay_ = sampleRate / fLow_;
    // An owner may set a wider gain range, but the loop gain still stays within +-0.99.
    gainLow_ = std::max(params[kGain].lo, -kMaxFeedback);
    gainHigh_ = std::min(params[kGain].hi, kMaxFeedback);
    // At 44.1 kHz the share of the rate decides, with 21609 Hz instead of 22000 Hz.
    maxDamping_ = std::min(kMaxDampingHz, kMaxDampingShare * sampleRate);
    for (auto& line : lines_)
        line.Resize(uint32_t(maxDelay_) + 5);
    dcT_ = std::tan(kPi * kDcBlockerHz * invRate_);
    dcH_ = 1.0f / (1.0f + dcT_);
    for (SmootherInterpLPF* s : {&gainSmoother_, &compSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    delaySmoother_.SetRange(maxDelay_ - sampleRate / fHigh_);
    // The damping moves once per block, while the delay, all-pass and fade smoothers run per
    // sample through ProcessBlock.
    dampingSmoother_.SetTicks(blockSize);
    dampingFrames_ = blockSize;
    for (SmootherSRL* s : {&delaySmoother_, &dampingSmoother_, &allPassSmoother_, &fade_}) {
        s->SetRate(sampleRate);
        s->UpdateCoefficients();
    }
    stride_ = PaddedBlockSize(blockSize);
    work_.assign(size_t(kNumSlices) * stride_, 0.0f);
    work_.shrink_to_fit();
    // Onset ramp: an odd length near 1 ms, a smooth S from 0 to 1.
    const uint32_t length = uint32_t(kOnsetSeconds * sampleRate) | 1u;
    onsetRamp_.assign(length, 0.0f);
    onsetRamp_.shrink_to_fit();
    for (uint32_t i = 0; i < length; ++i) {
        const float x = float(i + 1) / float(length);
        // At 44.1 kHz the length is 44 | 1 = 45. The curve rises as 2x^2 up to the middle, bends
        // over there and ends at exactly 1, so the step to the unscaled input that follows is
        // seamless.
        onsetRamp_[i] = i < length / 2 ? 2.0f * x * x : 1.0f - 2.0f * (1.0f - x) * (1.0f - x);
    }
    ClearState();
}

void CombFilter::ClearState() noexcept {
    for (auto& line : lines_)
        line.Clear();
    for (Channel& c : state_)
        c = Channel{};
}

// Only the signal history is cleared here. The smoothers jump to their values in the next
// UpdateParameters, while resetPending is set.
void CombFilter::DoReset(bool /*hard*/) { ClearState(); }

// The history is cleared because the types store different things in the line and the filter
// states. That cuts off any ringing at once, so this is called only on a reset or after the fade
// has reached 0.
void CombFilter::ApplyType() noexcept {
    type_ = std::clamp(int32_t(GetParameterValue(kFilterType)), 0, 4);
    damped_ = type_ >= 2;
    feedForward_ = type_ == 1;
    ClearState();
}

float CombFilter::ClampGain(float g) const noexcept { return ClampSignal(g, gainLow_, gainHigh_); }

float CombFilter::TrackedFrequency(const ProcessContext& c) {
    float f = params[kFreq].GetModulatedValue(c, kFreqInput);
    if (GetParameterValue(kKbdAmount) != 0.0f || ModuleParam::IsModulationInput(c, kKbdAmountInput)) {
        const float k = params[kKbdAmount].GetModulatedValue(c, kKbdAmountInput);
        // Only the first sample of the keyboard input counts, so tracking moves once per block.
        // With an amount of 1, a key value of 0.1 is one octave: 220 Hz becomes 440 Hz.
        const bool keyboard = c.inputs && c.numInputs > kKeyboardInput && c.inputs[kKeyboardInput];
        const float key = keyboard ? ClampSignal(c.inputs[kKeyboardInput][0], -1.0f, 1.0f) : 0.0f;
        f *= std::exp2(kKeyboardOctaves * k * key);
    }
    // Keeps the period within the delay line, however far the keyboard or modulation pushes the
    // frequency.
    return ClampSignal(f, fLow_, fHigh_);
}

float CombFilter::DampingTarget(const ProcessContext& c, float f) {
    float d;
    if (semitoneMode_) {
        const float s = params[kSemitonesDampingFreq].GetModulatedValue(c, kSemitonesInput);
        // The damping is relative to the tracked frequency here and follows the keyboard: +12 at
        // 220 Hz gives 440 Hz.
        d = f * std::exp2(s * (1.0f / 12.0f));
    } else {
        d = params[kDampingFreq].GetModulatedValue(c, kDampingFreqInput);
    }
    return ClampSignal(d, kMinDamping, maxDamping_);
}

void CombFilter::SetDamping(float d) noexcept {
    // The low-pass sections use dampG_ and the high-pass sections dampH_, from the same tangent.
    // At a quarter of the sample rate dampT_ is 1 and both are 0.5.
    dampT_ = std::tan(kPi * d * invRate_);
    dampH_ = 1.0f / (1.0f + dampT_);
    dampG_ = dampT_ * dampH_;
}

bool CombFilter::UpdateParameters(const ProcessContext& c) {
    // The slices hold stride_ frames, so nothing is computed beyond them; Process refuses a longer
    // block.
    const uint32_t n = std::min(c.numFrames, stride_);
    if (IsParameterChanged(kConfDampingSemitones))
        semitoneMode_ = params[kConfDampingSemitones].GetNormalizedValue() > 0.5f;
    const float f = TrackedFrequency(c);
    frequency_ = f;
    const float gain = ClampGain(params[kGain].GetModulatedValue(c, kGainInput));
    if (resetPending) {
        gainSmoother_.Reset(gain);
        compSmoother_.Reset(Compensation(gain));
        dampingSmoother_.Reset(DampingTarget(c, f));
        SetDamping(dampingSmoother_.GetCurrent());
        fade_.Reset(1.0f);
    }
    if (IsParameterChanged(kStereo)) {
        const bool stereo = params[kStereo].GetNormalizedValue() > 0.5f;
        if (stereo && !stereo_) {
            // The right channel continues from the left's loop (same-size
            // copies: nothing is allocated).
            lines_[1] = lines_[0];
            state_[1] = state_[0];
        }
        stereo_ = stereo;
    }

    // Type changes fade out, switch on silence, and fade back in.
    if (IsParameterChanged(kFilterType)) {
        if (resetPending) {
            ApplyType();
        } else {
            fade_.SetTarget(0.0f);
            fadeActive_ = true;
        }
    }
    // The fade is checked at the start of a block, so the new type takes over one block after
    // silence is reached. ApplyType reads the parameter at that moment: if it changes twice during
    // the fade-out, only the last choice is applied.
    if (fade_.IsSettled()) {
        if (fade_.GetTarget() == 0.0f) {
            ApplyType();
            fade_.SetTarget(1.0f);
        } else {
            fadeActive_ = false;
        }
    } else {
        fadeActive_ = true;
    }
    if (fadeActive_)
        fade_.ProcessBlock(Slice(kFadeSlice), n);

    float* gainSlice = Slice(kGainSlice);
    SetTargetIfChanged(gainSmoother_, gain);
    gainSmoother_.ProcessBlock(gainSlice, n);
    if (n > 0) {
        float comp = 1.0f;
        // The target follows the smoothed gain at the end of the block, not the raw parameter. At
        // a gain of 0.99 a damped type gets about 0.219 x 1.15 = 0.25.
        if (!feedForward_)
            comp = Compensation(gainSlice[n - 1]) * (damped_ ? kDampedCompensation : 1.0f);
        SetTargetIfChanged(compSmoother_, comp);
    }
    compSmoother_.ProcessBlock(Slice(kCompSlice), n);

    // The frequency in radians per frame; 441 Hz at 44.1 kHz gives 0.0628 and a period of 100
    // frames.
    const float w = 2.0f * kPi * f * invRate_;
    float delay = rate_ / f;
    if (damped_) {
        const float a = ClampSignal(params[kAllPassFreq].GetModulatedValue(c, kAllPassFreqInput), 0.0f, 1.0f);
        float fa = kOpenAllPassHz;
        if (a != 0.0f) {
            const float r = 1.0f / (0.981f - 0.000051f * f) - 1.0f;
            const float q = r * r;
            // q is far below 1, so the all-pass frequency falls steeply from near 8000 Hz at small
            // amounts to 0.03 f at 1: 13.2 Hz for f = 440. An amount of exactly 0 uses the open
            // setting of 20 kHz instead.
            fa = std::max(kMinAllPassHz, 8000.0f + (0.03f * f - 8000.0f) * (std::pow(q, a) - 1.0f) / (q - 1.0f));
        }
        if (resetPending)
            allPassSmoother_.Reset(fa);
        else
            allPassSmoother_.SetTarget(fa);
        float* faSlice = Slice(kAllPassFreqSlice);
        float* coef = Slice(kAllPassCoef);
        allPassSmoother_.ProcessBlock(faSlice, n);
        for (uint32_t i = 0; i < n; ++i) {
            const float t = PadeTan(kPi * faSlice[i] * invRate_);
            coef[i] = (t - 1.0f) / (t + 1.0f);
        }
        if (n > 0)
            lastAllPassCoef_ = coef[n - 1];
        // The damping steps once per block; a host may send blocks shorter
        // than the block size, and each step then covers only the frames of
        // this block, so a slew over the whole range keeps its 10 ms.
        if (std::max(n, 1u) != dampingFrames_) {
            dampingFrames_ = std::max(n, 1u);
            dampingSmoother_.SetTicks(dampingFrames_);
            dampingSmoother_.UpdateCoefficients();
        }
        dampingSmoother_.SetTarget(DampingTarget(c, f));
        // Has to come before the phase sums, which read dampT_.
        SetDamping(dampingSmoother_.Tick());

        // Loop length: the period minus the phase delay of everything else in
        // the loop at f: the all-pass lags by 2 atan(tan(w/2) (1 - c) / (1 + c)),
        // a one-pole low-pass by atan(tan(w/2) / t), and a one-pole high-pass
        // leads by atan(t / tan(w/2)) (the damping sections and the DC blocker).
        const float halfTan = std::sin(w) / (1.0f + std::cos(w));  // tan(w / 2)
        const float ca = lastAllPassCoef_;
        const float phiAllPass = std::atan(halfTan * (1.0f - ca) / (1.0f + ca));
        float lag = 0.0f;
        // Each case counts the sections its kernel runs. In type 3 with the damping at f, halfTan
        // equals dampT_ and both angles are 45 degrees, so the lag is 0.
        switch (type_) {
        case 2: lag = std::atan(halfTan / dampT_) - std::atan(dcT_ / halfTan); break;
        case 3: lag = std::atan(halfTan / dampT_) - std::atan(dampT_ / halfTan); break;
        default: lag = -std::atan(dampT_ / halfTan); break;
        }
        // Dividing an angle by w gives frames. An all-pass coefficient of 0 is a plain one-frame
        // delay: phiAllPass is then w / 2 and exactly 1 is taken off. A negative lag lengthens the
        // line.
        delay -= (lag + 2.0f * phiAllPass) / w;
    }
    if (resetPending) {
        delaySmoother_.Reset(delay);
        onsetIndex_ = 0;
    } else {
        delaySmoother_.SetTarget(delay);
    }
    delaySmoother_.ProcessBlock(Slice(kDelaySlice), n);
    return true;
}

// The type is a template argument, so the per-sample loop carries no branch on it. The curves must
// already be in the slices for at least n frames.
template <int Type>
void CombFilter::RunKernel(const float* in, float* out, uint32_t ch, uint32_t n, bool fading) noexcept {
    DelayLineBase<float>& line = lines_[ch];
    Channel st = state_[ch];
    const float* gain = Slice(kGainSlice);
    const float* delay = Slice(kDelaySlice);
    const float* comp = Slice(kCompSlice);
    const float* coef = Slice(kAllPassCoef);
    const float* fade = Slice(kFadeSlice);
    const float maxRead = Type >= 2 ? maxDelay_ - 1.0f : maxDelay_;
    const uint32_t onsetLength = uint32_t(onsetRamp_.size());
    uint32_t onset = onsetIndex_;
    float probe = 0.0f;  // becomes NaN or infinite with any output sample
    for (uint32_t i = 0; i < n; ++i) {
        const float x = in[i];
        const float d = ClampSignal(delay[i], 2.0f, maxRead);
        const int32_t whole = int32_t(d);
        const float r = line.ReadInterpolated(whole, d - float(whole));
        const float g = gain[i];
        const float fd = fading ? fade[i] : 1.0f;
        float y;
        float written;
        if constexpr (Type == 0) {
            y = x + g * r;
            // Writing the output back makes the echoes repeat: a gain of 0.5 gives 0.5, 0.25,
            // 0.125 and so on. Type 1 stores the input alone and so gives a single echo.
            written = y;
        } else if constexpr (Type == 1) {
            y = x + g * r;
            // After a reset the stored input is faded in, so the delayed copy does not start with
            // a step one period later.
            written = onset < onsetLength ? x * onsetRamp_[onset++] : x;
        } else {
            const float ap = coef[i] * (r - st.apOut) + st.apIn;
            st.apIn = r;
            st.apOut = ap;
            if constexpr (Type == 2) {
                const float v = x + g * ap;
                // Trapezoidal one-pole low-pass: the same increment is added once for the output
                // and once more for the stored state.
                const float lv = (v - st.lowPass) * dampG_;
                const float lp = st.lowPass + lv;
                st.lowPass = lp + lv;
                y = (lp - st.dcBlock) * dcH_;
                st.dcBlock += 2.0f * dcT_ * y;
            } else if constexpr (Type == 3) {
                // Low-pass and high-pass share one cutoff and each passes 0.707 there, which makes
                // 0.5 together. The factor 2 brings the peak back to 1, so g remains the loop gain
                // at that frequency.
                const float v = 2.0f * (x + g * ap);
                const float lv = (v - st.lowPass) * dampG_;
                const float lp = st.lowPass + lv;
                st.lowPass = lp + lv;
                y = (lp - st.highPass) * dampH_;
                st.highPass += 2.0f * dampT_ * y;
            } else {
                const float v = x + g * ap;
                y = (v - st.highPass) * dampH_;
                st.highPass += 2.0f * dampT_ * y;
            }
            // Clip reaches 1 at an input of 3 (3 x 36 / 108), and its clamp holds it there for
            // larger ones, which bounds what the loop can store.
            written = Clip(kClipDrive * y);
        }
        // The fade acts on the stored signal as well as on the output. The compensation is applied
        // to the output only, so it does not change how long the loop rings.
        line.Write(written * fd);
        out[i] = y * fd * comp[i];
        probe += y;
    }
    // Checked once per block: a NaN in the line would otherwise keep coming back through the
    // feedback.
    if (!filtermath::AllFinite(probe, st.apIn, st.apOut, st.lowPass, st.highPass, st.dcBlock)) {
        st = Channel{};
        line.Clear();
    }
    state_[ch] = st;
    // Kept apart from onsetIndex_, which the next channel still needs as its own starting point.
    onsetEnd_ = onset;
}

bool CombFilter::Process(const ProcessContext& c) {
    const uint32_t n = c.numFrames;
    // The slices hold no curves beyond stride_ frames, so a longer block is refused and the output
    // left untouched.
    if (n > stride_ || !c.inputs || !c.outputs)
        return false;
    const uint32_t channels = std::min({stereo_ ? 2u : 1u, c.numInputs, c.numOutputs});
    // If no channel runs, the onset position stays where it is.
    onsetEnd_ = onsetIndex_;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        const float* in = c.inputs[ch];
        float* out = c.outputs[ch];
        // The line and state of a skipped channel stand still until its buffers are back.
        if (!in || !out)
            continue;
        switch (type_) {
        case 0: RunKernel<0>(in, out, ch, n, fadeActive_); break;
        case 1: RunKernel<1>(in, out, ch, n, fadeActive_); break;
        case 2: RunKernel<2>(in, out, ch, n, fadeActive_); break;
        case 3: RunKernel<3>(in, out, ch, n, fadeActive_); break;
        default: RunKernel<4>(in, out, ch, n, fadeActive_); break;
        }
    }
    // Both channels start the onset ramp at the same index.
    onsetIndex_ = onsetEnd_;
    return true;
}

}  // namespace Quillon::dsp
