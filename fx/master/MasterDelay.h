#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/UnitModule.h"

namespace Quillon::Processor {

// STAND-IN for the master delay selector (the digital delay, the octaver delay
// and the tape echo behind "ModuleType"), which is not built yet.
//
// It already holds the selector's final parameter space: ids 0..12 the
// digital delay's records ("Delay_..."), 13..59 the octaver's (its two
// pitch-shift voices, then its own), 60..73 the tape echo's ("TapeEcho_..."),
// 74..78 the selector's "ModuleType" (3 steps), "Bypass", "CopyOnBypass",
// "CrossfadeOnBypass", "FadeOnModuleChange", 79 "WetInternal" (forwarded to
// ids 2, 47 and 64), 80 "Delay_RateType" and 81 "OctaverDelay_RateType". The
// records come from the delays' own record tables with the master-bus ranges,
// so names, steps and values read as they will.
//
// It runs no delay: every block passes inputs 0 and 1 to the outputs, as a
// bypassed selector with "CopyOnBypass" on does (silence with it off). It has
// no bypass ramp and drives no rate types. 25 inputs, 2 outputs; the block path
// allocates nothing.
class MasterDelay final : public dsp::UnitModule {
public:
    enum Param : uint32_t {
        kDelayFirst = 0,
        kOctaverFirst = 13,
        kTapeEchoFirst = 60,
        kModuleType = 74,
        kBypass,
        kCopyOnBypass,
        kCrossfadeOnBypass,
        kFadeOnModuleChange,
        kWetInternal,
        kDelayRateType,
        kOctaverDelayRateType,
        kNumParams  // 82
    };
    static constexpr uint32_t kNumSelectorInputs = 25;
    static constexpr uint32_t kNumAlternatives = 3;

    explicit MasterDelay(const std::string& name);

    bool SetParameter(uint32_t index, float normalised) override;
    bool SetParameterPlain(uint32_t index, float plain) override;
    void GetParameterName(uint32_t index, dsp::ParameterNameSink& out) override;

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& context) override;

    // The delay type "ModuleType" names (the stand-in switches at once).
    uint64_t GetRunningAlternative() noexcept;
    // "Bypass" on: the wrapper passes what the selector wrote, without gain.
    bool IsFullyBypassed() noexcept { return GetParameterValue(kBypass) > 0.5f; }
    // No bypass ramp: never a cross-fade in progress.
    const float* GetBypassRampOfLastBlock() const noexcept { return nullptr; }

private:
    void ForwardWetInternal();

    std::vector<std::string> names_;
};

}  // namespace Quillon::Processor
