/*
 * Sets up the selector so that one internal wet parameter drives both the plate and the
 * convolution reverb, gives the plate its ranges for this bus, and works out which of the two runs
 * while a type change is fading.
 */
#include "fx/master/MasterReverb.h"

#include <vector>

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kBipolarExponential = 5;

}  // namespace

MasterReverb::MasterReverb(const std::string& name)
    : Base(name, std::string("Reverb"), std::string("ConvoReverb")) {
    AddParameters({dsp::ModuleParam("WetInternal")});
    // The link's source is an index among the own parameters while its targets are flat ids, hence
    // the subtraction: 79 - 74 = 5.
    LinkParameter(kWetInternal - FirstOwnId(), dsp::Reverb::kWet);
    LinkParameter(kWetInternal - FirstOwnId(), kConvoFirst + ConvoWrapper::kDryWetInternal);
    SetParameter(kCopyOnBypass, 1.0f);

    // The plate's master-bus ranges, each back at its minimum.
    RedefineParameter(dsp::DattorroCore::kSize, kLinear, false, 0.1f, 1.9f, 1.0f, 0.5f);
    RedefineParameter(dsp::DattorroCore::kPredelay, kExponential, false, 0.0f, 0.2f, 3.0f, 0.5f);
    RedefineParameter(dsp::DattorroCore::kDecay, kLinear, false, 0.0f, 0.925f, 1.0f, 0.5f);
    RedefineParameter(dsp::Reverb::kLPBandWith, kExponential, false, 100.0f, 20000.0f, 6.0f, 0.5f);
    RedefineParameter(dsp::Reverb::kHPBandWith, kExponential, false, 30.0f, 10000.0f, 6.0f, 0.5f);
    RedefineParameter(dsp::Reverb::kWet, kBipolarExponential, false, 0.0f, 1.0f, -3.0f, 0.5f);

    // Both input filters of the convolution reverb in the path from the start.
    SetParameterPlain(kConvoFirst + ConvoWrapper::kLPFOn, 1.0f);
    SetParameterPlain(kConvoFirst + ConvoWrapper::kHPFOn, 1.0f);
}

// With type 0 current and type 1 selected, this returns 0 while fading on a module change is
// enabled, and 1 at once when it is not.
uint64_t MasterReverb::GetRunningAlternative() noexcept {
    const uint64_t selected = SelectedType();
    return selected != GetCurrent() && Flag(kFadeOnModuleChange - FirstOwnId()) ? GetCurrent() : selected;
}

}  // namespace Quillon::Processor
