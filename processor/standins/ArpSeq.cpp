/*
 * Builds the arpeggiator's parameter table: the constructor sizes the base module, gives the first
 * 14 ids to the clock, then defines selected ids by name. Events are handled by Process in the
 * header.
 */
#include "processor/standins/ArpSeq.h"

namespace Quillon::engine {

ArpSeqStandIn::ArpSeqStandIn(const std::string& name, INoteHelper* noteHelper)
    : StandInModule(name, kNumInputs, 0, kNumParameters, {{14, "Clock"}}), noteHelper_(noteHelper) {
    Define(kRateUnSynced, "RateUnSynced");
    Define(kRateSyncedType, "RateSyncedType");
    Define(kSwing, "Swing");
    // The number after the name is the step count, here 3.
    Define(kArpSeqMode, dsp::ModuleParam("ArpSeqMode", 3, 0.0f, 1.0f));
    Define(kArpMode, dsp::ModuleParam("ArpMode", 7, 0.0f, 1.0f));
    Define(kPlayMode, dsp::ModuleParam("PlayMode", 3, 0.0f, 1.0f));
    Define(kAllowDuplicatedNotes, dsp::ModuleParam("AllowDuplicatedNotes", 2, 0.0f, 1.0f));
    Define(kHold, "Hold");
    Define(kVelocityAmount, "VelocityAmount");
    Define(kRandomizeRate, "RandomizeRate");
    Define(kRandomizeMode, "RandomizeMode");
    Define(kSequenceLoading, "SequenceLoading");
}

}  // namespace Quillon::engine
