#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::Processor {

// STAND-IN for a layer's insert chain until the insert effects land: the real
// chain's surface towards the layer, without effects. It passes its audio
// through (inputs 0 and 1 to outputs 0 and 1), as both slots do with the
// effect type 0 ("EmptyModule") they start with.
//
// Ids and names are the real chain's: 878 ids, "InsertFx1" 0..438 and
// "InsertFx2" 439..877; in each slot the effect alternatives' ranges (local
// 0 "EmptyModule_Dummy", 1..424 the sixteen effects, named
// "<effect>_StandIn<local id>" until their records exist) and the slot's own
// records 425..438 with their real kinds and values ("ModuleType",
// "Bypass", "CopyOnBypass" 1, "CrossfadeOnBypass", "FadeOnModuleChange",
// "Dry_Wet", the eight "*_RateType"). 212 inputs (106 per slot), 2 outputs.
//
// For tests it counts its rendered blocks and its resets; a real chain shows
// both in its output (a delay tail running on, and cut).
class InsertFxs final : public dsp::UnitModule {
public:
    static constexpr uint32_t kSlotParameters = 439;
    static constexpr uint32_t kNumParameters = 2 * kSlotParameters;  // 878
    static constexpr uint32_t kSlotInputs = 106;
    static constexpr uint32_t kNumInputs = 2 * kSlotInputs;  // 212
    static constexpr uint32_t kNumOutputs = 2;
    // Slot-local ids of the slot's own records.
    enum SlotParam : uint32_t {
        kModuleType = 425,
        kBypass,
        kCopyOnBypass,
        kCrossfadeOnBypass,
        kFadeOnModuleChange,
        kDryWet,  // 430
        kFirstRateType,
    };

    explicit InsertFxs(const std::string& name);

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override { ++resets_; }
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& context) override;

    // Normalised value behind modulation destination j (0..7) of slot 0 or 1
    // for the editor: the slot's "Dry_Wet" for j = 0 (what a slot running no
    // effect reports), 0 otherwise.
    float GetSlotFeedbackValue(uint32_t slot, uint32_t j);

    uint64_t GetProcessCount() const noexcept { return processed_; }
    uint64_t GetResetCount() const noexcept { return resets_; }

private:
    uint64_t processed_ = 0;
    uint64_t resets_ = 0;
};

}  // namespace Quillon::Processor
