/*
 * Declares the module's parameter records, sets its starting state and holds the reset and
 * note-order logic. Resetting plays nothing itself: it places the lanes and counters just before
 * their first step and raises flags that later block processing takes up. For the arpeggio, held
 * notes are copied over the octaves into the pool, then an order list of pool indices is built
 * from it. That list is stale as soon as the pool changes, so the order must be built after the
 * pool.
 */
#include "arpseq/ArpSeq.h"

#include <algorithm>
#include <cmath>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::engine {

namespace {

constexpr uint32_t kLinearMapping = 1;
constexpr uint32_t kExponentialMapping = 4;
// Gate length in steps, 0.05..4, exponential so that the knob centre gives 1.
constexpr float kGateLengthMin = 0.05f;
constexpr float kGateLengthMax = 4.0f;
// Tied to both ends of the range: changing the minimum or maximum moves the knob centre away from
// 1 unless this is recomputed.
constexpr float kGateLengthCurve = 2.2997999f;
constexpr float kSpreadMax = 0.6f;
// Largest order list: a full pool played up, then down again.
constexpr uint32_t kLargestOrder = 2 * 2048;

using dsp::ModuleParam;

// Whole-number values one apart, beginning at start: a count of 4 from 1 covers 1 to 4. The
// default is given as a plain value, not a normalized one.
ModuleParam Stepped(std::string name, uint32_t count, float start, float defaultPlain) {
    return ModuleParam(std::move(name), count, start, 1.0f).WithDefaultPlain(defaultPlain);
}
ModuleParam Continuous(std::string name, float defaultValue) {
    return ModuleParam(std::move(name)).WithDefaultNormalized(defaultValue);
}
ModuleParam Linear(std::string name, float min, float max, float defaultPlain) {
    return ModuleParam(std::move(name), kLinearMapping, false, min, max, 0.0f, 0.0f).WithDefaultPlain(defaultPlain);
}
ModuleParam Bipolar(std::string name, float defaultPlain) { return Linear(std::move(name), -1.0f, 1.0f, defaultPlain); }

// Names count from 1 while own indices count from 0, so "Pitch1" is the record at kOwnPitch + 0.
template <class F>
void PerIndex(std::vector<ModuleParam>& p, const char* word, uint32_t count, F&& make) {
    for (uint32_t i = 1; i <= count; ++i)
        p.push_back(make(std::string(word) + std::to_string(i)));
}

// The 326 own records in own-index order.
std::vector<ModuleParam> OwnParameters(uint32_t steps, uint32_t lanes) {
    // Position in this vector is the own index, so each push must stay in step with the Own enum.
    // Inserting, removing or reordering a record shifts all the later ones away from their enum
    // values.
    std::vector<ModuleParam> p;
    p.reserve(326);
    p.push_back(Stepped("ArpSeqMode", 3, 0.0f, 0.0f));
    p.push_back(Stepped("ArpMode", 7, 0.0f, 0.0f));
    p.push_back(Stepped("PlayMode", 3, 0.0f, 0.0f));
    p.push_back(Stepped("PlaybackMode", 4, 0.0f, 0.0f));
    p.push_back(Stepped("AllowDuplicatedNotes", 2, 0.0f, 1.0f));
    p.push_back(Continuous("GateClockOut", 0.0f));
    p.push_back(Continuous("GateStartOut", 0.0f));
    p.push_back(Stepped("Hold", 2, 0.0f, 0.0f));
    p.push_back(Stepped("PitchScale", 27, 0.0f, 0.0f));
    p.push_back(Continuous("PitchScaleTranspose", 0.0f));
    p.push_back(Stepped("UserScale", 4096, 0.0f, 0.0f));
    PerIndex(p, "UserScaleWeight", 12, [](std::string n) { return Stepped(std::move(n), 6, 1.0f, 1.0f); });
    p.push_back(Continuous("VelocityAmount", 1.0f));
    p.push_back(Stepped("PolyRhythm", 2, 0.0f, 0.0f));
    // Six values, one per entry of kRealignTable; RandomizeRate and RepeatCycles match the sizes
    // of their tables in the same way.
    p.push_back(Stepped("Realign", 6, 0.0f, 0.0f));
    p.push_back(Continuous("RealignFeedback", 0.0f));
    // Lengths, like the clock dividers below, start at 1, which keeps the "minus one" in
    // ResetPositions from wrapping below zero.
    PerIndex(p, "SeqLength", lanes, [](std::string n) { return Stepped(std::move(n), 16, 1.0f, 16.0f); });
    p.push_back(Stepped("Randomize", 2, 0.0f, 0.0f));
    p.push_back(Stepped("Apply", 2, 0.0f, 0.0f));
    p.push_back(Stepped("RandomizeRate", 9, 0.0f, 0.0f));
    p.push_back(Stepped("RandomizeMode", 2, 0.0f, 0.0f));
    // With an amount of 0 the step deviations have no effect, so their default of -1 leaves the
    // knob values as they are.
    for (uint32_t l = 1; l <= lanes; ++l)
        p.push_back(Continuous("Random" + std::to_string(l) + "_Amount", 0.0f));
    PerIndex(p, "ClockDivider", lanes, [](std::string n) { return Stepped(std::move(n), 16, 1.0f, 1.0f); });
    PerIndex(p, "CurrentStep", lanes, [](std::string n) { return Stepped(std::move(n), 16, 0.0f, 0.0f); });
    PerIndex(p, "Generate", lanes, [](std::string n) { return Continuous(std::move(n), 0.0f); });
    // From here each lane takes 32 records, 16 values then 16 deviations, which is what the 61 +
    // 32 L addressing relies on. Lane 2, velocity, therefore starts at 125.
    PerIndex(p, "Pitch", steps, [](std::string n) { return Stepped(std::move(n), 12, 0.0f, 0.0f); });
    PerIndex(p, "PitchDev", steps, [](std::string n) { return Bipolar(std::move(n), -1.0f); });
    PerIndex(p, "Octave", steps, [](std::string n) { return Bipolar(std::move(n), 0.0f); });
    PerIndex(p, "OctaveDev", steps, [](std::string n) { return Bipolar(std::move(n), -1.0f); });
    PerIndex(p, "Velocity", steps, [](std::string n) { return Stepped(std::move(n), 127, 1.0f, 1.0f); });
    PerIndex(p, "VelocityDev", steps, [](std::string n) { return Bipolar(std::move(n), -1.0f); });
    PerIndex(p, "TrigProba", steps, [](std::string n) { return Continuous(std::move(n), 1.0f); });
    PerIndex(p, "TrigProbaDev", steps, [](std::string n) { return Bipolar(std::move(n), -1.0f); });
    PerIndex(p, "GateLength", steps, [](std::string n) {
        return ModuleParam(std::move(n), kExponentialMapping, false, kGateLengthMin, kGateLengthMax, kGateLengthCurve,
                           0.0f);
    });
    PerIndex(p, "GateLengthDev", steps, [](std::string n) { return Bipolar(std::move(n), -1.0f); });
    PerIndex(p, "Slide", steps, [](std::string n) { return Continuous(std::move(n), 0.0f); });
    PerIndex(p, "SlideDev", steps, [](std::string n) { return Bipolar(std::move(n), -1.0f); });
    p.push_back(Stepped("OctaveRepeat", 4, 1.0f, 1.0f));
    PerIndex(p, "ColumnLocked", steps, [](std::string n) { return Continuous(std::move(n), 0.0f); });
    PerIndex(p, "Chord", steps, [](std::string n) { return Continuous(std::move(n), 0.0f); });
    PerIndex(p, "OnOff", steps, [](std::string n) { return Continuous(std::move(n), 1.0f); });
    p.push_back(Stepped("CurrentStepIsOn", 2, 0.0f, 0.0f));
    p.push_back(Continuous("StepOnOffRandom", 0.0f));
    p.push_back(Continuous("ScaleLock", 0.0f));
    p.push_back(Linear("Spread", 0.0f, kSpreadMax, 0.0f));
    PerIndex(p, "PitchGen", steps, [](std::string n) { return Stepped(std::move(n), 12, 0.0f, 0.0f); });
    p.push_back(Continuous("ClearPitch", 0.0f));
    p.push_back(Continuous("ClearRandomize", 0.0f));
    p.push_back(Stepped("SequenceLoading", 2, 0.0f, 0.0f));
    p.push_back(Stepped("RepeatCycles", 7, 0.0f, 0.0f));
    return p;
}

}  // namespace

template <uint32_t Steps>
ArpSeq<Steps>::ArpSeq(const std::string& name, INoteHelper* helper, uint32_t seed)
    : dsp::ModuleContainer<ArpSeqPhaseHelper>(name, kNumInputs, 0,
                                              dsp::ModuleParamSet(OwnParameters(Steps, kNumLanes))),
      noteHelper(helper) {
    // The parameter layout is refreshed after the table is replaced, the same pair of steps as in
    // SetSyncRateTable.
    Clock().SetSyncRateTable(std::vector<float>(arpseq::kRateTable.begin(), arpseq::kRateTable.end()));
    RefreshParameterLayout();
    Clock().SetParameterPlain(dsp::IGenerator::kMode, 1.0f);
    Clock().SetParameterPlain(dsp::IGenerator::kSppHardFollow, 1.0f);
    randomState = dsp::MakeSeed(seed);
    quantizer.SetNoteMask(4095);
    quantizer.UpdateDegreeThresholds();
    // Reserved here so that BuildNoteOrder, which is noexcept and runs on the audio thread, never
    // has to allocate.
    order.reserve(kLargestOrder);
    // All steps on, in agreement with the OnOff parameters' default of 1.
    savedOnOff.fill(1);
    randomOnOff.fill(1);
}

// Advances the shared random state, so every draw changes the ones that follow. An xorshift state
// of 0 would stay 0 for good.
template <uint32_t Steps>
uint32_t ArpSeq<Steps>::NextRandom() noexcept {
    return dsp::NextXorShift32(randomState);
}

// Without polyrhythm all lanes share lane 0's length; their clock dividers stay separate either
// way.
template <uint32_t Steps>
uint32_t ArpSeq<Steps>::LaneLength(uint32_t lane) noexcept {
    return uint32_t(Plain(kOwnSeqLength + (polyRhythm ? lane : 0)));
}

template <uint32_t Steps>
void ArpSeq<Steps>::ResetPositions() noexcept {
    // Retrigger the clock at its next run.
    Clock().SetParameter(dsp::IGenerator::kGateIn, 0.0f);
    // The 0 written just before gives a rising edge even when the gate already stood at 1.
    Clock().SetParameter(dsp::IGenerator::kGateIn, 1.0f);
    restart = 1;

    const bool backward = uint32_t(Plain(kOwnPlaybackMode)) == 1;
    Lane& first = lanes[0];
    if (mode == 1) {
        // The arpeggio's length is known only at the first pulse (the held list
        // is usually still empty here and may grow before it), so the position
        // is one step before the start for any length: all ones wraps forward
        // to the first note, 0 steps back to the last.
        first.forward = 1;
        first.position = backward ? 0 : ~0u;
    } else if (backward) {
        // One past the last step, so that stepping back lands on it: length 16 gives position 16,
        // then 15. Until the lane has moved, this position can lie outside the 16-entry step
        // arrays.
        first.position = uint32_t(Plain(kOwnSeqLength));
    } else {
        first.forward = 1;
        // On the last step, so that the next advance wraps to step 0.
        first.position = uint32_t(Plain(kOwnSeqLength)) - 1;
    }
    first.firstStep = 1;

    // One pulse short of the divider: a divider of 4 leaves 3, and a divider of 1 leaves 0.
    for (uint32_t l = 0; l < kNumLanes; ++l)
        lanes[l].pulseRemainder = uint32_t(Plain(kOwnClockDivider + l)) - 1;

    // Lane 0 is placed separately above because in arpeggiator mode it walks the note order; the
    // other lanes walk step patterns in both modes.
    for (uint32_t l = 1; l < kNumLanes; ++l) {
        Lane& lane = lanes[l];
        const uint32_t length = LaneLength(l);
        if (backward) {
            lane.position = length;
        } else {
            lane.forward = 1;
            lane.position = length - 1;
        }
        lane.firstStep = 1;
    }

    lastPhase = 0.0f;
    // A period of 8 leaves 7. The subtraction is unsigned, so a period of 0, the initial value,
    // gives all ones rather than a negative count.
    realignCounter = realignPeriod - 1;
    regenerationCounter = regenerationPeriod - 1;
    startPending = 1;
    runningPulseCount = 0.0f;
}

// The hard flag is ignored, so both kinds of reset do the same. No event queue is at hand here, so
// sounding notes are not ended directly: the flush request is left for the next Process, and the
// note lists stay filled until then.
template <uint32_t Steps>
void ArpSeq<Steps>::DoReset(bool) {
    ResetPositions();
    if (HasNotes())
        flush = 1;
    pressCounter = 0;
}

// The octave loop is the outer one, so the whole chord is played before it moves up: held 60 and
// 64 over two octaves give 60, 64, 72, 76. Past 2048 entries the pushes overwrite from the start,
// which also bounds the order list.
template <uint32_t Steps>
void ArpSeq<Steps>::RebuildPool() noexcept {
    pool.Clear();
    const uint32_t octaves = uint32_t(Plain(kOwnOctaveRepeat));
    for (uint32_t k = 0; k < octaves; ++k) {
        for (uint32_t i = 0; i < held.count; ++i) {
            const auto& e = held.entries[i];
            pool.Push(uint8_t(e.note + 12 * k), e.velocity, e.channel, 0, 0.0f);
        }
    }
}

// Sorts indices and leaves the pool itself in played order: pool notes 67, 60, 64 sorted upwards
// give 1, 2, 0. Equal notes may come out in either order, since std::sort is not stable.
template <uint32_t Steps>
void ArpSeq<Steps>::BuildNoteOrder() noexcept {
    order.clear();
    for (uint32_t i = 0; i < pool.count; ++i)
        order.push_back(i);
    const auto byNoteUp = [this](uint32_t a, uint32_t b) { return pool.entries[a].note < pool.entries[b].note; };
    switch (arpOrder) {
    // Reverses the octaves too: 60 and 64 over two octaves play as 76, 72, 64, 60.
    case 1: std::reverse(order.begin(), order.end()); break;
    case 2: std::sort(order.begin(), order.end(), byNoteUp); break;
    case 3:
        std::sort(order.begin(), order.end(),
                  [this](uint32_t a, uint32_t b) { return pool.entries[a].note > pool.entries[b].note; });
        break;
    case 4: {
        // Up, then down without repeating the ends.
        std::sort(order.begin(), order.end(), byNoteUp);
        // Starts at the second highest and stops before the lowest: four notes give sorted places
        // 0 1 2 3 2 1. With two notes or fewer the loop adds nothing.
        const size_t n = order.size();
        for (size_t i = n >= 2 ? n - 2 : 0; i >= 1 && i < n; --i)
            order.push_back(order[i]);
        break;
    }
    case 5: {
        // Up, then down repeating both ends.
        std::sort(order.begin(), order.end(), byNoteUp);
        // Four notes give sorted places 0 1 2 3 3 2 1 0, twice the pool size and so the case that
        // needs the full reserve. The countdown tests before it decrements, so an empty pool is
        // skipped.
        const size_t n = order.size();
        for (size_t i = n; i-- > 0;)
            order.push_back(order[i]);
        break;
    }
    default: break;  // as played, and random (drawn at play time)
    }
}

// The header declares this instantiation extern, so users of the class link against the code
// generated here. Any other size fails the header's static_assert.
template class ArpSeq<16>;

}  // namespace Quillon::engine
