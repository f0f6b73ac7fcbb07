// The layer's structure: construction, buffers and channel lists, the
// filter-switch routings, the parameter update and reset, the voice state
// queries and the editor's base values. Rendering is in LayerRendering.cpp.
#include "voice/layer/Layer.h"

#include <algorithm>
#include <cmath>

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinearMapping = 1;
constexpr uint32_t kExponentialMapping = 4;
constexpr float kVolumeMinDb = -70.0f;  // exactly this: silence
constexpr float kVolumeMaxDb = 12.0f;
constexpr float kVolumeCurve = -2.0f;
constexpr float kPartVolumeCurve = -4.73409986f;  // decibel law of the part volumes, -70..0 dB
constexpr float kTuningRange = 24.0f;             // semitones either way
// log2(10) / 20: 10^(dB / 20) = 2^(dB x this).
constexpr float kDbToLog2 = 0.166096404f;
// pi / 2 in single precision: the sine law of the part volumes.
constexpr float kHalfPi = 1.57079637f;
constexpr uint32_t kLineFloats = 16;  // one 64-byte cache line
constexpr uint32_t kBlockBuffers = 6;

// Positions of the layer's destinations in its block of 12 (per voice unless
// noted).
enum LayerDestination : uint32_t {
    kFilterCutoff,     // voice filter input 29
    kFilterResonance,  // voice filter inputs 3, 10, 14, 20, 25
    kFilterParam2,     // voice filter inputs 15, 24
    kFilterParam3,     // voice filter input 17
    kFilterParam4,     // voice filter input 18
    kFilterEnvelope,   // voice filter input 30
    kFilterVolume,     // voice filter input 28
    kPart1Pan,         // pan mixer input 6
    kPart2Pan,         // pan mixer input 7
    kPart1VolumeMono,  // layer input 17
    kPart2VolumeMono,  // layer input 18
    kTuningMono,       // layer input 19
};

// Records the editor's base values read inside a model (ids within the model).
constexpr uint32_t kCombGain = 2;
constexpr uint32_t kCombKbdAmount = 4;
constexpr uint32_t kCombDampingFreq = 5;
constexpr uint32_t kCombAllPassFreq = 6;
constexpr uint32_t kPhaserFeedback = 1;
constexpr uint32_t kFormantVowel = 1;
constexpr uint32_t kFormantQ = 2;

// Slot inputs (of 106) that carry each of the slot's eight insert
// destinations j.
constexpr std::initializer_list<uint32_t> kInsertDestinationInputs[8] = {
    {2, 5, 51},
    {3, 6, 24, 29, 34, 41, 50, 54, 63, 71, 78, 86, 93, 101},
    {4, 7, 25, 32, 35, 42, 55, 64, 72, 79, 88, 102},
    {8, 23, 33, 38, 56, 65, 73, 80, 89, 103},
    {9, 30, 36, 74, 81, 87, 104},
    {10, 76, 82, 105},
    {83},
    {85},
};

// Rounds a block size up to whole cache lines, so 100 frames give (100 + 15) / 16 = 7 lines, or
// 112 floats, while 64 frames stay 64.
uint32_t LineStride(uint32_t blockSize) noexcept { return (blockSize + kLineFloats - 1) / kLineFloats * kLineFloats; }

dsp::ModuleParamSet OwnRecords() {
    return dsp::ModuleParamSet({
        dsp::ModuleParam("Volume", kExponentialMapping, false, kVolumeMinDb, kVolumeMaxDb, kVolumeCurve, 0.0f),
        dsp::ModuleParam("Part1Volume", kLinearMapping, false, 0.0f, 1.0f, 0.0f, 0.0f),
        dsp::ModuleParam("Part2Volume", kLinearMapping, false, 0.0f, 1.0f, 0.0f, 0.0f),
        dsp::ModuleParam("FilterOn1", 2, 0.0f, 1.0f),
        dsp::ModuleParam("FilterOn2", 2, 0.0f, 1.0f),
        dsp::ModuleParam("FX_Enable", 2, 0.0f, 1.0f),
        dsp::ModuleParam("Tuning", kLinearMapping, false, -kTuningRange, kTuningRange, 0.0f, 0.0f),
        dsp::ModuleParam("Morph_Mode", 3, 0.0f, 1.0f),
    });
}

}  // namespace

// An index other than 1 selects the first layer's modulation destinations, so a wrong value cannot
// offset the lookups beyond the second block.
Layer::Layer(const std::string& name, int32_t layerIndex)
    : ModuleContainer(name, kNumInputs, kNumOutputs, OwnRecords(), std::string("Filter"), dsp::ChildArgs(std::string()),
                      std::string(), dsp::ChildArgs(std::string(), std::string("VoiceKiller")), std::string("VuL"),
                      std::string("VuR")),
      layerIndex_(layerIndex == 1 ? 1u : 0u) {
    // The same number means opposite things here: 0 dB is a layer gain of 2^0 = 1, while a part
    // volume of 0 in the linear range is sin(0) = 0, silence.
    SetParameterPlain(kVolume, 0.0f);
    SetParameterPlain(kPart1Volume, 0.0f);
    SetParameterPlain(kPart2Volume, 0.0f);
}

// --- Buffers and channel lists ---------------------------------------------------

void Layer::DoInit(uint32_t blockSize, float sampleRate) {
    stride_ = LineStride(blockSize);
    // One allocation holds six strided buffers: the dry pair, the layer gain ramp, the two part
    // gain ramps and the effect mix ramp. The pointers below are taken after shrink_to_fit because
    // that call may move the storage.
    blockBuffers_.assign(size_t(kBlockBuffers) * stride_, 0.0f);
    blockBuffers_.shrink_to_fit();
    // Each buffer group has a left and a right channel for every voice, each one stride long.
    voiceBuffers_.assign(size_t(kNumGroups) * kNumVoices * 2 * stride_, 0.0f);
    voiceBuffers_.shrink_to_fit();
    float* block = blockBuffers_.data();
    dryLeft_ = block;
    dryRight_ = block + stride_;
    layerGainRamp_ = block + 2 * size_t(stride_);
    part1GainRamp_ = block + 3 * size_t(stride_);
    part2GainRamp_ = block + 4 * size_t(stride_);
    fxMixRamp_ = block + 5 * size_t(stride_);
    // The lists store raw pointers into the buffers just allocated, so they must be rebuilt after
    // each allocation; lists kept from an earlier call would point at freed memory.
    WireChannelLists();
    maxRingFrames_ = uint32_t(kMaxRingOutSeconds * sampleRate);
    for (dsp::SmootherLPF* s : {&volume_, &partGain_[0], &partGain_[1], &fxMix_}) {
        s->SetRate(sampleRate);
        s->SetTicks(1);
        s->UpdateCoefficients();
    }
}

// Finds the buffer of destination r for voice v, with the second layer's block directly behind the
// first's. With 12 destinations per layer, r = 7 (kPart1Pan) is offset 7 in the first layer and 19
// in the second. Without a modulation source the result is null, and the input is wired as null.
const float* Layer::ModulationDestination(uint32_t v, uint32_t r) const noexcept {
    return modulations_ ? modulations_->GetVoiceDestinationBuffer(v, kFirstLayerDestination +
                                                                         kLayerDestinations * layerIndex_ + r)
                        : nullptr;
}

// Fills the entries that stay the same whatever the filter switches say; the audio entries of the
// pan mixers and filters depend on the switches and are left to Rewire. Voices are interleaved by
// channel, so voice 3's right channel is entry 2 x 3 + 1 = 7.
void Layer::WireChannelLists() {
    for (uint32_t v = 0; v < kNumVoices; ++v) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            partOutputs_[2 * v + ch] = VoiceChannel(kPart1, v, ch);
            // Part 2's channels follow all of part 1's, so the list is split by part first and by
            // voice second.
            partOutputs_[2 * kNumVoices + 2 * v + ch] = VoiceChannel(kPart2, v, ch);
            // The fader reads and writes the same buffer, so it works in place on the voice's
            // final signal.
            faderInputs_[2 * v + ch] = VoiceChannel(kFinal, v, ch);
            faderOutputs_[2 * v + ch] = VoiceChannel(kFinal, v, ch);
        }
        const float** pan = panInputs_.data() + kPanMixerInputs * v;
        pan[PanMixer::kInPart1Gain] = part1GainRamp_;
        pan[PanMixer::kInPart2Gain] = part2GainRamp_;
        pan[PanMixer::kInPart1PanModulation] = ModulationDestination(v, kPart1Pan);
        pan[PanMixer::kInPart2PanModulation] = ModulationDestination(v, kPart2Pan);

        const float** filter = filterInputs_.data() + kVoiceFilterInputs * v;
        // Clears the list first so that inputs with no assignment below are null instead of
        // keeping a pointer from an earlier wiring.
        std::fill(filter, filter + kVoiceFilterInputs, nullptr);
        // One resonance buffer feeds several inputs because each filter model has its own input
        // slice; the model that runs picks up the modulation from its own slice.
        for (const uint32_t k : {3u, 10u, 14u, 20u, 25u})
            filter[k] = ModulationDestination(v, kFilterResonance);
        for (const uint32_t k : {15u, 24u})
            filter[k] = ModulationDestination(v, kFilterParam2);
        // The comb model's tracking slice takes a voice source directly, not one of the layer's
        // modulation destinations.
        filter[16] = modulations_ ? modulations_->GetVoiceSourceBuffer(v, kKeyboardSource) : nullptr;
        filter[17] = ModulationDestination(v, kFilterParam3);
        filter[18] = ModulationDestination(v, kFilterParam4);
        filter[28] = ModulationDestination(v, kFilterVolume);
        filter[29] = ModulationDestination(v, kFilterCutoff);
        filter[30] = ModulationDestination(v, kFilterEnvelope);
    }
    insertInputs_.fill(nullptr);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const float** in = insertInputs_.data() + InsertFxs::kSlotInputs * slot;
        for (uint32_t j = 0; j < 8; ++j) {
            // Each slot owns eight consecutive destinations: in the first layer, slot 1 with j = 2
            // lies 8 + 2 = 10 past the first insert destination.
            const uint32_t d = kFirstInsertDestination + kInsertDestinations * layerIndex_ + 8 * slot + j;
            const float* buffer = modulations_ ? modulations_->GetMonoDestinationBuffer(d) : nullptr;
            for (const uint32_t k : kInsertDestinationInputs[j])
                in[k] = buffer;
        }
    }
    // Only the first slot receives the dry pair. No destination list contains input 0 or 1, so the
    // second slot's first two inputs remain null.
    insertInputs_[0] = dryLeft_;
    insertInputs_[1] = dryRight_;
    // The switches' routing is applied at the first parameter update (Init
    // sets refresh-all); until then the voices run through the pan mixers.
    Rewire(false, false);
}

// Chooses each voice's path by exchanging pointers, without copying audio. The choice also fixes
// the render order: with both switches on the filter needs the pan mixer's output, with one switch
// on the pan mixer needs the filter's output.
void Layer::Rewire(bool filterOn1, bool filterOn2) noexcept {
    filterOn1_ = filterOn1;
    filterOn2_ = filterOn2;
    for (uint32_t v = 0; v < kNumVoices; ++v) {
        const float** pan = panInputs_.data() + kPanMixerInputs * v;
        const float** filter = filterInputs_.data() + kVoiceFilterInputs * v;
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float* part1 = VoiceChannel(kPart1, v, ch);
            float* part2 = VoiceChannel(kPart2, v, ch);
            float* stage = VoiceChannel(kStage, v, ch);
            float* final = VoiceChannel(kFinal, v, ch);
            const float* panPart1 = part1;
            const float* panPart2 = part2;
            float* panOut = final;
            const float* filterIn = nullptr;
            float* filterOut = nullptr;
            // Both parts are mixed first and filtered together: parts to pan mixer, to stage, to
            // filter, to final.
            if (filterOn1 && filterOn2) {
                panOut = stage;
                filterIn = stage;
                filterOut = final;
            } else if (filterOn1) {
                // Only part 1 is filtered, into the stage buffer, and the pan mixer then reads
                // stage in its place beside the untouched part 2. The branch below mirrors this
                // for part 2.
                filterIn = part1;
                filterOut = stage;
                panPart1 = stage;
            } else if (filterOn2) {
                filterIn = part2;
                filterOut = stage;
                panPart2 = stage;
            }
            pan[PanMixer::kInPart1Left + ch] = panPart1;
            pan[PanMixer::kInPart2Left + ch] = panPart2;
            panOutputs_[2 * v + ch] = panOut;
            // With both switches off these entries are null, so the filter has no audio to read
            // and nowhere to write.
            filter[ch] = filterIn;
            filterOutputs_[2 * v + ch] = filterOut;
        }
    }
}

// --- Parameters ------------------------------------------------------------------------

float Layer::LayerGain(float db) noexcept { return db == kVolumeMinDb ? 0.0f : std::exp2(db * kDbToLog2); }

// Turns a part volume into a gain under the current law. Laws 0 and 1 share the sine curve, where
// 0.5 gives about 0.707 and 1 gives 1; law 2 reads decibels, where -20 gives 0.1. The volume has
// to be in the range that ApplyVolumeLaw installed for that law.
float Layer::PartGain(float volume) const noexcept {
    switch (partVolumeLaw_) {
    case 0:
    case 1: return std::sin(volume * kHalfPi);
    // The bottom of the range is cut to true silence, since the formula alone would still give
    // about 0.0003 at -70 dB.
    case 2: return volume == kVolumeMinDb ? 0.0f : std::exp2(volume * kDbToLog2);
    default: return 0.0f;
    }
}

void Layer::ApplyVolumeLaw() noexcept {
    partVolumeLaw_ = int32_t(GetOwnParameterValue(Own(kMorphMode)));
    VolumeForm form = volumeForm_;
    if (partVolumeLaw_ == 0 || partVolumeLaw_ == 1)
        form = VolumeForm::Linear;
    else if (partVolumeLaw_ == 2)
        form = VolumeForm::Decibels;
    // Switching between laws 0 and 1 ends here because both use the linear range.
    if (form == volumeForm_)
        return;
    volumeForm_ = form;
    for (const uint32_t id : {kPart1Volume, kPart2Volume}) {
        dsp::ModuleParam& p = OwnParam(Own(id));
        // The normalised position is saved before the range changes and stored back afterwards, so
        // the control stays put while its plain value changes: the top position goes from 1.0 to 0
        // dB, a gain of 1 in both forms.
        const float normalised = p.GetNormalizedValue();
        if (form == VolumeForm::Linear)
            p.Redefine(kLinearMapping, false, 0.0f, 1.0f, 0.0f, 0.0f);
        else
            p.Redefine(kExponentialMapping, false, kVolumeMinDb, 0.0f, kPartVolumeCurve, 0.0f);
        p.StoreNormalized(normalised);
        // The plain value differs now although the position does not, so the record is marked as
        // changed explicitly.
        ownChanged_[Own(id)] = 1;
        anyParameterChanged = 1;
    }
}

void Layer::DoReset(bool /*hard*/) {
    for (uint32_t v = 0; v < kNumVoices; ++v)
        for (const PartReference& slot : slots_)
            if (slot.part)
                slot.part->EndVoice(v);
    tailPeak_.fill(0.0f);
    ringFrames_.fill(0);
    tailOnly_.fill(0);
    // Must come before the part gains are computed, because PartGain depends on the law and on the
    // range set here.
    ApplyVolumeLaw();
    // The smoothers restart from the stored, unmodulated values; modulation enters with the
    // targets set at the next parameter update.
    volume_.Reset(LayerGain(GetOwnParameterValue(Own(kVolume))));
    partGain_[0].Reset(PartGain(GetOwnParameterValue(Own(kPart1Volume))));
    partGain_[1].Reset(PartGain(GetOwnParameterValue(Own(kPart2Volume))));
    fxMix_.Reset(fxOn_ ? 1.0f : 0.0f);
}

// Applies the law first, since the part gains below are computed with it. Gain targets and tuning
// are refreshed on each call because modulation can move them without a record change, while
// routing and the effect switch are handled only when their records change.
bool Layer::UpdateParameters(const dsp::ProcessContext& context) {
    if (IsOwnParameterChanged(Own(kMorphMode)))
        ApplyVolumeLaw();
    volume_.SetTarget(LayerGain(OwnParam(Own(kVolume)).GetModulatedValue(context, kVolumeInput)));
    partGain_[0].SetTarget(PartGain(OwnParam(Own(kPart1Volume)).GetModulatedValue(context, kPart1VolumeInput)));
    partGain_[1].SetTarget(PartGain(OwnParam(Own(kPart2Volume)).GetModulatedValue(context, kPart2VolumeInput)));
    // A change of either switch rewires with both values, as the route depends on the pair.
    if (IsOwnParameterChanged(Own(kFilterOn1)) || IsOwnParameterChanged(Own(kFilterOn2)))
        Rewire(GetOwnParameterValue(Own(kFilterOn1)) > 0.5f, GetOwnParameterValue(Own(kFilterOn2)) > 0.5f);
    if (IsOwnParameterChanged(Own(kFxEnable))) {
        fxOn_ = GetOwnParameterValue(Own(kFxEnable)) > 0.5f;
        // Switching the effects off requests a reset of the chain, and switching them on again
        // withdraws a request still pending.
        fxResetPending_ = !fxOn_;
    }
    fxMix_.SetTarget(fxOn_ ? 1.0f : 0.0f);
    const float tuning = OwnParam(Own(kTuning)).GetModulatedValue(context, kTuningInput);
    // Parts are optional, so an empty slot is skipped here as in the other loops over the slots.
    for (const PartReference& slot : slots_)
        if (slot.part)
            slot.part->SetLayerTuning(tuning);
    return true;
}

// --- Voices ------------------------------------------------------------------------------

float Layer::GetVoiceKillerState(uint32_t voice) noexcept {
    return voice < kNumVoices ? GetVoiceFaders().GetClone(voice).GetState() : 0.0f;
}

// A part counts as playing only if it is present, not fully bypassed and has not finished this
// voice; one such part is enough.
bool Layer::PartsPlay(uint32_t v) {
    for (const PartReference& slot : slots_)
        if (slot.part && !slot.part->IsFullyBypassed().fully && !slot.part->IsVoiceFinished(v))
            return true;
    return false;
}

// A tail can only exist while a filter switch is on. A peak exactly at the silence threshold still
// counts as ringing.
bool Layer::FilterRings(uint32_t v) const noexcept {
    return v < kNumVoices && (filterOn1_ || filterOn2_) && tailPeak_[v] >= kTailSilence;
}

bool Layer::IsVoiceFinished(uint32_t voice) {
    // A killed voice is finished even if a part or the filter would still sound.
    if (voice >= kNumVoices || GetVoiceKillerState(voice) == float(engine::VoiceKiller::kKilled))
        return true;
    return !PartsPlay(voice) && !FilterRings(voice);
}

// Sorts the given voices into playing, ringing and done. Playing voices and those with a filter
// tail go to the output list, marked through tailOnly_; the rest are left out.
void Layer::CollectActiveVoices(const VoiceList& voices, VoiceList& out) {
    out.Clear();
    for (const uint32_t v : voices) {
        if (PartsPlay(v)) {
            if (v < kNumVoices)
                tailOnly_[v] = 0;
            out.Insert(v);
        } else if (FilterRings(v) && GetVoiceKillerState(v) != float(engine::VoiceKiller::kKilled)) {
            tailOnly_[v] = 1;
            // Limits how long a resonant filter can hold a voice: once the ring-out limit is
            // reached the fader is told to fade out, and the voice stays listed until it is killed
            // or its tail falls silent.
            if (ringFrames_[v] >= maxRingFrames_)
                FadeOutVoice(v);  // a fade already running goes on
            out.Insert(v);
        }
    }
}

// Clears one voice's tail bookkeeping, filter and fader, leaving the other voices' tails
// untouched.
void Layer::ResetVoiceChain(uint32_t voice) {
    if (voice >= kNumVoices)
        return;
    tailPeak_[voice] = 0.0f;
    ringFrames_[voice] = 0;
    tailOnly_[voice] = 0;
    GetVoiceFilters().GetClone(voice).Reset(false);
    engine::VoiceKiller& fader = GetVoiceFaders().GetClone(voice);
    fader.DoReset(false);
    fader.resetPending = 1;
}

void Layer::FadeOutVoice(uint32_t voice) {
    if (voice < kNumVoices)
        GetVoiceFaders().GetClone(voice).SetParameterPlain(engine::VoiceKiller::kState,
                                                           float(engine::VoiceKiller::kFadeOut));
}

bool Layer::IsVoiceFadingOut(uint32_t voice) {
    // The state is compared by its whole part, so a value with a fraction still counts as fading
    // out.
    return std::trunc(GetVoiceKillerState(voice)) == float(engine::VoiceKiller::kFadeOut);
}

// --- Editor display ------------------------------------------------------------------------

float Layer::GetFeedbackValue(uint32_t r) {
    using Ids = FilterVariant::Ids;
    using Model = FilterVariant::ModelIndex;
    // Voice 0's filter stands for all voices in the display.
    VCF& filter = GetVoiceFilters().GetClone(0);
    // The model that runs: a new "ModuleType" waits for the model fade only
    // while "FadeOnModuleChange" is on.
    uint64_t m = filter.Variant().GetRunningModel();
    const auto type = uint64_t(filter.GetParameterRecord(Ids::kModuleType)->GetValue());
    // Without the model fade a new type takes effect at once, so the display follows the selected
    // type even before the filter has switched.
    if (type != m && !(filter.GetParameterRecord(Ids::kFadeOnModuleChange)->GetValue() > 0.5f))
        m = type;
    const auto read = [&filter](uint32_t id) { return filter.GetParameter(id); };
    switch (r) {
    case kFilterCutoff:
        // These four models take their frequency from the shared cutoff; the comb and formant
        // models have front records of their own.
        if (m == Model::kSem || m == Model::kBiquad || m == Model::kSurgeon || m == Model::kPhaser)
            return read(Ids::kCutoff);
        if (m == Model::kComb)
            return read(Ids::kCombFreqInternal);
        return m == Model::kFormant ? read(Ids::kFormantFreqShiftInternal) : 0.0f;
    case kFilterResonance:
        switch (m) {
        case Model::kSem:
        case Model::kBiquad: return read(Ids::kResonance);
        // "Resonance" is linked only to the first two models, so for the others this destination
        // shows the parameter that takes its place, such as the width here or the gain for the
        // comb.
        case Model::kSurgeon: return read(Ids::kSurgeonWidthInternal);
        case Model::kComb: return read(FilterVariant::kCombFirst + kCombGain);
        case Model::kPhaser: return read(FilterVariant::kPhaserFirst + kPhaserFeedback);
        case Model::kFormant: return read(FilterVariant::kFormantFirst + kFormantQ);
        default: return 0.0f;
        }
    case kFilterParam2:
        if (m == Model::kComb)
            return read(FilterVariant::kCombFirst + kCombKbdAmount);
        return m == Model::kFormant ? read(FilterVariant::kFormantFirst + kFormantVowel) : 0.0f;
    case kFilterParam3: return m == Model::kComb ? read(FilterVariant::kCombFirst + kCombDampingFreq) : 0.0f;
    case kFilterParam4: return m == Model::kComb ? read(FilterVariant::kCombFirst + kCombAllPassFreq) : 0.0f;
    case kFilterEnvelope: return read(VCF::kEnvelopeAmount);
    case kFilterVolume: return read(VCF::kVolume);
    case kPart1Pan: return GetPanMixers().GetParameter(PanMixer::kPart1Pan);
    case kPart2Pan: return GetPanMixers().GetParameter(PanMixer::kPart2Pan);
    case kTuningMono: return GetParameter(kTuning);
    // The part volume destinations also end here and report 0.
    default: return 0.0f;
    }
}

// Indices 0..7 belong to slot 0, 8..15 to slot 1, and 16 is the layer volume. Index 8 becomes slot
// 1 with j = 0, its "Dry_Wet", and anything above 16 gives 0.
float Layer::GetInsertFxFeedbackValue(uint32_t i) {
    constexpr uint32_t kPerSlot = 8;
    if (i < 2 * kPerSlot)
        return GetInsertFxs().GetSlotFeedbackValue(i / kPerSlot, i % kPerSlot);
    return i == 2 * kPerSlot ? GetParameter(kVolume) : 0.0f;
}

}  // namespace Quillon::Processor
