#include "processor/standins/MasterFXBus.h"

namespace Quillon::Processor {

MasterFXBus::MasterFXBus(const std::string& name)
    : StandInModule(name, kNumInputs, kNumOutputs, kNumParameters, {{kFxEnable, "Bus"}}) {
    Define(kFxEnable, dsp::ModuleParam("FX_Enable", 2, 0.0f, 1.0f));
}

} // namespace Quillon::Processor
