#pragma once
#include "dsp/framework/Generator.h"

namespace Quillon::dsp {

// The grain clock of the granular sample oscillator: a phase and rate
// generator (module "GranularPhaseHelper", 1 input, no outputs, the
// generator's fourteen parameters and none of its own) whose Generate adds
// nothing. Its owner runs it once per block and reads the generator's
// cycle-start buffer, rate and sync state to start grains. The owner also
// installs its sync-rate table and its rate input.
class GranularPhaseHelper final : public IGenerator {
public:
    GranularPhaseHelper() : IGenerator("GranularPhaseHelper", 1, 0) {}
    bool Generate(const ProcessContext&) override { return true; }
};

}  // namespace Quillon::dsp
