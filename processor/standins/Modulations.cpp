/*
 * Keeps envelope and source state for each voice and lays out the modulation buffers. StartVoice
 * opens a voice's envelopes, SetVoiceGate closes their gates, and the next ProcessVoices that
 * lists the voice ends them and writes the amplitude signals as 1 or 0. Source values live in a
 * per-voice or a shared store, chosen by a bit in sharedSources_, and their setters mark
 * changedSources_ until ProcessVoices clears it. DoInit sizes the buffers and has to run before
 * any signal can be written.
 */
#include "processor/standins/Modulations.h"

#include <algorithm>

namespace Quillon::Processor {

namespace {
// The index picks the id block in the constructor, so the order here has to follow the order of
// the child blocks.
constexpr const char* kLfoNames[] = {"Vibrato", "Tremolo", "LFO1", "LFO2"};
constexpr const char* kEnvelopeNames[] = {"Synth1_VCAEnv",       "Synth2_VCAEnv",     "MultiSample1_VCAEnv",
                                          "MultiSample2_VCAEnv", "LayerA_Filter_Env", "LayerB_Filter_Env"};
// Own records in id order from 16722; the later ones are the modulator switches.
constexpr const char* kOwnNames[] = {"Modwheel", "Morph", "Colour", "Time",  "Movement",
                                     "FXA",      "FXB",   "Delay",  "Reverb"};
}  // namespace

// The child blocks are laid end to end in id order. The last one takes whatever remains from
// kFirstOwnId, so resizing an earlier block also means moving the id constants behind it.
Modulations::Modulations()
    : StandInModule("", 0, 0, kNumParameters,
                    {{kLfoIds, "Vibrato"},
                     {kLfoIds, "Tremolo"},
                     {kLfoIds, "LFO1"},
                     {kLfoIds, "LFO2"},
                     {18, "Random1"},
                     {18, "Random2"},
                     {26, "SampleAndHold1"},
                     {26, "SampleAndHold2"},
                     {351, "Function1"},
                     {351, "Function2"},
                     {kEnvelopeIds, kEnvelopeNames[0]},
                     {kEnvelopeIds, kEnvelopeNames[1]},
                     {kEnvelopeIds, kEnvelopeNames[2]},
                     {kEnvelopeIds, kEnvelopeNames[3]},
                     {kEnvelopeIds, kEnvelopeNames[4]},
                     {kEnvelopeIds, kEnvelopeNames[5]},
                     {26, "Curve1"},
                     {26, "Curve2"},
                     {26, "Curve3"},
                     {26, "Curve4"},
                     {26, "Curve5"},
                     {kMatrixEntries, "MatrixAmount"},
                     {kMatrixEntries, "MatrixActive"},
                     {kMatrixEntries, "MatrixCurve"},
                     {kNumParameters - kFirstOwnId, "Switch"}}) {
    for (uint32_t k = 0; k < 4; ++k) {
        const std::string prefix = std::string(kLfoNames[k]) + "_";
        Define(k * kLfoIds + kLfoCurrentPhaseFeedback, dsp::ModuleParam(prefix + "CurrentPhaseFeedback"));
        Define(k * kLfoIds + kLfoCurrentValueLFeedback, dsp::ModuleParam(prefix + "CurrentValueLFeedback"));
    }
    for (uint32_t k = 0; k < 6; ++k) {
        // Envelope k starts k whole blocks after the first: LayerA_Filter_Env, k = 4, begins at
        // kFirstEnvelopeId + 4 * kEnvelopeIds.
        const uint32_t first = kFirstEnvelopeId + k * kEnvelopeIds;
        const std::string prefix = std::string(kEnvelopeNames[k]) + "_";
        Define(first + kEnvelopeReleaseMode, dsp::ModuleParam(prefix + "ReleaseMode"));
        Define(first + kEnvelopeGateIn, dsp::ModuleParam(prefix + "GateIn"));
        Define(first + kEnvelopeOutState, dsp::ModuleParam(prefix + "OutState"));
        Define(first + kEnvelopeOutStatePhase, dsp::ModuleParam(prefix + "OutStatePhase"));
    }
    // Nine names on consecutive ids: Modwheel gets 16722 and Reverb 16730.
    for (uint32_t k = 0; k < sizeof(kOwnNames) / sizeof(kOwnNames[0]); ++k)
        Define(kFirstOwnId + k, kOwnNames[k]);
    Define(kLayerAVCFPoly, "LayerAVCFPoly");
    Define(kLayerBVCFPoly, "LayerBVCFPoly");
    scheduler_.Start("DSP Scheduler", nullptr);
}

void Modulations::DoInit(uint32_t blockSize, float) {
    // Each buffer is a padded block with kHead values in front of the signal. The stride comes
    // first because every size below is computed from it.
    stride_ = dsp::PaddedBlockSize(blockSize) + kHead;
    // Zero-filled: every marker 0 (no route), every signal silent.
    monoDestinations_.assign(size_t(kNumDestinations) * stride_, 0.0f);
    // Grouped by voice, then destination; GetVoiceDestinationBuffer relies on this order.
    voiceDestinations_.assign(size_t(kNumVoices) * kNumDestinations * stride_, 0.0f);
    voiceSourceBuffers_.assign(size_t(kNumVoices) * kNumSources * stride_, 0.0f);
    // Grouped the other way round, by envelope and then voice, as ProcessVoices and
    // GetEnvelopeBuffer index it.
    envelopeBuffers_.assign(size_t(kNumEnvelopes) * kNumVoices * stride_, 0.0f);
    // These pointers lead into envelopeBuffers_, so they are taken after its assign, which may
    // move the storage. Any later resize must refresh them too.
    for (uint32_t layer = 0; layer < 2; ++layer)
        for (uint32_t v = 0; v < kNumVoices; ++v)
            filterEnvelopeSignals_[layer][v] = GetEnvelopeBuffer(kLayerAFilterEnv + layer, v);
}

// Here i counts from the first matrix id; the bound keeps a large i from reaching the parameters
// behind the matrix.
bool Modulations::SetMatrixParameter(uint32_t i, float normalised) {
    if (i >= kMatrixParameters)
        return false;
    return SetParameter(kFirstMatrixId + i, normalised);
}

float Modulations::GetMatrixParameter(uint32_t i) {
    return i < kMatrixParameters ? GetParameter(kFirstMatrixId + i) : 0.0f;
}

const float* Modulations::GetMonoDestinationBuffer(uint32_t destination) const noexcept {
    return destination < kNumDestinations ? Buffer(monoDestinations_, destination) : nullptr;
}

const float* Modulations::GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) const noexcept {
    if (voice >= kNumVoices || destination >= kNumDestinations)
        return nullptr;
    return Buffer(voiceDestinations_, voice * kNumDestinations + destination);
}

const float* Modulations::GetVoiceSourceBuffer(uint32_t voice, uint32_t source) const noexcept {
    if (voice >= kNumVoices || source >= kNumSources)
        return nullptr;
    return Buffer(voiceSourceBuffers_, voice * kNumSources + source);
}

const float* Modulations::GetEnvelopeBuffer(uint32_t envelope, uint32_t voice) const noexcept {
    if (envelope >= kNumEnvelopes || voice >= kNumVoices)
        return nullptr;
    return Buffer(envelopeBuffers_, envelope * kNumVoices + voice);
}

bool Modulations::RefreshCurveTables() {
    Notify("RefreshCurveTables", 0, 0.0f);
    return true;
}

// Voices that are not listed keep their old state and signal, even if their gate has closed
// meanwhile.
void Modulations::ProcessVoices(const dsp::ProcessContext& context, const VoiceList& voices) {
    // Closed gates end their envelopes (no release phase in the stand-in).
    for (const uint32_t v : voices)
        for (auto& envelope : envelopes_)
            if (!envelope[v].gate)
                envelope[v].out = 0;
    // The amplitude envelopes' signals: 1 while the gate is open, else 0.
    const uint32_t frames = std::min(context.numFrames, stride_ - kHead);
    // The loop needs the amplitude envelopes' ids to be consecutive. The filter envelopes' signals
    // are not written here.
    for (uint32_t e = kSynth1VCAEnv; e <= kMultiSample2VCAEnv; ++e) {
        for (const uint32_t v : voices) {
            // The buffers are empty until DoInit has run.
            if (envelopeBuffers_.empty() || v >= kNumVoices)
                continue;
            float* signal = envelopeBuffers_.data() + size_t(e * kNumVoices + v) * stride_ + kHead;
            std::fill(signal, signal + frames, envelopes_[e][v].gate ? 1.0f : 0.0f);
        }
    }
    // Clears the marks of all sources, even when no voice was listed, so they have to be read
    // before this call.
    changedSources_ = 0;
}

// The index is relative to the envelope's own block, not a global parameter id. Between
// SetVoiceGate and the next ProcessVoices the gate reads 0 while the out state still reads 1.
float Modulations::GetEnvelopeVoiceParameter(uint32_t envelope, uint32_t voice, uint32_t index) const noexcept {
    if (envelope >= kNumEnvelopes || voice >= kNumVoices)
        return 0.0f;
    const EnvelopeVoice& e = envelopes_[envelope][voice];
    if (index == kEnvelopeGateIn)
        return e.gate ? 1.0f : 0.0f;
    if (index == kEnvelopeOutState)
        return e.out ? 1.0f : 0.0f;
    return 0.0f;
}

// A voice that is already sounding is simply reopened, which also undoes a gate closed since the
// last block.
void Modulations::StartVoice(uint32_t voice, uint32_t, bool) {
    if (voice >= kNumVoices)
        return;
    for (auto& envelope : envelopes_)
        envelope[voice] = EnvelopeVoice{1, 1};
    lastStartedVoice_ = voice;
}

// Closes the gates whatever the second argument is; the out state stays set until ProcessVoices
// sees the closed gate.
void Modulations::SetVoiceGate(uint32_t voice, uint32_t) {
    if (voice >= kNumVoices)
        return;
    for (auto& envelope : envelopes_)
        envelope[voice].gate = 0;
}

// Resets the envelope records at once, without waiting for ProcessVoices. The signal buffers are
// not touched.
void Modulations::EndVoice(uint32_t voice) {
    if (voice >= kNumVoices)
        return;
    for (auto& envelope : envelopes_)
        envelope[voice] = EnvelopeVoice{};
}

// True for shared means one value for all voices. Switching copies nothing between the two stores,
// so the next read returns whatever the newly chosen store last held.
void Modulations::SetSourcePolyphonic(uint32_t source, bool shared) {
    if (source >= kNumSources)
        return;
    const uint32_t bit = 1u << source;
    // Already in the requested mode: no notification is sent.
    if (((sharedSources_ & bit) != 0) == shared)
        return;
    Notify("SetSourcePolyphonic", source, shared ? 1.0f : 0.0f);
    sharedSources_ = shared ? (sharedSources_ | bit) : (sharedSources_ & ~bit);
}

float Modulations::GetVoiceSourceValue(uint32_t voice, uint32_t source) {
    if (voice >= kNumVoices || source >= kNumSources)
        return 0.0f;
    return (sharedSources_ >> source) & 1u ? sharedSourceValues_[source] : voiceSources_[voice][source];
}

// While the source is shared, voice only has to be in range: a value set for voice 2 is then read
// back for every voice.
void Modulations::SetVoiceSourceValue(uint32_t voice, uint32_t source, float value) {
    if (voice >= kNumVoices || source >= kNumSources)
        return;
    if ((sharedSources_ >> source) & 1u)
        sharedSourceValues_[source] = value;
    else
        voiceSources_[voice][source] = value;
    changedSources_ |= 1u << source;
}

// Writes the shared store even while the source is per voice; the value shows in
// GetVoiceSourceValue once the source is switched to shared.
void Modulations::SetSharedSourceValue(uint32_t source, float value) {
    if (source >= kNumSources)
        return;
    sharedSourceValues_[source] = value;
    changedSources_ |= 1u << source;
}

}  // namespace Quillon::Processor
