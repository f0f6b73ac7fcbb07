/*
 * Maps the triangle's parameters onto the shared wave shaper, which renders it.
 */
#include "synth/PolyBlepTriangle.h"

namespace Quillon::dsp {

PolyBlepTriangleBase<true>::PolyBlepTriangleBase(const std::string& name)
    : WaveShaper(name, kNumInputs,
                 {ModuleParam("on"), ModuleParam("HSSlave"), ModuleParam("HSPhase0"), ModuleParam("AAOn"),
                  ModuleParam("PulseWidth"), ModuleParam("PWMOn"), ModuleParam("FMOn")}) {}

bool PolyBlepTriangleBase<true>::UpdateParameters(const ProcessContext& /*context*/) {
    // kFMOn precedes the width ids here although the enum lists it last, so keep this order when
    // adding parameters.
    ReadParameters({kOn, kHSSlave, kHSPhase0, kAAOn, kFMOn, kPulseWidth, kPWMOn});
    return true;
}

}  // namespace Quillon::dsp
