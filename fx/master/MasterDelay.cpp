/*
 * Joins three delays behind one selector, gives them a common table of synced note values and
 * derives the tempo-sync switches of two of them from rate types. The constructor adds the extra
 * parameters, links the wet amounts and sets the ranges. From then on UpdateParameters turns a
 * changed rate type into the child's own switches before the base class does its update.
 */
#include "fx/master/MasterDelay.h"

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<float>& MasterDelay::SyncedTable() {
    static const std::vector<float> table{1.0f / 32.0f, 1.0f / 16.0f, 1.0f / 8.0f, 1.0f / 4.0f, 1.0f / 2.0f,
                                          1.0f,         2.0f,         4.0f,        8.0f};
    return table;
}

MasterDelay::MasterDelay(const std::string& name)
    : Base(name, std::string("Delay"), std::string("OctaverDelay"), std::string("TapeEcho")) {
    AddParameters({dsp::ModuleParam("WetInternal"), dsp::ModuleParam("Delay_RateType", 4, 0.0f, 1.0f),
                   dsp::ModuleParam("OctaverDelay_RateType", 4, 0.0f, 1.0f)});
    // LinkParameter takes its source as an index counted from FirstOwnId() but its target as a
    // selector id.
    for (const uint32_t target : {kDelayFirst + dsp::Delay::kWet, kOctaverFirst + dsp::OctaverDelay::kDryWet,
                                  kTapeEchoFirst + dsp::SpaceEchoLite::kDryWet})
        LinkParameter(kWetInternal - FirstOwnId(), target);
    SetParameter(kCopyOnBypass, 1.0f);
    SetParameter(kWetInternal, 0.0f);

    const std::vector<float>& table = SyncedTable();
    // Taken from the table, 9 here, so that the synced time parameters have one step per note
    // value.
    const auto steps = uint32_t(table.size());

    // The digital delay: the shared table, the master bus's filter ranges.
    Digital().SetSyncedDelayTable(table);
    SetParameterStepCount(kDelayFirst + dsp::Delay::kDelayTimeSynced, steps, 0.0f, 1.0f);
    RedefineParameter(kDelayFirst + dsp::Delay::kHPFreq, kExponential, false, 20.0f, 10000.0f, 6.0f, 0.5f);
    RedefineParameter(kDelayFirst + dsp::Delay::kLPFreq, kExponential, false, 250.0f, 20000.0f, 6.0f, 0.5f);

    // The octaver: the table in both voices and itself, a 16 ms shortest time.
    Octaver().SetSyncedRates(table);
    RedefineParameter(kOctaverFirst + dsp::OctaverDelay::kDelayTimeMs, kExponential, false, 16.0f, 2000.0f, 3.0f,
                      0.5f);

    // The tape echo: the table, input volume and intensity re-ranged.
    TapeEcho().SetSyncedDelayTable(table);
    SetParameterStepCount(kTapeEchoFirst + dsp::SpaceEchoLite::kDelayTimeSynced, steps, 0.0f, 1.0f);
    RedefineParameter(kTapeEchoFirst + dsp::SpaceEchoLite::kInputVolume, kLinear, false, -12.0f, 12.0f, 1.0f, 0.5f);
    RedefineParameter(kTapeEchoFirst + dsp::SpaceEchoLite::kIntensity, kLinear, false, 0.0f, 1.2f, 1.0f, 0.5f);
}

// Rate type 0 switches sync off and leaves the synced type as it was; 2 switches sync on and
// writes 2 - 1 = 1, the triplet setting.
void MasterDelay::ApplyRateType(uint32_t own, uint32_t midiSync, uint32_t rateSyncedType) {
    if (!IsOwnParameterChanged(own - FirstOwnId()))
        return;
    const float t = GetParameterValue(own);
    SetParameterPlain(midiSync, t > 0.0f ? 1.0f : 0.0f);
    if (t > 0.0f)
        SetParameterPlain(rateSyncedType, t - 1.0f);
}

bool MasterDelay::UpdateParameters(const dsp::ProcessContext& context) {
    ApplyRateType(kDelayRateType, kDelayFirst + dsp::Delay::kMidiSync, kDelayFirst + dsp::Delay::kRateSyncedType);
    ApplyRateType(kOctaverDelayRateType, kOctaverFirst + dsp::OctaverDelay::kMidiSync,
                  kOctaverFirst + dsp::OctaverDelay::kRateSyncedType);
    return Base::UpdateParameters(context);
}

uint64_t MasterDelay::GetRunningAlternative() noexcept {
    // With type 2 selected while 0 is still current, the result is 0 if fading on module change is
    // on, and 2 otherwise.
    const uint64_t selected = SelectedType();
    return selected != GetCurrent() && Flag(kFadeOnModuleChange - FirstOwnId()) ? GetCurrent() : selected;
}

}  // namespace Quillon::Processor
