/*
 * Checks how bend, pressure and brightness reach playing voices, with MPE on and off. A test
 * starts notes on fake-backed voices, gives a new target through a setter or a MIDI queue, then
 * runs ProcessAftertouchAndMpe block by block and reads the voice's pitch offset or modulation
 * source. Time passes only through those block calls, so ramps are measured in blocks or frames,
 * not by a clock. Voices are numbered in the order their notes start, and the checks rely on that.
 * Later tests repeat the ramps with short and uneven blocks and count allocations in the block
 * step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/processor/fakes/VoiceHookFakes.h"
#include "tests/support/AllocationCounter.h"

namespace Quillon::Processor {
namespace {

using test::HookedVoices;
using Value = IVoiceHookValues::Value;
constexpr uint32_t kAftertouch = IVoiceModulations::kAftertouch;
constexpr uint32_t kBrightness = IVoiceModulations::kBrightness;
constexpr int kRampBlocks = 40;      // 0.04 s of 1 ms blocks
constexpr float kTolerance = 1e-5f;  // float steps may need one more block to land exactly

// Builds one block's MIDI from raw three-byte messages: status with the channel in its low four
// bits, note, value. {0xA2, 60, 127} is full key pressure for note 60 on channel 2, counting
// channels from 0.
MidiEventQueue Events(std::initializer_list<std::array<uint8_t, 3>> messages) {
    MidiEventQueue q;
    for (const auto& m : messages)
        q.Push(MidiEventQueue::kKindMidi, 0, m.data());
    return q;
}

class MpeVoices : public ::testing::Test {
protected:
    MpeVoices() {
        // Ranges are set before a note starts, because the tests expect a start to use them at
        // once: full global bend is 2 semitones, full channel bend 48.
        hooks.values.Set(Value::PitchBendRange, 2.0f);
        hooks.values.Set(Value::MpePitchRange, 48.0f);
        hooks.SetMpeEnabled(true);
    }
    // One block of the aftertouch and MPE step (no MIDI).
    void Step(int blocks = 1) {
        const MidiEventQueue none{};
        for (int i = 0; i < blocks; ++i)
            hooks.ProcessAftertouchAndMpe(none, hooks.GetActiveVoices(), HookedVoices::kBlockSize);
    }

    HookedVoices hooks;
};

// A voice started with MPE on takes its channel's present pitch, pressure and
// brightness at once, whatever the smoothers were doing.
TEST_F(MpeVoices, NewVoiceTakesItsChannelValuesAtOnce) {
    hooks.values.Set(Value::PitchBend, 0.25f);  // x 2 = 0.5 semitones
    hooks.values.channelPitchBend[3] = 0.5f;    // x 48 = 24 semitones
    hooks.values.channelAftertouch[3] = 0.7f;
    hooks.values.channelBrightness[3] = 0.4f;
    hooks.values.Set(Value::MpeGlobalBrightness, 0.1f);
    hooks.values.channelPitchBend[5] = -0.25f;
    hooks.NoteOn(60, 100, 3);
    hooks.NoteOn(62, 100, 5);
    // Global and channel bend add up: 0.5 + 24 for voice 0, and 0.5 - 0.25 x 48 = -11.5 for voice
    // 1 on channel 5. Brightness adds in the same way, 0.4 + 0.1.
    EXPECT_FLOAT_EQ(hooks.GetVoicePitchOffset(0), 24.5f);
    EXPECT_FLOAT_EQ(hooks.GetVoicePitchOffset(1), -11.5f);
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(0, kAftertouch), 0.7f);
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(0, kBrightness), 0.5f);
    Step();
    EXPECT_FLOAT_EQ(hooks.GetVoicePitchOffset(0), 24.5f) << "nothing ramps after a start";
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(0, kBrightness), 0.5f);
}

// Later changes of a channel: pitch bend and brightness ramp over 0.04 s,
// pressure applies at once; voices of other channels are not touched.
struct ChannelChange {
    const char* label;
    void (*apply)(HookedVoices&);
    float (*read)(HookedVoices&, uint32_t voice);
    float before;
    float after;
    bool ramps;
};
void PrintTo(const ChannelChange& c, std::ostream* os) { *os << c.label; }

// MpeVoices already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MpeChannelChange : public MpeVoices, public ::testing::WithParamInterface<ChannelChange> {};

TEST_P(MpeChannelChange, ReachesTheVoicesOfItsChannel) {
    const ChannelChange& c = GetParam();
    hooks.NoteOn(60, 100, 2);  // voice 0 on channel 2
    hooks.NoteOn(64, 100, 2);  // voice 1 on channel 2
    hooks.NoteOn(67, 100, 9);  // voice 2 on channel 9
    ASSERT_FLOAT_EQ(c.read(hooks, 0), c.before);
    c.apply(hooks);
    if (c.ramps) {
        // For a ramping value the setter gives just the target; the voice must still read the old
        // value until a block runs.
        EXPECT_FLOAT_EQ(c.read(hooks, 0), c.before);
        Step(kRampBlocks / 2);
        EXPECT_NEAR(c.read(hooks, 0), (c.before + c.after) / 2, 1e-4);
        // Now 38 of 40 blocks are done and 5% of the way should remain, 0.6 of 12 semitones. The
        // check asks for more than 1% (0.12), so a ramp that ends early fails while float error
        // passes.
        Step(kRampBlocks / 2 - 2);
        EXPECT_GT(std::fabs(c.read(hooks, 1) - c.after), 0.01f * std::fabs(c.after - c.before));
        Step(2);
    }
    EXPECT_NEAR(c.read(hooks, 0), c.after, kTolerance);
    EXPECT_NEAR(c.read(hooks, 1), c.after, kTolerance);
    EXPECT_FLOAT_EQ(c.read(hooks, 2), c.before) << "another channel";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MpeChannelChange,
    ::testing::Values(ChannelChange{"PitchBend", [](HookedVoices& h) { h.SetMpeChannelPitch(2, 12.0f); },
                                    [](HookedVoices& h, uint32_t v) { return h.GetVoicePitchOffset(v); }, 0.0f, 12.0f,
                                    true},
                      ChannelChange{"Brightness", [](HookedVoices& h) { h.SetMpeChannelBrightness(2, 0.6f); },
                                    [](HookedVoices& h, uint32_t v) { return h.modulations.Voice(v, kBrightness); },
                                    0.0f, 0.6f, true},
                      ChannelChange{"Pressure", [](HookedVoices& h) { h.SetMpeChannelAftertouch(2, 0.8f); },
                                    [](HookedVoices& h, uint32_t v) { return h.modulations.Voice(v, kAftertouch); },
                                    0.0f, 0.8f, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The global pitch bend ramps into every MPE channel's voices.
TEST_F(MpeVoices, PitchBendRampsIntoAllChannels) {
    hooks.NoteOn(60, 100, 1);
    hooks.NoteOn(64, 100, 7);
    // SetPitchBend takes semitones: the voices end at 2.0 itself, not at 2.0 times the bend range.
    // The PitchBend value stored in the first test is a fraction of the range instead.
    hooks.SetPitchBend(2.0f);
    Step(kRampBlocks / 2);
    EXPECT_NEAR(hooks.GetVoicePitchOffset(0), 1.0f, 1e-4);
    EXPECT_NEAR(hooks.GetVoicePitchOffset(1), 1.0f, 1e-4);
    Step(kRampBlocks / 2);
    EXPECT_NEAR(hooks.GetVoicePitchOffset(1), 2.0f, kTolerance);
}

TEST_F(MpeVoices, EndedVoiceLeavesItsChannel) {
    hooks.NoteOn(60, 100, 4);
    ASSERT_EQ(hooks.GetChannelVoices(4).Size(), 1u);
    hooks.NoteOff(60, 4);
    hooks.layerA.finished[0] = hooks.layerB.finished[0] = true;
    hooks.UpdateVoices();
    EXPECT_EQ(hooks.GetChannelVoices(4).Size(), 0u);
    hooks.SetMpeChannelPitch(4, 5.0f);
    // A full ramp time passes, so a bend that still reached the voice would read 5 here; exact 0
    // shows it was left alone.
    Step(kRampBlocks);
    EXPECT_EQ(hooks.GetVoicePitchOffset(0), 0.0f);
}

// Without MPE: channel pressure is one shared value; a polyphonic key pressure
// switches aftertouch to per-voice values, ramped for the voices playing that
// note on that channel only.
class PolyPressure : public ::testing::Test {
protected:
    void Step(const MidiEventQueue& events) {
        hooks.ProcessAftertouchAndMpe(events, hooks.GetActiveVoices(), HookedVoices::kBlockSize);
    }
    HookedVoices hooks;
};

TEST_F(PolyPressure, SwitchesAftertouchToPerVoice) {
    hooks.NoteOn(60, 100, 0);
    hooks.NoteOn(64, 100, 0);
    hooks.NoteOn(64, 100, 1);
    hooks.SetChannelPressure(0.5f);
    EXPECT_TRUE(hooks.modulations.sharedSource[kAftertouch]);
    for (int i = 0; i < kRampBlocks; ++i)
        Step(MidiEventQueue{});
    EXPECT_NEAR(hooks.modulations.sharedSources[kAftertouch], 0.5f, kTolerance);

    // Key pressure 127 on channel 0 for note 64 matches voice 1 alone. This block is already the
    // first of the ramp, so the loop below adds 39, not 40.
    Step(Events({{0xA0, 64, 127}}));
    EXPECT_FALSE(hooks.IsChannelAftertouchMode());
    EXPECT_FALSE(hooks.modulations.sharedSource[kAftertouch]);
    for (int i = 1; i < kRampBlocks; ++i)
        Step(MidiEventQueue{});
    EXPECT_NEAR(hooks.modulations.Voice(1, kAftertouch), 1.0f, kTolerance);
    // These voices read 0 and not the 0.5 of the shared value: the switch must not copy channel
    // pressure into the voices.
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(0, kAftertouch), 0.0f) << "another note";
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(2, kAftertouch), 0.0f) << "the same note on another channel";

    hooks.SetChannelPressure(0.2f);
    EXPECT_TRUE(hooks.IsChannelAftertouchMode());
    EXPECT_TRUE(hooks.modulations.sharedSource[kAftertouch]);
}

TEST_F(PolyPressure, OnANoteNobodyPlaysOnlySwitchesToPerVoice) {
    hooks.NoteOn(60, 100, 0);
    hooks.modulations.changes.clear();
    // Each message misses voice 0 by one half of its key: note 61 is not playing, and note 60
    // plays on channel 0, not 3.
    for (int i = 0; i < kRampBlocks; ++i)
        Step(i == 0 ? Events({{0xA0, 61, 90}, {0xA3, 60, 90}}) : MidiEventQueue{});
    EXPECT_FALSE(hooks.IsChannelAftertouchMode());
    EXPECT_FALSE(hooks.modulations.sharedSource[kAftertouch]);
    EXPECT_EQ(hooks.modulations.changes[kAftertouch], 0);
}

TEST_F(PolyPressure, BendIsOneOffsetForAllVoices) {
    hooks.NoteOn(60, 100, 0);
    hooks.NoteOn(67, 100, 5);
    hooks.SetPitchBend(-2.0f);
    for (int i = 0; i < kRampBlocks; ++i)
        Step(MidiEventQueue{});
    EXPECT_NEAR(hooks.GetVoicePitchOffset(0), -2.0f, kTolerance);
    EXPECT_NEAR(hooks.GetVoicePitchOffset(1), -2.0f, kTolerance);
}

// A host may send blocks shorter than the configured 48 frames, of any length
// up to it (the processor renders groups of 4 frames). Every ramp keeps its
// 40 ms (1920 frames) and its straight line whatever the blocks are.
struct HostBlocks {
    const char* label;
    std::vector<uint32_t> frames;  // block lengths, cycled
};
void PrintTo(const HostBlocks& c, std::ostream* os) { *os << c.label; }

// A ramp of voice 0 (note 60 on channel 2) from its value at the start.
struct Ramp {
    const char* label;
    bool mpe;
    // Most entries set the target by a setter and return an empty queue; poly pressure has its
    // target in the returned message, so the caller must pass the queue to the first block.
    MidiEventQueue (*start)(HookedVoices&);  // sets the new target; the first block's MIDI
    float (*read)(HookedVoices&);
    float to;
};
const Ramp kRamps[] = {
    {"PitchBend", false,
     [](HookedVoices& h) {
         h.SetPitchBend(2.0f);
         return MidiEventQueue{};
     },
     [](HookedVoices& h) { return h.GetVoicePitchOffset(0); }, 2.0f},
    {"ChannelPressure", false,
     [](HookedVoices& h) {
         h.SetChannelPressure(0.5f);
         return MidiEventQueue{};
     },
     [](HookedVoices& h) { return h.modulations.sharedSources[kAftertouch]; }, 0.5f},
    {"PolyPressure", false,
     [](HookedVoices&) {
         return Events({{0xA2, 60, 127}});
     },
     [](HookedVoices& h) { return h.modulations.Voice(0, kAftertouch); }, 1.0f},
    {"MpePitchBend", true,
     [](HookedVoices& h) {
         h.SetPitchBend(2.0f);
         return MidiEventQueue{};
     },
     [](HookedVoices& h) { return h.GetVoicePitchOffset(0); }, 2.0f},
    {"MpeChannelPitch", true,
     [](HookedVoices& h) {
         h.SetMpeChannelPitch(2, 12.0f);
         return MidiEventQueue{};
     },
     [](HookedVoices& h) { return h.GetVoicePitchOffset(0); }, 12.0f},
    {"MpeChannelPressure", true,
     [](HookedVoices& h) {
         // Unlike SetMpeChannelAftertouch, which applies at once in the test above,
         // SetChannelPressure ramps into the voice with MPE on too.
         h.SetChannelPressure(0.5f);
         return MidiEventQueue{};
     },
     [](HookedVoices& h) { return h.modulations.Voice(0, kAftertouch); }, 0.5f},
    {"MpeBrightness", true,
     [](HookedVoices& h) {
         h.SetMpeChannelBrightness(2, 0.6f);
         return MidiEventQueue{};
     },
     [](HookedVoices& h) { return h.modulations.Voice(0, kBrightness); }, 0.6f},
};

class MpeHostBlocks : public ::testing::TestWithParam<HostBlocks> {};

TEST_P(MpeHostBlocks, RampsTakeFortyMilliseconds) {
    constexpr uint32_t kRampFrames = 1920;  // 0.04 s at 48 kHz
    const std::vector<uint32_t>& pattern = GetParam().frames;
    for (const Ramp& r : kRamps) {
        SCOPED_TRACE(r.label);
        HookedVoices hooks;
        hooks.values.Set(Value::PitchBendRange, 2.0f);
        hooks.values.Set(Value::MpePitchRange, 48.0f);
        hooks.SetMpeEnabled(r.mpe);
        hooks.NoteOn(60, 100, 2);
        const float from = r.read(hooks);
        MidiEventQueue events = r.start(hooks);
        uint32_t done = 0;
        // Ends on arrival, or after four ramp times (7680 frames), so that a ramp that never
        // arrives fails the upper bound below and doesn't loop forever.
        for (size_t b = 0; std::fabs(r.read(hooks) - r.to) > kTolerance && done < 4 * kRampFrames; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            hooks.ProcessAftertouchAndMpe(events, hooks.GetActiveVoices(), n);
            // The message belongs to the first block only; left in, it would be delivered again
            // with each block.
            events.Clear();
            done += n;
            if (done < kRampFrames) {
                const float expected = from + (r.to - from) * float(done) / float(kRampFrames);
                ASSERT_NEAR(r.read(hooks), expected, 1e-3f * std::fabs(r.to - from)) << "after " << done << " frames";
            }
        }
        // One group of 4 frames before the end, even the smallest ramp (0.5) is still about 0.001
        // away, far beyond kTolerance, so leaving the loop before 1920 frames means the ramp ran
        // too fast.
        EXPECT_GE(done, kRampFrames);
        EXPECT_LE(done, kRampFrames + HookedVoices::kBlockSize) << "arrives within a block of 40 ms";
    }
}

// Lengths of {20, 16, 16, 16} come from 17-frame host calls rendered in groups of 4: the first
// needs 20 and leaves 3 over, the next needs 14 more and so 16, and after four calls 68 frames are
// used up exactly.
INSTANTIATE_TEST_SUITE_P(Blocks, MpeHostBlocks,
                         ::testing::Values(HostBlocks{"Full", {48}}, HostBlocks{"TwentyFour", {24}},
                                           HostBlocks{"Eight", {8}}, HostBlocks{"Four", {4}},
                                           HostBlocks{"SeventeenFrameHost", {20, 16, 16, 16}},
                                           HostBlocks{"Varying", {4, 48, 12, 36, 8}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(MpeVoices, BlockStepAllocatesNothing) {
    hooks.NoteOn(60, 100, 2);
    hooks.NoteOn(62, 100, 3);
    const MidiEventQueue events = Events({{0xA2, 60, 100}});
    hooks.modulations.Voice(0, kAftertouch);  // the fake's map entries exist before counting
    hooks.modulations.Voice(1, kAftertouch);
    hooks.modulations.Voice(0, kBrightness);
    hooks.modulations.Voice(1, kBrightness);
    hooks.SetMpeChannelPitch(2, 3.0f);
    hooks.SetMpeChannelBrightness(3, 0.3f);
    // Recording in the fake could allocate and would be counted as the step's own.
    hooks.log.enabled = false;
    test::ScopedAllocationCounter counter;
    for (int i = 0; i < kRampBlocks; ++i)
        hooks.ProcessAftertouchAndMpe(events, hooks.GetActiveVoices(), HookedVoices::kBlockSize);
    EXPECT_EQ(counter.Stop(), 0u);
}

}  // namespace
}  // namespace Quillon::Processor
