#pragma once
#include "modulation/PolyModulations.h"

namespace Quillon::Processor {

// Policy argument of this instrument's matrix; carries no code.
struct ModulationPolicy {};

}  // namespace Quillon::Processor

namespace Quillon::dsp {

// The instrument's matrix: 30 sources, 172 destinations, 16 voices, control
// rate. Its members are compiled once, in ModulationMatrix.cpp.
extern template class ModulationsBase<30, 172, Processor::ModulationPolicy>;
extern template class PolyModulations<30, 172, 16, false, Processor::ModulationPolicy>;

}  // namespace Quillon::dsp

namespace Quillon::Processor {

using ModulationMatrix = dsp::PolyModulations<30, 172, 16, false, ModulationPolicy>;

}  // namespace Quillon::Processor
