#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleContainer.h"
#include "fx/modulation-delay-filter/Chorus.h"

namespace Quillon::dsp {

// Short-delay flanger on a chorus child named "Chorus". The chorus's records
// are re-ranged at construction ("Delay" 0..30 ms, "Depth" 0..10 ms, "Voices"
// stepped 1..8, "Feedback" -1..1) and both its loop filters are switched on;
// each block the flanger sets the chorus's "Depth" to "DepthFlanger" and its
// "Delay" to "MinDelay" + "DepthFlanger" (ms), so the delay sweeps between
// "MinDelay" and "MinDelay" + 2 x "DepthFlanger". Voice counts above the
// chorus's three slots are used as 3 (the chorus clamps its whole count).
// All audio work happens in the chorus; nothing here allocates after
// construction.
class Flanger : public ModuleContainer<Chorus> {
public:
    enum Param : uint32_t { kMinDelay = Chorus::kNumParams, kDepthFlanger, kNumParams };
    enum Input : uint32_t { kMinDelayInput = 9, kDepthInput = 10 };

    explicit Flanger(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
};

}  // namespace Quillon::dsp
