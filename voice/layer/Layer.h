#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DigitalPPMN.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "processorcore/ModulationBuffers.h"
#include "processorcore/PartRouting.h"
#include "processorcore/VoiceHooksInterfaces.h"
#include "processorcore/VoiceManagerTypes.h"
#include "voice/PanMixer.h"
#include "voice/VoiceKiller.h"
#include "fx/insert/InsertFxs.h"
#include "voice/layer/VCF.h"

namespace Quillon::Processor {

// The layer's sixteen voice filters, one per voice, each named "Filter".
using LayerVoiceFilters = engine::ModuleCloner<VCF, 16, engine::ClonerMode::PolyOnly, 0>;

// One of the instrument's two layers ("LayerA", index 0; "LayerB", index 1).
//
// Per voice v: the parts in the two slots render (engine and amplifier), the
// pan mixer v places and sums them, the voice filter v filters, and the voice
// fader v fades the result in place; the filter switches choose where the
// filter sits:
//   "FilterOn1" off, "FilterOn2" off: pan mixer only;
//   both on: pan mixer, then filter;
//   only "FilterOn1": filter on part slot 1's signal, then pan mixer;
//   only "FilterOn2": filter on part slot 2's signal, then pan mixer.
// The voices are summed at 0.501187205 each (-6 dB) into the dry bus, which
// runs through the two insert slots; "FX_Enable" cross-fades between the
// inserts' output and the dry bus (one-pole, 10 ms), the inserts keep running
// until the fade has arrived at 0 and are then reset once. Last the layer
// volume, and the meters "VuL" and "VuR".
//
// Children (ids): pan mixers "Filter" 0..4, voice filters 5..72, insert chain
// 73..950, voice faders "VoiceKiller" 951..952, meters "VuL" 953, "VuR" 954;
// own records 955..962 ("Volume" in dB, "Part1Volume", "Part2Volume",
// "FilterOn1", "FilterOn2", "FX_Enable", "Tuning", "Morph_Mode"). 20 inputs:
// 0..15 the voices' filter envelopes, 16..19 the mono modulation of
// "Volume", "Part1Volume", "Part2Volume" and "Tuning"; 2 outputs.
//
// "Morph_Mode" chooses the law of the part volumes: 0 and 1 a sine over a
// linear 0..1 knob, 2 decibels (-70..0, exact -70 silent). The law is applied
// before the part gains are computed, in every parameter update and reset, so
// part volumes read under the law their records are shaped for.
//
// Rendering, one of two ways per block (the processor chooses):
// - ProcessBlock(context, voices): all of it in one call;
// - by render jobs: UpdateVoices (control work), ProcessVoiceGroup per group
//   of voices (in parallel; each touches only its voices' part outputs, chain
//   copies, buffers and filter-envelope list entries; a group's filters run
//   side by side), then MixVoices, UpdateMeters and ClearParameterChanges.
//   Both give the same samples. ProcessVoice renders a group of one.
// An empty voice list still runs the dry bus, the inserts, the volume and the
// meters, so effect tails go on.
//
// Voice tails: a voice whose parts have finished (their amplitude envelopes
// ended) is still rendered, with silent part signals, while its voice filter
// rings (a resonant comb or state-variable filter can ring for seconds after
// its input stopped): it ends once its output stayed below -100 dBFS for a
// whole block, or, after a ring-out of kMaxRingOutSeconds, once its voice
// fader has faded it out. Without a filter in the path it ends with its
// parts. A stolen voice still fades in the fader's 6 ms.
//
// The part slots and the modulation buffers belong to the processor, which
// writes the slots (between blocks) and sets the buffers before Init. Every
// buffer and channel list is sized in DoInit; nothing on the render path
// allocates, locks or throws, and an empty slot is skipped everywhere.
class Layer final : public dsp::ModuleContainer<PanMixers, LayerVoiceFilters, InsertFxs, engine::VoiceKillers,
                                                dsp::DigitalPPMN<1>, dsp::DigitalPPMN<1>>,
                    public ILayerVoiceControl {
public:
    enum ChildIndex : uint32_t { kPanMixers, kVoiceFilters, kInsertFxs, kVoiceFaders, kMeterLeft, kMeterRight };
    enum Id : uint32_t {
        kFirstPanMixerId = 0,
        kFirstVoiceFilterId = 5,
        kFirstInsertFxId = 73,
        kVoiceKillerState = 951,
        kVuL = 953,
        kVuR = 954,
        kVolume = 955,  // dB, -70..12 (exactly -70: silence)
        kPart1Volume,
        kPart2Volume,
        kFilterOn1,
        kFilterOn2,
        kFxEnable,  // 960
        kTuning,    // semitones, -24..24
        kMorphMode,
        kNumParameters,  // 963
    };
    enum Input : uint32_t {
        kVolumeInput = 16,
        kPart1VolumeInput,
        kPart2VolumeInput,
        kTuningInput,
        kNumInputs,  // 20
    };
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kPanMixerInputs = PanMixer::kNumInputs;  // 8
    static constexpr uint32_t kVoiceFilterInputs = VCF::kNumInputs;    // 31
    static constexpr uint32_t kFilterEnvelopeInput = VCF::kEnvelopeInput;
    // 10^(-6/20) in single precision: every voice's share of the dry bus.
    static constexpr float kVoiceGain = 0.501187205f;
    static constexpr double kSmoothingSeconds = 0.01;  // volumes, part gains, the insert fade
    // Modulation destinations: the layer's block of 12 (per voice and mono) and
    // of 17 (insert slots and volume), one block per layer.
    static constexpr uint32_t kFirstLayerDestination = 45;
    static constexpr uint32_t kLayerDestinations = 12;
    static constexpr uint32_t kFirstInsertDestination = 123;
    static constexpr uint32_t kInsertDestinations = 17;
    static constexpr uint32_t kKeyboardSource = 1;
    // A voice tail below this peak for a whole block is silent: -100 dBFS.
    static constexpr float kTailSilence = 1e-5f;
    // The longest a filter may ring on after the parts have finished.
    static constexpr float kMaxRingOutSeconds = 3.0f;

    using VoiceList = engine::VoiceIndexList<kNumVoices>;
    using PartSlots = PartRouting::LayerSlots;

    // Layer ids the engine writes rather than the user: the meters' levels,
    // the voice filters' "Cutoff_Internal" (the cutoff after the tuning
    // factor, which each filter computes) and what each insert slot writes
    // from its own settings. A host write to them is ignored by the
    // processor; they stay readable.
    bool IsEngineDrivenParameter(uint32_t id) noexcept {
        if (id >= kFirstInsertFxId && id < kFirstInsertFxId + InsertFxs::kNumParameters) {
            const uint32_t local = id - kFirstInsertFxId;
            return GetInsertFxs().Slot(local / InsertFxs::kSlotParameters)
                .IsWrittenBySlot(local % InsertFxs::kSlotParameters);
        }
        return id == kVuL || id == kVuR || id == uint32_t(kFirstVoiceFilterId) + FilterVariant::Ids::kCutoffInternal;
    }

    Layer(const std::string& name, int32_t layerIndex);

    uint32_t GetLayerIndex() const noexcept { return layerIndex_; }

    // --- Set-up (the processor, before Init) -------------------------------
    void SetModulationMatrix(const IModulationBuffers* buffers) noexcept { modulations_ = buffers; }
    const IModulationBuffers* GetModulationMatrix() const noexcept { return modulations_; }
    // Part slots 0 and 1, written by the part routing between blocks.
    PartSlots& GetPartSlots() noexcept { return slots_; }
    const PartReference& GetPartReference(uint32_t slot) const noexcept { return slots_[slot]; }

    // --- Module protocol -------------------------------------------------------
    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    // The layer renders through the operations below, never through Process.
    bool Process(const dsp::ProcessContext& /*context*/) override { return true; }

    // --- Block -------------------------------------------------------------------
    // out <- the voices of `voices`, in order, that a part of the layer still
    // plays (not fully bypassed and not reporting the voice finished), or whose
    // voice filter still rings; a tail at the end of its ring-out starts its
    // fade.
    void CollectActiveVoices(const VoiceList& voices, VoiceList& out);
    bool ProcessBlock(const dsp::ProcessContext& context, VoiceSpan voices);
    bool UpdateVoices(const dsp::ProcessContext& context, VoiceSpan voices);
    bool ProcessVoice(const dsp::ProcessContext& context, uint32_t v);
    bool ProcessVoiceGroup(const dsp::ProcessContext& context, VoiceSpan voices);
    bool MixVoices(const dsp::ProcessContext& context, VoiceSpan voices);
    bool UpdateMeters(const dsp::ProcessContext& context);
    // End of a block rendered by jobs: the pending and changed flags of the
    // pan mixers, voice filters and voice faders, of both parts and of the
    // layer itself, as the block protocol would have cleared them.
    void ClearParameterChanges();

    // --- ILayerVoiceControl ------------------------------------------------------
    ILayerPart* GetPartSlot(uint32_t slot) override { return slot < 2 ? slots_[slot].part : nullptr; }
    bool IsVoiceFinished(uint32_t voice) override;
    void ResetVoiceChain(uint32_t voice) override;
    void FadeOutVoice(uint32_t voice) override;
    bool IsVoiceFadingOut(uint32_t voice) override;

    // --- Editor display ------------------------------------------------------------
    // Base value (normalised) of the layer's modulation destination r (0..11):
    // the voice filter's, pan mixers' and layer's records behind it.
    float GetFeedbackValue(uint32_t r);
    // Insert destination i: 0..7 slot 1, 8..15 slot 2, 16 the layer "Volume".
    float GetInsertFxFeedbackValue(uint32_t i);

    // --- Inspection ------------------------------------------------------------------
    PanMixers& GetPanMixers() noexcept { return Child<kPanMixers>(); }
    LayerVoiceFilters& GetVoiceFilters() noexcept { return Child<kVoiceFilters>(); }
    InsertFxs& GetInsertFxs() noexcept { return Child<kInsertFxs>(); }
    engine::VoiceKillers& GetVoiceFaders() noexcept { return Child<kVoiceFaders>(); }
    float GetVoiceKillerState(uint32_t voice) noexcept;
    // The smoothed gains: layer volume, part slot k's volume, the inserts' share.
    float GetLayerGain() const noexcept { return float(volume_.GetCurrent()); }
    float GetPartGain(uint32_t slot) const noexcept { return float(partGain_[slot].GetCurrent()); }
    float GetFxMix() const noexcept { return float(fxMix_.GetCurrent()); }
    int32_t GetPartVolumeLaw() const noexcept { return partVolumeLaw_; }
    bool IsFilterOn(uint32_t slot) const noexcept { return slot == 0 ? filterOn1_ : filterOn2_; }

private:
    enum VoiceGroup : uint32_t { kPart1, kPart2, kStage, kFinal, kNumGroups };
    enum class VolumeForm { Linear, Decibels };

    // Own record k (id - kVolume).
    static constexpr uint32_t Own(uint32_t id) noexcept { return id - kVolume; }
    float* VoiceChannel(VoiceGroup group, uint32_t v, uint32_t ch) noexcept {
        return voiceBuffers_.data() + (size_t(group * kNumVoices + v) * 2 + ch) * stride_;
    }
    const float* ModulationDestination(uint32_t v, uint32_t r) const noexcept;
    void WireChannelLists();
    void Rewire(bool filterOn1, bool filterOn2) noexcept;
    // "Morph_Mode" into the volume law, reshaping the part volume records when
    // the law needs another form (their normalised positions kept).
    void ApplyVolumeLaw() noexcept;
    float PartGain(float volume) const noexcept;
    static float LayerGain(float db) noexcept;
    dsp::ProcessContext PartContext(const dsp::ProcessContext& context, uint32_t slot) noexcept;
    dsp::ProcessContext ListContext(const dsp::ProcessContext& context, const float* const* inputs, uint32_t numInputs,
                                    float* const* outputs, uint32_t numOutputs) const noexcept;
    // Stereo switches of the pan mixers and the voice filters, and the part
    // gain ramps of the block (shared by both render paths).
    void PrepareVoiceChain(const dsp::ProcessContext& context, VoiceSpan voices) noexcept;
    void SetFilterEnvelope(const dsp::ProcessContext& context, uint32_t v) noexcept;
    dsp::ProcessContext PanContext(const dsp::ProcessContext& context, uint32_t v) const noexcept;
    dsp::ProcessContext FilterContext(const dsp::ProcessContext& context, uint32_t v) const noexcept;
    void RunVoiceChains(const dsp::ProcessContext& context, VoiceSpan voices) noexcept;
    void FinishFilterGroup(VoiceSpan voices) noexcept;
    // The listed voices' filters in one pass, the state-variable loops of
    // four voices at a time.
    void RunVoiceFilters(const dsp::ProcessContext& filters, VoiceSpan voices) noexcept;
    // Voice tails: whether a part still plays v; whether v's filter rang on
    // in its last rendered block; the voices the parts render this block
    // (without the tails); silent part signals of a tail; the tail's peak.
    bool PartsPlay(uint32_t v);
    bool FilterRings(uint32_t v) const noexcept;
    VoiceSpan PartVoices(VoiceSpan voices) noexcept;
    void SilenceParts(uint32_t v, uint32_t frames) noexcept;
    void MeasureTail(uint32_t v, uint32_t frames) noexcept;

    uint32_t layerIndex_;
    const IModulationBuffers* modulations_ = nullptr;
    PartSlots slots_{};
    float part1StereoSent_ = 0.0f;
    float part2StereoSent_ = 0.0f;
    float filterStereoSent_ = -1.0f;  // none yet: the voice filters start in stereo
    dsp::SmootherLPF volume_{kSmoothingSeconds, 1};
    std::array<dsp::SmootherLPF, 2> partGain_{dsp::SmootherLPF(kSmoothingSeconds, 1),
                                              dsp::SmootherLPF(kSmoothingSeconds, 1)};
    int32_t partVolumeLaw_ = 0;
    VolumeForm volumeForm_ = VolumeForm::Linear;
    bool filterOn1_ = true;
    bool filterOn2_ = true;
    bool fxOn_ = true;
    bool fxResetPending_ = false;
    dsp::SmootherLPF fxMix_{kSmoothingSeconds, 1};

    // Voice tails, per voice: the peak of the last rendered block, the frames
    // rendered since the parts finished, whether only the filter rings on;
    // the voices the parts render in this block.
    std::array<float, kNumVoices> tailPeak_{};
    std::array<uint32_t, kNumVoices> ringFrames_{};
    std::array<uint8_t, kNumVoices> tailOnly_{};
    std::array<uint32_t, kNumVoices> partVoices_{};
    uint32_t maxRingFrames_ = 0;

    // Block buffers (dry bus, ramps) and the four voice groups, one 64-byte
    // line per buffer start, so voice jobs on different cores share no line.
    using LineAlignedVector = std::vector<float, dsp::AlignedAllocator<float, 64>>;
    LineAlignedVector blockBuffers_;
    LineAlignedVector voiceBuffers_;
    uint32_t stride_ = 0;
    float* dryLeft_ = nullptr;
    float* dryRight_ = nullptr;
    float* layerGainRamp_ = nullptr;
    float* part1GainRamp_ = nullptr;
    float* part2GainRamp_ = nullptr;
    float* fxMixRamp_ = nullptr;

    // Channel lists handed to the parts and children.
    std::array<float*, 4 * kNumVoices> partOutputs_{};  // slot 1's 32, then slot 2's
    std::array<const float*, kPanMixerInputs * kNumVoices> panInputs_{};
    std::array<float*, 2 * kNumVoices> panOutputs_{};
    std::array<const float*, kVoiceFilterInputs * kNumVoices> filterInputs_{};
    std::array<float*, 2 * kNumVoices> filterOutputs_{};
    std::array<const float*, 2 * kNumVoices> faderInputs_{};
    std::array<float*, 2 * kNumVoices> faderOutputs_{};
    std::array<const float*, InsertFxs::kNumInputs> insertInputs_{};
    std::array<float*, 2> insertOutputs_{};
    std::array<const float*, 1> meterLeftInput_{};
    std::array<const float*, 1> meterRightInput_{};
};

}  // namespace Quillon::Processor
