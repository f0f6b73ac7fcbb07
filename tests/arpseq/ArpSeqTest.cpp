// The arpeggiator/sequencer's records, note lists, note orders, scale
// quantisation and pattern generation, driven through its parameters and the
// block protocol as the processor drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arpseq/ArpSeq.h"
#include "dsp/framework/MidiEventQueue.h"
#include "dsp/framework/ParameterNameSink.h"

namespace {

using Quillon::Processor::MidiEventQueue;
using Arp = Quillon::engine::ArpSeq<16>;

// At the 48000 Hz passed to Init, one block lasts one millisecond.
constexpr uint32_t kBlock = 48;
// A fixed seed makes the random tests repeatable, and a second generator built from it yields the
// same draws in the same order.
constexpr uint32_t kSeed = 12345;

std::string Name(Arp& a, uint32_t id) {
    char buffer[256];
    Quillon::dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    a.GetParameterName(id, sink);
    // Copies the sink's view into a string, because the stack buffer behind it is gone once this
    // returns.
    return std::string(sink.View());
}

// Each test starts with a fresh arp that has already run one block. After writing parameters,
// tests run Block() before they read anything derived from them, such as the pool, the quantiser
// or effective values. Lanes are numbered alike in the generate triggers, amounts and effective
// values: 0 pitch, 1 octave, 2 velocity, 3 step on/off.
class ArpSeqTest : public ::testing::Test {
protected:
    void SetUp() override { Make(kSeed); }
    // Replaces the whole instance, so a test may call it again for another seed. The closing block
    // gets the first update over before the test sets anything.
    void Make(uint32_t seed) {
        arp = std::make_unique<Arp>("ArpSeq", nullptr, seed);
        arp->Init(kBlock, 48000.0f);
        Block();
    }
    // One block of the protocol, MIDI in to MIDI out.
    void Block() {
        // Output is cleared before the run and input after it, so `out` holds this block's events
        // alone and a pushed event is delivered once.
        out.Clear();
        Quillon::dsp::ProcessContext c;
        c.midiIn = &in;
        c.midiOut = &out;
        c.numFrames = kBlock;
        arp->RunBlock(c);
        in.Clear();
    }
    // The kOwn constants count from kFirstOwn and need this offset, while ids such as kClockMode
    // are passed to the arp as they are.
    static uint32_t Own(uint32_t k) { return Arp::kFirstOwn + k; }
    // Takes the value in the parameter's own units, whereas SetNorm and Norm work on the 0 to 1
    // knob scale.
    void SetPlain(uint32_t own, float v) { arp->SetParameterPlain(Own(own), v); }
    void SetNorm(uint32_t own, float v) { arp->SetParameter(Own(own), v); }
    float Plain(uint32_t own) { return arp->GetParameterRecord(Own(own))->GetValue(); }
    float Norm(uint32_t own) { return arp->GetParameter(Own(own)); }
    // A trigger knob moved to 1 and back, one block each.
    void Trigger(uint32_t own) {
        SetNorm(own, 1.0f);
        Block();
        // Going back to 0 makes the next call a change from 0 to 1 again.
        SetNorm(own, 0.0f);
        Block();
    }

    std::unique_ptr<Arp> arp;
    MidiEventQueue in;
    MidiEventQueue out;
};

TEST_F(ArpSeqTest, RecordsCarryTheirNamesRangesAndDefaults) {
    EXPECT_EQ(arp->GetNumParameters(), 340u);
    EXPECT_EQ(Name(*arp, 0), "ArpSeq_Mode");
    EXPECT_EQ(Name(*arp, 13), "ArpSeq_Swing");
    EXPECT_EQ(Name(*arp, 14), "ArpSeq_ArpSeqMode");
    EXPECT_EQ(Name(*arp, Own(Arp::kOwnRandomAmount + 2)), "ArpSeq_Random3_Amount");
    EXPECT_EQ(Name(*arp, Own(Arp::kOwnPitchGen + 15)), "ArpSeq_PitchGen16");
    EXPECT_EQ(Name(*arp, 339), "ArpSeq_RepeatCycles");

    // The clock: six synced rates, looping, following the song position.
    EXPECT_EQ(arp->GetParameterRecord(Arp::kClockSyncedRate)->stepCount, 6.0f);
    EXPECT_EQ(arp->GetParameterRecord(Arp::kClockMode)->GetValue(), 1.0f);
    EXPECT_EQ(arp->GetParameterRecord(Arp::kSppHardFollow)->GetValue(), 1.0f);

    struct Default {
        uint32_t own;
        float plain;
    };
    // The first entry names its type because the list's element type is deduced from it; the bare
    // braces that follow convert to that type.
    for (const Default d : {Default{Arp::kOwnAllowDuplicatedNotes, 1.0f}, {Arp::kOwnVelocityAmount, 1.0f},
                            {Arp::kOwnSeqLength + 5, 16.0f}, {Arp::kOwnClockDivider, 1.0f},
                            {Arp::kOwnOctaveDev, -1.0f}, {Arp::kOwnOctave + 3, 0.0f}, {Arp::kOwnVelocity, 1.0f},
                            {Arp::kOwnTrigProba + 15, 1.0f}, {Arp::kOwnGateLength, 0.05f},
                            {Arp::kOwnOnOff + 7, 1.0f}, {Arp::kOwnOctaveRepeat, 1.0f},
                            {Arp::kOwnUserScaleWeight + 11, 1.0f}})
        EXPECT_FLOAT_EQ(Plain(d.own), d.plain) << Name(*arp, Own(d.own));

    // The first update takes the step pitches as they are: no deviation.
    EXPECT_EQ(Plain(Arp::kOwnPitchDev), 0.0f);

    // The gate length knob's centre is one step; its ends 0.05 and 4 steps.
    SetNorm(Arp::kOwnGateLength, 0.5f);
    // A straight line from 0.05 to 4 would give 2.025 at the centre, so this value pins down the
    // knob's curve.
    EXPECT_NEAR(Plain(Arp::kOwnGateLength), 1.0f, 1e-3f);
    SetNorm(Arp::kOwnGateLength, 1.0f);
    EXPECT_NEAR(Plain(Arp::kOwnGateLength), 4.0f, 1e-4f);
}

TEST_F(ArpSeqTest, OffPassesEveryEventThroughUnchanged) {
    const uint8_t on[3] = {0x91, 60, 100};
    const uint8_t cc[3] = {0xB0, 1, 64};
    const uint8_t off[3] = {0x81, 60, 0};
    in.Push(MidiEventQueue::kKindMidi, 0, on);
    in.Push(MidiEventQueue::kKindMidi, 12, cc);
    // This event goes in as kKindMidi2 and is expected out as kKindMidi: the bytes are kept, but
    // the kind is not.
    in.Push(MidiEventQueue::kKindMidi2, 40, off);
    Block();
    ASSERT_EQ(out.count, 3u);
    EXPECT_EQ(out.events[1].sampleOffset, 12u);
    EXPECT_EQ(out.events[2].kind, MidiEventQueue::kKindMidi);
    EXPECT_EQ(out.events[2].data[0], 0x81);
    EXPECT_FALSE(arp->HasNotes());
}

TEST_F(ArpSeqTest, FullNoteListOverwritesItsOldestEntry) {
    Arp::NoteList list;
    // The note wraps at 128 to stay a MIDI note, while the tag carries the full index so that
    // entries can be told apart.
    for (uint32_t i = 0; i < Arp::kNoteListCapacity + 1; ++i)
        list.Push(uint8_t(i % 128), 100, 0, int32_t(i), 0.0f);
    EXPECT_EQ(list.count, Arp::kNoteListCapacity);
    EXPECT_EQ(list.entries[0].tag, int32_t(Arp::kNoteListCapacity));  // the 2049th push
    EXPECT_EQ(list.entries[1].tag, 1);
    // The write position is back at 0 once the list is full, and the extra push moves it to 1,
    // where the oldest surviving entry now sits.
    EXPECT_EQ(list.writeIndex, 1u);

    Arp::NoteList small;
    for (const int32_t tag : {10, 11, 12})
        small.Push(60, 100, 0, tag, 0.0f);
    // Later entries move down one place, so tags 10, 11, 12 become 11, 12. Count and write
    // position both drop from 3 to 2, and the vacated third slot is reset to tag 0.
    small.RemoveAt(0);
    EXPECT_EQ(small.count, 2u);
    EXPECT_EQ(small.writeIndex, 2u);
    EXPECT_EQ(small.entries[0].tag, 11);
    EXPECT_EQ(small.entries[2].tag, 0);
}

TEST_F(ArpSeqTest, NoteOrdersOverThePool) {
    // Held in the order played: 64, 60, 67 (indices 0, 1, 2).
    for (const uint8_t note : {64, 60, 67})
        arp->Held().Push(note, 100, 0, 0, 0.0f);
    struct Case {
        float arpMode;
        std::vector<uint32_t> order;
    };
    // Orders hold pool indices, not notes. Mode 2 gives 1, 0, 2, which is 60, 64, 67 ascending,
    // and mode 3 the reverse; modes 0 and 1 follow the order played, forwards and backwards. Mode
    // 4 plays neither end twice, mode 5 plays both ends twice.
    const Case cases[] = {
        {0, {0, 1, 2}},          {1, {2, 1, 0}},
        {2, {1, 0, 2}},          {3, {2, 0, 1}},
        {4, {1, 0, 2, 0}},       // low, middle, high, middle
        {5, {1, 0, 2, 2, 0, 1}},  // low, middle, high, high, middle, low
    };
    for (const Case& c : cases) {
        SetPlain(Arp::kOwnArpMode, c.arpMode);
        Block();
        // The pool comes first because the order consists of indices into it. With the default
        // octave repeat of 1 it has one entry for each held note.
        arp->RebuildPool();
        arp->BuildNoteOrder();
        EXPECT_EQ(arp->NoteOrder(), c.order) << "order " << c.arpMode;
    }

    // One note up and down is one entry.
    arp->Held().Clear();
    arp->Held().Push(60, 100, 0, 0, 0.0f);
    SetPlain(Arp::kOwnArpMode, 4);
    Block();
    arp->RebuildPool();
    arp->BuildNoteOrder();
    EXPECT_EQ(arp->NoteOrder(), std::vector<uint32_t>{0});
}

TEST_F(ArpSeqTest, PoolRepeatsTheHeldNotesOverTheOctaves) {
    arp->Held().Push(60, 90, 2, 7, 0.0f);
    arp->Held().Push(64, 80, 3, 8, 0.0f);
    // The block after this change rebuilds the pool by itself, without a call to RebuildPool.
    SetPlain(Arp::kOwnOctaveRepeat, 3);
    Block();
    const auto& pool = arp->Pool();
    ASSERT_EQ(pool.count, 6u);
    // Octaves form the outer loop: both held notes, then both 12 higher, then both 24 higher.
    // Entry 3 is thus the second note in the second octave, 64 + 12 = 76, with the velocity and
    // channel of 64. The held tags 7 and 8 are not carried over.
    const uint8_t notes[] = {60, 64, 72, 76, 84, 88};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(pool.entries[i].note, notes[i]);
        EXPECT_EQ(pool.entries[i].tag, 0);
    }
    EXPECT_EQ(pool.entries[3].velocity, 80);
    EXPECT_EQ(pool.entries[3].channel, 3);
}

TEST_F(ArpSeqTest, QuantiserRows) {
    struct Case {
        float scale;
        float userMask;
        float x;
        float q;
        float qc;
    };
    // Q works across octaves, while Qc stays within the scale degrees of a single octave. In scale
    // 14, 4 is 3 away from 7 and 4 away from 0, so it goes to 7. For 10, Q picks 12, which is 2
    // away, but Qc has nothing above 7 to offer. Negative input gives 0 from Qc. Mask 4095 has all
    // twelve bits set, so each semitone maps to itself, and with mask 0 even 7 goes to 0, not to
    // 12.
    const Case cases[] = {
        {0, 0, 5, 5, 5},        {0, 0, -1, -1, 0},       {0, 0, -13, -13, 0},
        {14, 0, 4, 7, 7},       {14, 0, 3, 0, 0},        {14, 0, 10, 12, 7},  // 0 and 7 only; ties go down
        {14, 0, -1, 0, 0},      {14, 0, -4, -5, 0},      {14, 0, -5, -5, 0},
        {14, 0, 14, 12, 7},     {26, 0, 5, 0, 0},        {26, 0, 7, 0, 0},    // a user mask of 0 is the root
        {26, 4095, 5, 5, 5},    {26, 4095, -7, -7, 0},
    };
    for (const Case& c : cases) {
        SetPlain(Arp::kOwnPitchScale, c.scale);
        SetPlain(Arp::kOwnUserScale, c.userMask);
        Block();
        EXPECT_EQ(arp->Q(c.x), c.q) << "scale " << c.scale << " mask " << c.userMask << " x " << c.x;
        EXPECT_EQ(arp->Qc(c.x), c.qc) << "scale " << c.scale << " mask " << c.userMask << " x " << c.x;
    }
}

TEST_F(ArpSeqTest, UserScaleTakesCumulativeWeightThresholds) {
    SetPlain(Arp::kOwnPitchScale, 26);
    // Bit n of the mask selects degree n, here 0, 4 and 7. Their weights 2, 1 and 1 add up to 4,
    // giving running sums of 2/4, 3/4 and 4/4. The unselected degrees still have a default weight,
    // which does not count.
    SetPlain(Arp::kOwnUserScale, float((1 << 0) | (1 << 4) | (1 << 7)));
    SetPlain(Arp::kOwnUserScaleWeight + 0, 2);
    SetPlain(Arp::kOwnUserScaleWeight + 4, 1);
    SetPlain(Arp::kOwnUserScaleWeight + 7, 1);
    Block();
    // Held by reference, so the checks after the weight change see the new thresholds. The weights
    // are then 2, 1 and 5 of 8, which puts the first two sums at 2/8 and 3/8.
    const auto& q = arp->Quantizer();
    ASSERT_EQ(q.count, 3u);
    EXPECT_FLOAT_EQ(q.thresholds[0], 0.5f);
    EXPECT_FLOAT_EQ(q.thresholds[1], 0.75f);
    EXPECT_FLOAT_EQ(q.thresholds[2], 1.0f);

    // A weight change alone re-derives them.
    SetPlain(Arp::kOwnUserScaleWeight + 7, 5);
    Block();
    EXPECT_FLOAT_EQ(q.thresholds[0], 0.25f);
    EXPECT_FLOAT_EQ(q.thresholds[1], 0.375f);
}

TEST_F(ArpSeqTest, ScaleLockPublishesQuantisedPitchesAndRestoresTheRawOnes) {
    SetPlain(Arp::kOwnPitch + 2, 4);
    SetPlain(Arp::kOwnPitch + 3, 3);
    // The raw pitches are taken in by a block of their own before the lock, since the lock
    // overwrites the same parameters and unlocking has to bring 4 and 3 back.
    Block();
    SetPlain(Arp::kOwnPitchScale, 14);
    SetNorm(Arp::kOwnScaleLock, 1.0f);
    Block();
    EXPECT_EQ(Plain(Arp::kOwnPitch + 2), 7.0f);
    EXPECT_EQ(Plain(Arp::kOwnPitch + 3), 0.0f);
    EXPECT_EQ(arp->EffectiveValue(0, 2), 7.0f);
    EXPECT_EQ(arp->LaneGeneratedFlags()[0], 1);

    SetNorm(Arp::kOwnScaleLock, 0.0f);
    Block();
    EXPECT_EQ(Plain(Arp::kOwnPitch + 2), 4.0f);
    EXPECT_EQ(Plain(Arp::kOwnPitch + 3), 3.0f);
    EXPECT_EQ(arp->EffectiveValue(0, 2), 4.0f);
    EXPECT_EQ(arp->EffectiveValue(0, 3), 3.0f);
}

TEST_F(ArpSeqTest, XorshiftSequenceAndDistinctClockSeeds) {
    Make(1);
    // From state 1, the shift by 13 gives 8193, the right shift by 17 adds nothing, and the shift
    // by 5 gives 8193 ^ 262176 = 270369. The block run inside Make must therefore not draw a
    // number.
    EXPECT_EQ(arp->NextRandom(), 270369u);
    EXPECT_EQ(arp->NextRandom(), 67634689u);

    // Built without a seed argument, so two instances created back to back still have to start
    // from different states.
    Arp a("ArpSeq", nullptr);
    Arp b("ArpSeq", nullptr);
    bool differ = false;
    for (int i = 0; i < 4; ++i)
        differ |= a.NextRandom() != b.NextRandom();
    EXPECT_TRUE(differ);
}

TEST_F(ArpSeqTest, ProductDeviationsStayInRangeAndCrowdNearZero) {
    uint32_t nearZero = 0;
    uint32_t total = 0;
    for (int round = 0; round < 20; ++round) {
        Trigger(Arp::kOwnGenerate + 1);
        for (uint32_t s = 0; s < 16; ++s) {
            const float d = Plain(Arp::kOwnOctaveDev + s);
            // The lower bound is exclusive, so a step left at the default deviation of -1 would
            // fail here.
            EXPECT_GT(d, -1.0f);
            EXPECT_LE(d, 1.0f);
            nearZero += std::fabs(d) < 0.5f ? 1 : 0;
            ++total;
        }
    }
    // |d1 d2| < 0.5 has probability 0.85 for two uniform draws.
    EXPECT_GT(double(nearZero) / total, 0.75);
    EXPECT_EQ(arp->LaneGeneratedFlags()[1], 1);
}

TEST_F(ArpSeqTest, TowardsDrawModeMovesEachStepFromItsValueTowardsTheDraw) {
    // The twin runs no block, so its first sixteen numbers are those the arp uses, provided the
    // arp takes one number per step, in step order, and none earlier.
    Arp twin("ArpSeq", nullptr, kSeed);
    SetPlain(Arp::kOwnRandomizeMode, 1);
    SetNorm(Arp::kOwnRandomAmount + 2, 1.0f);
    for (uint32_t s = 0; s < 16; ++s)
        SetNorm(Arp::kOwnVelocity + s, float(s) / 15.0f);
    Block();
    SetNorm(Arp::kOwnGenerate + 2, 1.0f);
    Block();
    const auto* velocity = arp->GetParameterRecord(Own(Arp::kOwnVelocity));
    for (uint32_t s = 0; s < 16; ++s) {
        const float v = float(s) / 15.0f;
        // The factor is 2 to the power -32 and scales the 32-bit number to the range 0 to 1.
        const float u = float(twin.NextRandom()) * 2.3283064e-10f;
        // The result lies between the value and the draw. With v = 0.64 and u = 0.25 it is
        // sqrt(0.16) = 0.4. Upward moves mirror this: v = 0.36 and u = 0.75 give 1 - sqrt(0.25 *
        // 0.64) = 0.6.
        const float expected = v > u ? std::sqrt(u * v) : 1.0f - std::sqrt((1.0f - u) * (1.0f - v));
        EXPECT_NEAR(arp->EffectiveValue(2, s), velocity->NormalizedToPlain(expected), 1.0f) << "step " << s;
    }
}

TEST_F(ArpSeqTest, PitchGenerationKeepsTheStepPitchWithoutSpreadAndSkipsLockedSteps) {
    for (uint32_t s = 0; s < 16; ++s)
        SetPlain(Arp::kOwnPitch + s, float(s % 12));
    Block();
    Trigger(Arp::kOwnGenerate);
    for (uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(Plain(Arp::kOwnPitchGen + s), float(s % 12));
        EXPECT_EQ(Plain(Arp::kOwnPitchDev + s), 0.0f);
    }

    // With spread the unlocked steps wander; the locked one keeps its records.
    SetPlain(Arp::kOwnSpread, 0.6f);
    SetNorm(Arp::kOwnColumnLocked + 4, 1.0f);
    // 9 differs from the step's own pitch 4, so a regenerated or reset record would be noticed.
    SetPlain(Arp::kOwnPitchGen + 4, 9);
    Block();
    bool moved = false;
    // One round could land on the old pitches by chance, so several are tried. Step 4 is left out
    // of `moved` because its 9 would count as a move straight away.
    for (int round = 0; round < 4; ++round) {
        Trigger(Arp::kOwnGenerate);
        for (uint32_t s = 0; s < 16; ++s)
            moved |= s != 4 && Plain(Arp::kOwnPitchGen + s) != float(s % 12);
        EXPECT_EQ(Plain(Arp::kOwnPitchGen + 4), 9.0f);
    }
    EXPECT_TRUE(moved);
}

TEST_F(ArpSeqTest, OnOffRandomisationAndClearingRestoreTheUsersPattern) {
    // The user's pattern: odd steps off; step 6 locked.
    for (uint32_t s = 0; s < 16; ++s)
        SetNorm(Arp::kOwnOnOff + s, s % 2 ? 0.0f : 1.0f);
    SetNorm(Arp::kOwnColumnLocked + 5, 1.0f);
    Block();

    SetNorm(Arp::kOwnStepOnOffRandom, 1.0f);
    Trigger(Arp::kOwnGenerate + 3);
    bool differs = false;
    for (uint32_t s = 0; s < 16; ++s)
        differs |= (Norm(Arp::kOwnOnOff + s) >= 0.5f) != (s % 2 == 0);
    EXPECT_TRUE(differs);
    EXPECT_EQ(Norm(Arp::kOwnOnOff + 5), 0.0f);  // locked: the user's state

    // Randomisation has overwritten the on/off parameters themselves, so this works only if the
    // user's pattern is kept apart from them.
    Trigger(Arp::kOwnClearRandomize);
    for (uint32_t s = 0; s < 16; ++s)
        EXPECT_EQ(Norm(Arp::kOwnOnOff + s), s % 2 ? 0.0f : 1.0f) << "step " << s;
}

TEST_F(ArpSeqTest, UsersOnOffChangeAfterAColumnLockRewroteTheStepIsSaved) {
    SetNorm(Arp::kOwnOnOff, 0.0f);  // the user's pattern: step 1 off
    Block();
    SetNorm(Arp::kOwnStepOnOffRandom, 1.0f);
    Block();
    // Repeats until the draw turns the step on, which the rest of the test depends on; the
    // assertion after the loop catches fifty failures in a row.
    for (int round = 0; round < 50 && Norm(Arp::kOwnOnOff) < 0.5f; ++round)
        Trigger(Arp::kOwnGenerate + 3);
    ASSERT_EQ(Norm(Arp::kOwnOnOff), 1.0f);
    // The lock writes the user's off back; quiet blocks follow.
    SetNorm(Arp::kOwnColumnLocked, 1.0f);
    Block();
    ASSERT_EQ(Norm(Arp::kOwnOnOff), 0.0f);
    Block();
    Block();
    // This equals the value randomisation last gave the step, so the edit stands out only against
    // the off that the lock wrote. If it were missed, clearing would bring the old off back.
    SetNorm(Arp::kOwnOnOff, 1.0f);
    Block();

    Trigger(Arp::kOwnClearRandomize);
    EXPECT_EQ(Norm(Arp::kOwnOnOff), 1.0f);
}

TEST_F(ArpSeqTest, ApplyMakesEffectiveValuesTheStepsOwnAndLeavesLockedStepsAlone) {
    SetNorm(Arp::kOwnRandomAmount + 1, 1.0f);
    for (uint32_t s = 0; s < 16; ++s)
        SetPlain(Arp::kOwnOctaveDev + s, 0.25f);
    SetNorm(Arp::kOwnColumnLocked + 4, 1.0f);
    Block();
    const float effective = arp->EffectiveValue(1, 0);
    EXPECT_FLOAT_EQ(effective, 0.5f);  // 0 moved by a quarter of the full range

    // Apply must also zero the deviation; otherwise the 0.5 just stored would be moved by another
    // 0.5. Locked step 4 keeps both its value 0 and its deviation 0.25.
    Trigger(Arp::kOwnApply);
    EXPECT_FLOAT_EQ(Plain(Arp::kOwnOctave + 0), effective);
    EXPECT_EQ(Plain(Arp::kOwnOctaveDev + 0), 0.0f);
    EXPECT_EQ(Plain(Arp::kOwnOctave + 4), 0.0f);
    EXPECT_EQ(Plain(Arp::kOwnOctaveDev + 4), 0.25f);

    Trigger(Arp::kOwnClearPitch);
    for (uint32_t s = 0; s < 16; ++s)
        EXPECT_EQ(Plain(Arp::kOwnPitch + s), 0.0f);
}

TEST_F(ArpSeqTest, ClockDividerChangedWhileRunningKeepsTheLaneAligned) {
    // The count has to be in place before the block that notices the new divider. Lane 1 is then
    // placed from it: 10 / 4 gives position 2, with 2 pulses left over.
    arp->SetRunningPulseCount(10.0f);
    SetPlain(Arp::kOwnClockDivider + 1, 4);
    Block();
    EXPECT_EQ(arp->LanePosition(1), 2u);
    EXPECT_EQ(arp->LanePulseRemainder(1), 2u);
}

TEST_F(ArpSeqTest, RepeatCyclesTable) {
    EXPECT_EQ(arp->RepeatLimit(), 0xFFFFFFFFu);  // "RepeatCycles" 0: no limit
    // The parameter is an index into a table of limits and not the limit itself: entry 5 stands
    // for 6 cycles.
    SetPlain(Arp::kOwnRepeatCycles, 5);
    Block();
    EXPECT_EQ(arp->RepeatLimit(), 6u);
}

TEST_F(ArpSeqTest, LoadedSequenceBakesItsPitchDeviationsAtTheNextReset) {
    // A stored sequence: step pitch 4 with a deviation of 0.5 at pitch amount 0.5.
    SetPlain(Arp::kOwnSequenceLoading, 1);
    Block();
    SetPlain(Arp::kOwnPitch, 4);
    SetPlain(Arp::kOwnPitchGen, 4);
    SetPlain(Arp::kOwnPitchDev, 0.5f);
    SetNorm(Arp::kOwnRandomAmount, 0.5f);
    Block();
    SetPlain(Arp::kOwnSequenceLoading, 0);
    Block();

    arp->Reset(true);
    Block();
    // Degree 4 of twelve even shares sits at 0.375; moved by 0.25 it lands in
    // degree 7 (shares up to 8/12).
    EXPECT_EQ(Plain(Arp::kOwnPitchGen), 7.0f);
    // The pitch rose by 3 degrees out of a span of 11. The amount drops to 0 at the same time, so
    // this deviation is not applied on top of the baked 7.
    EXPECT_FLOAT_EQ(Plain(Arp::kOwnPitchDev), 3.0f / 11.0f);
    EXPECT_EQ(Norm(Arp::kOwnRandomAmount), 0.0f);
    EXPECT_EQ(arp->EffectiveValue(0, 0), 7.0f);
}

}  // namespace
