// Parameter update of the arpeggiator/sequencer: scale, lane clocks, pattern
// generation and the effective step values the block plays.
#include <algorithm>
#include <cmath>

#include "arpseq/ArpSeq.h"

namespace Quillon::engine {

namespace {

// A built-in scale: allowed pitch classes above the root, the weight of each of
// the twelve classes for pitch generation, and whether the cumulative weights
// replace the quantizer's own degree shares.
struct Scale {
    // Bit k stands for the pitch class k semitones above the root.
    uint32_t mask;
    uint8_t weights[12];
    bool weightedThresholds;
};

// Sets one bit per listed class: Mask({0, 7}) gives 1 + 128, or 0x81. Being constexpr, it lets the
// scale table be built at compile time.
constexpr uint32_t Mask(std::initializer_list<uint32_t> classes) {
    uint32_t m = 0;
    for (const uint32_t c : classes)
        m |= 1u << c;
    return m;
}

// "PitchScale" 0..25; 26 is the user scale.
constexpr Scale kScales[26] = {
    {0xFFF, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, false},
    {Mask({0, 2, 4, 5, 7, 9, 11}), {6, 1, 3, 1, 4, 2, 1, 4, 1, 2, 1, 3}, false},
    {Mask({0, 2, 3, 5, 7, 8, 10}), {6, 1, 3, 4, 1, 2, 1, 4, 3, 1, 3, 1}, false},
    {Mask({0, 2, 3, 5, 7, 8, 11}), {6, 1, 3, 4, 1, 2, 1, 4, 3, 1, 1, 3}, false},
    {Mask({0, 2, 3, 5, 7, 9, 11}), {6, 1, 2, 4, 1, 2, 1, 4, 1, 3, 1, 3}, false},
    {Mask({0, 2, 3, 5, 7, 8, 10}), {6, 1, 2, 5, 1, 2, 1, 5, 2, 1, 3, 1}, true},
    {Mask({0, 2, 4, 6, 7, 9, 11}), {6, 1, 2, 1, 4, 1, 4, 4, 1, 2, 1, 2}, false},
    {Mask({0, 2, 4, 5, 7, 9, 10}), {6, 1, 2, 1, 4, 3, 1, 4, 1, 2, 4, 1}, false},
    {Mask({0, 2, 3, 5, 7, 9, 10}), {6, 1, 2, 4, 1, 2, 1, 4, 1, 4, 3, 1}, false},
    {Mask({0, 1, 3, 5, 7, 8, 10}), {6, 4, 1, 4, 1, 2, 1, 4, 2, 1, 3, 1}, false},
    {Mask({0, 1, 3, 5, 6, 8, 10}), {6, 4, 1, 4, 1, 2, 4, 1, 2, 1, 3, 1}, false},
    {Mask({0, 2, 4, 7, 9}), {6, 1, 4, 1, 5, 1, 1, 5, 1, 4, 1, 1}, false},
    {Mask({0, 3, 5, 7, 10}), {6, 1, 1, 5, 1, 4, 1, 5, 1, 1, 4, 1}, false},
    {Mask({0, 3, 5, 6, 7, 10}), {6, 1, 1, 5, 1, 4, 3, 5, 1, 1, 4, 3}, false},
    {Mask({0, 7}), {6, 1, 1, 1, 1, 1, 1, 6, 1, 1, 1, 1}, false},
    {Mask({0, 1, 3, 5, 7, 8, 10}), {6, 5, 1, 4, 1, 2, 1, 5, 2, 1, 4, 1}, true},
    {Mask({0, 1, 5, 7, 10}), {6, 5, 1, 1, 1, 3, 1, 5, 1, 1, 5, 1}, true},
    {Mask({0, 1, 3, 5, 7, 8, 10}), {6, 3, 1, 3, 1, 2, 1, 3, 2, 1, 3, 1}, true},
    {Mask({0, 3, 5, 7, 8, 10}), {6, 1, 1, 2, 1, 4, 1, 5, 4, 1, 4, 1}, true},
    {Mask({0, 3, 6, 9}), {6, 1, 1, 4, 1, 1, 4, 1, 1, 4, 1, 1}, true},
    {Mask({0, 1, 4, 5, 7, 10}), {6, 4, 1, 1, 5, 4, 1, 2, 1, 1, 4, 1}, true},
    {Mask({0, 2, 3, 6, 7, 9, 10}), {6, 1, 4, 2, 1, 1, 2, 4, 1, 4, 2, 1}, true},
    {Mask({0, 2, 4, 7, 9}), {6, 1, 6, 1, 5, 1, 1, 5, 1, 5, 1, 1}, true},
    {Mask({0, 2, 3, 7, 8}), {6, 1, 4, 3, 1, 1, 1, 4, 3, 1, 1, 1}, true},
    {Mask({0, 2, 3, 4, 5, 7, 9, 10}), {6, 1, 2, 3, 3, 2, 1, 4, 1, 3, 4, 1}, true},
    {Mask({0, 3, 5, 6, 7, 10}), {6, 1, 1, 5, 1, 4, 5, 4, 1, 1, 2, 1}, true},
};
// The first value past the table, so a comparison with it also guards the table index.
constexpr uint32_t kUserScale = 26;
// A step's pitch spans 0..11 semitones: a deviation of 1 is the whole range.
constexpr float kPitchRange = 11.0f;

}  // namespace

// Moves a pitch to its scale note within the same octave, after dropping the fraction towards
// zero. 14 becomes 12 + nearest[2].
template <uint32_t Steps>
float ArpSeq<Steps>::Q(float x) const noexcept {
    const auto a = uint32_t(std::fabs(x));
    if (x >= 0.0f || a == 0)
        return float(a + quantizer.nearest[a % 12]) - float(a % 12);
    // Below zero the octave is counted downward and the class mirrored: -1 gives nearest[11] - 12,
    // and -13 gives nearest[11] - 24. -12 stays on the root of its own octave, which is why a - 1
    // is divided.
    return -12.0f * float((a - 1) / 12) - 12.0f + float(quantizer.nearest[(12 - a % 12) % 12]);
}

// The scale note limited to the quantizer's range; used for step pitches before transposition.
template <uint32_t Steps>
float ArpSeq<Steps>::Qc(float x) const noexcept {
    return std::clamp(Q(x), quantizer.lowest, quantizer.highest);
}

template <uint32_t Steps>
float ArpSeq<Steps>::Transposed(float y) noexcept {
    const float t = lastTransposition;
    if (Norm(kOwnScaleLock) == 0.0f)
        return y + t;
    // A transposed pitch is quantised without the range limit, which would otherwise pull an
    // octave shift back. In a major scale, 4 moved by 12 gives 16.
    return t != 0.0f ? Q(y + t) : Qc(y + t);
}

// Derives the quantised pitches, deviations and effective pitch of a step from its two raw
// pitches. It has to run again after either raw pitch or the scale changes, and it uses the
// transposition stored last.
template <uint32_t Steps>
void ArpSeq<Steps>::RefreshPitchStep(uint32_t s) noexcept {
    quantisedStepPitch[s] = Qc(stepPitch[s]);
    quantisedGeneratedPitch[s] = Qc(generatedPitch[s]);
    // Deviations are fractions of 11 semitones: from step pitch 0 to generated pitch 7 is about
    // 0.64.
    rawDeviation[s] = (generatedPitch[s] - stepPitch[s]) / kPitchRange;
    quantisedDeviation[s] = (quantisedGeneratedPitch[s] - quantisedStepPitch[s]) / kPitchRange;
    effectivePitch[s] = Transposed(generatedPitch[s]);
}

// Publishes step s's pitch records from the work arrays, in their quantised
// forms while the scale lock is on; the raw values stay in the arrays.
template <uint32_t Steps>
void ArpSeq<Steps>::WritePitchStep(uint32_t s, bool quantised) noexcept {
    if (quantised) {
        WritePlain(kOwnPitch + s, quantisedStepPitch[s]);
        WritePlain(kOwnPitchDev + s, quantisedDeviation[s]);
        WritePlain(kOwnPitchGen + s, quantisedGeneratedPitch[s]);
    } else {
        // The step pitch record is not written in this branch; the scale-lock change, which needs
        // the raw pitch back, writes it itself.
        WritePlain(kOwnPitchDev + s, rawDeviation[s]);
        WritePlain(kOwnPitchGen + s, generatedPitch[s]);
    }
}

// Marks the write as the module's own, so that UpdateEffectiveSteps does not take it for an edit
// of the user's pattern.
template <uint32_t Steps>
void ArpSeq<Steps>::WriteOnOff(uint32_t step, bool on) noexcept {
    onOffWrittenByModule[step] = 1;
    WriteNormalized(kOwnOnOff + step, on ? 1.0f : 0.0f);
}

// Picks between the user's state and the random one by comparing a stored draw with the amount. At
// amount 0.25 a draw of 0.7 keeps the user's state and 0.8 takes the random one. As the draws are
// kept, turning the amount back restores the earlier pattern.
template <uint32_t Steps>
bool ArpSeq<Steps>::DrawnOnOff(uint32_t s) noexcept {
    return onOffDraws[s] < 1.0f - Norm(kOwnStepOnOffRandom) ? savedOnOff[s] != 0 : randomOnOff[s] != 0;
}

// Degree shares from the weights of the allowed pitch classes.
template <uint32_t Steps>
void ArpSeq<Steps>::UseCumulativeWeights() noexcept {
    float sum = 0.0f;
    for (uint32_t k = 0; k < quantizer.count; ++k)
        sum += float(weights[quantizer.notes[k]]);
    // With no weight at all the thresholds stay as they were, which avoids a division by zero.
    if (sum <= 0.0f)
        return;
    float running = 0.0f;
    for (uint32_t k = 0; k < quantizer.count; ++k) {
        running += float(weights[quantizer.notes[k]]);
        // Each threshold is the upper end of its degree's share: two notes of weight 6 each give
        // 0.5 and 1.0.
        quantizer.thresholds[k] = running / sum;
    }
}

// Loads the mask and weights of the chosen scale into the quantizer. The user scale always takes
// its shares from the weights, a built-in one only if its table entry says so.
template <uint32_t Steps>
void ArpSeq<Steps>::ApplyScale() noexcept {
    const auto v = uint32_t(Plain(kOwnPitchScale));
    bool weighted = true;
    if (v < kUserScale) {
        quantizer.SetNoteMask(kScales[v].mask);
        for (uint32_t k = 0; k < 12; ++k)
            weights[k] = kScales[v].weights[k];
        weighted = kScales[v].weightedThresholds;
    } else {
        quantizer.SetNoteMask(uint32_t(Plain(kOwnUserScale)));
        for (uint32_t k = 0; k < 12; ++k)
            weights[k] = uint32_t(Plain(kOwnUserScaleWeight + k));
    }
    // Must come before the weights, which overwrite these default shares.
    quantizer.UpdateDegreeThresholds();
    if (weighted)
        UseCumulativeWeights();
}

// Adds the deviation, scaled by the lane's amount, to the normalized knob and limits the sum to
// the knob's range. A knob at 0.5 with deviation 0.4 and amount 0.5 gives 0.7.
template <uint32_t Steps>
float ArpSeq<Steps>::LaneEffective(uint32_t lane, uint32_t s) noexcept {
    dsp::ModuleParam& value = OwnParam(kOwnLaneValues + 32 * lane + s);
    const float deviation = Plain(kOwnLaneValues + 32 * lane + 16 + s);
    const float n = std::clamp(value.GetNormalizedValue() + deviation * Norm(kOwnRandomAmount + lane), 0.0f, 1.0f);
    return value.NormalizedToPlain(n);
}

// Turns changed parameters into the state the block plays. Scale, generation and clearing come
// first and work on the raw pitches, then UpdateEffectiveSteps collects the results, and column
// locks and clock settings follow. Note requests are left as flags for Process.
template <uint32_t Steps>
bool ArpSeq<Steps>::UpdateParameters(const dsp::ProcessContext& context) {
    const bool resetting = resetPending != 0;
    // Truncated to whole semitones, so a modulation drifting from 2.1 to 2.9 does not count as a
    // move.
    const float transposition = std::trunc(OwnParam(kOwnPitchScaleTranspose).GetModulatedValue(context, 1));
    const bool transpositionMoved = transposition != lastTransposition;
    lastTransposition = transposition;
    // The module's own on/off writes of an earlier block had their changed
    // flags cleared with that block (a column lock writes after the user's
    // pattern was read): an on/off change seen from here on is the user's,
    // unless the module writes the step again in this block.
    onOffWrittenByModule.fill(0);
    // Every step below follows a changed record (or a reset): a quiet block
    // has nothing to do.
    if (!resetting && !transpositionMoved && !AnyOwnParameterChanged())
        return true;

    // A stored sequence starts arriving: the module's own writes stop.
    if (Changed(kOwnSequenceLoading) && Plain(kOwnSequenceLoading) > 0.5f && !resetting)
        sequenceLoading = 1;

    if (Changed(kOwnArpSeqMode)) {
        const auto m = uint32_t(Plain(kOwnArpSeqMode));
        if (m != 0) {
            // Set only when coming from off, where the held notes went straight to the voices and
            // Process has to end them. A change between the two playing modes needs no such step.
            if (mode == 0)
                justSwitchedOn = 1;
        } else {
            switchedOffWithNotes = held.Empty() ? 0 : 1;
        }
        mode = m;
        ResetPositions();
    }
    if (Changed(kOwnArpMode))
        arpOrder = uint32_t(Plain(kOwnArpMode));
    if (Changed(kOwnPlayMode))
        playMode = uint32_t(Plain(kOwnPlayMode));
    if (Changed(kOwnHold)) {
        holdLatched = Plain(kOwnHold) >= 0.5f ? 1 : 0;
        // The latched notes are not dropped here; Process releases them after it has read the
        // block's keys.
        if (!holdLatched)
            releaseLatched = 1;
    }
    if (Changed(kOwnPolyRhythm)) {
        polyRhythm = Plain(kOwnPolyRhythm) == 1.0f ? 1 : 0;
        // Positions are taken up from the published steps. With polyrhythm off, the lanes all join
        // the first lane's step.
        lanes[0].position = uint32_t(Plain(kOwnCurrentStep));
        for (uint32_t l = 1; l < kNumLanes; ++l)
            lanes[l].position = uint32_t(Plain(kOwnCurrentStep + (polyRhythm ? l : 0)));
    }
    if (Changed(kOwnRealign))
        realignPeriod = uint32_t(16.0f * arpseq::kRealignTable[uint32_t(Plain(kOwnRealign))]);
    for (uint32_t k = 0; k < 12; ++k) {
        if (Changed(kOwnUserScaleWeight + k)) {
            weights[k] = uint32_t(Plain(kOwnUserScaleWeight + k));
            weightsChanged = 1;
        }
    }

    if (Changed(kOwnPitchScale) || Changed(kOwnUserScale)) {
        ApplyScale();
        // While a sequence loads, or its deviations wait to be baked, the arrays are refreshed but
        // the records left alone, so that stored values are not overwritten.
        const bool publish = !bakePitchDeviations && !sequenceLoading;
        for (uint32_t s = 0; s < Steps; ++s) {
            RefreshPitchStep(s);
            if (publish)
                WritePitchStep(s, ScaleLockOn());
        }
        laneGenerated[0] = sequenceLoading ? 0 : 1;
        // Tells UpdateEffectiveSteps that the arrays lead the records. The records now hold
        // quantised pitches, and reading them back would lose the raw ones.
        if (ScaleLockOn() && !sequenceLoading)
            pitchArraysValid = 1;
    } else if (weightsChanged && quantizer.count > 0) {
        // User weights only.
        UseCumulativeWeights();
    }

    if (Changed(kOwnScaleLock) && !sequenceLoading && !resetting) {
        const bool lock = ScaleLockOn();
        for (uint32_t s = 0; s < Steps; ++s) {
            RefreshPitchStep(s);
            if (lock) {
                WritePitchStep(s, true);
            } else {
                // The raw pitch was kept in the array while the lock was on, so switching it off
                // gives back exactly what was there before.
                WritePlain(kOwnPitch + s, stepPitch[s]);
                WritePitchStep(s, false);
            }
        }
        laneGenerated[0] = 1;
        pitchArraysValid = 1;
    }

    if (Changed(kOwnRandomize) && Plain(kOwnRandomize) > 0.5f)
        for (uint32_t l = 0; l < kNumLanes; ++l)
            GenerateLane(l, context);
    if (!resetting)
        for (uint32_t l = 0; l < kNumLanes; ++l)
            if (Changed(kOwnGenerate + l))
                GenerateLane(l, context);

    if (Changed(kOwnStepOnOffRandom) && !resetting && !sequenceLoading) {
        for (uint32_t s = 0; s < Steps; ++s) {
            if (Locked(s))
                continue;
            // Uses the stored draws again instead of making new ones, so moving the amount adds or
            // takes away changes from the same random pattern. Only steps whose state differs are
            // written.
            const bool on = DrawnOnOff(s);
            if (on != (Norm(kOwnOnOff + s) >= 0.5f)) {
                WriteOnOff(s, on);
                laneGenerated[3] = 1;
            }
        }
    }

    if (Changed(kOwnClearRandomize) && !resetting) {
        for (uint32_t s = 0; s < Steps; ++s) {
            generatedPitch[s] = stepPitch[s];
            RefreshPitchStep(s);
            WritePlain(kOwnPitchDev + s, 0.0f);
            WritePlain(kOwnPitchGen + s, quantisedStepPitch[s]);
            // Lanes 1, 2, 4 and 5 keep their randomness as deviations. The pitch lane is cleared
            // through its arrays above, and the trigger lane's states go back to the user's
            // pattern below.
            for (const uint32_t lane : {1u, 2u, 4u, 5u})
                WritePlain(kOwnLaneValues + 32 * lane + 16 + s, 0.0f);
            WriteOnOff(s, savedOnOff[s] != 0);
        }
        laneGenerated.fill(1);
    }

    if (Changed(kOwnClearPitch) && !resetting) {
        const float root = Qc(0.0f);
        for (uint32_t s = 0; s < Steps; ++s) {
            const float oldQuantised = quantisedStepPitch[s];
            WritePlain(kOwnPitch + s, 0.0f);
            WritePlain(kOwnPitchGen + s, root);
            WritePlain(kOwnPitchDev + s, (root - oldQuantised) / kPitchRange);
            stepPitch[s] = 0.0f;
            generatedPitch[s] = 0.0f;
            RefreshPitchStep(s);
        }
        laneGenerated[0] = 1;
    }

    // Makes the current random result the new pattern: effective values become knob values, the
    // deviations go to zero, and the present on/off states become the user's own.
    if (Changed(kOwnApply) && Plain(kOwnApply) > 0.5f) {
        const bool lock = ScaleLockOn();
        for (uint32_t s = 0; s < Steps; ++s) {
            // A locked column keeps its own values and deviations.
            if (Locked(s))
                continue;
            WritePlain(kOwnPitch + s, lock ? Qc(generatedPitch[s]) : generatedPitch[s]);
            for (uint32_t lane = 1; lane < kNumLanes; ++lane)
                WritePlain(kOwnLaneValues + 32 * lane + s, LaneEffective(lane, s));
            for (uint32_t lane = 0; lane < kNumLanes; ++lane)
                WritePlain(kOwnLaneValues + 32 * lane + 16 + s, 0.0f);
        }
        laneGenerated.fill(1);
        for (uint32_t s = 0; s < Steps; ++s)
            savedOnOff[s] = Norm(kOwnOnOff + s) >= 0.5f ? 1 : 0;
    }

    // A transposition move leaves the raw pitches as they are, so recomputing the effective pitch
    // is enough. It has to happen before UpdateEffectiveSteps copies it.
    if (transpositionMoved || Changed(kOwnPitchScaleTranspose) || Changed(kOwnScaleLock))
        for (uint32_t s = 0; s < Steps; ++s)
            effectivePitch[s] = Transposed(generatedPitch[s]);
    UpdateEffectiveSteps(context);

    if (!sequenceLoading) {
        for (uint32_t s = 0; s < Steps; ++s) {
            if (!Changed(kOwnColumnLocked + s))
                continue;
            // Locking a column brings back the user's state, unlocking it the drawn one. This runs
            // after UpdateEffectiveSteps has read the user's edits, so it cannot replace an edit
            // made in the same block.
            const bool on = Locked(s) ? savedOnOff[s] != 0 : DrawnOnOff(s);
            if (on != (Norm(kOwnOnOff + s) >= 0.5f)) {
                WriteOnOff(s, on);
                laneGenerated[3] = 1;
            }
        }
    }

    for (uint32_t l = 0; l < kNumLanes; ++l) {
        if (!Changed(kOwnClockDivider + l))
            continue;
        // Keep a lane whose divider changes while running aligned to the clock.
        const auto pulses = uint32_t(std::max(runningPulseCount, 0.0f));
        const auto divider = std::max(uint32_t(Plain(kOwnClockDivider + l)), 1u);
        // The position the lane would have had with this divider from the start: 10 pulses at
        // divider 4 give step 2 with 2 pulses over. AdvanceLanes wraps it to the lane's length.
        lanes[l].position = pulses / divider;
        lanes[l].pulseRemainder = pulses % divider;
        if (l == 3)
            triggerDividerAtZero = Norm(kOwnClockDivider + l) == 0.0f ? 1 : 0;
    }

    if (Changed(kOwnRandomizeRate))
        regenerationPeriod =
            uint32_t(16.0f * arpseq::kRandomizeRateTable[uint32_t(Plain(kOwnRandomizeRate))]);
    if (Changed(kOwnOctaveRepeat)) {
        // The note order is built from the pool, so the pool has to be rebuilt first.
        RebuildPool();
        BuildNoteOrder();
    }

    // A stored sequence has been written in.
    if (Changed(kOwnSequenceLoading) && Plain(kOwnSequenceLoading) <= 0.5f && !resetting && sequenceLoading) {
        sequenceLoading = 0;
        // Both this flag and pitchArraysValid are set after UpdateEffectiveSteps has run in this
        // pass. They hold for its next run, which clears them.
        bakePitchDeviations = Norm(kOwnRandomAmount) > 0.0f && Norm(kOwnRandomizeRate) == 0.0f ? 1 : 0;
        for (uint32_t s = 0; s < Steps; ++s) {
            // Takes over the loaded pitches as raw values, since the module did not follow the
            // records while the sequence arrived.
            stepPitch[s] = Plain(kOwnPitch + s);
            generatedPitch[s] = Plain(kOwnPitchGen + s);
            RefreshPitchStep(s);
        }
        pitchArraysValid = 1;
    }

    if (Changed(kOwnRepeatCycles))
        repeatLimit = uint32_t(arpseq::kRepeatTable[uint32_t(Plain(kOwnRepeatCycles))]);
    return true;
}

// Draws new random values for one lane. Pitch and on/off have their own methods; the other lanes
// get a deviation per step, while the knob itself stays untouched.
template <uint32_t Steps>
void ArpSeq<Steps>::GenerateLane(uint32_t lane, const dsp::ProcessContext& context) noexcept {
    laneGenerated[lane] = 1;
    if (lane == 0) {
        GeneratePitchLane(context);
        return;
    }
    if (lane == 3) {
        RandomizeStepOnOff();
        return;
    }
    const bool towardsDraw = Plain(kOwnRandomizeMode) >= 1.0f;
    for (uint32_t s = 0; s < Steps; ++s) {
        float deviation;
        if (!towardsDraw) {
            // Product of two bipolar draws: in (-1, 1], denser near 0.
            const float d1 = DrawBipolar();
            const float d2 = DrawBipolar();
            deviation = d1 * d2;
        } else {
            // Moves the step's knob v towards a draw u at full amount.
            const float v = Norm(kOwnLaneValues + 32 * lane + s);
            const float u = Draw01();
            // The full deviation lands between v and u, so the result stays within 0 to 1. With v
            // 0.8 and u 0.2 it is 0.4 - 0.8 = -0.4, giving 0.4; with v 0.2 and u 0.8 the mirrored
            // form gives +0.4, so 0.6.
            deviation = v > u ? std::sqrt(u * v) - v : (1.0f - v) - std::sqrt((1.0f - u) * (1.0f - v));
        }
        WritePlain(kOwnLaneValues + 32 * lane + 16 + s, deviation);
    }
}

// Draws a pitch class for each step from the scale's weights, with the step's own pitch as the
// strongest candidate. At spread 0 only that pitch has weight, so the steps keep their own
// pitches.
template <uint32_t Steps>
void ArpSeq<Steps>::GeneratePitchLane(const dsp::ProcessContext&) noexcept {
    const float spread = Plain(kOwnSpread);
    const bool lock = ScaleLockOn();
    for (uint32_t s = 0; s < Steps; ++s) {
        // Weights of the allowed classes scaled by the spread; the step's own
        // pitch keeps the root's full weight.
        float w[12];
        for (uint32_t k = 0; k < 12; ++k)
            w[k] = quantizer.nearest[k] == k ? (float(weights[k]) - 1.0f) * spread : 0.0f;
        const auto own = std::min(uint32_t(std::max(stepPitch[s], 0.0f)), 11u);
        // In the major scale at spread 1, a step on the root weighs 6 of 18 in total and so stays
        // put in a third of the draws.
        w[own] = float(weights[0]);
        float sum = 0.0f;
        for (const float x : w)
            sum += x;
        const float u = Draw01();
        uint32_t g = own;
        float running = 0.0f;
        for (uint32_t k = 0; k < 12; ++k) {
            running += w[k];
            // Classes without weight are passed over. If rounding lets no class exceed the draw,
            // the step keeps its own pitch.
            if (w[k] > 0.0f && running / sum > u) {
                g = k;
                break;
            }
        }
        generatedPitch[s] = float(g);
        RefreshPitchStep(s);
        // A locked step still gets its new pitch in the arrays, but its records are not touched.
        if (!Locked(s)) {
            if (lock)
                WritePitchStep(s, true);
            else
                WritePitchStep(s, false);
        }
    }
}

// Stores two draws per step: the random state, and the number that decides at which amount this
// state takes over. Locked steps store theirs as well, ready for DrawnOnOff when the column is
// unlocked.
template <uint32_t Steps>
void ArpSeq<Steps>::RandomizeStepOnOff() noexcept {
    for (uint32_t s = 0; s < Steps; ++s) {
        randomOnOff[s] = Draw01() >= 0.5f ? 1 : 0;
        onOffDraws[s] = Draw01();
        if (!Locked(s))
            WriteOnOff(s, DrawnOnOff(s));
    }
    laneGenerated[3] = 1;
}

// Turns stored pitch deviations into fixed generated pitches. A step starts at the middle of its
// degree's share, moves by deviation times amount, and takes the degree it lands in.
template <uint32_t Steps>
void ArpSeq<Steps>::BakePitchDeviations() noexcept {
    const float amount = Norm(kOwnRandomAmount);
    for (uint32_t s = 0; s < Steps; ++s) {
        uint32_t k = 0;
        while (k + 1 < quantizer.count && float(quantizer.notes[k]) != quantisedStepPitch[s])
            ++k;
        const float below = k == 0 ? 0.0f : quantizer.thresholds[k - 1];
        // With notes 0 and 7 at thresholds 0.5 and 1.0, a step on 0 starts at 0.25. A deviation of
        // 0.64 at amount 0.5 moves it to 0.57, so note 7 is chosen; at amount 0.25 it reaches 0.41
        // and stays on 0.
        const float position = 0.5f * (below + quantizer.thresholds[k]) + Plain(kOwnPitchDev + s) * amount;
        // The last degree stands when the position lies beyond all thresholds.
        uint32_t degree = quantizer.count - 1;
        for (uint32_t d = 0; d < quantizer.count; ++d) {
            if (quantizer.thresholds[d] >= position) {
                degree = d;
                break;
            }
        }
        generatedPitch[s] = Qc(float(quantizer.notes[degree]));
        RefreshPitchStep(s);
        WritePlain(kOwnPitchGen + s, quantisedGeneratedPitch[s]);
        // Replaces the deviation used above with the distance actually reached, so record and
        // pitch agree.
        WritePlain(kOwnPitchDev + s, quantisedDeviation[s]);
    }
}

// Gathers what LaneValue plays into the effective table and takes in edits the user made to the
// records. UpdateParameters calls it on a change, and Pulses after a regeneration.
template <uint32_t Steps>
void ArpSeq<Steps>::UpdateEffectiveSteps(const dsp::ProcessContext&) noexcept {
    const bool resetting = resetPending != 0;
    if (resetting) {
        // Baking reads the lane's amount and so has to come before the amount is set to zero.
        if (bakePitchDeviations)
            BakePitchDeviations();
        // The pitch lane's amount acts only through baking.
        WritePlain(kOwnRandomAmount, 0.0f);
    }

    for (uint32_t s = 0; s < Steps; ++s) {
        if (Changed(kOwnPitch + s) && !bakePitchDeviations && !pitchArraysValid && !sequenceLoading) {
            stepPitch[s] = Plain(kOwnPitch + s);
            // An edited step pitch starts afresh: the generated pitch follows it and the old
            // deviation is dropped.
            generatedPitch[s] = stepPitch[s];
            WritePlain(kOwnPitchDev + s, 0.0f);
            WritePlain(kOwnPitchGen + s, stepPitch[s]);
            RefreshPitchStep(s);
        }
        // Values the module just derived from the raw pitches are not read
        // back: the records may hold their quantised forms.
        if (Changed(kOwnPitchGen + s) && !resetting && !pitchArraysValid) {
            generatedPitch[s] = Plain(kOwnPitchGen + s);
            RefreshPitchStep(s);
        }
        effective[0][s] = effectivePitch[s];
    }

    for (uint32_t lane = 1; lane < kNumLanes; ++lane) {
        const bool amountChanged = Changed(kOwnRandomAmount + lane);
        for (uint32_t s = 0; s < Steps; ++s) {
            const uint32_t value = kOwnLaneValues + 32 * lane + s;
            // Recomputed when the lane's amount, the knob or its deviation, 16 records further on,
            // has changed.
            if (amountChanged || Changed(value) || Changed(value + 16))
                effective[lane][s] = LaneEffective(lane, s);
        }
    }

    for (uint32_t s = 0; s < Steps; ++s) {
        // The user's own on/off pattern: states the module wrote itself stay out.
        if (Changed(kOwnOnOff + s) && !onOffWrittenByModule[s])
            savedOnOff[s] = randomOnOff[s] = Norm(kOwnOnOff + s) >= 0.5f ? 1 : 0;
        onOffWrittenByModule[s] = 0;
    }

    // These flags serve a single run. A step that sets one for the current pass has to come before
    // this call.
    pitchArraysValid = 0;
    weightsChanged = 0;
    bakePitchDeviations = 0;
}

// The members defined here, for the one sequencer size the engine builds (the
// class itself is instantiated with the rest of its members in ArpSeq.cpp).
template float ArpSeq<16>::Q(float) const noexcept;
template float ArpSeq<16>::Qc(float) const noexcept;
template float ArpSeq<16>::Transposed(float) noexcept;
template void ArpSeq<16>::RefreshPitchStep(uint32_t) noexcept;
template void ArpSeq<16>::WritePitchStep(uint32_t, bool) noexcept;
template void ArpSeq<16>::WriteOnOff(uint32_t, bool) noexcept;
template bool ArpSeq<16>::DrawnOnOff(uint32_t) noexcept;
template void ArpSeq<16>::UseCumulativeWeights() noexcept;
template void ArpSeq<16>::ApplyScale() noexcept;
template float ArpSeq<16>::LaneEffective(uint32_t, uint32_t) noexcept;
template bool ArpSeq<16>::UpdateParameters(const dsp::ProcessContext&);
template void ArpSeq<16>::GenerateLane(uint32_t, const dsp::ProcessContext&) noexcept;
template void ArpSeq<16>::GeneratePitchLane(const dsp::ProcessContext&) noexcept;
template void ArpSeq<16>::RandomizeStepOnOff() noexcept;
template void ArpSeq<16>::BakePitchDeviations() noexcept;
template void ArpSeq<16>::UpdateEffectiveSteps(const dsp::ProcessContext&) noexcept;

}  // namespace Quillon::engine
