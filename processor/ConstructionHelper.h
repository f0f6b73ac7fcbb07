#pragma once
#include <cstdint>

#include "dsp/framework/ModuleContainer.h"
#include "processorcore/ThreadStart.h"

namespace Quillon::Processor {

namespace details {

// The link between the processor and its module container: the same template
// arguments as SynthProcessor, no behaviour of its own. The container builds
// the children from their initialisers, last template argument first (the
// master meters, the arpeggiator and the chord generator before the master bus,
// the parts, the layers, the glider and the modulation section).
template <uint32_t MaxValuePackets, uint32_t MaxBlobPackets, bool Instrument, class... Children>
class ConstructionHelper : public dsp::ModuleContainer<Children...> {
public:
    using dsp::ModuleContainer<Children...>::ModuleContainer;
};

}  // namespace details

}  // namespace Quillon::Processor
