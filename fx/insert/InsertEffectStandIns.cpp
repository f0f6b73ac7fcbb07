// STAND-INS: see InsertEffectStandIns.h.
#include "fx/insert/InsertEffectStandIns.h"

#include "dsp/framework/EmptyModule.h"

namespace Quillon::dsp {

using namespace records;

namespace {
constexpr uint32_t kLfo = 0;  // the LFO is the first child of the LFO-driven effects
// Seed of child k of an instance built with `seed` (0 stays 0: each child
// then seeds itself).
uint32_t ChildSeed(uint32_t seed, uint32_t k) noexcept {
    return seed != 0 ? MixSeed(seed, k) : 0u;
}
}  // namespace

bool PassThroughUnit::Process(const ProcessContext& context) {
    engine::EmptyModule::CopyStereo(context);
    return true;
}

void PitchShiftDelay::SetSyncedTable(const std::vector<float>& table) {
    syncedTable_ = table;
    SetParameterStepCount(kDelayTimeSynced, uint32_t(table.size()), 0.0f, 1.0f);
}

OctaverDelay::OctaverDelay(const std::string& name, uint32_t seed)
    : PassThroughContainer(name, 11, 2, ModuleParamSet(OctaverDelayOwnParameters()),
                           ChildArgs(std::string("PitchShiftDelay1"), ChildSeed(seed, 0)),
                           ChildArgs(std::string("PitchShiftDelay2"), ChildSeed(seed, 1))),
      syncedRates_(SyncedDelayTable) {
    const uint32_t own = FirstOwnId();
    const uint32_t second = FirstChildId(1);
    LinkParameter(kRateSyncedType - own, 10);
    LinkParameter(kRateSyncedType - own, second + 10);
    LinkParameter(kMidiSync - own, 9);
    LinkParameter(kMidiSync - own, second + 9);
    LinkParameter(kStereo - own, PitchShiftDelay::kStereo);
    LinkParameter(kStereo - own, second + PitchShiftDelay::kStereo);
    SetParameter(kStereo, 1.0f);
    PitchShiftDelay& voice2 = Child<1>();
    voice2.SetParameterPlain(PitchShiftDelay::kFeedback, 0.0f);
    voice2.RedefineParameter(PitchShiftDelay::kPitchShift, 1, false, -36.0f, 36.0f, 1.0f, 0.5f);
    Child<0>().SetParameterPlain(PitchShiftDelay::kWindow, 1.0f);
    voice2.SetParameterPlain(PitchShiftDelay::kWindow, 1.0f);
}

void OctaverDelay::SetSyncedRates(const std::vector<float>& table) {
    syncedRates_ = table;
    SetParameterStepCount(kDelayTimeSynced, uint32_t(table.size()), 0.0f, 1.0f);
    Child<0>().SetSyncedTable(table);
    Child<1>().SetSyncedTable(table);
}

}  // namespace Quillon::dsp
