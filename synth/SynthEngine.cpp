/*
 * Keeps track of which of a part's voices have been started and turns that into a per-block render
 * list. StartVoice and EndVoice maintain an ordered array plus a bit mask, and UpdateVoices
 * filters the caller's voices through them into a second array and mask. ProcessVoices and the
 * voice-group calls read only that second pair, so UpdateVoices has to come first in each block.
 * The rest writes note, pitch, seed and table data into the voices' engines, or reads their
 * parameters back for the stereo test and the editor.
 */
#include "synth/SynthEngine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinear = 1;

using Granular = dsp::SampleGranularOsc;
using Harmonic = dsp::HarmonicOsc;

using VA = dsp::VA3Osc;
using WT = dsp::WTOsc;
// The unison stacker's "Voices" and "Detune" (virtual-analog and wavetable).
constexpr uint32_t kUnisonVoices = dsp::Unison::kVoices;
constexpr uint32_t kUnisonDetune = dsp::Unison::kDetune;
constexpr uint32_t kUnisonOn = dsp::Unison::kOn;

// A stack of more than one copy (with stacking off the stacker plays one
// centred copy, the same on both channels).
bool StacksCopies(dsp::Module& oscillator) noexcept {
    // Both conditions are needed: with the voice count at 4 but the switch at 0, a single centred
    // copy plays and the result is false.
    return oscillator.GetParameterRecord(kUnisonVoices)->GetValue() > 1.0f &&
           oscillator.GetParameterRecord(kUnisonOn)->GetValue() > 0.5f;
}

// The order here fixes the local indices UpdateParameters uses: 0 for the preset flag, 1 for the
// tuning. It has to match the order of the Param enum.
dsp::ModuleParamSet OwnParams() {
    std::vector<dsp::ModuleParam> p;
    p.emplace_back("EnginePresetLoading", 2u, 0.0f, 1.0f);
    p.emplace_back("LayerTuning", kLinear, false, -EngineVariant::kTuningRange, EngineVariant::kTuningRange, 1.0f,
                   0.5f);
    return dsp::ModuleParamSet(std::move(p));
}

}  // namespace

SynthEngine::SynthEngine(const std::string& name) : ModuleContainer(name, 0, 0, OwnParams(), std::string()) {
    // The container is built with zero inputs and outputs because the totals come from the cloner,
    // which can be asked only once the base class exists.
    numInputs = GetVoices().numInputs;
    numOutputs = GetVoices().numOutputs;
}

bool SynthEngine::UpdateParameters(const dsp::ProcessContext&) {
    constexpr uint32_t kFirstOwn = EngineVariant::kNumParams;
    // Own parameters are numbered after the variant's, so 342 becomes local index 0 and 343
    // becomes 1.
    constexpr uint32_t kPresetLoading = uint32_t(kEnginePresetLoading) - kFirstOwn;
    constexpr uint32_t kTuning = uint32_t(kLayerTuning) - kFirstOwn;
    // Acts only on a change to a value above zero, so the flag falling back to 0 leaves the voices
    // alone, as does a change seen while a reset is pending.
    if (IsOwnParameterChanged(kPresetLoading) && GetOwnParameterValue(kPresetLoading) > 0.0f && !resetPending) {
        // Count and mask must be cleared together. The old entries stay in started_ but are
        // unreachable, since reads stop at the count.
        startedCount_ = 0;
        startedMask_ = 0;
    }
    if (IsOwnParameterChanged(kTuning))
        GetVoices().SetParameterPlain(EngineVariant::kLayerTuning, GetOwnParameterValue(kTuning));
    return true;
}

void SynthEngine::StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) noexcept {
    if (voice >= kNumVoices)
        return;
    EngineVariant& variant = GetVoice(voice);
    // A legato start skips both the reset and the list entry, so the voice sounds on undisturbed,
    // and one that was not already started stays unstarted.
    if (!legato) {
        variant.Reset(false);
        // Restarting a started voice keeps its place in the list. As no voice is entered twice, 16
        // slots are enough.
        if (!IsStarted(voice)) {
            started_[startedCount_++] = voice;
            startedMask_ |= 1u << voice;
        }
    }
    Granular& granular = variant.GetGranular();
    const int32_t slots = int32_t(granular.GetLoadedSlotCount());
    // Legato starts advance the counter too. With 3 loaded slots, 1 leads to 2 and 2 wraps to 0;
    // with none loaded it stays at 0, avoiding a modulo by zero.
    roundRobin_ = slots > 0 ? (roundRobin_ + 1) % slots : 0;
    granular.SetParameterPlain(Granular::kMidiNote, float(note));
    granular.SetParameterPlain(Granular::kVelocity, float(velocity));
    granular.SetParameterPlain(Granular::kRoundRobinCounter, float(roundRobin_));
}

// Works for voices that are not started as well. 50000 Hz becomes 40000, and zero or a negative
// value becomes 0.01.
void SynthEngine::SetVoiceFrequency(uint32_t voice, float hz) noexcept {
    if (voice >= kNumVoices)
        return;
    // NaN falls to the bottom of the range.
    const float f = hz >= kMinFrequency ? std::min(hz, kMaxFrequency) : kMinFrequency;
    // Every engine of the voice, the running one and those it may switch to:
    // the processor sends a frequency only when it changes.
    EngineVariant& variant = GetVoice(voice);
    variant.GetVirtualAnalog().SetParameterPlain(VA::kFreq, f);
    variant.GetWavetable().SetParameterPlain(WT::kFreq, f);
    variant.GetGranular().SetParameterPlain(Granular::kFreq, f);
    variant.GetHarmonic().SetParameterPlain(Harmonic::kFreq, f);
}

void SynthEngine::SetVoiceSeeds(uint32_t voice, const VoiceSeeds& seeds) noexcept {
    if (voice >= kNumVoices)
        return;
    seeds_[voice] = seeds;
    GetVoice(voice).GetWavetable().SetRandomSeed(seeds.plain);
}

void SynthEngine::SetWavetable(const WavetableFrame* table, uint64_t count, bool resetOscillators) noexcept {
    // Covers all 16 voices, started or not, so a voice started later already has the table.
    for (uint32_t v = 0; v < kNumVoices; ++v) {
        WT& oscillator = GetVoice(v).GetWavetable();
        oscillator.wavetable.Install(table, count);
        if (resetOscillators && initialised_)
            oscillator.Reset(false);
    }
}

void SynthEngine::EndVoice(uint32_t voice) noexcept {
    if (!IsStarted(voice))
        return;
    const auto end = started_.begin() + startedCount_;
    // Closes the gap by moving later entries down one, which preserves start order: 3, 7, 1
    // without 7 becomes 3, 1. The IsStarted check above guarantees the search succeeds, so the + 1
    // stays within the list.
    std::copy(std::find(started_.begin(), end, voice) + 1, end, std::find(started_.begin(), end, voice));
    --startedCount_;
    startedMask_ &= ~(1u << voice);
}

bool SynthEngine::UpdateVoices(const dsp::ProcessContext& context, std::span<const uint32_t> voices) noexcept {
    // Must precede the loop: a preset load handled in this update empties the started list, and
    // the loop then silences those voices in the same block.
    RunBlock(context);
    renderCount_ = 0;
    renderMask_ = 0;
    for (const uint32_t v : voices) {
        if (v >= kNumVoices)
            continue;
        if (IsStarted(v)) {
            // A voice listed twice is entered once, which also keeps the list within its 16 slots.
            if (!((renderMask_ >> v) & 1u)) {
                renderList_[renderCount_++] = v;
                renderMask_ |= 1u << v;
            }
            continue;
        }
        // Voice 3 owns outputs 6 and 7. Channels beyond the context's count or without a buffer
        // are skipped.
        for (uint32_t c = kOutputsPerVoice * v; c < kOutputsPerVoice * (v + 1); ++c)
            if (c < context.numOutputs && context.outputs[c])
                std::memset(context.outputs[c], 0, sizeof(float) * context.numFrames);
    }
    return true;
}

bool SynthEngine::ProcessVoices(const dsp::ProcessContext& context) noexcept {
    const std::span<const uint32_t> list{renderList_.data(), renderCount_};
    BeginVoiceGroup(list);
    const bool result = GetVoices().ProcessVoices(context, renderCount_, renderList_.data());
    EndVoiceGroup(list);
    return result;
}

void SynthEngine::BeginVoiceGroup(std::span<const uint32_t> voices) noexcept {
    Voices& cloner = GetVoices();
    if (!cloner.IsPoly())
        return;
    for (const uint32_t v : voices)
        if (IsVoiceRendered(v))
            cloner.GetClone(v).SetGrouping(true);
}

void SynthEngine::EndVoiceGroup(std::span<const uint32_t> voices) noexcept {
    Voices& cloner = GetVoices();
    if (!cloner.IsPoly())
        return;
    // Local to the call, so groups ending on different threads do not share it.
    std::array<dsp::DCBlockerN<2>*, kNumVoices> pending{};
    uint32_t count = 0;
    for (const uint32_t v : voices) {
        if (!IsVoiceRendered(v))
            continue;
        EngineVariant& voice = cloner.GetClone(v);
        voice.SetGrouping(false);
        if (dsp::DCBlockerN<2>* blocker = voice.GetPendingBlocker(); blocker && count < pending.size())
            pending[count++] = blocker;
    }
    // Runs after every voice of the group has handed over its blocker and before any voice
    // finishes, because finishing completes a block whose blocker has already run.
    dsp::DCBlockerN<2>::RunPending(pending.data(), count);
    for (const uint32_t v : voices)
        if (IsVoiceRendered(v))
            cloner.GetClone(v).FinishGroupedBlock();
}

bool SynthEngine::IsVoiceRendered(uint32_t voice) const noexcept {
    // The range test comes first so that the shift never reaches the width of the mask.
    return voice < kNumVoices && (renderMask_ >> voice) & 1u;
}

bool SynthEngine::IsStereo() noexcept {
    // One stereo voice decides the result; with no started voices it is false.
    for (uint32_t i = 0; i < startedCount_; ++i) {
        EngineVariant& variant = GetVoice(started_[i]);
        switch (variant.GetModuleType()) {
        case EngineVariant::kVirtualAnalog:
            if (StacksCopies(variant.GetVirtualAnalog()))
                return true;
            break;
        case EngineVariant::kWavetable:
            if (StacksCopies(variant.GetWavetable()))
                return true;
            break;
        case EngineVariant::kSampleGranular:
            if (variant.GetGranular().GetParameterRecord(Granular::kIsStereo)->GetValue() > 0.0f)
                return true;
            break;
        case EngineVariant::kHarmonic: return true;
        default: break;
        }
    }
    return false;
}

float SynthEngine::GetOscillatorFeedback(uint32_t destination) noexcept {
    // Also guards the table lookups below, which have exactly five entries each.
    if (destination >= kNumFeedbackDestinations)
        return 0.0f;
    EngineVariant& variant = GetVoice(0);
    // Per engine type, the engine's local id of each destination.
    static constexpr uint32_t kVirtualAnalog[kNumFeedbackDestinations] = {kUnisonDetune, VA::kOsc2Volume,
                                                                          VA::kOsc3Volume, VA::kNoiseGain, VA::kFMGain};
    static constexpr uint32_t kWavetable[kNumFeedbackDestinations] = {kUnisonDetune, WT::kFrameIndex, WT::kFMAmount,
                                                                      WT::kPDAmount, WT::kFoldAmount};
    static constexpr uint32_t kHarmonic[kNumFeedbackDestinations] = {
        Harmonic::kHarmNb, Harmonic::kFM, Harmonic::kFormSection, Harmonic::kFormAB, Harmonic::kOddEven};
    // Granular and sample playback share one engine, so both leave the switch for the code below,
    // where some ids depend on other settings.
    switch (variant.GetEngineType()) {
    case EngineVariant::kTypeVirtualAnalog: return variant.GetVirtualAnalog().GetParameter(kVirtualAnalog[destination]);
    case EngineVariant::kTypeWavetable: return variant.GetWavetable().GetParameter(kWavetable[destination]);
    case EngineVariant::kTypeHarmonic: return variant.GetHarmonic().GetParameter(kHarmonic[destination]);
    case EngineVariant::kTypeGranular:
    case EngineVariant::kTypeSamplePlayback: break;
    default: return 0.0f;
    }
    Granular& granular = variant.GetGranular();
    const auto plain = [&granular](uint32_t id) { return granular.GetParameterRecord(id)->GetValue(); };
    // Stands for destination 0, which has no case of its own.
    uint32_t id = Granular::kFMAmount;
    switch (destination) {
    case 1:
        // Picks whichever rate parameter the density type puts in use: synced for any nonzero
        // type, unsynced for 0.
        id = Granular::kFirstGrainClockId + (int32_t(plain(Granular::kDensityType)) != 0
                                                 ? dsp::IGenerator::kRateSynced
                                                 : dsp::IGenerator::kRateUnSynced);
        break;
    case 2: {
        // Mode 0 reads the absolute size, 4 the ratio, and any other mode, such as 2, the synced
        // size.
        const int32_t mode = int32_t(plain(Granular::kSizeMode));
        id = mode == 0   ? Granular::kGrainSizeAbsolute
             : mode == 4 ? Granular::kGrainSizeRatio
                         : Granular::kGrainSizeSynced;
        break;
    }
    case 3: id = Granular::kStart; break;
    case 4: id = Granular::kEnvelopeParam; break;
    default: break;
    }
    // The choices above compare plain values, while the result is the normalised one.
    return granular.GetParameter(id);
}

}  // namespace Quillon::Processor
