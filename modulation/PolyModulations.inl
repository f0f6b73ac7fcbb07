// Member definitions of PolyModulations, included by the file that
// instantiates the matrix (ModulationMatrix.cpp).
#pragma once
#include <algorithm>

#include "modulation/ModulationsBase.inl"
#include "modulation/PolyModulations.h"

namespace Quillon::dsp {

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
PolyModulations<S, D, V, F, P>::PolyModulations(std::string moduleName, const Layout& layout)
    : Base(std::move(moduleName), layout.changedEveryBlock), monoSources_(layout.monoSources),
      monoDestinations_(layout.monoDestinations) {
    // The buffers exist from construction on, so the owner can wire them
    // before the first Init; the arguments have no effect.
    PolyModulations::DoInit(44, 44100.0f);
    Base::DoReset(true);
    this->resetPending = 1;
    this->refreshAllParameters = 1;
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::DoInit(uint32_t, float) {
    if (length_ != 1) {
        length_ = 1;
        Resize(1);
        RebuildSourceTables();
    }
    MarkAssignedDestinations(DestinationSet::All());
    ComputeDestinations(DestinationSet::All(), length_);
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::Resize(uint32_t n) {
    auto refill = [](AlignedFloatVector& buffer, size_t size) {
        buffer.clear();
        buffer.assign(size, 0.0f);
        buffer.shrink_to_fit();
    };
    refill(monoSourceBuffer_, size_t(n) * S);
    refill(monoDestinationBuffer_, size_t(n + 1) * D);
    refill(voiceSourceBuffer_, size_t(n) * S * V);
    refill(voiceDestinationBuffer_, size_t(n + 1) * D * V);
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::RebuildSourceTables() noexcept {
    for (uint32_t v = 0; v < V; ++v)
        for (uint32_t s = 0; s < S; ++s)
            voiceRows_[v][s] = monoSources_.Test(s) ? GetMonoSourceBuffer(s).data : GetVoiceSourceBuffer(v, s).data;
    RebuildFocusRow();
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::RebuildFocusRow() noexcept {
    for (uint32_t s = 0; s < S; ++s)
        focusRow_[s] = monoSources_.Test(s) || focusVoice_ == kNoFocusVoice
                           ? GetMonoSourceBuffer(s).data
                           : GetVoiceSourceBuffer(uint32_t(focusVoice_), s).data;
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
bool PolyModulations<S, D, V, F, P>::IsParameterModulated(uint32_t destination) {
    return GetDestinationBuffer(destination).data[-1] == Base::kMarker;
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::MarkAssignedDestinations(const DestinationSet& destinations) {
    const DestinationSet modulated = this->GetModulatedDestinations();
    destinations.ForEach([&](uint32_t d) {
        const float marker = modulated.Test(d) ? Base::kMarker : 0.0f;
        for (uint32_t v = 0; v < V; ++v)
            VoiceDestination(v, d)[-1] = marker;
        MonoDestination(d)[-1] = marker;
    });
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::ComputeDestinations(const DestinationSet& request, uint32_t frames) {
    if (request.Empty())
        return;
    // Per voice: the active voices four at a time, one lane each (the same
    // values ComputeVoiceDestinations gives voice by voice).
    const DestinationSet perVoice = request.Without(monoDestinations_);
    if (!perVoice.Empty() && !activeVoices_.Empty()) {
        uint32_t voices[V];
        uint32_t count = 0;
        activeVoices_.ForEach([&](uint32_t v) { voices[count++] = v; });
        for (uint32_t first = 0; first < count; first += 4) {
            const uint32_t lanes = std::min(4u, count - first);
            const float* const* rows[4];
            for (uint32_t l = 0; l < 4; ++l)
                rows[l] = voiceRows_[voices[first + std::min(l, lanes - 1)]].data();  // spare lanes repeat the last
            perVoice.ForEach([&](uint32_t d) {
                float values[4];
                this->EvaluateDestination4(d, rows, values);
                for (uint32_t l = 0; l < lanes; ++l)
                    VoiceDestination(voices[first + l], d)[0] = values[l];
            });
        }
    }
    ComputeMonoDestinations(focusRow_.data(), request & monoDestinations_, frames);
    UpdateDisplayValues(request);
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::ComputeVoiceDestinations(uint32_t voice, const DestinationSet& request,
                                                              uint32_t) noexcept {
    const float* const* row = voiceRows_[voice].data();
    request.Without(monoDestinations_).ForEach([&](uint32_t d) {
        VoiceDestination(voice, d)[0] = this->EvaluateDestination(d, row);
    });
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::ComputeMonoDestinations(const float* const* row, const DestinationSet& request,
                                                             uint32_t) noexcept {
    request.ForEach([&](uint32_t d) { MonoDestination(d)[0] = this->EvaluateDestination(d, row); });
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::UpdateDisplayValues(const DestinationSet& request) noexcept {
    if (focusVoice_ != kNoFocusVoice) {
        const uint32_t focus = uint32_t(focusVoice_);
        request.ForEach([&](uint32_t d) {
            display_[d] = monoDestinations_.Test(d) ? MonoDestination(d)[0] : VoiceDestination(focus, d)[0];
        });
        return;
    }
    // No focus voice: the focus row reads the mono source buffers.
    request.Without(monoDestinations_).ForEach([&](uint32_t d) {
        display_[d] = this->EvaluateDestination(d, focusRow_.data());
    });
    (request & monoDestinations_).ForEach([&](uint32_t d) { display_[d] = MonoDestination(d)[0]; });
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::SetSourceMono(uint32_t source, bool mono, bool clear) noexcept {
    if (monoSources_.Test(source) == mono)
        return;
    monoSources_.Assign(source, mono);
    if (length_ == 0) {
        this->MarkSourceChanged(source);
        return;
    }
    for (uint32_t v = 0; v < V; ++v)
        voiceRows_[v][source] = mono ? GetMonoSourceBuffer(source).data : GetVoiceSourceBuffer(v, source).data;
    focusRow_[source] = mono || focusVoice_ == kNoFocusVoice ? GetMonoSourceBuffer(source).data
                                                             : GetVoiceSourceBuffer(uint32_t(focusVoice_), source).data;
    if (clear) {
        const BufferView b = GetMonoSourceBuffer(source);
        std::fill(b.data, b.data + b.length, 0.0f);
    }
    this->MarkSourceChanged(source);
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::SetDestinationsMono(const DestinationSet& destinations, bool mono) noexcept {
    const DestinationSet moved = mono ? destinations.Without(monoDestinations_) : destinations & monoDestinations_;
    if (moved.Empty())
        return;
    if (mono)
        monoDestinations_ |= moved;
    else
        monoDestinations_ = monoDestinations_.Without(moved);
    this->MarkDestinationsDirty(moved);
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::ActivateVoice(uint32_t voice) noexcept {
    if (activeVoices_.Test(voice))
        return;
    activeVoices_.Set(voice);
    ComputeVoiceDestinations(voice, DestinationSet::All(), length_);
    if (focusVoice_ == int32_t(voice))
        UpdateDisplayValues(DestinationSet::All());
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::DeactivateVoice(uint32_t voice) noexcept {
    if (!activeVoices_.Test(voice))
        return;
    activeVoices_.Clear(voice);
    SourceSet::All().Without(monoSources_).ForEach([&](uint32_t s) {
        const BufferView b = GetVoiceSourceBuffer(voice, s);
        std::fill(b.data, b.data + b.length, 0.0f);
    });
    DestinationSet::All().Without(monoDestinations_).ForEach([&](uint32_t d) {
        const BufferView b = GetVoiceDestinationBuffer(voice, d);
        std::fill(b.data, b.data + b.length, 0.0f);
    });
}

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
void PolyModulations<S, D, V, F, P>::SetFocusVoice(int32_t voice) noexcept {
    if (voice == focusVoice_)
        return;
    focusVoice_ = voice;
    RebuildFocusRow();
    ComputeMonoDestinations(focusRow_.data(), monoDestinations_, length_);
    UpdateDisplayValues(DestinationSet::All());
}

}  // namespace Quillon::dsp
