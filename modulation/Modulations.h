#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "modulation/ADSREnvelope.h"
#include "modulation/FunctionTool.h"
#include "modulation/LFO.h"
#include "modulation/ModulationMatrix.h"
#include "modulation/ModulationNodes.h"
#include "modulation/MultiPointEnvelope.h"
#include "modulation/SampleAndHold.h"
#include "modulation/Turing.h"
#include "modulation/WithAmp.h"
#include "processorcore/VoiceHooksInterfaces.h"
#include "processorcore/VoiceManagerTypes.h"

namespace Quillon::Processor {

// The instrument's modulation section: every modulator (vibrato, tremolo, two
// LFOs, two random slots each a Turing register or a sample-and-hold, two
// 64-point function envelopes, six ADSR envelopes), the five response curves,
// the 30 x 172 matrix and its scheduler, in one container of 23 children plus
// 61 own parameters (flat ids 0..16782 of the processor).
//
// Wiring: DoInit resolves, once, a table of input pointers (destination
// buffers of the matrix) and of output pointers (source buffers, and for the
// envelopes the section's own per-voice envelope buffers) for every modulator:
// 16 voice channel groups and, for the switchable cloners, a 17th mono group.
// The block path never looks a buffer up.
//
// Block: ProcessVoices runs the section's own parameter steps (mono/poly
// switches, shapes, humanise and velocity amounts), the matrix's evaluation,
// the scheduler hand-over, then each modulator in the scheduler's order (per
// listed voice, or clone 0 once when mono) with its assigned destinations
// evaluated right after it, then vibrato and tremolo and the trailing sources.
// A modulator whose input another one modulates therefore reads this block's
// value when the order puts its producer first.
//
// Voices: StartVoice / SetVoiceGate / EndVoice gate the modulators, keep the
// ordered list of started voices (each voice at most once, the latest start
// last: a restarted listed voice moves to the end) and the focus voice, whose
// per-voice sources feed the mono destinations. Mono modulators restart only
// with the first key after silence and close only when the last key is
// released. Humanise draws come from one xorshift32 state (123456 after
// construction), four per voice start.
//
// Threads: SetParameter and SetParameterPlain may come from a host thread
// (changed flags read at the next block); everything else belongs to the
// audio thread, except construction, Init and Terminate. The "DSP Scheduler"
// thread belongs to the scheduler child. No allocation, lock or throw after
// Init.
class Modulations final
    : public dsp::ModuleContainer<
          engine::LFOBank, engine::LFOBank, engine::LFOBank, engine::LFOBank, WithAmp<dsp::Turing>,
          WithAmp<dsp::Turing>, engine::SampleAndHoldBank, engine::SampleAndHoldBank, engine::MultiPointEnvelopeBank,
          engine::MultiPointEnvelopeBank, VoiceEnvelopeCloner, VoiceEnvelopeCloner, VoiceEnvelopeCloner,
          VoiceEnvelopeCloner, SwitchableEnvelopeCloner, SwitchableEnvelopeCloner, dsp::FunctionTool<4, false>,
          dsp::FunctionTool<4, false>, dsp::FunctionTool<4, false>, dsp::FunctionTool<4, false>,
          dsp::FunctionTool<4, false>, ModulationMatrix, ModulationScheduler>,
      public IVoiceModulations {
public:
    using Turing = WithAmp<dsp::Turing>;
    using Curve = dsp::FunctionTool<4, false>;
    using VoiceList = engine::VoiceIndexList<16>;

    // Children in id order.
    enum ChildIndex : uint32_t {
        kVibratoChild,
        kTremoloChild,
        kLFO1Child,
        kLFO2Child,
        kRandom1Turing,
        kRandom2Turing,
        kRandom1SnH,
        kRandom2SnH,
        kFunction1,
        kFunction2,
        kSynth1VCAEnvChild,
        kSynth2VCAEnvChild,
        kMultiSample1VCAEnvChild,
        kMultiSample2VCAEnvChild,
        kLayerAFilterEnvChild,
        kLayerBFilterEnvChild,
        kVeloCurve,
        kATCurve,
        kMWCurve,
        kKBDCurve,
        kMPECurve,
        kMatrixChild,
        kSchedulerChild,
        kNumChildren
    };

    // Own parameters, flat id kFirstOwnId + index.
    enum Own : uint32_t {
        kOwnModwheel,
        kOwnMorph,
        kOwnColour,
        kOwnTime,
        kOwnMovement,
        kOwnFXA,
        kOwnFXB,
        kOwnDelay,
        kOwnReverb,
        kVibratoPoly,
        kTremoloPoly,
        kVibratoRetrig,
        kTremoloRetrig,
        kLFO1Shape,
        kLFO2Shape,
        kLFO1Poly,
        kLFO2Poly,
        kLFO1TrigMode,
        kLFO2TrigMode,
        kLFO1FadeInternal,
        kLFO2FadeInternal,
        kRandom1ModuleType,
        kRandom2ModuleType,
        kRandom1TrigMode,
        kRandom2TrigMode,
        kRandom1RateUnSynced,
        kRandom2RateUnSynced,
        kRandom1RateSynced,
        kRandom2RateSynced,
        kRandom1AllRateSynced,
        kRandom2AllRateSynced,
        kRandom1Amp,
        kRandom2Amp,
        kRandom1RateType,
        kRandom2RateType,
        kRandom1Poly,
        kRandom2Poly,
        kFunction1Poly,
        kFunction2Poly,
        kFunction1TrigMode,
        kFunction2TrigMode,
        kMultiSample1VCAEnvVelocity,
        kMultiSample2VCAEnvVelocity,
        kSynth1VCAEnvVelocity,
        kSynth2VCAEnvVelocity,
        kLayerAFilterEnvVelocity,
        kLayerBFilterEnvVelocity,
        kLayerAVCFPolyOwn,
        kLayerBVCFPolyOwn,
        kLayerAHumanise,
        kLayerBHumanise,
        kHumaniseFilterCutoff,
        kHumaniseFilterResonance,
        kHumaniseDelay,
        kHumaniseAttack,
        kHumaniseDecay,
        kHumaniseRelease,
        kHumaniseFine,
        kHumaniseVelocity,
        kHumanisePanning,
        kHumaniseAttackMinDelay,
        kNumOwnParameters  // 61
    };

    // --- Id space -------------------------------------------------------------
    static constexpr uint32_t kNumParameters = 16783;
    static constexpr uint32_t kFirstOwnId = 16722;
    static constexpr uint32_t kModwheel = kFirstOwnId + kOwnModwheel;
    static constexpr uint32_t kLayerAVCFPoly = kFirstOwnId + kLayerAVCFPolyOwn;  // 16769
    static constexpr uint32_t kLayerBVCFPoly = kFirstOwnId + kLayerBVCFPolyOwn;  // 16770
    // LFOs "Vibrato", "Tremolo", "LFO1", "LFO2" from id 0, kLfoIds records
    // each, with their editor feedback records.
    static constexpr uint32_t kLfoIds = dsp::LFO::kNumParams;  // 25
    static constexpr uint32_t kLfoPhaseInit = dsp::IGenerator::kPhaseInit;
    static constexpr uint32_t kLfoAmp = dsp::LFO::kAmp;
    static constexpr uint32_t kLfoCurrentPhaseFeedback = dsp::LFO::kCurrentPhaseFeedback;
    static constexpr uint32_t kLfoCurrentValueLFeedback = dsp::LFO::kCurrentValueLFeedback;
    enum Lfo : uint32_t { kVibrato, kTremolo, kLfo1, kLfo2 };
    // Function generators "Function1" and "Function2", kFunctionIds records
    // each from kFirstFunctionId, with their editor feedback records.
    static constexpr uint32_t kFirstFunctionId = 188;
    static constexpr uint32_t kFunctionIds = dsp::MultiPointEnvelope<64>::kNumParams;  // 351
    static constexpr uint32_t kFunctionFeedbackNextPoint =
        dsp::FunctionGenerator<64, false>::Helper::Id(dsp::FunctionGenerator<64, false>::Helper::kFeedbackNextPoint);
    static constexpr uint32_t kFunctionFeedbackPositionInSegment = dsp::FunctionGenerator<64, false>::Helper::Id(
        dsp::FunctionGenerator<64, false>::Helper::kFeedbackPositionInSegment);
    static constexpr uint32_t kFirstEnvelopeId = 890;
    static constexpr uint32_t kEnvelopeIds = ADSREnvelope::kNumParams;  // 37
    static constexpr uint32_t kEnvelopeReleaseMode = ADSREnvelope::kReleaseMode;
    static constexpr uint32_t kEnvelopeGateIn = ADSREnvelope::kGateIn;
    static constexpr uint32_t kEnvelopeOutState = ADSREnvelope::kOutState;
    static constexpr uint32_t kEnvelopeOutStatePhase = ADSREnvelope::kOutStatePhase;
    static constexpr uint32_t kFirstMatrixId = 1242;
    static constexpr uint32_t kMatrixEntries = ModulationMatrix::kNumPairs;          // 5160
    static constexpr uint32_t kMatrixParameters = ModulationMatrix::kNumParameters;  // 15480
    static constexpr uint32_t kNumSources = ModulationMatrix::kNumSources;
    static constexpr uint32_t kNumDestinations = ModulationMatrix::kNumDestinations;
    static constexpr uint32_t kNumVoices = 16;
    // Own records holding the base values of the macro destinations.
    static constexpr uint32_t kMorph = kFirstOwnId + kOwnMorph;
    static constexpr uint32_t kColour = kFirstOwnId + kOwnColour;
    static constexpr uint32_t kTime = kFirstOwnId + kOwnTime;
    static constexpr uint32_t kMovement = kFirstOwnId + kOwnMovement;
    static constexpr uint32_t kFxa = kFirstOwnId + kOwnFXA;
    static constexpr uint32_t kFxb = kFirstOwnId + kOwnFXB;
    static constexpr uint32_t kDelay = kFirstOwnId + kOwnDelay;
    static constexpr uint32_t kReverb = kFirstOwnId + kOwnReverb;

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
    // Matrix parameter index of the amount and the activation of (destination,
    // source).
    static constexpr uint32_t MatrixAmountIndex(uint32_t destination, uint32_t source) noexcept {
        return kNumSources * destination + source;
    }
    static constexpr uint32_t MatrixActivationIndex(uint32_t destination, uint32_t source) noexcept {
        return kMatrixEntries + kNumSources * destination + source;
    }

    // The six envelopes, in id order (also the order of the envelope buffers).
    enum Envelope : uint32_t {
        kSynth1VCAEnv,
        kSynth2VCAEnv,
        kMultiSample1VCAEnv,
        kMultiSample2VCAEnv,
        kLayerAFilterEnv,
        kLayerBFilterEnv,
        kNumEnvelopes,
    };

    // Matrix sources this section writes or reads by number.
    static constexpr uint32_t kSourceModwheel = 0;
    static constexpr uint32_t kSourceLFO1 = 5;
    static constexpr uint32_t kSourceLFO2 = 6;
    static constexpr uint32_t kSourceRandom1 = 7;
    static constexpr uint32_t kSourceRandom2 = 8;
    static constexpr uint32_t kSourceFunction1 = 9;
    static constexpr uint32_t kSourceFunction2 = 10;
    static constexpr uint32_t kSourceFirstEnvelope = 11;  // 11..16 in envelope order
    static constexpr uint32_t kSourceFirstMacro = 17;     // 17..24
    static constexpr uint32_t kSourceVibrato = 25;
    static constexpr uint32_t kSourceTremolo = 26;
    static constexpr uint32_t kVibratoSource = kSourceVibrato;  // switched by the processor's vibrato parameters
    static constexpr uint32_t kTremoloSource = kSourceTremolo;
    static constexpr uint32_t kSourceLayerAHumanise = 28;
    static constexpr uint32_t kSourceLayerBHumanise = 29;

    // Modulator rows of the input and output tables.
    static constexpr uint32_t kRowVibrato = 0;
    static constexpr uint32_t kRowTremolo = 1;
    static constexpr uint32_t kRowLFO1 = 2;
    static constexpr uint32_t kRowLFO2 = 3;
    static constexpr uint32_t kRowRandom1Turing = 4;
    static constexpr uint32_t kRowRandom2Turing = 5;
    static constexpr uint32_t kRowRandom1SnH = 6;
    static constexpr uint32_t kRowRandom2SnH = 7;
    static constexpr uint32_t kRowFunction1 = 8;
    static constexpr uint32_t kRowFunction2 = 9;
    static constexpr uint32_t kRowFirstEnvelope = 10;  // 10..15 in envelope order
    static constexpr uint32_t kNumRows = 16;

    // Whether flat id `id` is written by the engine rather than by the user:
    // the envelopes' gates, read-outs and recomputed records
    // (ADSREnvelope::IsEngineDrivenParameter), every generator's "GateIn"
    // (driven by the voice events) and "ControlRate", which must stay on
    // because the generators write one value into one-value matrix source
    // buffers. Such ids stay readable.
    static bool IsEngineDrivenParameter(uint32_t id) noexcept;
    // Whether the section itself writes flat id `id` from its own parameters
    // (besides their links): LFO1's and LFO2's waveform, smoothing and fade
    // (from their shape, trigger mode and fade switches) and the matrix amounts
    // of the velocity and humanise pairs. A value written there directly is
    // replaced when the owning parameter changes.
    static bool IsWrittenBySection(uint32_t id) noexcept;
    // Whether flat id `id` is a read-out the modulators and curves write for
    // the editor: the LFOs' and sample-and-holds' phase and value, the Turing
    // registers' and function generators' gates, the function generators'
    // output value and breakpoint position, the response curves' breakpoint
    // position.
    static bool IsReadOut(uint32_t id) noexcept;

    Modulations();
    ~Modulations() override = default;
    Modulations(const Modulations&) = delete;
    Modulations& operator=(const Modulations&) = delete;

    // --- Module protocol ------------------------------------------------------
    // Builds the envelope buffers and the input and output tables.
    void DoInit(uint32_t blockSize, float sampleRate) override;
    // Empties the voice list, focus voice 0 (the only voice the matrix keeps
    // active), every envelope clone gated off.
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext&) override { return true; }
    // The container's setters, except that writes to a generator's
    // "ControlRate" are ignored (true): the wiring relies on one value per
    // block.
    bool SetParameter(uint32_t id, float normalised) override;
    bool SetParameterPlain(uint32_t id, float plain) override;
    // Plain value of any parameter by flat id (the cloners' shared records, the
    // matrix's stored amounts, switches and curves); 0 beyond the section.
    float GetParameterValue(uint32_t id);
    // The same for the processor's non-virtual value walk: out is left alone
    // beyond the section.
    void GetParameterValue(uint32_t id, float& out);
    bool IsSchedulerRunning() const noexcept { return Child<kSchedulerChild>().IsThreadRunning(); }

    // --- Block ----------------------------------------------------------------
    // Rebuilds the tables of the curves whose parameters changed. The
    // processor calls it first in its parameter update; true.
    bool RefreshCurveTables();
    // All sources and destinations of the listed voices (ascending; an empty
    // list runs the focus voice) for this block; true.
    bool ProcessVoices(const dsp::ProcessContext& context, const VoiceList& voices);
    // The same with a plain list (count entries, each below 16).
    bool ProcessVoices(const dsp::ProcessContext& context, const uint32_t* voices, uint32_t count);

    // --- Voice events (audio thread) -----------------------------------------
    void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, uint32_t heldKeys, bool legato) override;
    void SetVoiceGate(uint32_t voice, uint32_t heldKeys) override;
    void EndVoice(uint32_t voice) override;
    uint8_t RandomizeVoiceHumanise(uint8_t velocity, uint32_t layer) override;
    // The humanise amounts of a layer's source (28 or 29) into the matrix.
    void ApplyHumaniseAmounts(uint32_t source);

    // --- Sources (audio thread) ----------------------------------------------
    float ApplyCurve(IVoiceModulations::Curve curve, float x) override;
    void SetSourcePolyphonic(uint32_t source, bool shared) override;
    float GetVoiceSourceValue(uint32_t voice, uint32_t source) override;
    void SetVoiceSourceValue(uint32_t voice, uint32_t source, float value) override;
    void SetSharedSourceValue(uint32_t source, float value) override;

    // --- Matrix and buffers ---------------------------------------------------
    ModulationMatrix& GetMatrix() noexcept { return Child<kMatrixChild>(); }
    ModulationScheduler& GetScheduler() noexcept { return Child<kSchedulerChild>(); }
    // Matrix parameter i (0..15479) by its normalised value; false beyond.
    bool SetMatrixParameter(uint32_t i, float normalised);
    float GetMatrixParameter(uint32_t i);
    // One value per block, the matrix's marker float just before it.
    const float* GetMonoDestinationBuffer(uint32_t destination) const noexcept;
    const float* GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) const noexcept;
    // Envelope e's output for voice v (one block; the amplifier envelopes per
    // sample, the filter envelopes one value); null before Init.
    const float* GetEnvelopeBuffer(uint32_t envelope, uint32_t voice) const noexcept {
        return envelopeBuffers_[envelope][voice];
    }
    // The 16 per-voice signals of "LayerA_Filter_Env" (layer 0) or
    // "LayerB_Filter_Env".
    const std::array<const float*, kNumVoices>& GetFilterEnvelopeSignals(uint32_t layer) const noexcept {
        return envelopeBuffers_[kLayerAFilterEnv + layer];
    }
    // Table of a modulator row, as DoInit resolved it.
    const std::vector<const float*>& GetInputTable(uint32_t row) const noexcept { return inputTables_[row]; }
    const std::vector<float*>& GetOutputTable(uint32_t row) const noexcept { return outputTables_[row]; }

    // --- State and editor values ---------------------------------------------
    // Normalised value of record `index` of clone `voice` of an envelope (of
    // clone 0 for a filter envelope that runs mono).
    float GetEnvelopeVoiceParameter(uint32_t envelope, uint32_t voice, uint32_t index);
    // Normalised value of flat id `id` as the instance that runs for `voice`
    // has it: the voice's clone of a per-voice modulator, clone 0 of a mono
    // one (read-outs such as an LFO's phase live in the clones); any other id
    // as GetParameter reads it.
    float GetVoiceParameter(uint32_t id, uint32_t voice);
    // Clone `voice` of envelope e ("GateIn" below 0.5 and "OutState" 0).
    bool IsEnvelopeFinished(uint32_t envelope, uint32_t voice);
    // The envelopes something outside the matrix reads (bit e for envelope e:
    // a sounding part its amplifier envelope, a sounding layer its filter
    // envelope), set by the owner before each ProcessVoices. An envelope
    // neither read nor routed by the matrix is not run (it rests where it
    // was until read again); all are read until the owner says otherwise.
    void SetEnvelopesInUse(uint32_t mask) noexcept { envelopesInUse_ = mask; }
    // Envelope e runs this block (read, or routed to some destination).
    bool IsEnvelopeRunning(uint32_t envelope) noexcept;
    // Base values (normalised) of modulator destinations for the editor:
    // random 0 or 1, kind 0..3; function source 9 or 10, kind 0..1; envelope
    // source 11..16, kind 0..5 (its destinations in order). 0 otherwise.
    float GetRandomParameterValue(uint32_t random, uint32_t kind);
    float GetFunctionParameterValue(uint32_t function, uint32_t kind);
    // The rate record the LFO reads now (free or synced), normalised.
    float GetLfoActiveRate(Lfo lfo);
    float GetEnvelopeParameterValue(uint32_t envelope, uint32_t kind);
    // The modulation of a destination as the focus voice sees it.
    float GetDisplayOffset(uint32_t destination) const noexcept {
        return destination < kNumDestinations ? Child<kMatrixChild>().GetDisplayValue(destination) : 0.0f;
    }
    // The most recently started voice still listed (the focus voice).
    uint32_t GetLastStartedVoice() const noexcept { return focusVoice_; }
    uint32_t GetFocusVoice() const noexcept { return focusVoice_; }
    // Started voices in start order.
    uint32_t GetActiveVoiceCount() const noexcept { return activeCount_; }
    uint32_t GetActiveVoice(uint32_t i) const noexcept { return activeVoices_[i]; }
    uint32_t GetHeldKeyCount() const noexcept { return heldKeyCount_; }
    uint32_t GetHumaniseState() const noexcept { return humaniseState_; }
    // Bit s: source s is one value for all voices (mono); changed this block.
    uint32_t GetSharedSourceMask() const noexcept;
    uint32_t GetChangedSourceMask() const noexcept;

    // Envelope cloners by envelope number.
    ADSREnvelope& GetEnvelopeClone(uint32_t envelope, uint32_t voice) noexcept;
    Curve& GetCurve(IVoiceModulations::Curve curve) noexcept;

private:
    void ApplySwitchable(uint32_t source, uint32_t firstDestination, uint32_t lastDestination, bool mono);
    void ApplyRandomState(uint32_t slot);
    void SetLfoShape(uint32_t child, uint32_t own);
    void ApplyLfoSwitches(uint32_t slot);
    static bool IsGeneratorControlRateId(uint32_t id) noexcept;

    // Block steps.
    void RunNode(uint32_t node, const dsp::ProcessContext& context, const uint32_t* voices, uint32_t count);
    void RunMacro(uint32_t node) noexcept;
    dsp::ProcessContext RowContext(const dsp::ProcessContext& context, uint32_t row) const noexcept;
    template <class Cloner>
    void RunCloner(Cloner& cloner, const dsp::ProcessContext& context, uint32_t row, const uint32_t* voices,
                   uint32_t count);

    // Voice helpers.
    bool IsSourceMono(uint32_t source) const noexcept { return Child<kMatrixChild>().IsSourceMono(source); }
    template <class M>
    static void Restart(M& instance);
    template <class M>
    static void GateOff(M& instance) {
        instance.SetParameter(dsp::IGenerator::kGateIn, 0.0f);
    }
    template <class Bank>
    void RestartBank(Bank& bank, uint32_t source, uint32_t voice, bool retrigger);
    template <class Bank>
    void GateOffBank(Bank& bank, uint32_t source, uint32_t voice, uint32_t heldKeys);
    void RestartRandom(uint32_t slot, uint32_t voice, bool retrigger);
    void GateOffRandom(uint32_t slot, uint32_t voice, uint32_t heldKeys);
    void StartEnvelope(uint32_t envelope, uint32_t voice, uint8_t note, uint8_t velocity);
    float DrawHumanise() noexcept;
    void RemoveVoice(uint32_t voice) noexcept;
    void FocusLastVoice() noexcept;

    float OwnPlain(uint32_t k) noexcept { return GetOwnParameterValue(k); }

    // Voices started and not ended, in start order (each at most once).
    std::array<uint32_t, kNumVoices> activeVoices_{};
    uint32_t activeCount_ = 0;
    uint32_t focusVoice_ = 0;
    uint32_t envelopesInUse_ = ~0u;
    uint32_t humaniseState_ = 123456;
    uint32_t heldKeyCount_ = 0;

    // Wiring (DoInit).
    std::array<std::vector<const float*>, kNumRows> inputTables_;
    std::array<std::vector<float*>, kNumRows> outputTables_;
    dsp::AlignedFloatVector envelopeScratch_;
    std::array<std::array<const float*, kNumVoices>, kNumEnvelopes> envelopeBuffers_{};
    std::array<std::array<float*, kNumVoices>, kNumEnvelopes> envelopeWrite_{};
};

}  // namespace Quillon::Processor
