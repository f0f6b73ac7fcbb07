/*
 * Turns one position value into two cutoffs and runs the audio through a low-pass and then a
 * high-pass stage in series. UpdateParameters must run before Process: it stores the cutoffs and
 * the stereo flag, and ComputeCoefficients then loads them into the one pair of stages that flag
 * selects. Process reads those coefficients and carries the filter states from block to block.
 * DoInit has to come before either, because the coefficients depend on the sample rate it stores.
 */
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

// The order must match the Param enum, whose values index this list.
std::vector<ModuleParam> FilterParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Position", kLinearMapping, false, -1.0f, 1.0f, 0.0f, 0.0f);
    p.emplace_back("Q", kLinearMapping, false, 0.1f, 2.0f, 0.0f, 0.0f);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    return p;
}

}  // namespace

// Q is a divisor and must not be 0; its parameter starts at 0.1. With g = 1 and Q = 0.5, kg = 2 +
// 1 = 3 and a = 1 / (1 + 3) = 0.25.
template <uint32_t Lanes>
void BipolarFilter::Stage<Lanes>::SetCutoff(float cutoff, float q) noexcept {
    g = filtermath::PadeTan(cutoff * piOverFs);
    kg = 1.0f / q + g;
    a = 1.0f / (1.0f + g * kg);
}

BipolarFilter::BipolarFilter(const std::string& name) : UnitModule(name, 3, 2, FilterParams()) {
    // Position 0 leaves both stages open, and Q 0.5 gives k = 1 / 0.5 = 2, critical damping
    // without resonance.
    SetParameterPlain(kPosition, 0.0f);
    SetParameterPlain(kQ, 0.5f);
    SetParameter(kStereo, 0.0f);
}

// Positions above 0 are held at the open end. For d = -0.5 the exponent is 6 - 3 = 3, so the
// cutoff is 20 + 54.62 x 19.09, about 1062 Hz; d = -1 gives exponent 0 and exactly 20 Hz.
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

// Clears the states of both pairs but keeps coefficients and cutoffs. The argument is ignored, so
// hard and soft resets do the same.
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
    // wasModulated forces one more pass after modulation ends; without it the cutoffs would stay
    // at the last modulated position.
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
    // Must precede ComputeCoefficients, which fills only the pair selected by this flag. That is
    // also why a stereo change alone recomputes, reusing the stored cutoffs.
    if (stereoChanged)
        stereo = GetParameterValue(kStereo) > 0.5f;
    ComputeCoefficients();
    wasModulated = modulated;
    return true;
}

bool BipolarFilter::Process(const ProcessContext& context) {
    // A false return leaves the outputs unwritten. The right input may be null here, but its slot
    // must exist.
    if (!context.inputs || context.numInputs < 2 || !context.inputs[0] || !context.outputs ||
        context.numOutputs < 2 || !context.outputs[0] || !context.outputs[1])
        return false;
    const uint32_t n = context.numFrames;
    const float* left = context.inputs[0];
    float* outLeft = context.outputs[0];
    float* outRight = context.outputs[1];
    if (stereo && context.inputs[1]) {
        // Both channels as lanes 0 and 1 of one four-lane vector per sample;
        // the states stay in registers for the block.
        using Lanes = float __attribute__((vector_size(16)));
        const auto load = [](const std::array<float, 4>& a) { return Lanes{a[0], a[1], a[2], a[3]}; };
        const auto store = [](std::array<float, 4>& a, Lanes v) {
            for (uint32_t c = 0; c < 4; ++c)
                a[c] = v[c];
        };
        Lanes lpS1 = load(lowpass4.s1), lpS2 = load(lowpass4.s2);
        Lanes hpS1 = load(highpass4.s1), hpS2 = load(highpass4.s2);
        // Local copies, since writes through the float output pointers could otherwise force the
        // members to be reloaded for each sample.
        const float lpA = lowpass4.a, lpG = lowpass4.g, lpKg = lowpass4.kg;
        const float hpA = highpass4.a, hpG = highpass4.g, hpKg = highpass4.kg;
        const float* right = context.inputs[1];
        for (uint32_t i = 0; i < n; ++i) {
            const Lanes x = {left[i], right[i], 0.0f, 0.0f};
            // Same arithmetic as Stage::Tick: a solves the feedback loop within the sample. With g
            // = 1, kg = 3, a = 0.25, zero states and x = 1, the high, band and low outputs are all
            // 0.25 and both states become 0.5.
            const Lanes lpH = lpA * (x - lpKg * lpS1 - lpS2);
            const Lanes lpB = lpS1 + lpG * lpH;
            const Lanes lp = lpS2 + lpG * lpB;
            lpS1 = lpB + lpG * lpH;
            lpS2 = lp + lpG * lpB;
            const Lanes hpH = hpA * (lp - hpKg * hpS1 - hpS2);
            const Lanes hpB = hpS1 + hpG * hpH;
            const Lanes hpL = hpS2 + hpG * hpB;
            hpS1 = hpB + hpG * hpH;
            hpS2 = hpL + hpG * hpB;
            outLeft[i] = hpH[0];
            outRight[i] = hpH[1];
        }
        // Without this the next block would start from stale states and click at the boundary.
        store(lowpass4.s1, lpS1);
        store(lowpass4.s2, lpS2);
        store(highpass4.s1, hpS1);
        store(highpass4.s2, hpS2);
        return true;
    }
    // Mono: the left input through both stages, to both outputs (a stereo
    // source keeps its right channel's place instead of losing it).
    for (uint32_t i = 0; i < n; ++i) {
        float lp = 0.0f;
        lowpass1.Tick(left[i], 0, lp);
        outLeft[i] = lp;
    }
    // outLeft holds the low-pass result between the two loops, so each sample must be read before
    // it is overwritten.
    for (uint32_t i = 0; i < n; ++i) {
        float unused = 0.0f;
        const float hp = highpass1.Tick(outLeft[i], 0, unused);
        outLeft[i] = hp;
        outRight[i] = hp;
    }
    return true;
}

}  // namespace Quillon::dsp
