// Sample slots of the granular sample oscillator: the slot lists and the key
// maps, the slot choice, the playback region and the read rate.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "samples/SmartSampleData.h"
#include "synth/extra/SampleGranularOsc.h"

namespace Quillon::dsp {

namespace {

constexpr int32_t kAboveAllNotes = 128;  // exclusive upper note of the last slot of a map
constexpr float kMinRate = 1.0f / 256.0f;
constexpr float kMaxRate = 256.0f;

}  // namespace

// Keeps the first count items unique and in ascending order. A slot already listed, or a full
// list, leaves it unchanged. The order matters to the key map builders, which take items[i + 1] as
// the next higher loaded slot.
void SampleGranularOsc::SlotList::Insert(uint32_t slot) noexcept {
    if (count >= items.size() || std::find(items.begin(), items.begin() + count, slot) != items.begin() + count)
        return;
    items[count++] = slot;
    std::sort(items.begin(), items.begin() + count);
}

void SampleGranularOsc::SlotList::Remove(uint32_t slot) noexcept {
    auto* end = items.begin() + count;
    auto* it = std::find(items.begin(), end, slot);
    if (it == end)
        return;
    // Closing the gap by shifting keeps the rest sorted, so no new sort is needed.
    std::copy(it + 1, end, it);
    --count;
}

// Works from loadedSlots alone, so it has to run again after each insertion or removal. With u =
// 36 and slots 0, 2 and 5 loaded, the upper bounds are 60, 96 and 128.
void SampleGranularOsc::RebuildKeySplit() noexcept {
    // Slot s's nominal range starts at u + 12 s; each loaded slot plays up to
    // the start of the next loaded slot's range, the last one to the top.
    const int32_t u = 12 * Step(kKeyMap);
    // No note is below -1, so an empty slot can't match in SelectSlot.
    keySplitUpper.fill(-1);
    for (uint32_t i = 0; i < loadedSlots.count; ++i) {
        const uint32_t s = loadedSlots.items[i];
        keySplitUpper[s] = i + 1 < loadedSlots.count ? u + 12 * int32_t(loadedSlots.items[i + 1]) : kAboveAllNotes;
    }
}

// Same scheme as RebuildKeySplit, run separately for slots 0 to 2 and slots 3 to 5. With b = 48
// and slots 3 and 5 loaded, the high layer's bounds are 72, -1 and 128: note 71 plays slot 3 and
// note 72 slot 5.
void SampleGranularOsc::RebuildKeyVelocitySplit() noexcept {
    const int32_t b = 12 * Step(kKVKeyMap);
    lowLayerUpper.fill(-1);
    highLayerUpper.fill(-1);
    const auto build = [b](const SlotList& list, std::array<int32_t, 3>& upper, uint32_t firstSlot) {
        for (uint32_t i = 0; i < list.count; ++i) {
            // The lists hold absolute slot numbers while the bounds are indexed from 0 within a
            // layer; SelectSlot adds the 3 back.
            const uint32_t s = list.items[i] - firstSlot;
            upper[s] = i + 1 < list.count ? b + 12 * int32_t(list.items[i + 1] - firstSlot) : kAboveAllNotes;
        }
    };
    build(lowLayerSlots, lowLayerUpper, 0);
    build(highLayerSlots, highLayerUpper, 3);
}

// Leaves currentSlot at a slot that holds a sample, or at -1 when the mode finds none.
// PrepareSlotPlayback and UpdatePlaybackRate both depend on this choice, so it comes before them.
void SampleGranularOsc::SelectSlot(const ProcessContext& context) noexcept {
    currentSlot = -1;
    const int32_t mode = Step(kSampleMode);
    const uint32_t m = loadedSlots.count;
    switch (mode) {
    case kKeyMapMode: {
        const int32_t note = Step(kMidiNote);
        // Running downwards lets the lowest matching slot win, since each later match overwrites
        // the one before. With bounds 60, 96 and 128 on slots 0, 2 and 5, note 70 matches 5, then
        // 2, and stays at 2. Notes below the first loaded slot's nominal range also go to that
        // slot.
        for (int32_t k = int32_t(kNumSlots) - 1; k >= 0; --k)
            if (note < keySplitUpper[k])
                currentSlot = k;
        break;
    }
    case kKeyVelocityMap: {
        const int32_t note = Step(kMidiNote);
        // A velocity equal to the threshold belongs to the high layer. A layer without samples
        // gives no slot; the other layer does not stand in for it.
        const bool high = Plain(kVelocity) >= Plain(kKVVeloMap);
        const std::array<int32_t, 3>& upper = high ? highLayerUpper : lowLayerUpper;
        for (int32_t k = 2; k >= 0; --k)
            if (note < upper[k])
                currentSlot = (high ? 3 : 0) + k;
        break;
    }
    case kPick:
        if (m > 0) {
            const float p = Modulated(context, kSamplePick, kSamplePickIn);
            // The factor just below 1 keeps a pick of 1.0 on the last entry: with three slots,
            // 2.99997 truncates to 2. The clamp covers modulation that pushes the value out of
            // range.
            const auto i = std::clamp<int32_t>(int32_t(p * 0.99999f * float(m)), 0, int32_t(m) - 1);
            currentSlot = int32_t(loadedSlots.items[i]);
        }
        break;
    case kRoundRobin:
        // The modulo runs over the loaded slots only, so empty slots take no turn.
        if (m > 0)
            currentSlot = int32_t(loadedSlots.items[(uint32_t(Step(kRoundRobinCounter)) + roundRobinCounter) % m]);
        break;
    case kRandom:
        if (m > 0) {
            // floor(m x / 2^32) in integers: always below m (a float
            // product rounds up to m for x near 2^32).
            const auto i = uint32_t((uint64_t(NextRandom()) * m) >> 32);
            currentSlot = int32_t(loadedSlots.items[i]);
        }
        break;
    default: currentSlot = std::clamp(Step(kSinglePick), 0, int32_t(kNumSlots) - 1); break;
    }
    // Matters for the single pick, which can name an empty slot.
    if (currentSlot >= 0 && !slotSamples[currentSlot])
        currentSlot = -1;
}

const SmartSampleData* SampleGranularOsc::CurrentSample() const noexcept {
    return currentSlot >= 0 ? slotSamples[currentSlot] : nullptr;
}

// Sets up region, direction, loop state and heads for the current slot. With notFirst the
// direction, loop type and start fade of a sounding voice stay as they are. The steps build on
// each other: the loop is limited by the trim range, and the heads need both.
void SampleGranularOsc::PrepareSlotPlayback(HeadPlacement placement, bool notFirst, float start) noexcept {
    const SmartSampleData* sample = CurrentSample();
    if (!sample) {
        if (!notFirst)
            channels = 0;
        return;
    }
    const auto s = uint32_t(currentSlot);
    // The channel count always follows the sample in use.
    channels = uint32_t(std::clamp(sample->GetNumChannels(), 1, 2));
    if (!notFirst) {
        reverse = SlotPlain(kSlot1Reverse, s) > 0.5f;
        loopActive = SlotPlain(kSlot1LoopOn, s) > 0.5f;
        loopType = std::clamp(int32_t(SlotPlain(kSlot1LoopType, s)), 0, 1);
    }
    // Every position stays in [0, F - 2]: the interpolation also reads the
    // frame after it.
    const auto frames = int64_t(sample->GetNumFrames());
    const auto last = int32_t(frames - 2);
    const auto at = [last](double fraction, int64_t span) {
        return int32_t(std::clamp<double>(std::floor(double(span) * fraction), 0.0, double(last)));
    };
    Region& r = region;
    r.trimStart = at(SlotNormalised(kSlot1TrimStart, s), last);
    r.trimStop = at(SlotNormalised(kSlot1TrimStop, s), last);
    // One millisecond of the sample, for example 44 frames at 44.1 kHz.
    r.minRegion = int32_t(sample->GetSampleRate() * 0.001f);
    if (r.trimStop < r.trimStart + r.minRegion) {
        // No room after the trim start, so the region is laid against the end instead. With last =
        // 998, a trim start of 980 and a minimum of 44, it becomes 954 to 998.
        if (last < r.trimStart + r.minRegion) {
            r.trimStop = last;
            r.trimStart = std::max(0, last - r.minRegion);
        } else {
            r.trimStop = r.trimStart + r.minRegion;
        }
    }
    r.playStart = reverse ? r.trimStop : r.trimStart;
    r.playEnd = reverse ? r.trimStart : r.trimStop;
    if (!granularOn)
        SetLoopRegion(*sample, s);

    const auto trimStart = double(r.trimStart);
    const auto trimStop = double(r.trimStop);
    if (placement == HeadPlacement::kAtStart) {
        // In reverse the difference is negative, so start still counts along the play direction:
        // from 900 to 100, a start of 0.25 gives 700.
        const double p = double(r.playStart) + double(r.playEnd - r.playStart) * double(std::clamp(start, 0.0f, 1.0f));
        for (auto& head : readHeads)
            head = {p, p};
    } else {
        for (auto& head : readHeads)
            for (double& p : head)
                p = std::clamp(p, trimStart, trimStop);
    }
    // Unison heads start ahead of the main head along the play direction
    // (head 1 by 700..1400 frames, head 7 by 100..200), inside the trim range.
    for (uint32_t k = 1; k < kMaxUnisonVoices; ++k) {
        float d = (1.0f + NextUniform()) * 100.0f * float(kMaxUnisonVoices - k);
        if (reverse)
            d = -d;
        for (double& p : readHeads[k])
            p = std::clamp(p + double(d), trimStart, trimStop);
    }

    if (!granularOn) {
        const double head = readHeads[0][0];
        // A main head already past the loop in its play direction has the loop switched off.
        if (SlotPlain(kSlot1LoopOn, s) > 0.5f && (reverse ? head < r.loopStart : head > r.loopEnd))
            loopActive = false;
    }
    if (!notFirst)
        r.startFadeLength = std::max(0.0f, std::min(sampleRate * 0.01f, float(frames - 1)));
}

// Needs trimStart, trimStop, reverse and loopType to be set already, as the loop is held inside
// the trim range and the fade depends on direction and type.
void SampleGranularOsc::SetLoopRegion(const SmartSampleData& sample, uint32_t s) noexcept {
    const auto frames = int64_t(sample.GetNumFrames());
    const auto last = int32_t(frames - 2);
    const auto at = [last, frames](float fraction) {
        return int32_t(std::clamp<double>(std::floor(double(frames - 1) * fraction), 0.0, double(last)));
    };
    Region& r = region;
    r.minRegion = int32_t(sample.GetSampleRate() * 0.001f);
    r.loopStart = std::max(at(SlotNormalised(kSlot1LoopStart, s)), r.trimStart);
    r.loopEnd = std::min(r.trimStop, at(SlotNormalised(kSlot1LoopStop, s)));
    if (r.loopEnd < r.loopStart + r.minRegion) {
        // Too little room before the trim stop: the loop takes the last minRegion frames of the
        // trim range, or starts at frame 0 if the sample is shorter than that.
        if (r.trimStop < r.loopStart + r.minRegion) {
            r.loopEnd = r.trimStop;
            r.loopStart = std::max(0, r.trimStop - r.minRegion);
        } else {
            r.loopEnd = r.loopStart + r.minRegion;
        }
    }
    // The cross-fade reads the audio beyond the boundary the jump continues
    // from: no longer than the loop and the room outside it.
    const auto loopLength = float(r.loopEnd - r.loopStart);
    // Type 1 needs room on both sides, the other type only on the side it continues from. Playing
    // forward with trim 0 to 2000 and loop 200 to 1200, a cross-fade of 0.5 asks for 500 frames
    // but gets 200.
    const float room = float(loopType == 1 ? std::min(r.loopStart - r.trimStart, r.trimStop - r.loopEnd)
                                           : (reverse ? r.trimStop - r.loopEnd : r.loopStart - r.trimStart));
    const float wanted = std::max(SlotNormalised(kSlot1CrossFade, s) * loopLength, 0.0f);
    r.crossFadeLength = std::max(0.0f, std::min({wanted, room, loopLength}));
}

void SampleGranularOsc::UpdatePlaybackRate(float semitonesA, float semitonesB) noexcept {
    const SmartSampleData* sample = CurrentSample();
    if (!sample)
        return;
    const auto s = uint32_t(currentSlot);
    rootFrequency = SlotPlain(kSlot1RootNote, s);
    const float f = keyTrackOn ? Plain(kFreq) : kUnTrackedFrequency;
    const float semitones = semitonesA + semitonesB + SlotPlain(kSlot1Fine, s) + SlotPlain(kSlot1Transpose, s);
    targetFrequency = masterTune * f * std::exp2(semitones / 12.0f);
    // Frames of the sample per output frame. A 440 Hz target on a 220 Hz root, with a 44.1 kHz
    // sample at 48 kHz output, gives 1.8375.
    const float r = targetFrequency * sample->GetSampleRate() / (rootFrequency * sampleRate);
    const float clamped = r >= kMinRate ? std::min(r, kMaxRate) : kMinRate;  // NaN: the slowest
    // The sign is applied after clamping, so the limits hold for the speed in both directions and
    // the rate is never zero.
    playbackRate = reverse ? -clamped : clamped;
}

void SampleGranularOsc::ParkHeadsAtEnd() noexcept {
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v)
        for (uint32_t c = 0; c < 2; ++c) {
            readHeads[v][c] = double(region.trimStop);
            headFinished[v][c] = 1;
        }
}

// Loads, replaces or clears a slot. A sample without channels or with too few frames counts as
// none, so it empties the slot.
void SampleGranularOsc::SetSlotSample(const SmartSampleData* sample, uint32_t slot) noexcept {
    if (slot >= kNumSlots)
        return;
    const bool usable = sample && sample->GetNumChannels() > 0 && sample->GetNumFrames() >= kMinFrames;
    const SmartSampleData* incoming = usable ? sample : nullptr;
    const bool held = slotSamples[slot] != nullptr;
    // A replacement leaves the set of loaded slots as it was, so the lists and key maps stay
    // valid.
    if (held && incoming) {
        slotSamples[slot] = incoming;
    } else if (held) {
        slotSamples[slot] = nullptr;
        if (currentSlot == int32_t(slot))
            currentSlot = -1;
        loadedSlots.Remove(slot);
        (slot < 3 ? lowLayerSlots : highLayerSlots).Remove(slot);
        RebuildKeySplit();
        RebuildKeyVelocitySplit();
    } else if (incoming) {
        loadedSlots.Insert(slot);
        (slot < 3 ? lowLayerSlots : highLayerSlots).Insert(slot);
        RebuildKeySplit();
        RebuildKeyVelocitySplit();
        slotSamples[slot] = incoming;
    } else {
        return;
    }

    // A sounding voice: only the current slot matters to the sample player,
    // every slot to the grains.
    if (!granularOn && int32_t(slot) != currentSlot)
        return;
    // The new sample may be shorter, so the heads are pulled into its trim range while the voice
    // keeps its direction.
    PrepareSlotPlayback(HeadPlacement::kClampToTrim, true);
    for (GrainPool& pool : grainPools)
        pool.Reset();
    requestPool.Reset();
    int32_t behavior = Step(kBehaviorOnNewSample);
    // A voice that has already played out must not start sounding again because a new sample
    // arrived.
    if (behavior == kContinue && headFinished[0][0])
        behavior = kSilence;
    if (behavior == kRestart)
        restartRequested = true;  // the voice's next block resets it, off the drain's path
    else if (behavior == kSilence)
        ParkHeadsAtEnd();
}

}  // namespace Quillon::dsp
