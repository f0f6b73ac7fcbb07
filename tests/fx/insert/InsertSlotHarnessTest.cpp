// Every alternative of an insert slot through the shared unit harness, inside
// the slot that runs it (its insert ranges, its input block, the slot's own
// records).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fx/insert/FXVariant.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using Processor::FXVariant;

template <uint32_t K>
struct SlotHarness {
    using Unit = FXVariant;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("InsertFx1", 777u); }
    static std::vector<HarnessSetting> Settings() {
        return {{FXVariant::kModuleType, (float(K) + 0.5f) / float(FXVariant::kNumAlternatives)},
                {FXVariant::kDryWet, 0.5f}};
    }
    // The alternative's own ids and the slot's records but "ModuleType".
    static std::vector<uint32_t> ExtremeParameters() {
        std::vector<uint32_t> ids;
        const uint32_t end = K + 1 < FXVariant::kNumAlternatives ? FXVariant::kFirstId[K + 1] : FXVariant::kModuleType;
        for (uint32_t id = FXVariant::kFirstId[K]; id < end; ++id)
            ids.push_back(id);
        for (uint32_t id = FXVariant::kBypass; id < FXVariant::kNumParams; ++id)
            ids.push_back(id);
        return ids;
    }
    static std::vector<HarnessJump> Jumps() { return {{FXVariant::kDryWet, 0.0f, 1.0f}}; }
    // The tape echo's speed wobble draws from a random state that advances
    // through every reset, so a reset slot never matches a fresh one with it
    // on; the super-unison draws new start phases at each reset, so the used
    // and the fresh slot both restart from one injected seed.
    static void Start(Unit& slot) {
        if constexpr (K == FXVariant::kTapeEcho)
            slot.Child<FXVariant::kTapeEcho>().SetSpeedModulation(false);
        if constexpr (K == FXVariant::kSuperUnison)
            slot.Child<FXVariant::kSuperUnison>().Reseed(4321u);
    }
    // The auto-pan and the super-unison step their LFOs once per block and
    // ramp across it: other block boundaries sample the sweep at other times.
    static constexpr float kTolerance = K == FXVariant::kSuperUnison ? 0.02f
                                        : K == FXVariant::kStereoPan ? 2e-3f
                                                                     : 1e-5f;
};

// clang-format off
using Alternatives = ::testing::Types<SlotHarness<0>, SlotHarness<1>, SlotHarness<2>, SlotHarness<3>, SlotHarness<4>,
                                      SlotHarness<5>, SlotHarness<6>, SlotHarness<7>, SlotHarness<8>, SlotHarness<9>,
                                      SlotHarness<10>, SlotHarness<11>, SlotHarness<12>, SlotHarness<13>,
                                      SlotHarness<14>, SlotHarness<15>, SlotHarness<16>>;
// clang-format on
INSTANTIATE_TYPED_TEST_SUITE_P(InsertSlot, UnitHarness, Alternatives);

}  // namespace
}  // namespace Quillon::test
