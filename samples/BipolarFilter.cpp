#include "samples/BipolarFilter.h"

#include <cmath>
#include <vector>

#include "fx/modulation-delay-filter/FilterMath.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;
constexpr float kPi = 3.1415927f;
// Cutoff law: 20 Hz + 21980 Hz x (e^(6u) - 1) / (e^6 - 1), u in 0..1.
constexpr float kLawCurve = 6.0f;
constexpr float kLawScale = 0.0024849116f * 21980.0f;  // 21980 / (e^6 - 1)

std::vector<ModuleParam> FilterParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Position", kLinearMapping, false, -1.0f, 1.0f, 0.0f, 0.0f);
    p.emplace_back("Q", kLinearMapping, false, 0.1f, 2.0f, 0.0f, 0.0f);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    return p;
}

}  // namespace

template <uint32_t Lanes>
void BipolarFilter::Stage<Lanes>::SetCutoff(float cutoff, float q) noexcept {
    g = filtermath::PadeTan(cutoff * piOverFs);
    kg = 1.0f / q + g;
    a = 1.0f / (1.0f + g * kg);
}

BipolarFilter::BipolarFilter(const std::string& name) : UnitModule(name, 3, 2, FilterParams()) {
    SetParameterPlain(kPosition, 0.0f);
    SetParameterPlain(kQ, 0.5f);
    SetParameter(kStereo, 0.0f);
}

float BipolarFilter::LowpassCutoffOf(float d) noexcept {
    return kOpenHighpass + kLawScale * (std::exp(d < 0.0f ? kLawCurve + kLawCurve * d : kLawCurve) - 1.0f);
}

float BipolarFilter::HighpassCutoffOf(float d) noexcept {
    return kOpenHighpass + kLawScale * (std::exp(d > 0.0f ? kLawCurve * d : 0.0f) - 1.0f);
}

void BipolarFilter::DoInit(uint32_t, float sampleRate) {
    const float piOverFs = kPi / sampleRate;
    lowpass1.piOverFs = highpass1.piOverFs = lowpass4.piOverFs = highpass4.piOverFs = piOverFs;
    DoReset(true);
}

void BipolarFilter::DoReset(bool) {
    lowpass1.Clear();
    highpass1.Clear();
    lowpass4.Clear();
    highpass4.Clear();
    wasModulated = false;
}

void BipolarFilter::ComputeCoefficients() noexcept {
    const float q = GetParameterValue(kQ);
    if (stereo) {
        lowpass4.SetCutoff(lowpassCutoff, q);
        highpass4.SetCutoff(highpassCutoff, q);
    } else {
        lowpass1.SetCutoff(lowpassCutoff, q);
        highpass1.SetCutoff(highpassCutoff, q);
    }
}

bool BipolarFilter::UpdateParameters(const ProcessContext& context) {
    const bool modulated = ModuleParam::IsModulationInput(context, kPositionModulationInput);
    const bool stereoChanged = IsParameterChanged(kStereo);
    bool cutoffs = modulated || wasModulated || IsParameterChanged(kPosition);
    if (!cutoffs && !IsParameterChanged(kQ) && !stereoChanged) {
        wasModulated = false;
        return true;
    }
    cutoffs = cutoffs || refreshAllParameters;
    if (cutoffs) {
        const float d = params[kPosition].GetModulatedValue(context, kPositionModulationInput);
        lowpassCutoff = LowpassCutoffOf(d);
        highpassCutoff = HighpassCutoffOf(d);
    }
    if (stereoChanged)
        stereo = GetParameterValue(kStereo) > 0.5f;
    ComputeCoefficients();
    wasModulated = modulated;
    return true;
}

bool BipolarFilter::Process(const ProcessContext& context) {
    if (!context.inputs || context.numInputs < 2 || !context.inputs[0] || !context.outputs ||
        context.numOutputs < 2 || !context.outputs[0] || !context.outputs[1])
        return false;
    const uint32_t n = context.numFrames;
    const float* left = context.inputs[0];
    float* outLeft = context.outputs[0];
    float* outRight = context.outputs[1];
    if (stereo && context.inputs[1]) {
        const float* right = context.inputs[1];
        for (uint32_t i = 0; i < n; ++i) {
            const float x[4] = {left[i], right[i], 0.0f, 0.0f};
            float y[4];
            for (uint32_t c = 0; c < 4; ++c) {
                float lp = 0.0f;
                float unused = 0.0f;
                lowpass4.Tick(x[c], c, lp);
                y[c] = highpass4.Tick(lp, c, unused);
            }
            outLeft[i] = y[0];
            outRight[i] = y[1];
        }
        return true;
    }
    // Mono: the left input through both stages, to both outputs (a stereo
    // source keeps its right channel's place instead of losing it).
    for (uint32_t i = 0; i < n; ++i) {
        float lp = 0.0f;
        lowpass1.Tick(left[i], 0, lp);
        outLeft[i] = lp;
    }
    for (uint32_t i = 0; i < n; ++i) {
        float unused = 0.0f;
        const float hp = highpass1.Tick(outLeft[i], 0, unused);
        outLeft[i] = hp;
        outRight[i] = hp;
    }
    return true;
}

}  // namespace Quillon::dsp
