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

// The plate core's and the plate reverb's records belong with the master
// bus's reverbs; they live here until that folder exists.
DattorroCore::DattorroCore(const std::string& name)
    : PassThroughUnit(name, 6, 2,
                      {Exp("Predelay", 0.0f, 0.2f, 3.0f), Pass("E_Id1").WithDefaultPlain(0.75f),
                       Pass("E_Id2").WithDefaultPlain(0.625f), Lin("Decay", 0.0f, 0.925f),
                       Pass("E_Dd1").WithDefaultPlain(0.7f), Pass("E_Dd2").WithDefaultPlain(0.5f),
                       Lin("Damping", 0.0f, 1.0f), Pass("E_Excursion").WithDefaultPlain(0.8f),
                       Pass("E_MKFosc").WithDefaultPlain(1.0f), Pass("E_MDFosc").WithDefaultPlain(0.02f),
                       Lin("E_Size", 0.1f, 1.9f), Pass("SmoothTimeDelay").WithDefaultPlain(0.5f),
                       Steps("Freeze", 2)}) {
    params[0].StoreNormalized(0.0001f);
    params[3].StoreNormalized(0.5f);
    params[6].StoreNormalized(0.0005f);
    params[10].StorePlain(1.0f);
}

Reverb::Reverb(const std::string& name)
    : PassThroughContainer(name, 11, 2,
                           ModuleParamSet({Exp("LPBandWith", 100.0f, 20000.0f, 6.0f).WithDefaultNormalized(0.9995f),
                                           Exp("HPBandWith", 30.0f, 10000.0f, 6.0f).WithDefaultNormalized(0.0005f),
                                           Lin("Wet", 0.0f, 1.0f).WithDefaultNormalized(0.5f),
                                           Lin("OutputGain", -20.0f, 20.0f).WithDefaultPlain(0.0f),
                                           Lin("MSMix", 0.0f, 0.5f).WithDefaultPlain(0.5f)}),
                           std::string()) {}

}  // namespace Quillon::dsp
