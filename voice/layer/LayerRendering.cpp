// Rendering a block through a layer: in one call (ProcessBlock) or split into
// the control work, one call per voice and the mix (the render jobs). Both
// paths run the same per-voice chain on the same buffers in the same order
// of arithmetic, so they give identical samples.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "voice/layer/Layer.h"

namespace Quillon::Processor {

namespace {

// Drops a module's pending reset, its pending full refresh and its per-parameter changed marks
// together, so the next block does not act again on changes this one has already taken in.
void ClearFlags(dsp::Module& m) noexcept {
    m.resetPending = 0;
    m.refreshAllParameters = 0;
    m.SetAllParametersChanged(false);
}

uint32_t Count(VoiceSpan voices) noexcept { return uint32_t(voices.size()); }

}  // namespace

// Copies the block's context and swaps only the channel lists and their counts, so the frame count
// and everything else in it reach the child unchanged. The lists are passed by pointer and must
// outlive the call made with the context, which is why they are members of the layer or of the
// slot.
dsp::ProcessContext Layer::ListContext(const dsp::ProcessContext& context, const float* const* inputs,
                                       uint32_t numInputs, float* const* outputs, uint32_t numOutputs) const noexcept {
    dsp::ProcessContext c = context;
    c.inputs = inputs;
    c.numInputs = numInputs;
    c.outputs = outputs;
    c.numOutputs = numOutputs;
    return c;
}

// Each slot owns 32 consecutive entries of partOutputs_, two channels for each of 16 voices: slot
// 0 starts at entry 0, slot 1 at entry 32. A part therefore always gets the full list and picks
// its voices from it by index.
dsp::ProcessContext Layer::PartContext(const dsp::ProcessContext& context, uint32_t slot) noexcept {
    return ListContext(context, slots_[slot].inputs, slots_[slot].numInputs,
                       partOutputs_.data() + 2 * kNumVoices * slot, 2 * kNumVoices);
}

// Must run once per block on either render path, after the parts' control work and before any
// voice chain: it advances the part gain smoothers, so a second call would move the gains on twice
// in one block. With no voices neither path calls it, and the part gains stand still.
void Layer::PrepareVoiceChain(const dsp::ProcessContext& context, VoiceSpan voices) noexcept {
    PanMixers& pans = GetPanMixers();
    // An empty slot counts as mono. The switch is sent only when it differs from the last value
    // sent, so an unchanged part causes no parameter write.
    const float stereo1 = slots_[0].part && slots_[0].part->IsStereo() ? 1.0f : 0.0f;
    if (stereo1 != part1StereoSent_) {
        pans.SetParameter(PanMixer::kPart1Stereo, stereo1);
        part1StereoSent_ = stereo1;
    }
    const float stereo2 = slots_[1].part && slots_[1].part->IsStereo() ? 1.0f : 0.0f;
    if (stereo2 != part2StereoSent_) {
        pans.SetParameter(PanMixer::kPart2Stereo, stereo2);
        part2StereoSent_ = stereo2;
    }
    // The ramp buffers hold stride_ samples, so a longer block is cut to that length here and
    // wherever frames is computed the same way.
    const uint32_t frames = std::min(context.numFrames, stride_);
    partGain_[0].ProcessBlock(part1GainRamp_, frames);
    partGain_[1].ProcessBlock(part2GainRamp_, frames);
    // The filter needs its second channel only when its input's channels can
    // differ: a stereo part in front of the pan mixer (which reads a mono
    // part's left channel alone), or a pan mixer that makes stereo.
    bool stereo = false;
    // With a single switch on, the filter reads one part slot directly, so only that part matters.
    // With "FilterOn2" alone, a stereo part in slot 1 and a mono part in slot 2, the result is
    // mono for the filter, though the pan mixer still handles slot 1 in stereo.
    if (filterOn1_ != filterOn2_) {
        stereo = (filterOn1_ ? stereo1 : stereo2) != 0.0f;
    } else {
        // One voice with stereo output is enough to switch the filters of all voices to stereo,
        // because the parameter goes to the whole cloner and not to a single clone.
        for (const uint32_t v : voices)
            stereo = stereo || (v < kNumVoices && pans.GetClone(v).IsStereoOutput());
    }
    const float stereoFilter = stereo ? 1.0f : 0.0f;
    // filterStereoSent_ starts at -1, which equals neither 0 nor 1, so the first block sends the
    // switch whatever its value.
    if (stereoFilter != filterStereoSent_) {
        GetVoiceFilters().SetParameter(VCF::kIsStereo, stereoFilter);
        filterStereoSent_ = stereoFilter;
    }
}

// The envelope pointer comes with the block's context, so the entry has to be refreshed in each
// block before the filter runs. A context with fewer inputs than v + 1 leaves it null. Only voice
// v's entry is written, which lets voice groups do this in parallel.
void Layer::SetFilterEnvelope(const dsp::ProcessContext& context, uint32_t v) noexcept {
    filterInputs_[kVoiceFilterInputs * v + kFilterEnvelopeInput] =
        context.inputs && v < context.numInputs ? context.inputs[v] : nullptr;
}

dsp::ProcessContext Layer::PanContext(const dsp::ProcessContext& context, uint32_t v) const noexcept {
    return ListContext(context, panInputs_.data() + kPanMixerInputs * v, kPanMixerInputs, panOutputs_.data() + 2 * v,
                       2);
}

// Voice v's inputs are a run of 31 entries in the flat list and its outputs a run of two: voice 2
// reads from entry 62 and writes through entries 4 and 5.
dsp::ProcessContext Layer::FilterContext(const dsp::ProcessContext& context, uint32_t v) const noexcept {
    return ListContext(context, filterInputs_.data() + kVoiceFilterInputs * v, kVoiceFilterInputs,
                       filterOutputs_.data() + 2 * v, 2);
}

// Pan mixers, voice filters and voice faders of a group of voices, in the
// order the filter switches give; the group's filters run side by side.
void Layer::RunVoiceChains(const dsp::ProcessContext& context, VoiceSpan voices) noexcept {
    // The voices index the clones directly here, without a range check; ProcessVoiceGroup has
    // already dropped indices of 16 and above.
    PanMixers& pans = GetPanMixers();
    LayerVoiceFilters& vcfs = GetVoiceFilters();
    const auto runFilters = [&] {
        for (const uint32_t v : voices) {
            // Grouping has to be on before the filter's block runs, so that it can leave its model
            // pending for FinishFilterGroup. Until that call the filter's output for this block is
            // not complete.
            vcfs.GetClone(v).SetGrouping(true);
            vcfs.GetClone(v).RunBlock(FilterContext(context, v));
        }
        FinishFilterGroup(voices);
    };
    // Equal switches mean both off or both on: the pan mixers run first and the filters follow
    // only if they are on. Unequal switches put the filter on one part's signal, so it must be
    // finished before the pan mixer reads it.
    if (filterOn1_ == filterOn2_) {
        for (const uint32_t v : voices)
            pans.GetClone(v).RunBlock(PanContext(context, v));
        if (filterOn1_)
            runFilters();
    } else {
        runFilters();
        for (const uint32_t v : voices)
            pans.GetClone(v).RunBlock(PanContext(context, v));
    }
    // The faders come last in both orders, so a fading voice is faded after its filter, ringing
    // included.
    for (const uint32_t v : voices)
        GetVoiceFaders().GetClone(v).RunBlock(
            ListContext(context, faderInputs_.data() + 2 * v, 2, faderOutputs_.data() + 2 * v, 2));
}

void Layer::RunVoiceFilters(const dsp::ProcessContext& filters, VoiceSpan voices) noexcept {
    LayerVoiceFilters& vcfs = GetVoiceFilters();
    // All listed clones are switched to grouping first, because the cloner then runs their blocks
    // within a single call.
    for (const uint32_t v : voices)
        if (v < kNumVoices)
            vcfs.GetClone(v).SetGrouping(true);
    vcfs.ProcessVoices(filters, Count(voices), voices.data());
    FinishFilterGroup(voices);
}

// The grouped filters' held-back models run side by side, and each filter
// finishes its block.
void Layer::FinishFilterGroup(VoiceSpan voices) noexcept {
    LayerVoiceFilters& vcfs = GetVoiceFilters();
    std::array<dsp::SemMultiModeFilter*, kNumVoices> pending{};
    uint32_t count = 0;
    for (const uint32_t v : voices) {
        if (v >= kNumVoices)
            continue;
        // Grouping is switched off again at once, so a later block run outside a group does not
        // hold its model back. Filters without a pending model add nothing to the list but are
        // still finished below.
        vcfs.GetClone(v).SetGrouping(false);
        if (dsp::SemMultiModeFilter* model = vcfs.GetClone(v).GetPendingModel(); model && count < pending.size())
            pending[count++] = model;
    }
    // The pending models have to run before the loop below, since finishing a filter's block
    // builds on what its model has produced.
    dsp::SemMultiModeFilter::RunPending(pending.data(), count);
    for (const uint32_t v : voices)
        if (v < kNumVoices)
            vcfs.GetClone(v).FinishGroupedBlock();
}

// The listed voices a part still plays; a tail's part signals are silent.
VoiceSpan Layer::PartVoices(VoiceSpan voices) noexcept {
    // The result points into partVoices_, so it holds only until the next call. With voices 0, 3
    // and 5 listed and 3 a tail, it is 0 and 5. The range test comes first so that tailOnly_ is
    // never read beyond its 16 entries.
    uint32_t n = 0;
    for (const uint32_t v : voices)
        if ((v >= kNumVoices || !tailOnly_[v]) && n < partVoices_.size())
            partVoices_[n++] = v;
    return VoiceSpan(partVoices_.data(), n);
}

// The parts no longer render a tail voice, so its part buffers would still hold older samples, and
// the chain would feed them to the filter again. Both channels of both slots are cleared.
void Layer::SilenceParts(uint32_t v, uint32_t frames) noexcept {
    for (const VoiceGroup group : {kPart1, kPart2})
        for (uint32_t ch = 0; ch < 2; ++ch)
            std::fill_n(VoiceChannel(group, v, ch), frames, 0.0f);
}

// The voice's output peak over the block, while a filter is in the path
// (without one nothing rings after the parts).
void Layer::MeasureTail(uint32_t v, uint32_t frames) noexcept {
    if (v >= kNumVoices)
        return;
    // Without a filter the peak stays 0, which lies below kTailSilence. With one, the louder
    // channel counts: a left peak of 0.00002 and a silent right still exceed the threshold of
    // 0.00001.
    float peak = 0.0f;
    if (filterOn1_ || filterOn2_) {
        const float* left = VoiceChannel(kFinal, v, 0);
        const float* right = VoiceChannel(kFinal, v, 1);
        for (uint32_t i = 0; i < frames; ++i)
            peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
    }
    tailPeak_[v] = peak;
    // Counts only frames rendered as a tail: in blocks of 64 it reads 64, 128, 192 and so on, and
    // returns to 0 as soon as a part plays the voice again.
    ringFrames_[v] = tailOnly_[v] ? ringFrames_[v] + frames : 0;
}

bool Layer::ProcessBlock(const dsp::ProcessContext& context, VoiceSpan voices) {
    // Layer::Process merely returns true, so this call renders no voice; the audio work follows
    // below.
    RunBlock(context);
    if (!voices.empty()) {
        const uint32_t frames = std::min(context.numFrames, stride_);
        const VoiceSpan played = PartVoices(voices);
        for (uint32_t slot = 0; slot < 2; ++slot)
            if (ILayerPart* part = slots_[slot].part)
                part->Process(PartContext(context, slot), played);
        for (const uint32_t v : voices)
            if (v < kNumVoices && tailOnly_[v])
                SilenceParts(v, frames);
        PrepareVoiceChain(context, voices);
        // All 16 envelope entries are refreshed, not just those of the listed voices, since the
        // filters get the whole input list in one context.
        for (uint32_t k = 0; k < kNumVoices; ++k)
            SetFilterEnvelope(context, k);
        const dsp::ProcessContext pans =
            ListContext(context, panInputs_.data(), uint32_t(panInputs_.size()), panOutputs_.data(), 2 * kNumVoices);
        const dsp::ProcessContext filters = ListContext(context, filterInputs_.data(), uint32_t(filterInputs_.size()),
                                                        filterOutputs_.data(), 2 * kNumVoices);
        if (filterOn1_ == filterOn2_) {
            GetPanMixers().ProcessVoices(pans, Count(voices), voices.data());
            if (filterOn1_)
                RunVoiceFilters(filters, voices);
        } else {
            RunVoiceFilters(filters, voices);
            GetPanMixers().ProcessVoices(pans, Count(voices), voices.data());
        }
        GetVoiceFaders().ProcessVoices(ListContext(context, faderInputs_.data(), uint32_t(faderInputs_.size()),
                                                   faderOutputs_.data(), 2 * kNumVoices),
                                       Count(voices), voices.data());
        for (const uint32_t v : voices)
            MeasureTail(v, frames);
    }
    MixVoices(context, voices);
    UpdateMeters(context);
    return true;
}

bool Layer::UpdateVoices(const dsp::ProcessContext& context, VoiceSpan voices) {
    if (!RunBlock(context))
        return false;
    // Without voices the control work of the voice children and the parts is left out, and the
    // part gain ramps are not advanced.
    if (voices.empty())
        return true;
    GetPanMixers().UpdateParameters(
        ListContext(context, panInputs_.data(), uint32_t(panInputs_.size()), panOutputs_.data(), 2 * kNumVoices));
    GetVoiceFilters().UpdateParameters(ListContext(context, filterInputs_.data(), uint32_t(filterInputs_.size()),
                                                   filterOutputs_.data(), 2 * kNumVoices));
    GetVoiceFaders().UpdateParameters(
        ListContext(context, faderInputs_.data(), uint32_t(faderInputs_.size()), faderOutputs_.data(), 2 * kNumVoices));
    const VoiceSpan played = PartVoices(voices);
    for (uint32_t slot = 0; slot < 2; ++slot)
        if (ILayerPart* part = slots_[slot].part)
            part->UpdateVoices(PartContext(context, slot), played);
    // Comes after the parts' update, because it asks them whether they are stereo. It also fills
    // the part gain ramps that all voice groups share, so it has to finish before the first group
    // starts.
    PrepareVoiceChain(context, voices);
    return true;
}

bool Layer::ProcessVoice(const dsp::ProcessContext& context, uint32_t v) {
    // The span points at the parameter v itself, which lives until the call returns.
    return ProcessVoiceGroup(context, VoiceSpan(&v, 1));
}

bool Layer::ProcessVoiceGroup(const dsp::ProcessContext& context, VoiceSpan voices) {
    // The lists are local because groups run in parallel; the shared partVoices_ that PartVoices
    // fills would be overwritten by another group. Indices of 16 and above are dropped, so the
    // loops below may index the per-voice arrays freely.
    std::array<uint32_t, kNumVoices> listed{};
    std::array<uint32_t, kNumVoices> played{};
    uint32_t count = 0;
    uint32_t playing = 0;
    for (const uint32_t v : voices) {
        if (v >= kNumVoices || count == listed.size())
            continue;
        listed[count++] = v;
        if (!tailOnly_[v])
            played[playing++] = v;
    }
    const VoiceSpan group(listed.data(), count);
    const uint32_t frames = std::min(context.numFrames, stride_);
    for (uint32_t slot = 0; slot < 2; ++slot)
        if (ILayerPart* part = slots_[slot].part)
            part->ProcessVoiceGroup(PartContext(context, slot), VoiceSpan(played.data(), playing));
    for (const uint32_t v : group) {
        if (tailOnly_[v])
            SilenceParts(v, frames);
        SetFilterEnvelope(context, v);
    }
    RunVoiceChains(context, group);
    for (const uint32_t v : group)
        MeasureTail(v, frames);
    return true;
}

bool Layer::MixVoices(const dsp::ProcessContext& context, VoiceSpan voices) {
    const uint32_t frames = std::min(context.numFrames, stride_);
    const uint32_t n = frames & ~3u;
    // The bus is cleared even when no voice is listed, so the inserts then get silence and not the
    // previous block. Two voices at a full 1.0 add up to about 1.002 on it.
    std::fill(dryLeft_, dryLeft_ + frames, 0.0f);
    std::fill(dryRight_, dryRight_ + frames, 0.0f);
    if (n >= 4) {
        for (const uint32_t v : voices) {
            if (v >= kNumVoices)
                continue;
            const float* left = VoiceChannel(kFinal, v, 0);
            const float* right = VoiceChannel(kFinal, v, 1);
            for (uint32_t i = 0; i < n; ++i) {
                dryLeft_[i] += left[i] * kVoiceGain;
                dryRight_[i] += right[i] * kVoiceGain;
            }
        }
    }
    // Advanced before the outputs are checked, so the insert fade keeps moving in a block that has
    // no output channels.
    fxMix_.ProcessBlock(fxMixRamp_, frames);

    float* outLeft = context.outputs && context.numOutputs > 0 ? context.outputs[0] : nullptr;
    float* outRight = context.outputs && context.numOutputs > 1 ? context.outputs[1] : nullptr;
    if (!outLeft || !outRight)
        return true;
    // The inserts write straight into the output channels, while the dry bus stays intact in its
    // own buffers for the cross-fade.
    if (fxOn_ || !fxMix_.IsSettled()) {
        insertOutputs_ = {outLeft, outRight};
        GetInsertFxs().RunBlock(ListContext(context, insertInputs_.data(), uint32_t(insertInputs_.size()),
                                            insertOutputs_.data(), kNumOutputs));
        for (uint32_t i = 0; i < n; ++i) {
            // At a mix of 0 this gives the dry sample, at 1 the inserts' sample. With 0.2 dry, 0.6
            // from the inserts and a mix of 0.25 the result is 0.2 + 0.4 * 0.25 = 0.3.
            outLeft[i] = dryLeft_[i] + (outLeft[i] - dryLeft_[i]) * fxMixRamp_[i];
            outRight[i] = dryRight_[i] + (outRight[i] - dryRight_[i]) * fxMixRamp_[i];
        }
    } else {
        std::memcpy(outLeft, dryLeft_, sizeof(float) * frames);
        std::memcpy(outRight, dryRight_, sizeof(float) * frames);
        // The flag makes this a single reset, done only once the inserts are off and no longer
        // heard, so that cutting their tails makes no click.
        if (fxResetPending_) {
            GetInsertFxs().Reset(false);
            fxResetPending_ = false;
        }
    }

    // A settled volume needs no ramp: 0 writes exact silence, 1 leaves the samples alone, and any
    // other gain is one constant factor. While it moves, the smoother fills a ramp with one gain
    // per sample.
    if (volume_.IsSettled()) {
        const auto g = float(volume_.GetCurrent());
        if (g == 0.0f) {
            std::fill(outLeft, outLeft + frames, 0.0f);
            std::fill(outRight, outRight + frames, 0.0f);
        } else if (g != 1.0f) {
            for (uint32_t i = 0; i < n; ++i) {
                outLeft[i] *= g;
                outRight[i] *= g;
            }
        }
    } else {
        volume_.ProcessBlock(layerGainRamp_, frames);
        for (uint32_t i = 0; i < n; ++i) {
            outLeft[i] *= layerGainRamp_[i];
            outRight[i] *= layerGainRamp_[i];
        }
    }
    return true;
}

// Has to follow MixVoices, because it reads the finished output channels, with the layer volume
// already applied. The meters get an input and no output list, and nothing is measured unless both
// channels exist.
bool Layer::UpdateMeters(const dsp::ProcessContext& context) {
    if (!context.outputs || context.numOutputs < kNumOutputs)
        return true;
    meterLeftInput_[0] = context.outputs[0];
    meterRightInput_[0] = context.outputs[1];
    Child<kMeterLeft>().RunBlock(ListContext(context, meterLeftInput_.data(), 1, nullptr, 0));
    Child<kMeterRight>().RunBlock(ListContext(context, meterRightInput_.data(), 1, nullptr, 0));
    return true;
}

// Belongs after the last voice group and the mix, since the voice jobs work with the same pan
// mixers, filters, faders and parts whose flags are cleared here.
void Layer::ClearParameterChanges() {
    ClearFlags(GetPanMixers());
    ClearFlags(GetVoiceFilters());
    ClearFlags(GetVoiceFaders());
    for (const PartReference& slot : slots_)
        if (slot.part)
            slot.part->ClearParameterChanges();
    ClearFlags(*this);
}

}  // namespace Quillon::Processor
