#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/ModuleVariant.h"
#include "fx/modulation-delay-filter/Delay.h"
#include "fx/modulation-delay-filter/OctaverDelay.h"
#include "fx/modulation-delay-filter/SpaceEchoLite.h"

namespace Quillon::Processor {

// The master bus's delay selector: the digital delay ("Delay", ids 0..12), the
// octaver delay ("OctaverDelay", ids 13..59: its two pitch-shift voices, then
// its own) or the tape echo ("TapeEcho", ids 60..73), chosen by "ModuleType",
// with the variant's bypass, copy-on-bypass and fades (ids 74..78), then
// "WetInternal" (79, forwarded to ids 2, 47 and 64), "Delay_RateType" (80) and
// "OctaverDelay_RateType" (81).
//
// Rate types: 0 free time in milliseconds, 1..3 tempo sync straight, triplet,
// dotted. They drive the digital delay's "MidiSync"/"RateSyncedType" (ids 8, 9)
// and the octaver's own (ids 56, 57) whenever they change and after a hard
// reset or Init. The tape echo chooses with its own "DelayTimeType".
//
// All three share one synced table of nine note values, 1/32 .. 8 whole notes.
//
// Inputs (25): 0, 1 audio and 2 the wet amount's modulation, shared; 3..9 the
// digital delay's inputs 3..9; 10..17 the octaver's 3..10; 18..24 the tape
// echo's 3..9. Outputs 0, 1.
class MasterDelay final
    : public engine::ModuleVariant<3, 2, dsp::Delay, dsp::OctaverDelay, dsp::SpaceEchoLite> {
    using Base = engine::ModuleVariant<3, 2, dsp::Delay, dsp::OctaverDelay, dsp::SpaceEchoLite>;

public:
    static constexpr uint32_t kDigital = 0;
    static constexpr uint32_t kOctaver = 1;
    static constexpr uint32_t kTapeEcho = 2;
    static constexpr uint32_t kDelayFirst = 0;
    static constexpr uint32_t kOctaverFirst = 13;
    static constexpr uint32_t kTapeEchoFirst = 60;
    enum Param : uint32_t {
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

    // Selector ids the selector writes itself: the wet amounts "WetInternal"
    // drives and the tempo-sync switches the rate types drive (with the
    // octaver's voices, which follow its own switches).
    static constexpr uint32_t kSelfWrittenIds[] = {
        kDelayFirst + dsp::Delay::kWet,
        kOctaverFirst + dsp::OctaverDelay::kDryWet,
        kTapeEchoFirst + dsp::SpaceEchoLite::kDryWet,
        kDelayFirst + dsp::Delay::kMidiSync,
        kDelayFirst + dsp::Delay::kRateSyncedType,
        kOctaverFirst + dsp::OctaverDelay::kMidiSync,
        kOctaverFirst + dsp::OctaverDelay::kRateSyncedType,
        kOctaverFirst + dsp::PitchShiftDelay::kMidiSync,
        kOctaverFirst + dsp::PitchShiftDelay::kRateSyncedType,
        kOctaverFirst + dsp::OctaverDelay::kSecondVoice + dsp::PitchShiftDelay::kMidiSync,
        kOctaverFirst + dsp::OctaverDelay::kSecondVoice + dsp::PitchShiftDelay::kRateSyncedType,
    };

    // The synced note values (whole notes) all three delays share.
    static const std::vector<float>& SyncedTable();

    explicit MasterDelay(const std::string& name);

    dsp::Delay& Digital() noexcept { return Child<0>(); }
    dsp::OctaverDelay& Octaver() noexcept { return Child<1>(); }
    dsp::SpaceEchoLite& TapeEcho() noexcept { return Child<2>(); }

    bool UpdateParameters(const dsp::ProcessContext& context) override;

    // The alternative that runs: "ModuleType", or the one still fading out
    // while a faded change waits.
    uint64_t GetRunningAlternative() noexcept;
    // Plain value of selector id `id` (0 past the end).
    float GetParameterValue(uint32_t id) noexcept {
        dsp::ModuleParam* p = GetParameterRecord(id);
        return p ? p->GetValue() : 0.0f;
    }

private:
    void ApplyRateType(uint32_t own, uint32_t midiSync, uint32_t rateSyncedType);
};

}  // namespace Quillon::Processor
