#pragma once
// The one place where the processor's tests reach into stand-ins.
//
// Each function here observes or drives something that no surface of the
// processor (its parameters, GetParameterValue, feedback packets, the library
// boundary) shows while the subsystem is still a stand-in: what a part
// recorded of a voice, the layer's render counters, a voice killer's state,
// the stand-ins' call log, the master bus's test tone. When a real module
// replaces its stand-in, only the function here is rewritten against the real
// module (or dropped with its assertions); the tests calling it stay as they
// are.
#include <cstdint>
#include <type_traits>

#include "processor/Kestrion.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::test::standin {

// Parts by their routing number: 0 MultiSample1, 1 MultiSample2, 2 Synth1,
// 3 Synth2.
inline Processor::StandInPart& Part(Processor::Kestrion& k, uint32_t part) {
    if (part < 2)
        return k.GetMultiSamplePart(part);
    return k.GetSynthPart(part - 2);
}

// Every stand-in child reports each parameter write and reset it receives, in
// call order, to `observer` (null: to nobody).
inline void ObserveCalls(Processor::Kestrion& k, Processor::standins::StandInModule::IObserver* observer) {
    k.ForEachChild([observer](auto& child) {
        if constexpr (std::is_base_of_v<Processor::standins::StandInModule, std::decay_t<decltype(child)>>)
            child.SetObserver(observer);
    });
}

// The frequency the part last received for voice v (Hz).
inline float PartVoiceFrequency(Processor::Kestrion& k, uint32_t part, uint32_t v) {
    return Part(k, part).GetVoiceFrequency(v);
}

// What the part recorded of voice v: note, velocity, whether it plays.
inline const Processor::StandInPart::VoiceRecord& PartVoice(Processor::Kestrion& k, uint32_t part, uint32_t v) {
    return Part(k, part).GetVoiceRecord(v);
}

// The multi-sample part's keyboard offset in semitones (the engine's
// "KeyboardOffset" with "TuningMode" 1, once the engine exists).
inline void SetKeyboardOffset(Processor::Kestrion& k, uint32_t part, float semitones) {
    k.GetMultiSamplePart(part).SetKeyboardOffset(semitones);
}

// Blocks the layer rendered, and of those the ones it rendered in one call
// (sequential rendering rather than render jobs).
inline uint64_t LayerRenderedBlocks(Processor::Kestrion& k, uint32_t layer) {
    return k.GetLayer(layer).GetRenderedBlockCount();
}
inline uint64_t LayerSequentialBlocks(Processor::Kestrion& k, uint32_t layer) {
    return k.GetLayer(layer).GetSequentialBlockCount();
}

// Whether the layer's voice killer of voice v is fading out or has killed it.
inline bool IsVoiceBeingKilled(Processor::Kestrion& k, uint32_t layer, uint32_t v) {
    return k.GetLayer(layer).GetVoiceKillerState(v) != Processor::Layer::kPlaying;
}

// The master bus's test tone: a sine of kTestToneHz at kTestToneLevel on both
// outputs of the bus while on.
inline constexpr float kTestToneHz = Processor::MasterFXBus::kTestToneHz;
inline constexpr float kTestToneLevel = Processor::MasterFXBus::kTestToneScale;
inline void SetTestTone(Processor::Kestrion& k, bool on) {
    k.SetParameter(k.FirstChildId(Processor::Kestrion::kMasterFX) + Processor::MasterFXBus::kTestTone,
                   on ? 1.0f : 0.0f);
}

// The seeds and wavetable the synth part handed to voice v's engine.
inline const Processor::SynthEngines::VoiceSeeds& VoiceSeeds(Processor::Kestrion& k, uint32_t synthPart, uint32_t v) {
    return k.GetSynthPart(synthPart).GetVoiceSeeds(v);
}
inline const Processor::SynthEngines::WavetableView& VoiceWavetable(Processor::Kestrion& k, uint32_t synthPart,
                                                                    uint32_t v) {
    return k.GetSynthPart(synthPart).GetWavetable(v);
}

}  // namespace Quillon::test::standin
