#pragma once
// The one place where the processor's tests reach into stand-ins.
//
// Each function here observes or drives something that no surface of the
// processor (its parameters, GetParameterValue, feedback packets, the library
// boundary) shows while the subsystem is still a stand-in: what a part's
// engine recorded of a voice, the seeds and tables it holds, the stand-ins'
// call log. When a real module
// replaces its stand-in, only the function here is rewritten against the real
// module (or dropped with its assertions); the tests calling it stay as they
// are.
#include <cstdint>
#include <type_traits>

#include "processor/Kestrion.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::test::standin {

// Every stand-in child reports each parameter write and reset it receives, in
// call order, to `observer` (null: to nobody).
inline void ObserveCalls(Processor::Kestrion& k, Processor::standins::StandInModule::IObserver* observer) {
    k.ForEachChild([observer](auto& child) {
        if constexpr (std::is_base_of_v<Processor::standins::StandInModule, std::decay_t<decltype(child)>>)
            child.SetObserver(observer);
    });
}

// The frequency the part's engine last received for voice v (Hz); parts by
// their routing number: 0 MultiSample1, 1 MultiSample2, 2 Synth1, 3 Synth2.
inline float PartVoiceFrequency(Processor::Kestrion& k, uint32_t part, uint32_t v) {
    if (part < 2)
        return k.GetMultiSamplePart(part).GetEngine().GetVoiceFrequency(v);
    return k.GetSynthPart(part - 2).GetEngine().GetVoiceFrequency(v);
}

// What the part's engine recorded of voice v: note, velocity, whether it plays.
inline const Processor::standins::VoiceRecord& PartVoice(Processor::Kestrion& k, uint32_t part, uint32_t v) {
    if (part < 2)
        return k.GetMultiSamplePart(part).GetEngine().GetVoiceRecord(v);
    return k.GetSynthPart(part - 2).GetEngine().GetVoiceRecord(v);
}

// The multi-sample part's keyboard offset in semitones (the engine's
// "KeyboardOffset" with "TuningMode" 1, once the engine exists).
inline void SetKeyboardOffset(Processor::Kestrion& k, uint32_t part, float semitones) {
    k.GetMultiSamplePart(part).GetEngine().SetKeyboardOffset(semitones);
}

// The seeds and wavetable the synth part handed to voice v's engine.
inline const Processor::SynthEngine::VoiceSeeds& VoiceSeeds(Processor::Kestrion& k, uint32_t synthPart, uint32_t v) {
    return k.GetSynthPart(synthPart).GetEngine().GetVoiceSeeds(v);
}
inline const Processor::SynthEngine::WavetableView& VoiceWavetable(Processor::Kestrion& k, uint32_t synthPart,
                                                                   uint32_t v) {
    return k.GetSynthPart(synthPart).GetEngine().GetWavetable(v);
}

}  // namespace Quillon::test::standin
