// Editor feedback: the frames of modulation sources and destinations, the
// visualiser values, the assigned sources and destinations, the grains and
// harmonics of the synth parts, the last voice's envelopes and LFOs, the
// auxiliary display signals and the sequencer's step feedback.
//
// Subsystems still built as stand-ins show what they have: values they keep
// as parameter records are read from there; display values they do not have
// yet (layer and insert-effect values, the master bus's delay and reverb, the
// random, function and envelope destination values, the matrix's display
// offsets, the synth parts' reported voices) read 0, or are taken from the
// real subsystem's operation as soon as its type provides it. The stand-in
// modulation section has no mono mask: the last voice's own modulator values
// are shown.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "processor/Kestrion.h"

namespace Quillon::Processor {

namespace {

using P = ProcessorParams;
using feedback::kNumDestinations;
using feedback::kNumPartials;
using feedback::kNumSources;

// The blob ids of the feedback records are processor-level parameters.
constexpr uint32_t kFirstId = Kestrion::kFirstProcessorParameterId;
static_assert(feedback::kGrainsId == kFirstId + P::kSynth1GrainsFeedback);
static_assert(feedback::kGrainsId + 1 == kFirstId + P::kSynth2GrainsFeedback);
static_assert(feedback::kHarmonicsId == kFirstId + P::kSynth1HarmonicsFeedback);
static_assert(feedback::kHarmonicsId + 1 == kFirstId + P::kSynth2HarmonicsFeedback);
static_assert(feedback::kBigChunkId == kFirstId + P::kFeedbackBigChunk);
static_assert(feedback::kVisualizersId == kFirstId + P::kVisualizersFeedbacks);
static_assert(feedback::kAssignedSourcesId == kFirstId + P::kAssignedSources);
static_assert(feedback::kAssignedDestinationsId == kFirstId + P::kAssignedDestinations);

// The modulation section's ids are flat ids: it is the first child.
using Mod = Modulations;
// Own records holding the bases of the macro destinations 0..7, in
// destination order.
constexpr uint32_t kMacroBaseIds[Mod::kMacroDestinationCount] = {Mod::kColour, Mod::kTime, Mod::kMorph, Mod::kMovement,
                                                                 Mod::kFxa,    Mod::kFxb,  Mod::kDelay, Mod::kReverb};
constexpr uint32_t LfoId(uint32_t lfo, uint32_t record) { return lfo * Mod::kLfoIds + record; }
constexpr uint32_t FunctionId(uint32_t function, uint32_t record) {
    return Mod::kFirstFunctionId + function * Mod::kFunctionIds + record;
}

float ClampDisplay(float v) noexcept { return std::isnan(v) ? 0.0f : (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v)); }

// A matrix entry counts while it is activated and its amount is not 0: the
// matrix keeps such entries in its assigned sets.
bool EntryCounts(Modulations& m, uint32_t d, uint32_t s) { return m.GetMatrix().IsAssigned(s, d); }

void ClearChannel(const dsp::ProcessContext& context, uint32_t channel) noexcept {
    if (context.auxOutputs != nullptr && channel < context.numAuxOutputs && context.auxOutputs[channel] != nullptr)
        std::memset(context.auxOutputs[channel], 0, sizeof(float) * context.numFrames);
}

// The harmonic oscillator of a synth part's reported voice (the voice it
// started last) when that voice runs the harmonic engine; null otherwise.
dsp::HarmonicOsc* ReportedHarmonicVoice(SynthEngines& part) noexcept {
    SynthEngine& engine = part.GetEngine();
    const auto started = engine.GetStartedVoices();
    if (started.empty() || started.back() >= SynthEngine::kNumVoices)
        return nullptr;
    EngineVariant& voice = engine.GetVoice(started.back());
    return voice.GetEngineType() == EngineVariant::kTypeHarmonic ? &voice.GetHarmonic() : nullptr;
}

// A display signal into an auxiliary output; the frames the oscillator has
// not filled are cleared.
void CopyChannel(const dsp::ProcessContext& context, uint32_t channel, const float* signal, uint32_t length) noexcept {
    if (context.auxOutputs == nullptr || channel >= context.numAuxOutputs || context.auxOutputs[channel] == nullptr)
        return;
    const uint32_t n = std::min(length, context.numFrames);
    std::memcpy(context.auxOutputs[channel], signal, sizeof(float) * n);
    std::memset(context.auxOutputs[channel] + n, 0, sizeof(float) * (context.numFrames - n));
}

}  // namespace

void feedback::FillHarmonicsRecord(const HarmonicDisplay& osc, HarmonicsRecord& out) noexcept {
    const uint32_t active = std::min(osc.activePartials1, osc.activePartials2);
    for (uint32_t i = 0; i < kNumPartials; ++i) {
        HarmonicsRecord::Partial& p = out.partials[i];
        const float a = osc.factors != nullptr ? osc.factors[i] : 0.0f;
        p.frequency = (a * osc.spread + 1.0f) * osc.baseFrequency;
        const bool shown = i < active && p.frequency <= osc.frequencyLimit;
        p.amplitude1 = shown && osc.amplitudes != nullptr ? osc.amplitudes[i] : 0.0f;
        p.amplitude2 = shown && osc.secondAmplitudes != nullptr ? osc.secondAmplitudes[i] : 0.0f;
    }
}

float Kestrion::GetDestinationFeedbackValue(uint32_t d) noexcept {
    Modulations& m = GetModulations();
    // d relative to the first destination of a group, or -1 before it.
    const auto from = [d](uint32_t first) { return int64_t(d) - int64_t(first); };
    float base = 0.0f;
    if (d < Mod::kGliderDestination) {
        base = m.GetParameter(kMacroBaseIds[d]);
    } else if (d == Mod::kGliderDestination) {
        base = GetGlider().GetParameter(KestrionGlider::kTime);
    } else if (d < Mod::kMultiSample1Destinations) {
        // Vibrato and Tremolo: "Amp", then the active rate.
        const auto k = uint32_t(from(Mod::kVibratoDestinations));
        const auto lfo = Mod::Lfo(Mod::kVibrato + k / 2);
        base = k % 2 == 0 ? m.GetParameter(LfoId(lfo, Mod::kLfoAmp)) : m.GetLfoActiveRate(lfo);
    } else if (d < Mod::kMultiSample2Destinations) {
        base = GetMultiSampleDestinationBase(GetMultiSamplePart(0), uint32_t(from(Mod::kMultiSample1Destinations)));
    } else if (d < Mod::kSynth1Destinations) {
        base = GetMultiSampleDestinationBase(GetMultiSamplePart(1), uint32_t(from(Mod::kMultiSample2Destinations)));
    } else if (d < Mod::kSynth2Destinations) {
        base = GetSynthDestinationBase(GetSynthPart(0), uint32_t(from(Mod::kSynth1Destinations)));
    } else if (d < Mod::kLayerADestinations) {
        base = GetSynthDestinationBase(GetSynthPart(1), uint32_t(from(Mod::kSynth2Destinations)));
    } else if (d < Mod::kLayerBDestinations) {
        base = GetLayer(0).GetFeedbackValue(uint32_t(from(Mod::kLayerADestinations)));
    } else if (d < Mod::kLfo1Destinations) {
        base = GetLayer(1).GetFeedbackValue(uint32_t(from(Mod::kLayerBDestinations)));
    } else if (d < Mod::kRandom1Destinations) {
        // LFO1, LFO2: active rate, "Amp", "PhaseInit".
        const auto k = uint32_t(from(Mod::kLfo1Destinations));
        const auto lfo = Mod::Lfo(Mod::kLfo1 + k / Mod::kLfoDestinationCount);
        const uint32_t which = k % Mod::kLfoDestinationCount;
        base = which == 0 ? m.GetLfoActiveRate(lfo)
                          : m.GetParameter(LfoId(lfo, which == 1 ? Mod::kLfoAmp : Mod::kLfoPhaseInit));
    } else if (d < Mod::kFunction1Destinations) {
        const auto k = uint32_t(from(Mod::kRandom1Destinations));
        base = m.GetRandomParameterValue(k / Mod::kRandomDestinationCount, k % Mod::kRandomDestinationCount);
    } else if (d < Mod::kEnvelopeDestinations) {
        // Function generators are matrix sources 9 and 10.
        constexpr uint32_t kFunction1Source = 9;
        const auto k = uint32_t(from(Mod::kFunction1Destinations));
        base = m.GetFunctionParameterValue(kFunction1Source + k / Mod::kFunctionDestinationCount,
                                           k % Mod::kFunctionDestinationCount);
    } else if (d < Mod::kLayerAInsertDestinations) {
        // Envelopes are matrix sources 11..16.
        constexpr uint32_t kFirstEnvelopeSource = 11;
        const auto k = uint32_t(from(Mod::kEnvelopeDestinations));
        base = m.GetEnvelopeParameterValue(kFirstEnvelopeSource + k / Mod::kEnvelopeDestinationCount,
                                           k % Mod::kEnvelopeDestinationCount);
    } else if (d < Mod::kLayerBInsertDestinations) {
        base = GetLayer(0).GetInsertFxFeedbackValue(uint32_t(from(Mod::kLayerAInsertDestinations)));
    } else if (d < Mod::kMasterDelayDestinations) {
        base = GetLayer(1).GetInsertFxFeedbackValue(uint32_t(from(Mod::kLayerBInsertDestinations)));
    } else if (d < Mod::kMasterReverbDestinations) {
        base = Child<kMasterFX>().GetDelayDestinationValue(uint32_t(from(Mod::kMasterDelayDestinations)));
    } else if (d < Mod::kProcessorDestination) {
        base = Child<kMasterFX>().GetReverbDestinationValue(uint32_t(from(Mod::kMasterReverbDestinations)));
    } else if (d == Mod::kProcessorDestination) {
        using Arp = engine::ArpSeq<16>;
        auto& arp = GetArpSeq();
        base = arp.GetParameter(Arp::kClockSynced) != 0.0f ? arp.GetParameter(Arp::kClockSyncedRate)
                                                           : arp.GetParameter(Arp::kRateUnSynced);
    } else {
        return 0.0f;
    }
    return ClampDisplay(base + m.GetDisplayOffset(d));
}

void Kestrion::CollectEditorFeedback(const dsp::ProcessContext& context) noexcept {
    EditorFeedbackState& f = editorFeedback;
    const uint32_t c = f.frameCounter;
    if (c % feedback::kBlocksPerSample == 0)
        SampleFrames(c / feedback::kBlocksPerSample);
    if (c == feedback::kBlocksPerFrame - 1) {
        PublishFrames();
        UpdateAssignedSources();
        UpdateAssignedDestinations();
        UpdateSynthDisplays();
        PushLastVoicePackets();
    } else {
        f.frameCounter = c + 1;
    }
    WriteAuxiliarySignals(context);
}

// Sample k (0..7) of every source and destination into the buffer being
// filled, and that buffer's visualiser values.
void Kestrion::SampleFrames(uint32_t k) noexcept {
    EditorFeedbackState& f = editorFeedback;
    auto& frame = f.frames[f.frameBuffer];
    Modulations& m = GetModulations();
    const uint32_t voice = m.GetLastStartedVoice();
    for (uint32_t i = 0; i < kNumSources; ++i)
        frame[feedback::kSamplesPerFrame * i + k] = feedback::EncodeSourceSample(m.GetVoiceSourceValue(voice, i));
    for (uint32_t d = 0; d < kNumDestinations; ++d)
        frame[feedback::kFirstDestinationByte + feedback::kSamplesPerFrame * d + k] =
            feedback::EncodeDestinationSample(GetDestinationFeedbackValue(d));
    auto& visualisers = f.visualisers[f.frameBuffer];
    for (uint32_t j = 0; j < feedback::kNumVisualiserValues; ++j)
        visualisers[j] = GetDestinationFeedbackValue(feedback::kVisualiserDestinations[j]);
}

// Every 32nd block: the filled buffer goes out and the next one is filled, so
// a published buffer stays untouched while the other two fill.
void Kestrion::PublishFrames() noexcept {
    EditorFeedbackState& f = editorFeedback;
    if (!presetLoading) {
        PushBlobPacket(feedback::kBigChunkId, feedback::kFrameBytes, f.frames[f.frameBuffer].data());
        PushBlobPacket(feedback::kVisualizersId, sizeof(float) * feedback::kNumVisualiserValues,
                       f.visualisers[f.frameBuffer].data());
    }
    f.frameCounter = 0;
    f.frameBuffer = (f.frameBuffer + 1) % feedback::kFrameBuffers;
}

void Kestrion::UpdateAssignedSources() noexcept {
    Modulations& m = GetModulations();
    bool changed = false;
    for (uint32_t s = 0; s < kNumSources; ++s) {
        bool any = false;
        for (uint32_t d = 0; d < kNumDestinations && !any; ++d)
            any = EntryCounts(m, d, s);
        const uint8_t value = any ? 255 : 0;
        changed = changed || editorFeedback.assignedSources[s] != value;
        editorFeedback.assignedSources[s] = value;
    }
    if (changed && !presetLoading)
        PushBlobPacket(feedback::kAssignedSourcesId, kNumSources, editorFeedback.assignedSources.data());
}

void Kestrion::UpdateAssignedDestinations() noexcept {
    Modulations& m = GetModulations();
    bool changed = false;
    for (uint32_t d = 0; d < kNumDestinations; ++d) {
        bool any = false;
        for (uint32_t s = 0; s < Modulations::kNumSources && !any; ++s)
            any = EntryCounts(m, d, s);
        const uint8_t value = any ? 1 : 0;
        changed = changed || editorFeedback.assignedDestinations[d] != value;
        editorFeedback.assignedDestinations[d] = value;
    }
    if (changed && !presetLoading)
        PushBlobPacket(feedback::kAssignedDestinationsId, kNumDestinations, editorFeedback.assignedDestinations.data());
}

// The grains and harmonics records of the two synth parts. A part reports the
// last voice of its engine's voice list. The harmonics record shows that
// voice's partials when it runs the harmonic engine: frequency (r(k) R + 1) f0
// from the ratio indices r, the smoothed "Ratio" R and the fundamental, the
// left and right amplitudes, within the partial and render counts and the
// 16 kHz ceiling.
void Kestrion::UpdateSynthDisplays() noexcept {
    for (uint32_t s = 0; s < kNumSynthParts; ++s) {
        FillGrainsRecord(s);
        editorFeedback.harmonics[s] = feedback::HarmonicsRecord{};
        if (const dsp::HarmonicOsc* osc = ReportedHarmonicVoice(GetSynthPart(s))) {
            feedback::HarmonicDisplay display;
            display.factors = osc->GetRatioIndices();
            display.amplitudes = osc->GetAmplitudes(0);
            display.secondAmplitudes = osc->GetAmplitudes(1);
            display.spread = osc->GetRatio();
            display.baseFrequency = osc->GetFundamental();
            display.activePartials1 = osc->GetPartialCount();
            display.activePartials2 = osc->GetRenderCount();
            display.frequencyLimit = dsp::HarmonicOsc::kCeilingHz;
            feedback::FillHarmonicsRecord(display, editorFeedback.harmonics[s]);
        }
        if (presetLoaded && !presetLoading) {
            PushBlobPacket(feedback::kGrainsId + s, sizeof(feedback::GrainsRecord), &editorFeedback.grains[s]);
            PushBlobPacket(feedback::kHarmonicsId + s, sizeof(feedback::HarmonicsRecord), &editorFeedback.harmonics[s]);
        }
    }
}

// The grains record of synth part s: the grains of its reported voice (the
// voice it started last) when that voice runs the granular engine with
// "GranularOn", else that voice's play position in the sample player; no
// grains for any other engine or no voice.
void Kestrion::FillGrainsRecord(uint32_t part) noexcept {
    feedback::GrainsRecord& record = editorFeedback.grains[part];
    record.count = 0;
    SynthEngine& engine = GetSynthPart(part).GetEngine();
    const auto started = engine.GetStartedVoices();
    if (started.empty() || started.back() >= SynthEngine::kNumVoices)
        return;
    EngineVariant& voice = engine.GetVoice(started.back());
    if (voice.GetRunningAlternative() != EngineVariant::kSampleGranular)
        return;
    dsp::SampleGranularOsc& osc = voice.GetGranular();
    std::array<feedback::GrainDisplay::Grain, feedback::kMaxGrains> grains{};
    feedback::GrainDisplay display;
    display.playsGrains = osc.GetParameterRecord(dsp::SampleGranularOsc::kGranularOn)->GetValue() != 0.0f;
    if (display.playsGrains) {
        osc.ForEachGrain([&](uint32_t slot, double position) {
            grains[display.numGrains++] = {int32_t(slot), position};
            return display.numGrains < grains.size();
        });
        display.grains = grains.data();
    } else {
        display.currentSlot = osc.GetCurrentSlot();
        display.playPosition = osc.GetReadHead(0, 0);
    }
    const uint32_t firstSlot = part * dsp::SampleGranularOsc::kNumSlots;
    feedback::FillGrainsRecord(
        display,
        [&](int32_t slot) -> uint32_t {
            const dsp::SmartSampleData* sample = sampleManager.GetSample(firstSlot + uint32_t(slot));
            return sample ? sample->GetNumFrames() : 0;
        },
        record);
}

// The envelopes and LFOs of the most recently started voice; a modulator
// that runs mono reports its shared copy.
void Kestrion::PushLastVoicePackets() noexcept {
    if (presetLoading)
        return;
    Modulations& m = GetModulations();
    const uint32_t v = m.GetLastStartedVoice();
    const auto envelope = [&](uint32_t e, bool ended) {
        const bool finished = ended || !m.IsEnvelopeRunning(e);  // one nothing reads rests: shown as ended
        const uint32_t first = Modulations::kFirstEnvelopeId + e * Modulations::kEnvelopeIds;
        const uint32_t stateId = first + Modulations::kEnvelopeOutState;
        const uint32_t phaseId = first + Modulations::kEnvelopeOutStatePhase;
        PushValuePacket(stateId, finished ? 0.0f : m.GetEnvelopeVoiceParameter(e, v, Modulations::kEnvelopeOutState));
        PushValuePacket(phaseId,
                        finished ? 0.0f : m.GetEnvelopeVoiceParameter(e, v, Modulations::kEnvelopeOutStatePhase));
    };
    // A multi-sample voice has ended when the kit's players of every loaded
    // microphone slot have it free.
    const auto sampleVoiceFree = [&](uint32_t part) {
        const SFZMaster& master = GetSfzMaster(part);
        for (uint32_t mic = 0; mic < SFZMaster::kNumMicrophones; ++mic) {
            if (!master.IsMicrophoneLoaded(mic))
                continue;
            for (uint32_t bank = 0; bank < SFZMaster::kNumBanks; ++bank)
                if (!SfzPlayerIsVoiceFree(master.GetKitPlayer(bank, mic), v))
                    return false;
        }
        return true;
    };
    // Each part through its voice face: a part type without one fails to
    // compile here.
    const auto finished = [v](ILayerPart& part) { return part.IsVoiceFinished(v); };
    envelope(Modulations::kSynth1VCAEnv, finished(GetSynthPart(0)));
    envelope(Modulations::kSynth2VCAEnv, finished(GetSynthPart(1)));
    envelope(Modulations::kMultiSample1VCAEnv, sampleVoiceFree(0) || finished(GetMultiSamplePart(0)));
    envelope(Modulations::kMultiSample2VCAEnv, sampleVoiceFree(1) || finished(GetMultiSamplePart(1)));
    envelope(Modulations::kLayerAFilterEnv, false);
    envelope(Modulations::kLayerBFilterEnv, false);
    for (const uint32_t function : {0u, 1u}) {
        for (const uint32_t record : {Mod::kFunctionFeedbackNextPoint, Mod::kFunctionFeedbackPositionInSegment}) {
            const uint32_t id = FunctionId(function, record);
            PushValuePacket(id, m.GetVoiceParameter(id, v));
        }
    }
    for (const uint32_t lfo : {uint32_t(Mod::kLfo1), uint32_t(Mod::kLfo2)}) {
        for (const uint32_t record : {Mod::kLfoCurrentPhaseFeedback, Mod::kLfoCurrentValueLFeedback}) {
            const uint32_t id = LfoId(lfo, record);
            PushValuePacket(id, m.GetVoiceParameter(id, v));
        }
    }
}

// Auxiliary outputs 0-1 (synth part 1) and 2-3 (synth part 2) carry the
// harmonic oscillator's display signals of the part's reported voice; with no
// such voice they are cleared.
void Kestrion::WriteAuxiliarySignals(const dsp::ProcessContext& context) noexcept {
    for (uint32_t ch = 0; ch < kNumAuxOutputs; ++ch) {
        const uint32_t part = ch / 2;
        const dsp::HarmonicOsc* osc = part < kNumSynthParts ? ReportedHarmonicVoice(GetSynthPart(part)) : nullptr;
        if (osc != nullptr)
            CopyChannel(context, ch, osc->GetDisplaySignal(ch % 2), osc->GetDisplaySignalLength());
        else
            ClearChannel(context, ch);
    }
}

void Kestrion::PublishSequencerStepFeedback() noexcept {
    if (presetLoading)
        return;
    feedback::PublishSequencerSteps(
        GetArpSeq().LaneGeneratedFlags(), GetArpSeq().GetParameter(engine::ArpSeq<16>::kSequenceLoading),
        [this](uint32_t id) { return GetParameter(id); }, [this](uint32_t id, float v) { PushValuePacket(id, v); });
}

}  // namespace Quillon::Processor
