#pragma once
#include <cstdint>

#include "modulation/ModulationsScheduler.h"

namespace Quillon::Processor {

// Scheduler nodes of the instrument's modulators: a modulator's node is the
// number of the matrix source it produces (5, 6 the LFOs, 7, 8 the random
// generators, 9, 10 the function generators, 11..16 the envelopes, 17..24 the
// macro controls). Nodes 0..4 exist but never depend on anything.
inline constexpr uint32_t kModulationNodeCount = 25;
inline constexpr int32_t kNoModulationNode = -1;

// The node of a matrix source: itself for sources 5..24, else none.
int32_t GetModuleFromModSrc(uint32_t source) noexcept;
// The node of the modulator that reads a matrix destination (a parameter of
// that modulator), or none for destinations read outside the modulators.
int32_t GetModuleFromModDest(uint32_t destination) noexcept;

// The instrument's scheduler: 30 sources, 172 destinations, constructed with
// kModulationNodeCount nodes.
using ModulationScheduler = dsp::ModulationsScheduler<30, 172, &GetModuleFromModSrc, &GetModuleFromModDest>;

}  // namespace Quillon::Processor
