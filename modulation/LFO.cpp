#include "modulation/LFO.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;
// 2 pi as the single-precision constant of the sine shape.
constexpr float kTwoPi = 6.2831855f;
// 2^-31: a u32 state to [0, 2).
constexpr float kInvTwoPow31 = 4.656613e-10f;
// 10 / ln 2: the fade's exponent for t in 0..1 is 10 t in base e.
constexpr float kFadeExponent = 14.4269505f;
// e^10 - 1 rounded: the fade gain at t = 1 is just under 1.
constexpr float kFadeNormaliser = 22025.5f;
// Smoothing times are floored here so a zero time cannot divide by zero.
constexpr double kMinSmoothTime = 1e-12;
// Stands in for a random state of 0, which xorshift32 would never leave.
constexpr uint32_t kNonZeroState = 0x6D2B79F5u;

inline float Frac(float x) noexcept { return x - std::trunc(x); }

// What follows the shape for every computed sample: range, amount, smoothing
// and fade-in.
struct OutputStage {
    bool unipolar;
    float amp;
    bool smoothing;
    bool fading;
    float fadePosition;
    float fadeIncrement;  // fade position per computed sample
};

inline float Finish(const OutputStage& s, SmootherLPF& smoother, float c, uint32_t j) noexcept {
    float v = (s.unipolar ? 0.5f * c + 0.5f : c) * s.amp;
    if (s.smoothing) {
        smoother.SetTarget(v);
        v = smoother.Tick();
    }
    if (s.fading) {
        // Held at the end of the fade for samples past it in the fade's last block.
        const float p = kFadeExponent * std::min(s.fadePosition + float(j) * s.fadeIncrement, 1.0f);
        v *= (LFO::FastPow2(p) - 1.0f) * (1.0f / kFadeNormaliser);
    }
    return v;
}

// One channel of a periodic shape over n computed samples; returns sample 0.
template <class ShapeFn>
float RenderPeriodic(ShapeFn shape, const OutputStage& stage, SmootherLPF& smoother, const float* phase, uint32_t n,
                     float shift, float* out) noexcept {
    float first = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        const float v = Finish(stage, smoother, shape(Frac(shift + phase[j])), j);
        if (out)
            out[j] = v;
        if (j == 0)
            first = v;
    }
    return first;
}

std::vector<ModuleParam> OwnParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Waveform", 6u, 0.0f, 1.0f);
    p.emplace_back("Amp");
    p.emplace_back("Smooth");
    p.emplace_back("SmoothRateLinked", 2u, 0.0f, 1.0f);
    p.emplace_back("Fade");
    p.emplace_back("Stereo");
    p.emplace_back("StereoSpread", kLinearMapping, false, 0.0f, 360.0f, 1.0f, 0.5f);
    p.emplace_back("SnHStereoMode", 2u, 0.0f, 1.0f);
    p.emplace_back("Unipolar");
    p.emplace_back("CurrentPhaseFeedback");
    p.emplace_back("CurrentValueLFeedback", kLinearMapping, false, -1.0f, 1.0f, 1.0f, 0.5f);
    return p;
}

}  // namespace

float LFO::DrawBipolar(uint32_t& state) noexcept { return float(NextXorShift32(state)) * kInvTwoPow31 - 1.0f; }

float LFO::FastPow2(float p) noexcept {
    const float offset = p < 0.0f ? 1.0f : 0.0f;
    const float q = std::max(p, -126.0f);
    const float z = q - std::trunc(q) + offset;
    // 2^23 shifts the sum into the exponent field of a float.
    const float r = (q + 121.274055f + 27.7280235f / (4.84252548f - z) - 1.49012911f * z) * 8388608.0f;
    const auto bits = uint32_t(int64_t(r));
    float result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

LFO::LFO(const std::string& moduleName, uint32_t seed) : IGenerator(moduleName, 3, 2, OwnParams()) {
    SetRandomState(MakeSeed(seed));
    SetRateInput(kRateInputPerBlock, kRateInput);
    SetParameterPlain(kMode, 2.0f);
    SetParameter(kSmooth, 0.0f);
    SetParameter(kSmoothRateLinked, 0.0f);
    SetParameter(kFade, 0.0f);
    SetParameter(kUnipolar, 0.0f);
    SetParameter(kAmp, 1.0f);
    SetParameterPlain(kSnHStereoMode, 0.0f);
}

void LFO::SetRandomState(uint32_t state) noexcept { randomState = state != 0 ? state : kNonZeroState; }

void LFO::DoInit(uint32_t newBlockSize, float newSampleRate) {
    IGenerator::DoInit(newBlockSize, newSampleRate);
    for (SmootherLPF& s : smoothers)
        s.SetRate(newSampleRate);
    SetSmoothingTime(smoothTime, 1);
}

void LFO::DoReset(bool hard) {
    IGenerator::DoReset(hard);
    for (SmootherLPF& s : smoothers)
        s.Reset(0.0f);
    held[0] = held[1] = Draw();
    previous0 = 0.0f;
    lastPhase1 = 0.0f;
    channel1Updated = 0;
}

void LFO::Retrigger() {
    IGenerator::Retrigger();
    held[0] = held[1] = Draw();
    fadePosition = GetParameterValue(kFade) > 0.0f ? 0.0f : 1.0f;
}

void LFO::SetSmoothingTime(double seconds, uint32_t ticks) noexcept {
    smoothTime = seconds;
    smoothTicks = ticks;
    for (SmootherLPF& s : smoothers) {
        s.SetTime(seconds);
        s.SetTicks(ticks);
        s.UpdateCoefficients();
    }
}

bool LFO::UpdateParameters(const ProcessContext& context) {
    IGenerator::UpdateParameters(context);
    if (!AnyParameterChanged())
        return true;
    if (IsParameterChanged(kStereo))
        channels = GetParameterValue(kStereo) > 0.5f ? 2 : 1;
    if (IsParameterChanged(kWaveform))
        waveform = std::clamp(int32_t(GetParameterValue(kWaveform)), int32_t(kSine), int32_t(kRandom));
    if (IsParameterChanged(kSnHStereoMode))
        randomStereoMode = int32_t(GetParameterValue(kSnHStereoMode));
    if (IsParameterChanged(kSmooth) || IsParameterChanged(kSmoothRateLinked)) {
        rateLinked = params[kSmoothRateLinked].GetNormalizedValue() > 0.5f ? 1 : 0;
        if (!rateLinked) {
            const double time = double(GetParameterValue(kSmooth));
            smoothingOn = time > 0.0 ? 1 : 0;
            if (smoothingOn)
                SetSmoothingTime(std::max(time, kMinSmoothTime), smoothTicks);
        }
    }
    if (IsParameterChanged(kFade)) {
        const float fade = GetParameterValue(kFade);
        if (fade > 0.0f)
            fadePerFrame = std::min(1.0f / (fade * sampleRate), 1.0f);  // at least one frame
        else
            fadePosition = 1.0f;
    }
    if (IsParameterChanged(kUnipolar))
        unipolar = params[kUnipolar].GetNormalizedValue() > 0.5f ? 1 : 0;
    return true;
}

bool LFO::Process(const ProcessContext& context) {
    if (context.numFrames == 0)
        return true;  // nothing to render; the state stays where it is
    blockFrames = context.numFrames;
    return IGenerator::Process(context);
}

void LFO::RandomStep(float g, bool newCycle, bool stereo, float lag) noexcept {
    previous0 = held[0];
    if (newCycle) {
        held[0] = Draw();
        if (randomStereoMode == 1)
            held[1] = -held[0];
        channel1Updated = 0;
    }
    if (!stereo || randomStereoMode == 1)
        return;
    // Channel 1 repeats channel 0's values `lag` of a cycle late (at most one
    // step): at the trigger itself for no lag, one whole step late for a lag of
    // a cycle or more, else when its phase has run `lag` past the cycle start.
    const float advance = std::fmod(g + 1.0f - lastPhase1, 1.0f);
    if (advance >= lag || lag >= 1.0f) {
        if (newCycle) {
            held[1] = lag < 1.0f ? held[0] : previous0;
            channel1Updated = 0;
        }
    } else if (g + std::min(1.0f, std::max(0.0f, 1.0f - lag)) >= 1.0f && !channel1Updated) {
        held[1] = previous0;
        channel1Updated = 1;
    }
    lastPhase1 = g;
}

bool LFO::Generate(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n == 0)
        return true;
    const float* phase = GetPhaseBuffer();
    const float* trigger = GetTriggerBuffer();
    // Frames one computed sample stands for: the whole block at control rate.
    const uint32_t ticks = controlRate ? blockFrames : 1;

    const float amp = params[kAmp].GetModulatedValue(context, kAmpInput);

    if (rateLinked) {
        // The synced rate buffer holds the cycle length in whole notes: 240 / BPM
        // seconds per whole note.
        const double r0 = double(GetRateBuffer()[0]);
        const double f = synced ? double(tempo) / (240.0 * r0) : r0;
        const double time = double(GetParameterValue(kSmooth)) / f;
        smoothingOn = time > 0.0 ? 1 : 0;
        if (smoothingOn && (std::max(time, kMinSmoothTime) != smoothTime || ticks != smoothTicks))
            SetSmoothingTime(std::max(time, kMinSmoothTime), ticks);
    } else if (smoothingOn && ticks != smoothTicks) {
        SetSmoothingTime(smoothTime, ticks);
    }

    // Phase modulation: the modulated start phase minus the set one, in cycles;
    // the 1 keeps the sum non-negative for the truncating fraction below.
    float offset = 0.0f;
    if (context.numInputs >= 3 && ModuleParam::IsModulationInput(context, kPhaseInput)) {
        const float set = GetParameterValue(kPhaseInit);
        const float modulated = params[kPhaseInit].GetModulatedValue(context, kPhaseInput);
        offset = 1.0f + (modulated - set) * (1.0f / 360.0f);
    }

    const uint32_t count = channels;
    const float spread = count > 1 ? GetParameterValue(kStereoSpread) * (1.0f / 360.0f) : 0.0f;
    const float lag = 2.0f * spread;  // channel 1's random lag, in cycles
    float* out[2] = {context.numOutputs > 0 ? context.outputs[0] : nullptr,
                     context.numOutputs > 1 ? context.outputs[1] : nullptr};
    const OutputStage stage{unipolar != 0,       amp,          smoothingOn != 0,
                            fadePosition < 1.0f, fadePosition, fadePerFrame * float(ticks)};
    float first = 0.0f;

    if (waveform == kRandom) {
        // Both channels per sample: channel 1's lag reads channel 0's values of
        // the same sample.
        for (uint32_t j = 0; j < n; ++j) {
            RandomStep(phase[j], trigger[j] > 0.5f, count > 1, lag);
            for (uint32_t k = 0; k < count; ++k) {
                const float v = Finish(stage, smoothers[k], held[k], j);
                if (out[k])
                    out[k][j] = v;
                if (k == 0 && j == 0)
                    first = v;
            }
        }
    } else {
        for (uint32_t k = 0; k < count; ++k) {
            const float shift = (k == 0 ? 0.0f : spread) + offset;
            float v0 = 0.0f;
            switch (waveform) {
            case kSine:
                v0 = RenderPeriodic([](float x) { return std::sin(kTwoPi * x); }, stage, smoothers[k], phase, n, shift,
                                    out[k]);
                break;
            case kTriangle:
                v0 = RenderPeriodic(
                    [](float x) { return x < 0.25f ? 4.0f * x : (x < 0.75f ? 2.0f - 4.0f * x : 4.0f * x - 4.0f); },
                    stage, smoothers[k], phase, n, shift, out[k]);
                break;
            case kSawDown:
                v0 = RenderPeriodic([](float x) { return 1.0f - 2.0f * x; }, stage, smoothers[k], phase, n, shift,
                                    out[k]);
                break;
            case kSawUp:
                v0 = RenderPeriodic([](float x) { return 2.0f * x - 1.0f; }, stage, smoothers[k], phase, n, shift,
                                    out[k]);
                break;
            default:
                v0 = RenderPeriodic([](float x) { return x < 0.5f ? 1.0f : -1.0f; }, stage, smoothers[k], phase, n,
                                    shift, out[k]);
                break;
            }
            if (k == 0)
                first = v0;
        }
    }
    if (stage.fading)
        fadePosition += float(n) * stage.fadeIncrement;

    params[kCurrentPhaseFeedback].StorePlain(Frac(offset + phase[0]));
    params[kCurrentValueLFeedback].StorePlain(first);
    return true;
}

}  // namespace Quillon::dsp
