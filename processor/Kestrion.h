#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DigitalPPMN.h"
#include "dsp/framework/MidiEventQueue.h"
#include "dsp/framework/Smoother.h"
#include "processor/Glider.h"
#include "processor/ModulationBufferView.h"
#include "processor/MultiThreadedEngineRenderer.h"
#include "processor/RenderModeChooser.h"
#include "processor/SynthProcessor.h"
#include "processor/VoiceHooks.h"
#include "arpseq/ArpSeq.h"
#include "arpseq/ChordGenerator.h"
#include "modulation/Modulations.h"
#include "fx/master/MasterFXBus.h"
#include "samples/MultiSampleEngine.h"
#include "samples/KestrionSampleManager.h"
// file paths, routing, load hand-over, editor feedback
#include <atomic>
#include <mutex>

#include <boost/container/static_vector.hpp>

#include "processor/EditorFeedback.h"
#include "processorcore/PartRouting.h"
#include "synth/SynthEngine.h"
#include "synth/WavetableLoader.h"
#include "voice/layer/Layer.h"
#include "voice/layer/SinglePartEngine.h"

namespace Quillon::Processor {

using KestrionGlider = engine::Glider<16, dsp::SmootherSRL>;
// The four parts: an engine behind sixteen voice amplifiers and a bypass fade.
using SynthEngines = SinglePartEngine<SynthEngine>;
using MultiSampleEngines = SinglePartEngine<MultiSampleEngine>;
using KestrionTree =
    SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, Modulations, KestrionGlider, Layer, Layer,
                   MultiSampleEngines, MultiSampleEngines, SynthEngines, SynthEngines, MasterFXBus,
                   engine::ChordGenerator, engine::ArpSeq<16>, dsp::DigitalPPMN<1>, dsp::DigitalPPMN<1>>;
using KestrionRenderer = engine::MultiThreadedEngineRenderer<36, 16, 128, 128>;

extern template class SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, Modulations, KestrionGlider,
                                     Layer, Layer, MultiSampleEngines, MultiSampleEngines, SynthEngines, SynthEngines,
                                     MasterFXBus, engine::ChordGenerator, engine::ArpSeq<16>, dsp::DigitalPPMN<1>,
                                     dsp::DigitalPPMN<1>>;

// The instrument's processor: the object the host adapter (DsplibProcessor)
// holds by value and drives. It owns the module tree (through KestrionTree),
// the voice manager with its hooks and the aftertouch and MPE state
// (VoiceHooks), the engine renderer, the sample manager and the tuning client.
//
// Member definitions by responsibility: KestrionConstruction.cpp (building,
// links, seeds, threads), KestrionParameterUpdate.cpp (the processor-level
// parameter handlers of each block), KestrionBlock.cpp (the block body and the
// per-voice pitch), Kestrion.cpp (lifecycle hooks); file paths, routing, load
// hand-over and editor feedback in their own files.
//
// Threads started by construction, in order: the children's, last template
// argument first (the master bus's convolution reverb "Resource worker", the
// "SFZ WT" loaders of "MultiSample2" and "MultiSample1", the modulation
// scheduler's "DSP Scheduler"), then the members' (the sample manager's
// "Resource worker", the "WavetableLoader" threads of "Synth1" and "Synth2"),
// and last the three "Processing Thread" render workers. A construction that
// fails at any step leaves none of them running (every owner joins its thread
// when it is destroyed; the render workers are stopped before any member goes).
// Terminate stops the scheduler and the reverb's worker (children) and the
// sample manager's worker; the rest run until destruction. A later Init does
// not restart them: from Terminate on, paths are refused with a log line and
// nothing counts as loading, so a shell waiting for the processor to be idle
// never waits for a load that cannot finish.
//
// Flat parameter ids: the 13 children in template order (modulation section
// 0..16782, glider, layers A and B, multi-sample parts 1 and 2, synth parts 1
// and 2, master bus, chord generator, arpeggiator, master meters "MasterVuL"
// 20057 and "MasterVuR" 20058), then the 145 processor-level records
// 20059..20203. Eight processor-level records forward their values to child
// ids (links installed at construction).
//
// Subsystems not built yet are stand-ins (processor/standins/) with their real
// ids, names where known, and channel counts; they render silence.
//
// Surface the adapter relies on:
// - constants: kNumParameters (ids 0 .. kNumParameters-1 belong to the
//   processor), kNumAuxOutputs; numInputs/numOutputs of the Module base (0, 2);
// - the module protocol: Init(blockSize, rate) (every sample-rate change),
//   Terminate(), RunBlock(context) once per block with at most blockSize
//   frames, a multiple of 4;
// - SetParameter(id, value): stores a normalised value (clamped; NaN refused)
//   and carries the "Panic" and "PresetLoading" side effects itself;
// - GetParameter(id) -> normalised value (-1 for an id it does not own),
//   GetParameterName(id, sink);
// - SetParameterBlob(id, data, size) -> accepted, GetParameterBlob(id) -> bytes;
//   TakeHostByteValues() (byte values into effect, at the drain's start);
// - DrainCommands() (the load hand-over), IsLoading();
// - kEventParameterIds, ForEachLinkedId(id, f) (writes merged between blocks);
// - TakeValuePackets() / TakeBlobPackets(): the feedback lists, emptied by the
//   call.
// Thread use: the tree (the module protocol, SetParameter, DrainCommands, the
// feedback lists) belongs to one thread at a time, which the adapter
// arranges (DsplibProcessor); SetParameterBlob and IsLoading may be called
// from any thread at any time. RunBlock never allocates, locks or throws.
//
// Destruction stops the render workers first; the sample manager owns the
// sample cipher and stops its worker before the cipher goes.
class Kestrion final : public KestrionTree,
                       public VoiceHooks,
                       public engine::ArpSeq<16>::INoteHelper,
                       public KestrionRenderer {
public:
    // Children of the tree, in template order.
    enum ChildIndex : size_t {
        kModulations,
        kGlider,
        kLayerA,
        kLayerB,
        kMultiSample1,
        kMultiSample2,
        kSynth1,
        kSynth2,
        kMasterFX,
        kChordGenerator,
        kArpSeq,
        kMasterVuL,
        kMasterVuR,
        kNumChildren,
    };
    static constexpr uint32_t kFirstProcessorParameterId = 20059;
    static constexpr uint32_t kNumParameters = 20204;  // flat ids 0..20203
    static constexpr uint32_t kNumAuxOutputs = 4;      // visualiser channels
    static constexpr uint32_t kPanicId = kFirstProcessorParameterId + ProcessorParams::kPanic;
    static constexpr uint32_t kPresetLoadingId = kFirstProcessorParameterId + ProcessorParams::kPresetLoading;
    // Ids whose values the engine drives or derives itself, so that a value
    // read and written back (a host saving and restoring its state) changes
    // nothing, and a value written before the first block is not replaced
    // later: the host boundary ignores writes to them; they stay readable.
    // They are the modulation section's gates, read-outs and the records it
    // writes from its own parameters; the matrix switches of the vibrato and
    // tremolo parameters and the multi-sample envelopes' release modes; the
    // layers' meters and filter cutoffs after the tuning factor; the parts'
    // layer tuning, bypass state, and the multi-sample voice players'
    // frequency and release mode; the arpeggiator's modes; the output meters
    // and the processor's own outputs (BuildEngineDrivenIds).
    bool IsEngineDrivenParameter(uint32_t id) const noexcept { return id < kNumParameters && engineDriven_[id]; }
    // f(id) for the tree outputs the adapter publishes after every block: the
    // arpeggiator's current steps, trigger state and gates, and the layer and
    // master meters (an editor reading them would otherwise see a value that
    // the adapter's sweep of the tree refreshes once in some 300 blocks).
    template <class F>
    void ForEachBlockOutputId(F&& f) const {
        using Arp = engine::ArpSeq<16>;
        const uint32_t first = FirstChildId(kArpSeq) + Arp::kFirstOwn;
        for (uint32_t lane = 0; lane < Arp::kNumLanes; ++lane)
            f(first + Arp::kOwnCurrentStep + lane);
        for (const uint32_t own : {Arp::kOwnCurrentStepIsOn, Arp::kOwnRealignFeedback, Arp::kOwnGateClockOut,
                                   Arp::kOwnGateStartOut})
            f(first + own);
        for (const uint32_t layer : {kLayerA, kLayerB}) {
            f(FirstChildId(layer) + Layer::kVuL);
            f(FirstChildId(layer) + Layer::kVuR);
        }
        f(FirstChildId(kMasterVuL));
        f(FirstChildId(kMasterVuR));
    }
    // Parameters whose every write is an event (a reset), not only a value:
    // a host adapter that merges writes between blocks still applies a write
    // of the other half that a later one hides.
    static constexpr std::array<uint32_t, 2> kEventParameterIds = {kPanicId, kPresetLoadingId};
    // Fixed gain of the output stage: the largest float below 10.
    static constexpr float kOutputScale = 9.999999f;
    // Tempo-synced rates of the arpeggiator's clock, in whole notes.
    static constexpr std::array<float, 6> kArpSyncRates = {1.0f / 2,  1.0f / 4,  1.0f / 8,
                                                           1.0f / 16, 1.0f / 32, 1.0f / 64};
    static constexpr float kMasterVolumeMinDb = -70.0f;  // "MasterVolume" at its bottom: silence
    static constexpr double kMasterVolumeSeconds = 0.01;
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kNumParts = 4;  // 0 MultiSample1, 1 MultiSample2, 2 Synth1, 3 Synth2
    // Entries of a part's per-voice input table.
    static constexpr uint32_t kMultiSampleInputs = MultiSampleEngines::kNumInputs;  // 208
    static constexpr uint32_t kSynthInputs = SynthEngines::kNumInputs;              // 1872
    // Per-voice modulation destinations handed to each part (8 from the first).
    static constexpr std::array<uint32_t, kNumParts> kFirstPartDestination = {
        Modulations::kMultiSample1Destinations, Modulations::kMultiSample2Destinations,
        Modulations::kSynth1Destinations, Modulations::kSynth2Destinations};
    static constexpr uint32_t kPartDestinations = Modulations::kPartDestinationCount;
    // The amplitude envelope of each part.
    static constexpr std::array<uint32_t, kNumParts> kAmplitudeEnvelope = {
        Modulations::kMultiSample1VCAEnv, Modulations::kMultiSample2VCAEnv, Modulations::kSynth1VCAEnv,
        Modulations::kSynth2VCAEnv};
    // Within a part's destinations: its fine pitch, which the vibrato
    // switches reach, and its amplifier's "Volume", which the tremolo switches
    // reach (the fourth of a multi-sample part, the last of a synth part).
    static constexpr uint32_t kFinePitchDestination = 1;
    static constexpr std::array<uint32_t, kNumParts> kVolumeDestination = {3, 3, 7, 7};
    // Matrix activation entries switched by the vibrato and tremolo parameters,
    // per part.
    static constexpr std::array<uint32_t, kNumParts> kVibratoMatrixIndex = [] {
        std::array<uint32_t, kNumParts> index{};
        for (uint32_t p = 0; p < kNumParts; ++p)
            index[p] = Modulations::MatrixActivationIndex(kFirstPartDestination[p] + kFinePitchDestination,
                                                          Modulations::kVibratoSource);
        return index;
    }();
    static constexpr std::array<uint32_t, kNumParts> kTremoloMatrixIndex = [] {
        std::array<uint32_t, kNumParts> index{};
        for (uint32_t p = 0; p < kNumParts; ++p)
            index[p] = Modulations::MatrixActivationIndex(kFirstPartDestination[p] + kVolumeDestination[p],
                                                          Modulations::kTremoloSource);
        return index;
    }();
    // Editor blob ids of the playable-notes maps (multi-sample parts 1 and 2).
    static constexpr uint32_t kPlayableNotesId =
        kFirstProcessorParameterId + ProcessorParams::kMultiSample1PlayableNotes;
    // Overload check: blocks the "LimitedPolyphonyDisplay" waits after the
    // last limiting (or voice start) before it is updated.
    static constexpr uint32_t kLimitCountdownBlocks = 10;

    // Registers its tuning client with the MTS-ESP library the engine library
    // loaded (MtsLibrary::Default()).
    Kestrion();
    // The same with the tuning client bound to `tuningLibrary` (tests pass a
    // stand-in library); the library must outlive the processor.
    explicit Kestrion(const MtsLibrary& tuningLibrary);
    ~Kestrion() override;
    Kestrion(const Kestrion&) = delete;
    Kestrion& operator=(const Kestrion&) = delete;

    // The module protocol's Reset (the voice manager's is VoiceHooks::Reset).
    using KestrionTree::Reset;

    // Normalised value; -1 for an id beyond the processor's.
    float GetParameter(uint32_t id) override { return id < kNumParameters ? KestrionTree::GetParameter(id) : -1.0f; }

    // --- Processor hooks ---------------------------------------------------
    void DoInitProcessor(uint32_t blockSize, float sampleRate) override;
    // Records the rate before the children are initialised, so an impulse
    // response set during Init is requested for the rate the reverb builds at.
    std::pair<uint32_t, float> AdjustChildInit(uint32_t blockSize, float sampleRate) override {
        currentSampleRate.store(sampleRate, std::memory_order_release);
        return {blockSize, sampleRate};
    }
    void DoResetProcessor(bool hard) override;
    bool ProcessAudioImpl(const dsp::ProcessContext& context) override;
    bool UpdateProcessorParameters(const dsp::ProcessContext& context) override;
    void OnPresetLoading(bool loading) override;
    // Stops the sample manager's worker (after the children's Terminate).
    void DoTerminate() override;

    // The arpeggiator's question: how many voices play the note.
    uint8_t IsNoteSounding(uint8_t note) override { return VoiceHooks::IsNoteSounding(note); }

    // Matrix switches behind "Vibrato_On*" and "Tremolo_On*": each slot's switch
    // goes to the part the routing places in that slot. Run by the parameter
    // update and after every routing change (audio thread or between blocks).
    void UpdateVibratoActivations();
    void UpdateTremoloActivations();

    // Base value (normalised) of a part's matrix destination `kind` (0..7) for
    // the editor's destination display; 0 for a kind above 7.
    static float GetMultiSampleDestinationBase(MultiSampleEngines& part, uint32_t kind);
    static float GetSynthDestinationBase(SynthEngines& part, uint32_t kind);

    // --- Access for the processor's own parts and tests ---------------------
    Modulations& GetModulations() noexcept { return Child<kModulations>(); }
    KestrionGlider& GetGlider() noexcept { return Child<kGlider>(); }
    Layer& GetLayer(uint32_t layer) noexcept { return layer == 0 ? Child<kLayerA>() : Child<kLayerB>(); }
    MultiSampleEngines& GetMultiSamplePart(uint32_t part) noexcept {
        return part == 0 ? Child<kMultiSample1>() : Child<kMultiSample2>();
    }
    SynthEngines& GetSynthPart(uint32_t part) noexcept { return part == 0 ? Child<kSynth1>() : Child<kSynth2>(); }
    engine::ArpSeq<16>& GetArpSeq() noexcept { return Child<kArpSeq>(); }
    KestrionSampleManager& GetSampleManager() noexcept { return sampleManager; }
    MasterFXBus& GetMasterFX() noexcept { return Child<kMasterFX>(); }
    const dsp::SmootherLPF& GetMasterVolumeGain() const noexcept { return masterVolume; }
    float GetLastVoiceFrequency(uint32_t v) const noexcept { return lastVoiceFrequencies[v]; }
    bool IsMulticore() const noexcept { return multicore != 0; }
    // Blocks whose layers were rendered by render jobs (the others in one
    // call per layer), since construction.
    uint64_t GetJobRenderedBlockCount() const noexcept { return jobRenderedBlocks; }
    // With "Multicore" on, every block with two sounding voices renders as
    // jobs, instead of only those where jobs measured cheaper (audio thread,
    // between blocks).
    void SetAlwaysRenderJobs(bool on) noexcept { renderMode.SetAlwaysJobs(on); }
    // The per-block choice between jobs and one thread, and its estimates.
    const engine::RenderModeChooser& GetRenderModeChooser() const noexcept { return renderMode; }
    const std::array<const float*, Layer::kNumInputs>& GetLayerInputs(uint32_t layer) const noexcept {
        return layerInputs[layer];
    }
    // The voices a layer renders in the current block.
    const Layer::VoiceList& GetLayerVoices(uint32_t layer) const noexcept { return layerVoices[layer]; }
    // Part p's input table (kMultiSampleInputs or kSynthInputs channel
    // pointers, filled by Init: the engine's inputs, then per voice its
    // amplifier's amplitude signal and volume modulation) and its length:
    // what a layer slot holding the part refers to.
    const float* const* GetPartInputTable(uint32_t part) const noexcept;
    static constexpr uint32_t GetPartInputCount(uint32_t part) noexcept {
        return part < 2 ? kMultiSampleInputs : kSynthInputs;
    }
    // Wall-clock seconds at construction, the base of the voice engines' seeds.
    uint32_t GetSeedBase() const noexcept { return seedBase; }
    // Hz of note k (0..127) in equal temperament around 440 Hz.
    static float NoteFrequency(uint32_t k) noexcept;

protected:
    // The per-voice pitch update of the block: glide, bend and "Master Tune"
    // into a frequency for the four parts (only when it changed, with
    // onlyIfChanged), and the keyboard modulation source.
    void UpdateVoicePitch(uint32_t v, bool onlyIfChanged) override;

private:
    // Plain values of processor-level parameters for the voice hooks.
    class HookValues final : public IVoiceHookValues {
    public:
        explicit HookValues(Kestrion& k) : kestrion(k) {}
        float GetHookValue(Value value, uint32_t channel) override;

    private:
        Kestrion& kestrion;
    };
    // Stops the render workers when it is destroyed: the last member of this
    // part, so that a construction failing after the workers started stops
    // them before the members they could reach are destroyed.
    struct RenderWorkerStopper {
        KestrionRenderer* renderer;
        ~RenderWorkerStopper() { renderer->StopWorkers(); }
    };

    // Construction (KestrionConstruction.cpp).
    void StartRenderWorkers();
    void InstallVoiceFinishedTests();
    void ApplyConstructionSettings();
    void BuildEngineDrivenIds();
    void InstallLinks();
    // Replaces the link list of processor-level record `index`.
    void SetLinks(uint32_t index, std::initializer_list<uint32_t> ids);
    void InstallDefaultWavetablesAndSeeds();
    void ConnectHooks();

    // Parameter update (KestrionParameterUpdate.cpp).
    void UpdatePolyphony();
    void UpdateMpeChannels();
    void UpdateReleaseModes();
    void UpdateFilterEnvelopeInputs();
    void PublishPlayableNotes();
    void UpdateBypassAndSolo();
    void SetArpReleaseAllRequest();
    float OwnValue(uint32_t index) noexcept { return GetOwnParameterValue(index); }
    float OwnNormalized(uint32_t index) noexcept { return OwnParam(index).GetNormalizedValue(); }
    bool Due(uint32_t index) const noexcept { return IsOwnParameterChanged(index); }

    // Block (KestrionBlock.cpp).
    void FilterOutOfRangeNotes() noexcept;
    void HandleNoteEvents() noexcept;
    void RenderLayers(const dsp::ProcessContext& block, bool jobs, bool editorFeedback) noexcept;
    uint32_t EnvelopesInUse() noexcept;
    void BuildRenderJobs(bool editorFeedback) noexcept;
    void CheckOverload() noexcept;
    void RenderOutputStage(const dsp::ProcessContext& context, uint32_t frames) noexcept;

    // The granular sample slots and their "Resource worker". It holds the
    // sample cipher (none without a key file) and joins its worker before the
    // cipher is released, on every path including a construction that fails
    // half-way.
    KestrionSampleManager sampleManager;

    // Scratch stereo buffers A (layer A), B (layer B) and C (master bus), one
    // channel every scratchStride floats.
    dsp::AlignedFloatVector scratch;
    uint32_t scratchStride = 0;
    // Context channel tables of the children, filled by DoInitProcessor. Entries
    // without a modulation source (all of them until the modulation matrix
    // lands) stay null.
    std::array<const float*, 1> gliderInputs{};
    std::array<const float*, 2> arpInputs{};  // clock rate modulation, then none
    std::array<std::array<const float*, Layer::kNumInputs>, 2> layerInputs{};
    std::array<std::array<float*, Layer::kNumOutputs>, 2> layerOutputs{};
    std::array<const float*, MasterFXBus::kNumInputs> masterBusInputs{};
    std::array<float*, MasterFXBus::kNumOutputs> masterBusOutputs{};
    // Queues between the chord generator, the arpeggiator and the block.
    MidiEventQueue chordQueue;
    MidiEventQueue arpQueue;
    // Last frequency sent to the parts per voice; -1 forces the next update.
    std::array<float, 16> lastVoiceFrequencies{};
    // IsEngineDrivenParameter by flat id; fixed at construction.
    std::bitset<kNumParameters> engineDriven_;
    // Second master gain ("MasterVolume"), applied in the output stage.
    dsp::SmootherLPF masterVolume{kMasterVolumeSeconds, 1};
    dsp::AlignedFloatVector masterVolumeGain;
    // The parts' per-voice input tables, zero until Init fills them.
    std::array<std::array<const float*, kMultiSampleInputs>, 2> multiSampleInputs{};
    std::array<std::array<const float*, kSynthInputs>, 2> synthInputs{};
    // Render switch from "Multicore"; on at construction.
    uint8_t multicore = 1;
    uint64_t jobRenderedBlocks = 0;
    engine::RenderModeChooser renderMode;
    // The section's buffers as the layers read them.
    ModulationBufferView modulationBuffers{Child<kModulations>()};
    // The voices each layer renders this block, and the layer contexts.
    std::array<Layer::VoiceList, 2> layerVoices{};
    std::array<dsp::ProcessContext, 2> layerContexts{};
    uint32_t seedBase = 0;
    HookValues hookValues{*this};
    RenderWorkerStopper renderWorkerStopper{this};

    // ---- file paths, routing, load hand-over, editor feedback ----
public:
    static constexpr uint32_t kNumMultiSampleParts = 2;
    static constexpr uint32_t kNumSynthParts = 2;
    static constexpr uint32_t kNumSampleSlots = 12;  // six per synth part
    static constexpr uint32_t kMaxPathBytes = 256;
    static constexpr uint32_t kNumKeys = 128;
    using PlayableNotes = std::array<uint8_t, kNumKeys>;
    // Lowest and highest key the loaded microphone slots of a multi-sample
    // part play; valid stays 0 until computed from loaded slots.
    struct PlayableKeyRange {
        uint8_t low = 0;
        uint8_t high = 255;
        uint8_t valid = 0;
    };

    // Byte values: microphone, wavetable, sample and impulse-response paths,
    // "LayerPartsRouting", and the editor blobs (accepted, not stored). Any
    // host thread, also while a block runs: the value is checked at once (the
    // result says whether it is accepted) and posted to a latest-value
    // mailbox that the next drain takes (TakeHostByteValues). After Terminate
    // paths are refused with a log line. (KestrionFilePaths.cpp)
    bool SetParameterBlob(uint32_t id, const void* data, uint32_t* size) override;
    // The byte values the host posted since the last take, applied in the
    // order paths, routing: the drain's first step, so they take effect at
    // the start of the next block (or at the idle work while no block runs).
    // The tree's thread only; allocates, locks and throws nothing.
    void TakeHostByteValues() noexcept;
    // Places the parts by a permutation of 0..3 (layer A slots 1 and 2, layer
    // B slots 1 and 2) and switches the matrix entries that follow them; false,
    // nothing changed, for anything else.
    bool SetPartsRouting(const uint8_t routing[PartRouting::kNumParts]);
    void UpdateLayerSourceActivations(uint32_t source, const uint8_t parts[2]);
    // The load hand-over: at the start of every block and from the idle work.
    // One drain at a time: a caller that finds one running returns at once
    // and leaves the work to it. Allocates, locks and throws nothing.
    void DrainCommands();
    // Any thread: a load of the hand-over is still open (a posted path
    // included). False after Terminate: no load finishes then.
    bool IsLoading() const noexcept;
    // Any thread: the next drain has work: a load open, a byte value posted
    // and not yet taken, or the status of a load that ended to report.
    bool HasHandOverWork() const noexcept;
    bool IsTerminated() const noexcept { return terminated.load(std::memory_order_acquire); }
    // The multi-sample part's playable-notes map, recomputed from the slots
    // loaded in the full or the light bank.
    void RecomputePlayableNotes(uint32_t part) noexcept;
    PlayableNotes& GetPlayableNotes(uint32_t part) noexcept { return playableNotes[part]; }
    PlayableKeyRange& GetPlayableKeyRange(uint32_t part) noexcept { return playableKeyRanges[part]; }

    // Editor feedback of a block whose feedback flag is on, after the master
    // meters: frames, assigned sources and destinations, grains and harmonics,
    // last-voice packets, auxiliary visualiser signals. (KestrionFeedback.cpp)
    void CollectEditorFeedback(const dsp::ProcessContext& context) noexcept;
    // The sequencer's step feedback; every block unless a preset loads.
    void PublishSequencerStepFeedback() noexcept;
    // Display value of modulation destination d (0..171) in 0..1.
    float GetDestinationFeedbackValue(uint32_t d) noexcept;

    // The sample-player master of multi-sample part `part` (0, 1), held by
    // the part.
    SFZMaster& GetSfzMaster(uint32_t part) noexcept { return GetMultiSamplePart(part).GetEngine().GetSfzMaster(); }
    const SFZMaster& GetSfzMaster(uint32_t part) const noexcept {
        return (part == 0 ? Child<kMultiSample1>() : Child<kMultiSample2>()).GetEngine().GetSfzMaster();
    }
    // The master bus's convolution reverb.
    dsp::ConvolutionReverb& GetConvolutionReverb() noexcept { return GetMasterFX().GetConvolutionReverb(); }
    const dsp::ConvolutionReverb& GetConvolutionReverb() const noexcept {
        return Child<kMasterFX>().GetConvolutionReverb();
    }
    const WavetableTable& GetWavetable(uint32_t part) const noexcept { return wavetables[part].current; }
    const WavetableLoader& GetWavetableLoader(uint32_t part) const noexcept { return wavetables[part].loader; }
    // Tables the drain has handed to a synth part since construction.
    uint32_t GetWavetableInstalls(uint32_t part) const noexcept { return wavetables[part].installs; }
    const PartRouting& GetPartRouting() const noexcept { return partRouting; }
    const EditorFeedbackState& GetEditorFeedbackState() const noexcept { return editorFeedback; }
    // Sample slots whose sample changed at the last drain.
    const boost::container::static_vector<uint32_t, kNumSampleSlots>& GetChangedSampleSlots() const noexcept {
        return changedSampleSlots;
    }
    // The sequencer's six lane-generated flags (read and cleared after each block).
    std::array<uint8_t, feedback::kSequencerChangeFlags>& GetSequencerStepChanges() noexcept {
        return GetArpSeq().LaneGeneratedFlags();
    }

private:
    // A synth part's wavetable: the host's path, the hand-over flags (atomic:
    // IsLoading reads them from any thread), the table the voices play and the
    // loader.
    struct WavetableSlot {
        engine::PathMailbox requests;  // the host's newest path, until the drain takes it
        engine::SamplePath path;
        std::atomic<uint8_t> pathChanged{0};
        std::atomic<uint8_t> loadRequested{0};
        WavetableTable current;
        uint32_t installs = 0;
        WavetableLoader loader;
    };
    class RoutingMatrix;

    // Hands a changed granular sample slot (0..11) to its synth part's voices.
    void PublishSampleSlot(uint32_t slot, const dsp::SmartSampleData* sample) noexcept;
    void DrainWavetables() noexcept;
    void DrainMultiSampleParts() noexcept;
    std::array<PartReference, PartRouting::kNumParts> MakePartReferences() noexcept;
    bool SetWavetablePath(uint32_t part, const void* data, uint32_t* size);
    bool SetSamplePath(uint32_t slot, const void* data, uint32_t* size);
    bool SetMicrophonePath(uint32_t id, const void* data, uint32_t* size);
    bool SetImpulseResponsePath(const void* data, uint32_t* size);
    void PostPath(engine::PathMailbox& mailbox, engine::SamplePath& lastPosted, const engine::SamplePath& path);
    void SampleFrames(uint32_t k) noexcept;
    void PublishFrames() noexcept;
    void UpdateAssignedSources() noexcept;
    void UpdateAssignedDestinations() noexcept;
    void UpdateSynthDisplays() noexcept;
    void FillGrainsRecord(uint32_t part) noexcept;
    void PushLastVoicePackets() noexcept;
    void WriteAuxiliarySignals(const dsp::ProcessContext& context) noexcept;

    std::array<WavetableSlot, kNumSynthParts> wavetables;
    PartRouting partRouting{MakePartReferences(), {&Child<kLayerA>().GetPartSlots(), &Child<kLayerB>().GetPartSlots()}};
    EditorFeedbackState editorFeedback;
    std::array<PlayableNotes, kNumMultiSampleParts> playableNotes{};
    std::array<PlayableKeyRange, kNumMultiSampleParts> playableKeyRanges{};
    boost::container::static_vector<uint32_t, kNumSampleSlots> changedSampleSlots;
    // Host byte values on their way to the drain: one producer at a time per
    // mailbox (host threads take the lock; the drain never does), the
    // microphone paths (part x 2 + microphone), the routing as four bytes
    // and a fresh flag.
    std::mutex hostByteValueLock;
    std::array<engine::PathMailbox, kNumMultiSampleParts * SFZMaster::kNumMicrophones> microphoneRequests;
    // The paths posted last (host side, under the lock).
    std::array<engine::SamplePath, kNumMultiSampleParts * SFZMaster::kNumMicrophones> postedMicrophonePaths;
    std::array<engine::SamplePath, kNumSynthParts> postedWavetablePaths;
    std::atomic<uint64_t> routingRequest{0};
    std::atomic<uint8_t> draining{0};
    // The last drain found a multi-sample part loading: the drain after its
    // load ends reports the part's status (key map, flags).
    std::atomic<bool> multiSampleLoadSeen{false};
    std::atomic<bool> terminated{false};
    // The rate of the last Init (0 before the first), for the impulse
    // response requests of host threads.
    std::atomic<float> currentSampleRate{0.0f};
    // ---- end ----
};

}  // namespace Quillon::Processor
