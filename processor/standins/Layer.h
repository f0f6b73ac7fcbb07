#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "processor/core/PartRouting.h"
#include "processor/core/VoiceHooksInterfaces.h"
#include "processor/core/VoiceManagerTypes.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

class Modulations;

// Stand-in for a layer until the voice path lands: 963 parameter ids, 20
// inputs, 2 outputs, silent.
//
// Inner layout of the real layer (local ids): pan mixers "Filter" 0..4, voice
// filters 5..72, insert slots "InsertFx1" 73..511 and "InsertFx2" 512..950,
// voice faders 951..952 ("VoiceKiller_State" first), meters "VuL" 953 and "VuR"
// 954; then the layer's own records 955..962 with their real kinds and values.
//
// The stand-in has the real layer's surface towards the processor: the two
// part slots, the render operations of the block and of the render jobs
// (UpdateVoices, ProcessVoice, MixVoices, UpdateMeters, ProcessBlock,
// ClearParameterChanges), CollectActiveVoices and IsVoiceFinished, and the
// voice face of the voice hooks. Its per-voice voice killer has the real
// states (0 playing, 1 fading out, 2 killed); a fade takes one rendered block.
// Everything it renders is silence.
//
// Render jobs: ProcessVoice touches only voice v's state, so voice jobs of one
// layer may run on different threads at once.
class Layer final : public standins::StandInModule, public ILayerVoiceControl {
public:
    enum OwnParam : uint32_t {
        kVolume = 955,  // dB, -70..12, 0 after construction
        kPart1Volume,
        kPart2Volume,
        kFilterOn1,
        kFilterOn2,
        kFxEnable,       // 960
        kTuning,         // -24..24
        kMorphMode,      // 962, 3 steps
        kNumParameters,  // 963
    };
    static constexpr uint32_t kNumInputs = 20;  // 0..15 filter envelope per voice, 16..19 modulation
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kVoiceKillerState = 951;
    static constexpr uint32_t kVuL = 953;
    static constexpr uint32_t kVuR = 954;
    // Voice killer states.
    enum KillerState : uint8_t { kPlaying = 0, kFadingOut = 1, kKilled = 2 };

    using VoiceList = engine::VoiceIndexList<kNumVoices>;

    Layer(const std::string& name, int32_t layerIndex);

    uint32_t GetLayerIndex() const noexcept { return layerIndex_; }

    // --- Set-up ------------------------------------------------------------
    void SetModulationMatrix(Modulations* matrix) noexcept { matrix_ = matrix; }
    Modulations* GetModulationMatrix() const noexcept { return matrix_; }
    // Part slots 0 and 1, written by the part routing (an empty reference
    // empties a slot).
    PartRouting::LayerSlots& GetPartSlots() noexcept { return slots_; }
    const PartReference& GetPartReference(uint32_t slot) const noexcept { return slots_[slot]; }

    // --- Block ---------------------------------------------------------------
    // out <- the listed voices, in order, that some part of the layer still
    // plays (not fully bypassed and not reporting the voice finished).
    void CollectActiveVoices(const VoiceList& voices, VoiceList& out);
    // Per-block control work before any voice renders.
    void UpdateVoices(const dsp::ProcessContext& context, const VoiceList& voices);
    // Renders voice v (a fading voice killer completes its fade).
    void ProcessVoice(const dsp::ProcessContext& context, uint32_t v);
    // Sums the listed voices into the two outputs (silence here).
    void MixVoices(const dsp::ProcessContext& context, const VoiceList& voices);
    void UpdateMeters(const dsp::ProcessContext& context);
    // The flags the block protocol would clear, the layer's and its parts'.
    void ClearParameterChanges();
    // All of the above in turn for the listed voices (sequential rendering).
    void ProcessBlock(const dsp::ProcessContext& context, const VoiceList& voices);

    // --- ILayerVoiceControl ------------------------------------------------
    ILayerPart* GetPartSlot(uint32_t slot) override { return slots_[slot].part; }
    bool IsVoiceFinished(uint32_t voice) override;

    // --- Editor display ------------------------------------------------------
    // Layer values (k 0..11) and insert-slot values (k 0..16) for the editor's
    // destination display, in 0..1; the stand-in has none, so they read 0.
    float GetFeedbackValue(uint32_t /*k*/) const noexcept { return 0.0f; }
    float GetInsertFxFeedbackValue(uint32_t /*k*/) const noexcept { return 0.0f; }
    void ResetVoiceChain(uint32_t voice) override { killer_[voice] = kPlaying; }
    void FadeOutVoice(uint32_t voice) override { killer_[voice] = kFadingOut; }
    bool IsVoiceFadingOut(uint32_t voice) override { return killer_[voice] == kFadingOut; }

    uint8_t GetVoiceKillerState(uint32_t voice) const noexcept { return killer_[voice]; }
    // Blocks rendered: by ProcessBlock (sequential) and by the finish job.
    uint64_t GetRenderedBlockCount() const noexcept { return renderedBlocks_; }
    // Of those, rendered in one call by ProcessBlock.
    uint64_t GetSequentialBlockCount() const noexcept { return sequentialBlocks_; }

    void DoReset(bool) override { killer_.fill(kPlaying); }

private:
    uint32_t layerIndex_;
    Modulations* matrix_ = nullptr;
    PartRouting::LayerSlots slots_{};
    std::array<uint8_t, kNumVoices> killer_{};
    uint64_t renderedBlocks_ = 0;
    uint64_t sequentialBlocks_ = 0;
};

}  // namespace Quillon::Processor
