#pragma once
#include <array>
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "processor/core/ModulationBuffers.h"
#include "processor/core/VoiceHooksInterfaces.h"
#include "processor/core/VoiceManagerTypes.h"
#include "processor/standins/StandInModule.h"
#include "processor/standins/PollingThread.h"

namespace Quillon::Processor {

// Stand-in for the modulation section until the modulation subsystem lands:
// 16783 parameter ids, no name, no channels, no modulation.
//
// Inner layout of the real section (local ids): LFOs "Vibrato", "Tremolo",
// "LFO1", "LFO2" (25 each, 0..99), two random generators (18 each), two
// sample-and-hold modules (26 each), two function generators (351 each), six
// envelopes (37 each, 890..1111), five response curves (26 each), the matrix
// (amounts, activations and remap curves, 5160 each, 1242..16721) and 61 own
// records from 16722 ("Modwheel" .. the modulator switches).
//
// What the stand-in provides to the processor, with the real section's
// interfaces:
// - the matrix parameters by matrix index (SetMatrixParameter), stored as the
//   section's records;
// - the buffer getters of the matrix (IModulationBuffers): mono and per-voice
//   destination buffers and per-voice source buffers (all silent, their marker
//   float 0: "no active route"), and the envelopes' per-voice signals, all
//   sized by DoInit: the filter envelopes silent, the amplitude envelopes of
//   the four parts 1 while the voice's gate is open and 0 once it has closed
//   (written for the listed voices by ProcessVoices), so voices sound while
//   their note is held and fall silent at its release;
// - the voice face the voice hooks use (IVoiceModulations): identity response
//   curves, velocity humanise off, per-voice and shared source values;
// - per-voice envelope state for the parts' voice-finished tests: a voice's
//   envelopes open at its start ("GateIn" 1, "OutState" 1) and, once its gate is
//   closed, end at the next ProcessVoices ("OutState" 0): no release tail;
// - the "DSP Scheduler" thread (a PollingThread without a step), started at
//   the end of the section's construction and stopped by Terminate;
// - the real section's numbering the processor names (record ids of its
//   children and own records, matrix sources and destination groups), so the
//   processor's code holds no literal modulation ids and the real section
//   replaces this one behind the same names.
class Modulations final : public standins::StandInModule, public IVoiceModulations, public IModulationBuffers {
public:
    static constexpr uint32_t kNumParameters = 16783;
    static constexpr uint32_t kFirstOwnId = 16722;
    static constexpr uint32_t kModwheel = 16722;
    static constexpr uint32_t kLayerAVCFPoly = 16769;
    static constexpr uint32_t kLayerBVCFPoly = 16770;
    static constexpr uint32_t kFirstEnvelopeId = 890;
    static constexpr uint32_t kEnvelopeIds = 37;
    static constexpr uint32_t kFirstMatrixId = 1242;
    static constexpr uint32_t kMatrixEntries = 5160;                   // 172 destinations x 30 sources
    static constexpr uint32_t kMatrixParameters = 3 * kMatrixEntries;  // amounts, activations, curves
    static constexpr uint32_t kNumSources = 30;
    static constexpr uint32_t kNumDestinations = 172;
    static constexpr uint32_t kNumVoices = 16;

    // The six envelope cloners, in id order.
    enum Envelope : uint32_t {
        kSynth1VCAEnv,
        kSynth2VCAEnv,
        kMultiSample1VCAEnv,
        kMultiSample2VCAEnv,
        kLayerAFilterEnv,
        kLayerBFilterEnv,
        kNumEnvelopes,
    };
    // Envelope records (per clone).
    static constexpr uint32_t kEnvelopeReleaseMode = 30;
    static constexpr uint32_t kEnvelopeGateIn = 33;
    static constexpr uint32_t kEnvelopeOutState = 34;
    static constexpr uint32_t kEnvelopeOutStatePhase = 35;
    // LFOs "Vibrato", "Tremolo", "LFO1", "LFO2" from id 0, kLfoIds records
    // each, with their editor feedback records.
    static constexpr uint32_t kLfoIds = 25;
    static constexpr uint32_t kLfoPhaseInit = 6;
    static constexpr uint32_t kLfoAmp = 15;
    static constexpr uint32_t kLfoCurrentPhaseFeedback = 23;
    static constexpr uint32_t kLfoCurrentValueLFeedback = 24;
    // LFO cloners in id order.
    enum Lfo : uint32_t { kVibrato, kTremolo, kLfo1, kLfo2 };
    // Function generators "Function1" and "Function2", kFunctionIds records
    // each from kFirstFunctionId, with their editor feedback records.
    static constexpr uint32_t kFirstFunctionId = 188;
    static constexpr uint32_t kFunctionIds = 351;
    static constexpr uint32_t kFunctionFeedbackNextPoint = 18;
    static constexpr uint32_t kFunctionFeedbackPositionInSegment = 19;
    // Own records holding the base values of the macro destinations.
    static constexpr uint32_t kMorph = 16723;
    static constexpr uint32_t kColour = 16724;
    static constexpr uint32_t kTime = 16725;
    static constexpr uint32_t kMovement = 16726;
    static constexpr uint32_t kFxa = 16727;
    static constexpr uint32_t kFxb = 16728;
    static constexpr uint32_t kDelay = 16729;
    static constexpr uint32_t kReverb = 16730;

    // Matrix sources switched by the processor's vibrato and tremolo
    // parameters.
    static constexpr uint32_t kVibratoSource = 25;
    static constexpr uint32_t kTremoloSource = 26;
    // Matrix destinations by group: the first of each group, in numbering
    // order (the group sizes follow).
    enum Destination : uint32_t {
        kMacroDestinations = 0,  // "Colour", "Time", "Morph", "Movement", "FXA", "FXB", "Delay", "Reverb"
        kGliderDestination = 8,
        kVibratoDestinations = 9,  // amount, rate
        kTremoloDestinations = 11,
        kMultiSample1Destinations = 13,
        kMultiSample2Destinations = 21,
        kSynth1Destinations = 29,
        kSynth2Destinations = 37,
        kLayerADestinations = 45,
        kLayerBDestinations = 57,
        kLfo1Destinations = 69,  // rate, amount, phase
        kLfo2Destinations = 72,
        kRandom1Destinations = 75,
        kRandom2Destinations = 79,
        kFunction1Destinations = 83,  // rate, amount
        kFunction2Destinations = 85,
        kEnvelopeDestinations = 87,  // six per envelope, in envelope order
        kLayerAInsertDestinations = 123,
        kLayerAVolumeDestination = 139,
        kLayerBInsertDestinations = 140,
        kLayerBVolumeDestination = 156,
        kMasterDelayDestinations = 157,
        kMasterReverbDestinations = 166,
        kProcessorDestination = 171,  // read by the arpeggiator's clock
    };
    static constexpr uint32_t kMacroDestinationCount = 8;
    static constexpr uint32_t kPartDestinationCount = 8;
    static constexpr uint32_t kLayerDestinationCount = 12;
    static constexpr uint32_t kLfoDestinationCount = 3;
    static constexpr uint32_t kRandomDestinationCount = 4;
    static constexpr uint32_t kFunctionDestinationCount = 2;
    static constexpr uint32_t kEnvelopeDestinationCount = 6;
    static constexpr uint32_t kInsertDestinationCount = 17;  // two slots of 8, the layer's first own record
    static constexpr uint32_t kMasterDelayDestinationCount = 9;
    static constexpr uint32_t kMasterReverbDestinationCount = 5;
    // Matrix parameter index of the activation of (destination, source).
    static constexpr uint32_t MatrixActivationIndex(uint32_t destination, uint32_t source) noexcept {
        return kMatrixEntries + kNumSources * destination + source;
    }

    using VoiceList = engine::VoiceIndexList<kNumVoices>;

    Modulations();

    // --- Module protocol ---------------------------------------------------
    // Sizes the destination and filter-envelope buffers for blockSize frames.
    void DoInit(uint32_t blockSize, float sampleRate) override;
    // Stops the "DSP Scheduler"; a second call finds no thread.
    void Terminate() override { scheduler_.Stop(); }
    bool IsSchedulerRunning() const noexcept { return scheduler_.IsRunning(); }

    // --- Matrix ------------------------------------------------------------
    // Matrix parameter i (0..15479: amounts, activations from 5160, remap curves
    // from 10320) by its normalised value; false beyond the matrix.
    bool SetMatrixParameter(uint32_t i, float normalised);
    float GetMatrixParameter(uint32_t i);
    // Buffer getters, valid from Init to the next Init: one block each, with the
    // matrix's marker float just before the first sample.
    const float* GetMonoDestinationBuffer(uint32_t destination) const noexcept override;
    const float* GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) const noexcept override;
    const float* GetVoiceSourceBuffer(uint32_t voice, uint32_t source) const noexcept override;
    // Envelope e's output for voice v (one block); null before Init.
    const float* GetEnvelopeBuffer(uint32_t envelope, uint32_t voice) const noexcept;
    // Per-voice signals of "LayerA_Filter_Env" (layer 0) or "LayerB_Filter_Env".
    const std::array<const float*, kNumVoices>& GetFilterEnvelopeSignals(uint32_t layer) const noexcept {
        return filterEnvelopeSignals_[layer];
    }

    // --- Block -------------------------------------------------------------
    // Recomputes the response-curve tables marked dirty (none here); true.
    bool RefreshCurveTables();
    // All sources and destinations of the listed voices for this block.
    void ProcessVoices(const dsp::ProcessContext& context, const VoiceList& voices);
    // Normalised value of record `index` of clone `voice` of an envelope cloner
    // (only "GateIn" and "OutState" have a per-voice value here).
    float GetEnvelopeVoiceParameter(uint32_t envelope, uint32_t voice, uint32_t index) const noexcept;
    // Display values of the random generators, function generators and
    // envelopes, and the display offset of a destination, for the editor; the
    // stand-in section has no modulators, so they read 0.
    float GetRandomParameterValue(uint32_t /*generator*/, uint32_t /*k*/) const noexcept { return 0.0f; }
    float GetFunctionParameterValue(uint32_t /*source*/, uint32_t /*k*/) const noexcept { return 0.0f; }
    float GetEnvelopeParameterValue(uint32_t /*source*/, uint32_t /*k*/) const noexcept { return 0.0f; }
    float GetDisplayOffset(uint32_t /*destination*/) const noexcept { return 0.0f; }
    // The voice most recently started.
    uint32_t GetLastStartedVoice() const noexcept { return lastStartedVoice_; }
    uint32_t GetSharedSourceMask() const noexcept { return sharedSources_; }
    uint32_t GetChangedSourceMask() const noexcept { return changedSources_; }

    // --- IVoiceModulations -------------------------------------------------
    void StartVoice(uint32_t voice, uint32_t heldKeys, bool legato) override;
    void SetVoiceGate(uint32_t voice, uint32_t heldKeys) override;
    void EndVoice(uint32_t voice) override;
    float ApplyCurve(Curve, float x) override { return x; }
    uint8_t RandomizeVoiceHumanise(uint8_t velocity, uint32_t) override { return velocity; }
    void SetSourcePolyphonic(uint32_t source, bool shared) override;
    float GetVoiceSourceValue(uint32_t voice, uint32_t source) override;
    void SetVoiceSourceValue(uint32_t voice, uint32_t source, float value) override;
    void SetSharedSourceValue(uint32_t source, float value) override;

private:
    struct EnvelopeVoice {
        uint8_t gate = 0;
        uint8_t out = 0;
    };

    // Buffer k of a set laid out one block plus a 4-float head apart.
    const float* Buffer(const dsp::AlignedFloatVector& set, uint32_t k) const noexcept {
        return set.empty() ? nullptr : set.data() + size_t(k) * stride_ + kHead;
    }
    static constexpr uint32_t kHead = 4;  // floats before each buffer: keeps it aligned, holds the marker

    standins::PollingThread scheduler_;
    uint32_t stride_ = 0;
    dsp::AlignedFloatVector monoDestinations_;
    dsp::AlignedFloatVector voiceDestinations_;
    dsp::AlignedFloatVector voiceSourceBuffers_;
    dsp::AlignedFloatVector envelopeBuffers_;
    std::array<std::array<const float*, kNumVoices>, 2> filterEnvelopeSignals_{};
    std::array<std::array<float, kNumSources>, kNumVoices> voiceSources_{};
    std::array<float, kNumSources> sharedSourceValues_{};
    uint32_t sharedSources_ = 0;
    uint32_t changedSources_ = 0;
    std::array<std::array<EnvelopeVoice, kNumVoices>, kNumEnvelopes> envelopes_{};
    uint32_t lastStartedVoice_ = 0;
};

}  // namespace Quillon::Processor
