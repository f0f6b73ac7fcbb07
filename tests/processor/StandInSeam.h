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
#include <algorithm>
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

// The frequency the part last received for voice v (Hz); parts by their
// routing number: 0 MultiSample1, 1 MultiSample2, 2 Synth1, 3 Synth2. A synth
// part's engine writes it into the "Freq" of all four engines of the voice.
inline float PartVoiceFrequency(Processor::Kestrion& k, uint32_t part, uint32_t v) {
    if (part < 2)
        return k.GetMultiSamplePart(part).GetEngine().GetVoiceFrequency(v);
    float hz = 0.0f;
    k.GetSynthPart(part - 2).GetEngine().GetVoice(v).GetParameterValue(dsp::VA3Osc::kFreq, &hz);
    return hz;
}

// What a part knows of voice v: its note, velocity, whether it plays.
struct VoiceRecord {
    uint8_t note = 0;
    uint8_t velocity = 0;
    uint8_t playing = 0;
};

// A synth part's engine keeps the voices it has started and hands note and
// velocity to the voice's granular engine at every start. A multi-sample
// part's voice player takes the kit note at every start (velocity goes to the
// kit alone), and the voice plays while it is in the SFZ master's active list
// (only when an instrument is loaded).
inline VoiceRecord PartVoice(Processor::Kestrion& k, uint32_t part, uint32_t v) {
    VoiceRecord r;
    if (part < 2) {
        Processor::MultiSampleEngine& engine = k.GetMultiSamplePart(part).GetEngine();
        constexpr uint32_t kMidiNote = Processor::SFZVoicePlayer::kFirstOwnId + Processor::SFZVoicePlayer::kMidiNote;
        r.note = uint8_t(engine.GetVoicePlayers().GetClone(v).GetParameterRecord(kMidiNote)->GetValue());
        r.playing = engine.GetVoiceBank(v) != nullptr ? 1 : 0;
        return r;
    }
    Processor::SynthEngine& engine = k.GetSynthPart(part - 2).GetEngine();
    dsp::SampleGranularOsc& granular = engine.GetVoice(v).GetGranular();
    r.note = uint8_t(granular.GetParameterRecord(dsp::SampleGranularOsc::kMidiNote)->GetValue());
    r.velocity = uint8_t(granular.GetParameterRecord(dsp::SampleGranularOsc::kVelocity)->GetValue());
    const auto started = engine.GetStartedVoices();
    r.playing = std::find(started.begin(), started.end(), v) != started.end() ? 1 : 0;
    return r;
}

// The multi-sample part's keyboard offset in semitones, one of the offset
// table's entries: "TuningMode" 1 with that "KeyboardOffset" step, or
// "TuningMode" 0 for none.
inline void SetKeyboardOffset(Processor::Kestrion& k, uint32_t part, float semitones) {
    using Engine = Processor::MultiSampleEngine;
    Engine& engine = k.GetMultiSamplePart(part).GetEngine();
    const auto& table = Engine::kKeyboardOffsets;
    const auto step = std::find(table.begin(), table.end(), semitones);
    engine.SetParameterPlain(Engine::kTuningMode, semitones == 0.0f || step == table.end() ? 0.0f : 1.0f);
    engine.SetParameterPlain(Engine::kKeyboardOffset, float(step == table.end() ? 6 : step - table.begin()));
}

// The seeds the synth part handed to voice v's engines.
inline const Processor::SynthEngine::VoiceSeeds& VoiceSeeds(Processor::Kestrion& k, uint32_t synthPart, uint32_t v) {
    return k.GetSynthPart(synthPart).GetEngine().GetVoiceSeeds(v);
}

// The wavetable voice v's wavetable oscillator plays.
struct WavetableView {
    const Processor::WavetableFrame* frames = nullptr;
    uint32_t frameCount = 0;
    uint8_t changed = 0;
};
inline WavetableView VoiceWavetable(Processor::Kestrion& k, uint32_t synthPart, uint32_t v) {
    const Processor::WavetableFields& w = k.GetSynthPart(synthPart).GetEngine().GetVoice(v).GetWavetable().wavetable;
    return {w.frameBase, w.frameCount, uint8_t(w.tableChanged ? 1 : 0)};
}

}  // namespace Quillon::test::standin
