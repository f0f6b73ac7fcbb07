#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DigitalPPMN.h"
#include "dsp/framework/MidiEventQueue.h"
#include "dsp/framework/Smoother.h"
#include "processor/Glider.h"
#include "processor/MultiThreadedEngineRenderer.h"
#include "processor/SynthProcessor.h"
#include "processor/VoiceHooks.h"
#include "processor/standins/ArpSeq.h"
#include "processor/standins/ChordGenerator.h"
#include "processor/standins/Layer.h"
#include "processor/standins/MasterFXBus.h"
#include "processor/standins/Modulations.h"
#include "processor/standins/PartEngines.h"
#include "samples/KestrionSampleManager.h"

namespace Quillon::Processor {

using KestrionGlider = engine::Glider<16, dsp::SmootherSRL>;
using KestrionTree = SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, Modulations, KestrionGlider,
                                    Layer, Layer, MultiSampleEngines, MultiSampleEngines, SynthEngines, SynthEngines,
                                    MasterFXBus, engine::ChordGenerator, engine::ArpSeq<16>, dsp::DigitalPPMN<1>,
                                    dsp::DigitalPPMN<1>>;
using KestrionRenderer = engine::MultiThreadedEngineRenderer<36, 16, 128, 128>;

extern template class SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, Modulations, KestrionGlider,
                                     Layer, Layer, MultiSampleEngines, MultiSampleEngines, SynthEngines, SynthEngines,
                                     MasterFXBus, engine::ChordGenerator, engine::ArpSeq<16>, dsp::DigitalPPMN<1>,
                                     dsp::DigitalPPMN<1>>;

// The instrument's processor: the object the host adapter (DsplibProcessor)
// holds by value and drives. It owns the module tree (through KestrionTree),
// the voice manager with its hooks and the aftertouch and MPE state
// (VoiceHooks), the engine renderer and the sample manager.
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
// - DrainCommands() (idle-thread load hand-over), IsLoading();
// - TakeValuePackets() / TakeBlobPackets(): the feedback lists, emptied by the
//   call.
// Thread use: everything runs on the thread the adapter is called on; RunBlock
// never allocates, locks or throws.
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
    // Fixed gain of the output stage: the largest float below 10.
    static constexpr float kOutputScale = 9.999999f;
    // Tempo-synced rates of the arpeggiator's clock, in whole notes.
    static constexpr std::array<float, 6> kArpSyncRates = {1.0f / 2, 1.0f / 4, 1.0f / 8, 1.0f / 16, 1.0f / 32, 1.0f / 64};
    static constexpr float kMasterVolumeMinDb = -70.0f;  // "MasterVolume" at its bottom: silence
    static constexpr double kMasterVolumeSeconds = 0.01;

    Kestrion();
    ~Kestrion() override;
    Kestrion(const Kestrion&) = delete;
    Kestrion& operator=(const Kestrion&) = delete;

    // The module protocol's Reset (the voice manager's is VoiceHooks::Reset).
    using KestrionTree::Reset;

    // Normalised value; -1 for an id beyond the processor's.
    float GetParameter(uint32_t id) override {
        return id < kNumParameters ? KestrionTree::GetParameter(id) : -1.0f;
    }

    // --- Processor hooks ---------------------------------------------------
    void DoInitProcessor(uint32_t blockSize, float sampleRate) override;
    void DoResetProcessor(bool hard) override;
    bool ProcessAudioImpl(const dsp::ProcessContext& context) override;
    bool UpdateProcessorParameters(const dsp::ProcessContext& context) override;
    void OnPresetLoading(bool loading) override;
    // Stops the sample manager's worker (after the children's Terminate).
    void DoTerminate() override;

    // Load hand-over: nothing loads yet.
    void DrainCommands() {}
    bool IsLoading() const { return false; }

    // The arpeggiator's question: how many voices play the note.
    uint8_t IsNoteSounding(uint8_t note) override { return VoiceHooks::IsNoteSounding(note); }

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
    const dsp::SmootherLPF& GetMasterVolumeGain() const noexcept { return masterVolume; }
    float GetLastVoiceFrequency(uint32_t v) const noexcept { return lastVoiceFrequencies[v]; }

protected:
    // The per-voice pitch update of the block (glide, bend and tuning into the
    // parts' frequencies); nothing to update while the parts are stand-ins.
    void UpdateVoicePitch(uint32_t v, bool onlyIfChanged) override;

private:
    void ApplyConstructionSettings();
    void InstallLinks();
    // Replaces the link list of processor-level record `index`.
    void SetLinks(uint32_t index, std::initializer_list<uint32_t> ids);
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
    // Second master gain ("MasterVolume"), applied in the output stage.
    dsp::SmootherLPF masterVolume{kMasterVolumeSeconds, 1};
    dsp::AlignedFloatVector masterVolumeGain;
};

} // namespace Quillon::Processor
