#pragma once
#include <cstdint>
#include <string>

#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-in for the master effects bus until the master-bus subsystem lands:
// 171 parameter ids ("Delay" and "Reverb" sides, then its own "FX_Enable" last,
// 2 steps), 46 inputs (the two layer mixes, then modulation), 2 outputs. Silent:
// it does not pass the layer mixes through.
class MasterFXBus final : public standins::StandInModule {
public:
    static constexpr uint32_t kFxEnable = 170;
    static constexpr uint32_t kNumParameters = 171;
    static constexpr uint32_t kNumInputs = 46;
    static constexpr uint32_t kNumOutputs = 2;

    explicit MasterFXBus(const std::string& name);
};

} // namespace Quillon::Processor
