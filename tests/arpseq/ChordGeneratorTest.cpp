// The chord generator as the processor runs it: MIDI in, chords out, switches
// and recording, releases on the played channel, and nothing lost when a block's
// output list is full.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "arpseq/ChordGenerator.h"
#include "dsp/framework/MidiEventQueue.h"

namespace {

using Quillon::Processor::MidiEventQueue;
using Quillon::engine::ChordGenerator;

// The status byte includes the channel, so comparing messages also checks the channel they were
// sent on.
struct Msg {
    uint8_t status, note, velocity;
    bool operator==(const Msg& o) const { return status == o.status && note == o.note && velocity == o.velocity; }
};
std::ostream& operator<<(std::ostream& s, const Msg& m) {
    // The bytes are cast to int because a stream prints uint8_t as a character. Hex is switched
    // off again, as that setting stays with the stream.
    return s << std::hex << "{0x" << int(m.status) << std::dec << ", " << int(m.note) << ", " << int(m.velocity)
             << "}";
}

// Runs one generator block by block and compares the complete output of each block, so an
// unexpected extra message fails a test as surely as a missing one.
class ChordGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        chords.Init(48, 48000.0f);
        Block();
    }
    // Queues all events at offset 0 of a fresh input list and returns what came out, in order.
    // Called without events, it runs a quiet block, which shows what parameter changes alone
    // cause.
    std::vector<Msg> Block(std::initializer_list<Msg> events = {}) {
        MidiEventQueue in;
        for (const Msg& m : events) {
            const uint8_t data[3] = {m.status, m.note, m.velocity};
            in.Push(MidiEventQueue::kKindMidi2, 0, data);
        }
        out.Clear();
        Quillon::dsp::ProcessContext c;
        c.midiIn = &in;
        c.midiOut = &out;
        c.numFrames = 48;
        chords.RunBlock(c);
        std::vector<Msg> got;
        for (uint32_t i = 0; i < out.count; ++i) {
            EXPECT_EQ(out.events[i].kind, MidiEventQueue::kKindMidi);
            got.push_back({out.events[i].data[0], out.events[i].data[1], out.events[i].data[2]});
        }
        return got;
    }
    // Turns the chord and the given intervals on, in semitones above the played note. It turns
    // nothing off, so intervals set earlier remain.
    void Chord(std::initializer_list<uint32_t> intervals) {
        chords.SetParameter(ChordGenerator::kChordOn, 1.0f);
        for (const uint32_t t : intervals)
            chords.SetParameter(ChordGenerator::kChordKey1 + t, 1.0f);
        Block();
    }
    std::vector<uint8_t> Intervals() const {
        return {chords.Intervals(), chords.Intervals() + chords.IntervalCount()};
    }

    ChordGenerator chords{"ChordGenerator"};
    MidiEventQueue out;
};

TEST_F(ChordGeneratorTest, OffPassesEveryEventOnInOrder) {
    // The note-on with velocity 0 stays a note-on here, while an active chord turns it into
    // note-offs.
    const auto got = Block({{0x91, 60, 100}, {0xB0, 7, 90}, {0x91, 60, 0}, {0xE0, 0, 64}});
    EXPECT_EQ(got, (std::vector<Msg>{{0x91, 60, 100}, {0xB0, 7, 90}, {0x91, 60, 0}, {0xE0, 0, 64}}));
}

TEST_F(ChordGeneratorTest, ChordsOnThePlayedChannel) {
    Chord({4, 7});
    EXPECT_EQ(Block({{0x92, 60, 100}}), (std::vector<Msg>{{0x92, 60, 100}, {0x92, 64, 100}, {0x92, 67, 100}}));
    // The release velocity 30 is passed on to each note of the chord.
    EXPECT_EQ(Block({{0x82, 60, 30}}), (std::vector<Msg>{{0x82, 60, 30}, {0x82, 64, 30}, {0x82, 67, 30}}));
    // A note-on of velocity 0 ends the chord too.
    Block({{0x92, 62, 100}});
    EXPECT_EQ(Block({{0x92, 62, 0}}), (std::vector<Msg>{{0x82, 62, 0}, {0x82, 66, 0}, {0x82, 69, 0}}));
}

TEST_F(ChordGeneratorTest, ChordNotesAbove127AreNotGenerated) {
    // From key 110, 12 semitones up is 122 and fits, but 24 up would be 134.
    Chord({12, 24});
    EXPECT_EQ(Block({{0x90, 110, 90}}), (std::vector<Msg>{{0x90, 110, 90}, {0x90, 122, 90}}));
}

TEST_F(ChordGeneratorTest, ThePlayedNoteStaysInItsChord) {
    Chord({4});
    // Turning off the switch for interval 0 has no effect on the chord in use.
    chords.SetParameter(ChordGenerator::kChordKey1, 0.0f);
    Block();
    EXPECT_EQ(Intervals(), (std::vector<uint8_t>{0, 4}));
}

TEST_F(ChordGeneratorTest, SwitchingAnIntervalOffReleasesItOnEachKeysChannel) {
    Chord({4, 7});
    // The keys are 4 apart, so the interval switched off next lands on a held key for 60 and on a
    // free note, 68, for 64.
    Block({{0x93, 60, 100}, {0x95, 64, 100}});
    chords.SetParameter(ChordGenerator::kChordKey1 + 4, 0.0f);
    // 60 + 4 is the held key 64 itself and keeps sounding; 64 + 4 goes, on the
    // channel 64 was played on.
    EXPECT_EQ(Block(), (std::vector<Msg>{{0x85, 68, 0}}));
    EXPECT_EQ(Intervals(), (std::vector<uint8_t>{0, 7}));
}

TEST_F(ChordGeneratorTest, ChordOffStopsTheAddedNotesOnly) {
    Chord({4, 7});
    Block({{0x94, 60, 100}});
    chords.SetParameter(ChordGenerator::kChordOn, 0.0f);
    EXPECT_EQ(Block(), (std::vector<Msg>{{0x84, 64, 0}, {0x84, 67, 0}}));
    // The chord went off while 60 was held, so its release now yields one note-off and does not
    // repeat those for 64 and 67.
    EXPECT_EQ(Block({{0x84, 60, 0}}), (std::vector<Msg>{{0x84, 60, 0}}));
}

TEST_F(ChordGeneratorTest, RecordingTable) {
    struct Case {
        std::vector<uint8_t> played;
        std::vector<uint8_t> chord;
    };
    // Intervals are measured from the first note, which is also the lowest: 52, 55 and 72 over 48
    // give 4, 7 and 24. Over 48, 80 would be 32, beyond the largest interval of 24. In the last
    // row 70 is 30 above 40, which leaves a single note, so the old chord stays.
    const Case cases[] = {
        {{48, 52, 55, 72}, {0, 4, 7, 24}},
        {{48, 52, 80}, {0, 4}},  // 80 lies more than two octaves above
        {{60}, {0, 7}},          // a single note changes nothing
        {{40, 70}, {0, 7}},      // nor two notes too far apart
    };
    for (const Case& c : cases) {
        chords.Reset(true);
        Chord({7});
        // Chord() adds only, so intervals recorded by the previous row have to be switched off
        // here.
        for (uint32_t t = 1; t < 25; ++t)
            chords.SetParameter(ChordGenerator::kChordKey1 + t, t == 7 ? 1.0f : 0.0f);
        Block();
        chords.SetParameter(ChordGenerator::kRecordMode, 1.0f);
        Block();
        // All notes go down before the first is released, so they are held together while
        // recording.
        for (const uint8_t n : c.played)
            Block({{0x90, n, 100}});
        for (const uint8_t n : c.played)
            Block({{0x80, n, 0}});
        chords.SetParameter(ChordGenerator::kRecordMode, 0.0f);
        Block();
        EXPECT_EQ(Intervals(), c.chord) << "first played " << int(c.played[0]);
        for (uint32_t t = 0; t < 25; ++t) {
            const bool in = std::find(c.chord.begin(), c.chord.end(), t) != c.chord.end();
            // Recording also has to write the switches, so that they agree with the chord being
            // played.
            EXPECT_EQ(chords.GetParameter(ChordGenerator::kChordKey1 + t), in || t == 0 ? 1.0f : 0.0f)
                << "ChordKey" << t + 1;
        }
    }
}

TEST_F(ChordGeneratorTest, MalformedNoteBytesAreDropped) {
    Chord({4});
    // MIDI data bytes end at 127, so notes 200 and 130 are skipped, and the valid note after them
    // still gets its chord.
    EXPECT_EQ(Block({{0x90, 200, 100}, {0x80, 130, 0}, {0x90, 60, 100}}),
              (std::vector<Msg>{{0x90, 60, 100}, {0x90, 64, 100}}));
}

TEST_F(ChordGeneratorTest, NoteOffsThatFindTheOutputFullComeNextBlock) {
    // 25 intervals over 11 keys: 275 chord notes to release at once.
    chords.SetParameter(ChordGenerator::kChordOn, 1.0f);
    for (uint32_t t = 1; t < 25; ++t)
        chords.SetParameter(ChordGenerator::kChordKey1 + t, 1.0f);
    Block();
    // Keys 0 to 20 plus at most 24 semitones stay below 128, so no chord note is lost at the top.
    // Many pitches are shared between keys, and each key's copy still needs its own release.
    for (uint8_t k = 0; k < 11; ++k)
        Block({{0x90, uint8_t(k * 2), 100}});
    chords.Reset(true);
    uint32_t offs = Block().size();
    // The first block fills the list to its capacity, and the remaining releases have to wait for
    // the next one.
    EXPECT_EQ(offs, MidiEventQueue::kCapacity);
    offs += Block().size();
    // Every chord note of every key once, the keys' own notes included.
    EXPECT_EQ(offs, 11u * 25u);
}

}  // namespace
