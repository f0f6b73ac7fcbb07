#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "modulation/ModulationsBase.h"

namespace Quillon::dsp {

// The modulation matrix with its buffers: per voice and shared ("mono")
// source and destination buffers, the voices whose destinations are
// evaluated, the focus voice that feeds the mono destinations and the
// editor's display values, and the evaluation of the weighted sums.
//
// Control rate: every buffer holds one value per block (the buffer length is
// 1 whatever block size Init is given). Layout (n = buffer length):
// - mono sources: source s at s x n;
// - voice sources: source s of voice v at (v x NumSources + s) x n;
// - mono destinations: destination d at d x (n + 1), a marker float, then n
//   samples;
// - voice destinations: destination d of voice v at
//   (v x NumDestinations + d) x (n + 1), marker, then samples.
// The getters return {n, pointer to the first sample}: a destination's marker
// is the float just before its pointer (kMarker while some source modulates
// it, else 0). Buffers are allocated at construction and in DoInit only.
//
// Evaluation of destination d with a row of source pointers:
//   sum over s ascending of effectiveAmount(s, d) x remap(source s),
//   remap(x) = x for a straight curve, else (2^(k log2e x) - 1) / (2^(k log2e) - 1)
// with the fast exponential of FastExp.h; the sum is written unclamped.
// Per voice (active voices, their own rows: a mono source reads its mono
// buffer) for the destinations that are not mono, once from the focus row
// for the mono destinations, and never a mono destination into a voice
// buffer. Mono sources and destinations, active voices and the focus voice
// belong to the audio thread.
//
// FullRate (per-sample buffers) is not built: only the control-rate form
// exists. Indexes passed to the buffer getters and the voice and source
// operations are not checked: voices < NumVoices, sources < NumSources,
// destinations < NumDestinations.
template <uint32_t NumSources, uint32_t NumDestinations, uint32_t NumVoices, bool FullRate, class Policy>
class PolyModulations : public ModulationsBase<NumSources, NumDestinations, Policy> {
    static_assert(!FullRate, "only the control-rate matrix (one value per block) is built");
    static_assert(NumVoices >= 1 && NumVoices <= 64, "a voice set is one 64-bit word");

public:
    using Base = ModulationsBase<NumSources, NumDestinations, Policy>;
    using typename Base::DestinationSet;
    using typename Base::SourceSet;
    using VoiceSet = BitSet<NumVoices>;
    static constexpr uint32_t kNumVoices = NumVoices;
    static constexpr int32_t kNoFocusVoice = -1;

    struct BufferView {
        uint32_t length = 0;
        float* data = nullptr;
    };

    // Shared sources and destinations at construction, and the sources that
    // change every block.
    struct Layout {
        SourceSet changedEveryBlock;
        SourceSet monoSources;
        DestinationSet monoDestinations;
    };
    // This instrument's: sources 5..16, 25 and 26 change every block; sources
    // 0 and 17..24 are mono; destinations 0..8, 54..56, 66..68 and 123..171
    // are mono.
    static Layout InstrumentLayout();

    // Builds the matrix and its buffers (buffer length 1, markers and values
    // valid): no focus voice, no active voice.
    explicit PolyModulations(std::string name = "Modulations", const Layout& layout = InstrumentLayout());

    // --- Module and matrix hooks --------------------------------------------
    // Arguments ignored: the buffer length stays 1. Markers and all
    // destinations are recomputed.
    void DoInit(uint32_t blockSize, float sampleRate) override;
    bool IsParameterModulated(uint32_t destination) override;
    void ComputeDestinations(const DestinationSet& request, uint32_t frames) override;
    void MarkAssignedDestinations(const DestinationSet& destinations) override;

    // --- Buffers --------------------------------------------------------------
    BufferView GetVoiceSourceBuffer(uint32_t voice, uint32_t source) noexcept {
        return {length_, voiceSourceBuffer_.data() + size_t(voice * NumSources + source) * length_};
    }
    BufferView GetMonoSourceBuffer(uint32_t source) noexcept {
        return {length_, monoSourceBuffer_.data() + size_t(source) * length_};
    }
    BufferView GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) noexcept {
        return {length_,
                voiceDestinationBuffer_.data() + size_t(voice * NumDestinations + destination) * (length_ + 1) + 1};
    }
    BufferView GetMonoDestinationBuffer(uint32_t destination) noexcept {
        return {length_, monoDestinationBuffer_.data() + size_t(destination) * (length_ + 1) + 1};
    }
    BufferView GetDestinationBuffer(uint32_t destination) noexcept { return GetMonoDestinationBuffer(destination); }
    // Refills the four buffers with zeros at length n (surplus capacity
    // released); the source rows are rebuilt by DoInit.
    void Resize(uint32_t n);
    uint32_t GetBufferLength() const noexcept { return length_; }

    // --- Evaluation (audio thread) --------------------------------------------
    // The requested destinations of one voice, from its row; mono
    // destinations are left out.
    void ComputeVoiceDestinations(uint32_t voice, const DestinationSet& request, uint32_t frames) noexcept;
    // The requested destinations into the mono buffers, from the given row.
    void ComputeMonoDestinations(const float* const* row, const DestinationSet& request, uint32_t frames) noexcept;
    void UpdateDisplayValues(const DestinationSet& request) noexcept;
    // The value of a destination as the focus voice sees it, for the editor.
    float GetDisplayValue(uint32_t destination) const noexcept { return display_[destination]; }

    // --- Voices and sources (audio thread) ------------------------------------
    // A source shared by all voices (mono) or one value per voice; clear
    // zeroes the mono value. The source is marked changed.
    void SetSourceMono(uint32_t source, bool mono, bool clear) noexcept;
    bool IsSourceMono(uint32_t source) const noexcept { return monoSources_.Test(source); }
    SourceSet GetMonoSources() const noexcept { return monoSources_; }
    // Moves destinations into (mono) or out of the mono set; those whose
    // membership changes are marked dirty.
    void SetDestinationsMono(const DestinationSet& destinations, bool mono) noexcept;
    DestinationSet GetMonoDestinations() const noexcept { return monoDestinations_; }
    // Adds a voice to the evaluated ones and evaluates all its destinations.
    void ActivateVoice(uint32_t voice) noexcept;
    // Removes a voice and zeroes its per-voice source and destination values
    // (markers stay).
    void DeactivateVoice(uint32_t voice) noexcept;
    VoiceSet GetActiveVoices() const noexcept { return activeVoices_; }
    // The voice whose per-voice sources feed the mono destinations and the
    // display values (kNoFocusVoice: the mono source buffers do).
    void SetFocusVoice(int32_t voice) noexcept;
    int32_t GetFocusVoice() const noexcept { return focusVoice_; }
    const float* const* GetFocusRow() const noexcept { return focusRow_.data(); }
    const float* const* GetVoiceRow(uint32_t voice) const noexcept { return voiceRows_[voice].data(); }

private:
    using Row = std::array<const float*, NumSources>;

    void RebuildSourceTables() noexcept;
    void RebuildFocusRow() noexcept;
    float* MonoDestination(uint32_t d) noexcept { return GetMonoDestinationBuffer(d).data; }
    float* VoiceDestination(uint32_t v, uint32_t d) noexcept { return GetVoiceDestinationBuffer(v, d).data; }

    uint32_t length_ = 0;
    SourceSet monoSources_;
    DestinationSet monoDestinations_;
    VoiceSet activeVoices_;
    int32_t focusVoice_ = kNoFocusVoice;
    AlignedFloatVector monoSourceBuffer_;
    AlignedFloatVector monoDestinationBuffer_;
    AlignedFloatVector voiceSourceBuffer_;
    AlignedFloatVector voiceDestinationBuffer_;
    std::array<float, NumDestinations> display_{};
    Row focusRow_{};
    std::array<Row, NumVoices> voiceRows_{};
};

}  // namespace Quillon::dsp
