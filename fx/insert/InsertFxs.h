#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "fx/insert/FXVariant.h"

namespace Quillon::Processor {

// A layer's insert chain: slot "InsertFx1" into a scratch stereo pair owned
// by the chain, slot "InsertFx2" from that pair into the chain's outputs.
//
// Ids (878): 0..438 slot 1, 439..877 slot 2 (id - 439); the chain has no
// records of its own and an empty name, so names read "InsertFx1_...".
// Inputs (212): 0, 1 the layer's mix; 2..105 slot 1's further inputs; 106,
// 107 unread; 108..211 slot 2's further inputs. Each slot runs through the
// block protocol; a slot that skips leaves its outputs as they were (slot 2
// then reads what the scratch pair still holds). The scratch is sized in
// DoInit; the block path builds slot 2's input list on the stack.
class InsertFxs final : public dsp::ModuleContainer<FXVariant, FXVariant> {
public:
    static constexpr uint32_t kSlotParameters = FXVariant::kNumParams;  // 439
    static constexpr uint32_t kNumParameters = 2 * kSlotParameters;     // 878
    static constexpr uint32_t kSlotInputs = FXVariant::kNumSlotInputs;  // 106
    static constexpr uint32_t kNumInputs = 2 * kSlotInputs;             // 212
    static constexpr uint32_t kNumOutputs = 2;

    // seed: as FXVariant's (each slot gets its own).
    explicit InsertFxs(const std::string& name = std::string(), uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& context) override;

    FXVariant& Slot(uint32_t k) noexcept { return k == 0 ? Child<0>() : Child<1>(); }
    // Normalised value behind modulation destination j (0..7) of slot 0 or 1
    // for the editor (FXVariant::GetFeedbackValue); 0 out of range.
    float GetSlotFeedbackValue(uint32_t slot, uint32_t j);

private:
    dsp::AlignedFloatVector scratch_;
    std::array<float*, 2> scratchPair_{};
};

}  // namespace Quillon::Processor
