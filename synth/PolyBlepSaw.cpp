/*
 * Maps the saw's parameters onto the ids that the shared wave shaper reads; rendering stays in the
 * shaper, and no width ids are passed.
 */
#include "synth/PolyBlepSaw.h"

namespace Quillon::dsp {

PolyBlepSawBase<true>::PolyBlepSawBase(const std::string& name)
    : WaveShaper(name, kNumInputs,
                 {ModuleParam("on"), ModuleParam("HSSlave"), ModuleParam("HSPhase0"), ModuleParam("AAOn"),
                  ModuleParam("FMOn")}) {}

bool PolyBlepSawBase<true>::UpdateParameters(const ProcessContext& /*context*/) {
    ReadParameters({kOn, kHSSlave, kHSPhase0, kAAOn, kFMOn});
    return true;
}

}  // namespace Quillon::dsp
