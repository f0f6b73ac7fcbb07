/*
 * Maps the pulse's parameters onto the shared wave shaper, which renders it.
 */
#include "synth/PolyBlepSquare.h"

namespace Quillon::dsp {

PolyBlepSquareBase<true>::PolyBlepSquareBase(const std::string& name)
    : WaveShaper(name, kNumInputs,
                 {ModuleParam("on"), ModuleParam("HSSlave"), ModuleParam("HSPhase0"), ModuleParam("AAOn"),
                  ModuleParam("PulseWidth"), ModuleParam("PWMOn"), ModuleParam("FMOn")}) {}

bool PolyBlepSquareBase<true>::UpdateParameters(const ProcessContext& /*context*/) {
    // The order here is the shaper's, not the enum's: kFMOn comes before the two width ids.
    ReadParameters({kOn, kHSSlave, kHSPhase0, kAAOn, kFMOn, kPulseWidth, kPWMOn});
    return true;
}

}  // namespace Quillon::dsp
