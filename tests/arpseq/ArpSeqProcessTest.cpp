// The arpeggiator/sequencer's blocks: notes in time with the step clock at
// 120 BPM (a sixteenth is 6000 frames at 48 kHz), orders, play modes, hold,
// trigger probability, octaves, repeat limits, and the faults of full lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "arpseq/ArpSeq.h"
#include "dsp/framework/MidiEventQueue.h"
#include "tests/support/AllocationCounter.h"

namespace {

using Quillon::Processor::MidiEventQueue;
using Arp = Quillon::engine::ArpSeq<16>;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr float kTempo = 120.0f;
constexpr uint32_t kSixteenth = 6000;  // frames at 120 BPM

struct Event {
    uint64_t frame;  // block start
    uint8_t status, note, velocity;
};

class ArpSeqPlay : public ::testing::Test {
protected:
    void SetUp() override {
        arp = std::make_unique<Arp>("ArpSeq", &helper, 777);
        arp->Init(kBlock, kRate);
        // Tempo-synced clock: one pulse per sixteenth.
        arp->SetParameter(Arp::kClockSynced, 1.0f);
        arp->SetParameterPlain(Arp::kClockSyncedRate, 3.0f);
        Own(Arp::kOwnRandomizeRate, 0.0f);
        Run(1);
    }
    void Own(uint32_t own, float plain) { arp->SetParameterPlain(Arp::kFirstOwn + own, plain); }
    void Send(uint8_t status, uint8_t note, uint8_t velocity) {
        const uint8_t data[3] = {status, note, velocity};
        in.Push(MidiEventQueue::kKindMidi, 0, data);
    }
    // Blocks with the transport playing; every emitted event is recorded.
    void Run(uint32_t blocks, uint32_t frames = kBlock) {
        for (uint32_t b = 0; b < blocks; ++b) {
            out.Clear();
            Quillon::dsp::ProcessContext c;
            c.midiIn = &in;
            c.midiOut = &out;
            c.numFrames = frames;
            c.tempo = kTempo;
            c.isPlaying = 1;
            c.songPosition = float(double(frame) * kTempo / 60.0 / kRate);
            if (countAllocations) {
                Quillon::test::ScopedAllocationCounter counter;
                arp->RunBlock(c);
                allocations += counter.Stop();
            } else {
                arp->RunBlock(c);
            }
            in.Clear();
            for (uint32_t i = 0; i < out.count; ++i) {
                const auto& e = out.events[i];
                events.push_back({frame, e.data[0], e.data[1], e.data[2]});
                const bool on = (e.data[0] & 0xF0) == 0x90 && e.data[2] > 0;
                if (on) {
                    ++soundingNow[e.data[1]];
                } else if (soundingNow[e.data[1]] > 0) {
                    --soundingNow[e.data[1]];
                }
                uint32_t total = 0;
                for (const auto& [n, k] : soundingNow)
                    total += k;
                maxSounding = std::max(maxSounding, total);
            }
            frame += frames;
        }
    }
    std::vector<Event> NoteOns() const {
        std::vector<Event> ons;
        for (const Event& e : events)
            if ((e.status & 0xF0) == 0x90 && e.velocity > 0)
                ons.push_back(e);
        return ons;
    }
    void Arpeggiator(std::initializer_list<uint8_t> notes) {
        Own(Arp::kOwnArpSeqMode, 1.0f);
        Own(Arp::kOwnArpMode, 2.0f);  // up
        Run(1);
        for (const uint8_t n : notes)
            Send(0x90, n, 100);
        Run(1);
    }

    struct Helper final : Arp::INoteHelper {
        uint8_t IsNoteSounding(uint8_t note) override { return sounding[note]; }
        uint8_t sounding[128] = {};
    } helper;
    std::unique_ptr<Arp> arp;
    MidiEventQueue in;
    MidiEventQueue out;
    uint64_t frame = 0;
    std::vector<Event> events;
    std::map<uint8_t, uint32_t> soundingNow;
    uint32_t maxSounding = 0;
    bool countAllocations = false;  // counts what the module's blocks allocate
    size_t allocations = 0;
};

TEST_F(ArpSeqPlay, ArpeggioUpCyclesTheHeldNotesOneSixteenthApart) {
    Arpeggiator({64, 60, 67});
    Run(7 * kSixteenth / kBlock);
    const auto ons = NoteOns();
    ASSERT_GE(ons.size(), 7u);
    const uint8_t expected[] = {60, 64, 67, 60, 64, 67, 60};
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(ons[i].note, expected[i]) << i;
        if (i > 0) {
            EXPECT_NEAR(double(ons[i].frame - ons[i - 1].frame), double(kSixteenth), double(kBlock)) << i;
        }
    }
    // The default gate (0.05 of a step) ends each note before the next starts.
    EXPECT_EQ(maxSounding, 1u);
}

TEST_F(ArpSeqPlay, OrdersOfThreeHeldNotes) {
    struct Case {
        float order;
        std::vector<uint8_t> notes;
    };
    const Case cases[] = {
        {0, {64, 60, 67, 64}},           // as played
        {1, {67, 60, 64, 67}},           // reverse
        {3, {67, 64, 60, 67}},           // down
        {4, {60, 64, 67, 64, 60}},       // up and down without repeating the ends
        {5, {60, 64, 67, 67, 64, 60}},  // up and down repeating both ends
    };
    for (const Case& c : cases) {
        SetUp();
        events.clear();
        Own(Arp::kOwnArpSeqMode, 1.0f);
        Own(Arp::kOwnArpMode, c.order);
        Run(1);
        for (const uint8_t n : {64, 60, 67})
            Send(0x90, n, 100);
        Run(uint32_t(c.notes.size()) * kSixteenth / kBlock);
        std::vector<uint8_t> got;
        for (const Event& e : NoteOns())
            got.push_back(e.note);
        got.resize(std::min(got.size(), c.notes.size()));
        EXPECT_EQ(got, c.notes) << "order " << c.order;
    }
}

TEST_F(ArpSeqPlay, FirstPulseAfterAStartPlaysTheFirstStepInThePlayingDirection) {
    struct Case {
        const char* what;
        float mode;
        float playback;  // 0 forward, 1 backward, 2 pendulum
        float octaves;
        bool keysBeforeSwitchOn;  // the module switched on with the keys already down
        uint32_t restartAfter;    // sixteenths played before the keys are pressed again
        std::vector<uint8_t> notes;
    };
    const Case cases[] = {
        {"forward", 1, 0, 1, false, 0, {60, 64, 67, 60}},
        {"backward", 1, 1, 1, false, 0, {67, 64, 60, 67}},
        {"pendulum", 1, 2, 1, false, 0, {60, 64, 67, 67, 64}},
        {"forward, switched on over two octaves", 1, 0, 2, true, 0, {60, 64, 67, 72}},
        {"backward, switched on over two octaves", 1, 1, 2, true, 0, {79, 76, 72, 67}},
        {"pendulum restarted on its way down", 1, 2, 1, false, 5, {60, 64, 67, 67}},
        {"sequencer backward", 2, 1, 1, false, 0, {71, 70, 69, 68, 67, 71}},  // root: the newest key
    };
    for (const Case& c : cases) {
        SetUp();
        Own(Arp::kOwnArpMode, 2.0f);  // up
        Own(Arp::kOwnPlaybackMode, c.playback);
        Own(Arp::kOwnOctaveRepeat, c.octaves);
        Own(Arp::kOwnSeqLength, 5.0f);
        for (uint32_t s = 0; s < 16; ++s)
            Own(Arp::kOwnPitch + s, float(s % 12));  // sequencer: step s adds s semitones
        if (!c.keysBeforeSwitchOn)
            Own(Arp::kOwnArpSeqMode, c.mode);
        Run(1);
        for (const uint8_t n : {64, 60, 67})
            Send(0x90, n, 100);
        Run(1);
        if (c.keysBeforeSwitchOn)
            Own(Arp::kOwnArpSeqMode, c.mode);
        if (c.restartAfter > 0) {
            Run(c.restartAfter * kSixteenth / kBlock);
            for (const uint8_t n : {64, 60, 67})
                Send(0x80, n, 0);
            Run(1);
            for (const uint8_t n : {64, 60, 67})
                Send(0x90, n, 100);
        }
        events.clear();
        Run(uint32_t(c.notes.size()) * kSixteenth / kBlock);
        std::vector<uint8_t> got;
        for (const Event& e : NoteOns())
            got.push_back(e.note);
        got.resize(std::min(got.size(), c.notes.size()));
        EXPECT_EQ(got, c.notes) << c.what;
    }
}

TEST_F(ArpSeqPlay, RandomPlaybackMovesTheLanesTogetherUnlessPolyrhythmic) {
    for (const float polyRhythm : {0.0f, 1.0f}) {
        SetUp();
        events.clear();
        Own(Arp::kOwnPlaybackMode, 3.0f);
        Own(Arp::kOwnPolyRhythm, polyRhythm);
        // Only the octave lane's steps past the arpeggio's three raise the note.
        for (uint32_t s = 3; s < 16; ++s)
            Own(Arp::kOwnOctave + s, 0.5f);
        Arpeggiator({60, 64, 67});
        Run(48 * kSixteenth / kBlock);
        std::set<uint8_t> notes;
        for (const Event& e : NoteOns())
            notes.insert(e.note);
        EXPECT_GE(NoteOns().size(), 40u);
        if (polyRhythm == 0.0f) {
            // Every lane takes the step the note lane drew.
            EXPECT_EQ(notes, (std::set<uint8_t>{60, 64, 67}));
            for (uint32_t l = 1; l < Arp::kNumLanes; ++l)
                EXPECT_EQ(arp->LanePosition(l), arp->LanePosition(0)) << "lane " << l;
        } else {
            // Each lane draws its own step.
            EXPECT_GT(notes.count(72) + notes.count(76) + notes.count(79), 0u);
        }
    }
}

TEST_F(ArpSeqPlay, LockedStepSwitchedOnByHandPlaysAfterTheModuleRewroteIt) {
    const auto onOff1 = [this] { return arp->GetParameter(uint32_t(Arp::kFirstOwn) + Arp::kOwnOnOff); };
    Own(Arp::kOwnOnOff, 0.0f);  // the user's pattern: step 1 off
    Run(1);
    // Random on/off states until step 1 is drawn on.
    Own(Arp::kOwnStepOnOffRandom, 1.0f);
    Run(1);
    for (uint32_t round = 0; round < 50 && onOff1() < 0.5f; ++round) {
        Own(Arp::kOwnGenerate + 3, float((round + 1) % 2));
        Run(1);
    }
    ASSERT_EQ(onOff1(), 1.0f);
    // Locking the column brings back the user's off; the module writes it.
    Own(Arp::kOwnColumnLocked, 1.0f);
    Run(1);
    ASSERT_EQ(onOff1(), 0.0f);
    Run(3);
    // The user switches the locked step on.
    Own(Arp::kOwnOnOff, 1.0f);
    Run(1);

    Own(Arp::kOwnArpSeqMode, 2.0f);
    Run(1);
    Send(0x90, 60, 100);
    // Two cycles of sixteen steps: step 1 plays once in each.
    uint32_t startsOnStep1 = 0;
    for (uint32_t b = 0; b < 32 * kSixteenth / kBlock; ++b) {
        const size_t before = NoteOns().size();
        Run(1);
        if (NoteOns().size() > before && arp->LanePosition(3) == 0)
            ++startsOnStep1;
    }
    EXPECT_EQ(startsOnStep1, 2u);
}

TEST_F(ArpSeqPlay, PlayModeOneTiesARepeatedNoteIntoOneLongNote) {
    Own(Arp::kOwnPlayMode, 1.0f);
    for (uint32_t s = 0; s < 16; ++s)
        Own(Arp::kOwnGateLength + s, 2.0f);  // two steps
    Arpeggiator({60});
    Run(6 * kSixteenth / kBlock);
    EXPECT_EQ(NoteOns().size(), 1u);
    for (const Event& e : events)
        EXPECT_FALSE((e.status & 0xF0) == 0x80 && e.note == 60) << "tied notes do not end";
}

TEST_F(ArpSeqPlay, PlayModeZeroNeverLetsTwoNotesSound) {
    for (uint32_t s = 0; s < 16; ++s)
        Own(Arp::kOwnGateLength + s, 3.0f);
    Arpeggiator({60, 64, 67});
    Run(8 * kSixteenth / kBlock);
    EXPECT_GE(NoteOns().size(), 7u);
    EXPECT_EQ(maxSounding, 1u);
}

TEST_F(ArpSeqPlay, StepValuesTable) {
    struct Case {
        uint32_t own;
        float plain;
        int expectedShift;  // semitones against the played note; -999: no note
    };
    const Case cases[] = {
        {Arp::kOwnOctave, 0.49f, 0},   {Arp::kOwnOctave, 0.5f, 12},
        {Arp::kOwnOctave, -0.5f, -12}, {Arp::kOwnPitch, 7.0f, 7},
        {Arp::kOwnTrigProba, 0.0f, -999},
    };
    for (const Case& c : cases) {
        SetUp();
        events.clear();
        Own(Arp::kOwnArpSeqMode, 2.0f);  // sequencer: the played note is the root
        for (uint32_t s = 0; s < 16; ++s)
            Own(c.own + s, c.plain);
        Run(1);
        Send(0x90, 60, 100);
        Run(3 * kSixteenth / kBlock);
        const auto ons = NoteOns();
        if (c.expectedShift == -999) {
            EXPECT_TRUE(ons.empty());
            EXPECT_EQ(arp->GetParameterRecord(uint32_t(Arp::kFirstOwn) + Arp::kOwnCurrentStepIsOn)->GetValue(), 0.0f);
            continue;
        }
        ASSERT_FALSE(ons.empty()) << c.own << " " << c.plain;
        EXPECT_EQ(int(ons[0].note) - 60, c.expectedShift) << c.own << " " << c.plain;
    }
}

TEST_F(ArpSeqPlay, RepeatCyclesOneStopsAfterSixteenPulsesUntilTheNextFirstKey) {
    Own(Arp::kOwnRepeatCycles, 1.0f);
    Arpeggiator({60});
    Run(20 * kSixteenth / kBlock);
    EXPECT_EQ(NoteOns().size(), 16u);
    Send(0x80, 60, 0);
    Run(1);
    Send(0x90, 62, 100);
    Run(2 * kSixteenth / kBlock);
    EXPECT_GT(NoteOns().size(), 16u);
    EXPECT_EQ(NoteOns().back().note, 62);
}

TEST_F(ArpSeqPlay, HoldWhileOffKeepsReleasedNotesAndEndsThemWhenTurnedOff) {
    Own(Arp::kOwnHold, 1.0f);
    Run(1);
    Send(0x90, 60, 100);
    Send(0x90, 64, 100);
    Run(1);
    helper.sounding[60] = helper.sounding[64] = 1;
    Send(0x80, 60, 0);
    Send(0x90, 64, 0);  // velocity 0: a note-off
    Run(1);
    Send(0x90, 64, 100);
    Run(1);
    helper.sounding[64] = 2;
    events.clear();
    Own(Arp::kOwnHold, 0.0f);
    Run(1);
    // 60 is no longer down: it ends. 64 is down again (second voice): one of
    // its two voices ends.
    std::multiset<uint8_t> offs;
    for (const Event& e : events)
        if ((e.status & 0xF0) == 0x80)
            offs.insert(e.note);
    EXPECT_EQ(offs, (std::multiset<uint8_t>{60, 64}));
}

TEST_F(ArpSeqPlay, FlushOfMoreNotesThanOneBlockHoldsEndsThemAll) {
    for (uint32_t n = 0; n < 300; ++n)
        Send(0x90, uint8_t(n % 128), 100);  // off: passed through and kept
    // The input list holds 256 events a block; send the rest next block.
    Run(1);
    for (uint32_t n = 256; n < 300; ++n)
        Send(0x90, uint8_t(n % 128), 100);
    Run(1);
    events.clear();
    arp->Reset(true);
    Run(3);
    uint32_t offs = 0;
    for (const Event& e : events)
        offs += (e.status & 0xF0) == 0x80 ? 1 : 0;
    // Every held note ends; none is lost to the full list.
    EXPECT_EQ(offs, 300u);
    EXPECT_FALSE(arp->HasNotes());
}

TEST_F(ArpSeqPlay, MalformedNoteBytesAreDropped) {
    Send(0x90, 200, 100);
    Send(0x80, 128, 0);
    Send(0x90, 60, 100);
    Run(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].note, 60);
}

TEST_F(ArpSeqPlay, BlockWithoutFramesCountsNoPulse) {
    Arpeggiator({60});
    // The first step falls on the song's next sixteenth.
    Run(3 * kSixteenth / kBlock / 2);
    const auto before = NoteOns().size();
    ASSERT_EQ(before, 1u);
    Run(5, 0);
    Run(kSixteenth / kBlock / 2 + 2);
    // The next pulse comes a sixteenth after the first, as if the empty blocks
    // were not there.
    const auto ons = NoteOns();
    ASSERT_EQ(ons.size(), before + 1);
    EXPECT_NEAR(double(ons.back().frame - ons[ons.size() - 2].frame), double(kSixteenth), double(2 * kBlock));
}

}  // namespace

namespace {

// A full pool played up and down (the largest order list), held notes coming
// and going and the chord steps on: the blocks allocate nothing.
TEST_F(ArpSeqPlay, BlocksAllocateNothingWithAFullPool) {
    Own(Arp::kOwnArpSeqMode, 1.0f);
    Own(Arp::kOwnArpMode, 5.0f);
    Own(Arp::kOwnOctaveRepeat, 4.0f);
    for (uint32_t s = 0; s < 16; ++s)
        Own(Arp::kOwnChord + s, s % 2 ? 1.0f : 0.0f);
    Run(1);
    countAllocations = true;
    for (uint32_t n = 0; n < 512; ++n) {
        Send(0x90, uint8_t(n % 128), 100);
        if (in.count == MidiEventQueue::kCapacity)
            Run(1);
    }
    Run(3 * kSixteenth / kBlock);
    for (uint32_t n = 0; n < 64; ++n)
        Send(0x80, uint8_t(n), 0);
    Run(2 * kSixteenth / kBlock);
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(NoteOns().size(), 3u);
}

}  // namespace
