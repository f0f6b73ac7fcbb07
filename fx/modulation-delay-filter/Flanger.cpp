/*
 * Drives a chorus child as a flanger: the constructor re-ranges it, UpdateParameters writes its
 * depth and delay from the two own parameters, and Process then runs it on the caller's buffers.
 */
#include "fx/modulation-delay-filter/Flanger.h"

#include <algorithm>

#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

Flanger::Flanger(const std::string& name, uint32_t seed)
    : ModuleContainer(name, 11, 2, ModuleParamSet(FlangerOwnParameters()), ChildArgs(std::string("Chorus"), seed)) {
    Chorus& chorus = Child<0>();
    chorus.RedefineParameter(Chorus::kDelay, 1, false, 0.0f, 30.0f, 1.0f, 0.5f);
    chorus.RedefineParameter(Chorus::kDepth, 1, false, 0.0f, 10.0f, 1.0f, 0.5f);
    chorus.SetParameterStepCount(Chorus::kVoices, 8, 1.0f, 1.0f);
    chorus.RedefineParameter(Chorus::kDryWet, 1, false, 0.0f, 1.0f, 1.0f, 0.5f);
    chorus.RedefineParameter(Chorus::kFeedback, 1, false, -1.0f, 1.0f, 1.0f, 0.5f);
    chorus.SetParameter(Chorus::kLPFOn, 1.0f);
    chorus.SetParameter(Chorus::kHPFOn, 1.0f);
    chorus.SetParameterPlain(Chorus::kVoices, 1.0f);
}

bool Flanger::UpdateParameters(const ProcessContext& context) {
    const uint32_t own = FirstOwnId();
    const float depth = OwnParam(kDepthFlanger - own).GetModulatedValue(context, kDepthInput);
    const float minimum = OwnParam(kMinDelay - own).GetModulatedValue(context, kMinDelayInput);
    Chorus& chorus = Child<0>();
    chorus.SetParameterPlain(Chorus::kDepth, depth);
    // The chorus sweeps around its delay, so the centre lies one depth above the minimum: 1 ms and
    // depth 2 give 3 ms, sweeping 1 to 5 ms.
    chorus.SetParameterPlain(Chorus::kDelay, minimum + depth);
    return true;
}

bool Flanger::Process(const ProcessContext& context) {
    ProcessContext sub = context;
    // Inputs 9 and 10 modulate the flanger's own parameters, so the chorus is shown at most the
    // first nine.
    sub.numInputs = std::min<uint32_t>(context.numInputs, 9);
    RunChild<0>(sub);
    return true;
}

}  // namespace Quillon::dsp
