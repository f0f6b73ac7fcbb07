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
#include <cmath>
#include <cstring>
#include <type_traits>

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

// Modulation-section ids (its local ids are flat ids: it is the first child).
constexpr uint32_t kOwnBaseIds[8] = {16724, 16725, 16723, 16726, 16727, 16728, 16729, 16730};
constexpr uint32_t kLfoRate = 15;  // LFO records (Modulations::kLfoIds per LFO)
constexpr uint32_t kLfoParameter6 = 6;
constexpr uint32_t kFunction1 = 188;  // function generators, 351 ids each
constexpr uint32_t kFunction2 = 539;
constexpr uint32_t kFunctionValue1 = 18;
constexpr uint32_t kFunctionValue2 = 19;

float ClampDisplay(float v) noexcept { return std::isnan(v) ? 0.0f : (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v)); }

// Whether a part's voice-finished test says the voice has ended; a part
// without a voice face has none.
template <class Part>
bool IsPartVoiceFinished(Part& part, uint32_t v) {
    if constexpr (std::is_base_of_v<ILayerPart, Part>)
        return static_cast<ILayerPart&>(part).IsVoiceFinished(v);
    else
        return false;
}

// A matrix entry counts while it is activated and its amount is not 0 (the
// stand-in section keeps both as records; the real one marks such entries).
bool EntryCounts(Modulations& m, uint32_t d, uint32_t s) {
    const uint32_t entry = d * Modulations::kNumSources + s;
    return m.GetMatrixParameter(Modulations::kMatrixEntries + entry) > 0.5f && m.GetMatrixParameter(entry) != 0.0f;
}

void ClearChannel(const dsp::ProcessContext& context, uint32_t channel) noexcept {
    if (context.auxOutputs != nullptr && channel < context.numAuxOutputs && context.auxOutputs[channel] != nullptr)
        std::memset(context.auxOutputs[channel], 0, sizeof(float) * context.numFrames);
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
    float base = 0.0f;
    if (d < 8) {
        base = m.GetParameter(kOwnBaseIds[d]);
    } else if (d == 8) {
        base = GetGlider().GetParameter(KestrionGlider::kTime);
    } else if (d < 13) {
        // Vibrato (9, 10) and Tremolo (11, 12): rate record, then the active
        // rate, which the stand-in LFOs do not have.
        const uint32_t lfo = (d - 9) / 2;
        base = (d - 9) % 2 == 0 ? m.GetParameter(lfo * Modulations::kLfoIds + kLfoRate) : 0.0f;
    } else if (d < 21) {
        base = GetMultiSampleDestinationBase(GetMultiSamplePart(0), d - 13);
    } else if (d < 29) {
        base = GetMultiSampleDestinationBase(GetMultiSamplePart(1), d - 21);
    } else if (d < 37) {
        base = GetSynthDestinationBase(GetSynthPart(0), d - 29);
    } else if (d < 45) {
        base = GetSynthDestinationBase(GetSynthPart(1), d - 37);
    } else if (d < 57) {
        base = GetLayer(0).GetFeedbackValue(d - 45);
    } else if (d < 69) {
        base = GetLayer(1).GetFeedbackValue(d - 57);
    } else if (d < 75) {
        // LFO1 (69..71), LFO2 (72..74): active rate, record 15, record 6.
        const uint32_t first = (2 + (d - 69) / 3) * Modulations::kLfoIds;
        const uint32_t k = (d - 69) % 3;
        base = k == 0 ? 0.0f : m.GetParameter(first + (k == 1 ? kLfoRate : kLfoParameter6));
    } else if (d < 83) {
        base = m.GetRandomParameterValue((d - 75) / 4, (d - 75) % 4);
    } else if (d < 87) {
        base = m.GetFunctionParameterValue(9 + (d - 83) / 2, (d - 83) % 2);
    } else if (d < 123) {
        base = m.GetEnvelopeParameterValue(11 + (d - 87) / 6, (d - 87) % 6);
    } else if (d < 140) {
        base = GetLayer(0).GetInsertFxFeedbackValue(d - 123);
    } else if (d < 157) {
        base = GetLayer(1).GetInsertFxFeedbackValue(d - 140);
    } else if (d < 166) {
        base = Child<kMasterFX>().GetDelayParameterPlain(d - 157);
    } else if (d < 171) {
        base = Child<kMasterFX>().GetReverbParameterPlain(d - 166);
    } else if (d == 171) {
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
// last voice of its engine's voice list; the stand-in engines have no voices,
// so their records show no grains and no partials.
void Kestrion::UpdateSynthDisplays() noexcept {
    for (uint32_t s = 0; s < kNumSynthParts; ++s) {
        editorFeedback.grains[s].count = 0;
        editorFeedback.harmonics[s] = feedback::HarmonicsRecord{};
        if (presetLoaded && !presetLoading) {
            PushBlobPacket(feedback::kGrainsId + s, sizeof(feedback::GrainsRecord), &editorFeedback.grains[s]);
            PushBlobPacket(feedback::kHarmonicsId + s, sizeof(feedback::HarmonicsRecord), &editorFeedback.harmonics[s]);
        }
    }
}

// The envelopes and LFOs of the most recently started voice.
void Kestrion::PushLastVoicePackets() noexcept {
    if (presetLoading)
        return;
    Modulations& m = GetModulations();
    const uint32_t v = m.GetLastStartedVoice();
    const auto envelope = [&](uint32_t e, bool finished) {
        const uint32_t first = Modulations::kFirstEnvelopeId + e * Modulations::kEnvelopeIds;
        const uint32_t stateId = first + Modulations::kEnvelopeOutState;
        const uint32_t phaseId = first + Modulations::kEnvelopeOutStatePhase;
        PushValuePacket(stateId, finished ? 0.0f : m.GetEnvelopeVoiceParameter(e, v, Modulations::kEnvelopeOutState));
        PushValuePacket(phaseId,
                        finished ? 0.0f : m.GetEnvelopeVoiceParameter(e, v, Modulations::kEnvelopeOutStatePhase));
    };
    // A multi-sample voice has ended when the kit's player of every loaded
    // microphone slot has it free.
    const auto sampleVoiceFree = [&](uint32_t part) {
        SFZMaster& master = GetSfzMaster(part);
        for (uint32_t mic = 0; mic < SFZMaster::kNumMicrophones; ++mic)
            for (uint32_t bank = 0; bank < SFZMaster::kNumBanks; ++bank)
                if (const SfzPlayer* player = master.GetPlayer(bank, mic); player && !player->IsVoiceFree(v))
                    return false;
        return true;
    };
    envelope(Modulations::kSynth1VCAEnv, IsPartVoiceFinished(GetSynthPart(0), v));
    envelope(Modulations::kSynth2VCAEnv, IsPartVoiceFinished(GetSynthPart(1), v));
    envelope(Modulations::kMultiSample1VCAEnv, sampleVoiceFree(0) || IsPartVoiceFinished(GetMultiSamplePart(0), v));
    envelope(Modulations::kMultiSample2VCAEnv, sampleVoiceFree(1) || IsPartVoiceFinished(GetMultiSamplePart(1), v));
    envelope(Modulations::kLayerAFilterEnv, false);
    envelope(Modulations::kLayerBFilterEnv, false);
    for (const uint32_t function : {kFunction1, kFunction2}) {
        PushValuePacket(function + kFunctionValue1, m.GetParameter(function + kFunctionValue1));
        PushValuePacket(function + kFunctionValue2, m.GetParameter(function + kFunctionValue2));
    }
    for (const uint32_t lfo : {2u, 3u}) {  // LFO1, LFO2
        const uint32_t first = lfo * Modulations::kLfoIds;
        const uint32_t phase = first + Modulations::kLfoCurrentPhaseFeedback;
        const uint32_t value = first + Modulations::kLfoCurrentValueLFeedback;
        PushValuePacket(phase, m.GetParameter(phase));
        PushValuePacket(value, m.GetParameter(value));
    }
}

// Auxiliary outputs 0-1 (synth part 1) and 2-3 (synth part 2) carry the
// harmonic oscillator's display signals of the part's reported voice; with no
// such voice (always, while the engines are stand-ins) they are cleared.
void Kestrion::WriteAuxiliarySignals(const dsp::ProcessContext& context) noexcept {
    for (uint32_t ch = 0; ch < kNumAuxOutputs; ++ch)
        ClearChannel(context, ch);
}

void Kestrion::PublishSequencerStepFeedback() noexcept {
    if (presetLoading)
        return;
    feedback::PublishSequencerSteps(
        sequencerStepChanges, GetArpSeq().GetParameter(engine::ArpSeqStandIn::kSequenceLoading),
        [this](uint32_t id) { return GetParameter(id); }, [this](uint32_t id, float v) { PushValuePacket(id, v); });
}

}  // namespace Quillon::Processor
