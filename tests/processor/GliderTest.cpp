/*
 * Runs a 16-voice glider block by block and checks where a new voice starts, how long it takes to
 * reach its target pitch and which path it follows on the way. GliderRig applies the settings and
 * initialises the glider, then each test starts voices and advances time through Run. The usual
 * order is voice 0 first, then one block, then voice 1, because a glide needs an earlier voice to
 * start from. Timing cases are tables fed to parameterised tests, while quantizing, start point,
 * reset, retuning and allocation have tests of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/framework/Smoother.h"
#include "processor/Glider.h"
#include "tests/support/AllocationCounter.h"

namespace Quillon::engine {
namespace {

using TestGlider = Glider<16, dsp::SmootherSRL>;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;  // one block = 1 ms

// Tests fill this by position, so the field order is part of every braced list: {0.01f, 1.0f} sets
// time and speed, and a fifth value of 0 switches the glide off. A new field belongs at the end,
// or existing cases change meaning.
struct GliderSettings {
    float time = 0.01f;  // seconds: 10 blocks
    float speed = 0.0f;
    float quantize = 0.0f;
    float startFromLastTarget = 0.0f;
    float on = 1.0f;
};

class GliderRig {
public:
    explicit GliderRig(const GliderSettings& s) {
        glider.SetParameter(TestGlider::kOn, s.on);
        // Time goes through the plain setter because it is given in seconds; the other settings
        // are passed as 0 or 1.
        glider.SetParameterPlain(TestGlider::kTime, s.time);
        glider.SetParameter(TestGlider::kSpeed, s.speed);
        glider.SetParameter(TestGlider::kQuantize, s.quantize);
        glider.SetParameter(TestGlider::kStartFromLastTarget, s.startFromLastTarget);
        glider.Init(kBlock, kRate);
        // One block runs with the settings in place before a test starts its first voice.
        Run();
    }
    void Run(int blocks = 1, uint32_t frames = kBlock) {
        dsp::ProcessContext context;
        context.numFrames = frames;
        for (int i = 0; i < blocks; ++i)
            glider.RunBlock(context);
    }
    // Blocks until voice v sits on its target (at most `limit`).
    int BlocksToArrive(uint32_t v, int limit = 1000) {
        int blocks = 0;
        // The comparison is exact, so a glide has to land on its target and not merely near it.
        // The limit ends the loop for a voice that never arrives, and the returned 1000 then fails
        // the caller's check.
        while (glider.GetCurrent(v) != glider.GetTarget(v) && blocks < limit) {
            Run();
            ++blocks;
        }
        return blocks;
    }

    TestGlider glider;
};

// A first voice settles at `from` (no glide: nothing before it), a second one
// glides from there to `to`.
struct GlideTimeCase {
    const char* label;
    GliderSettings settings;
    float from;
    float to;
    int blocks;  // until the second voice arrives
};
// GoogleTest finds this by argument type and prints the label in failure messages instead of the
// raw bytes.
void PrintTo(const GlideTimeCase& c, std::ostream* os) { *os << c.label; }

class GliderTiming : public ::testing::TestWithParam<GlideTimeCase> {};

TEST_P(GliderTiming, ArrivesAfterTheExpectedBlocks) {
    const GlideTimeCase& c = GetParam();
    GliderRig rig(c.settings);
    rig.glider.StartVoice(0, c.from);
    EXPECT_EQ(rig.glider.GetCurrent(0), c.from) << "the first note after a reset does not glide";
    rig.Run();
    rig.glider.StartVoice(1, c.to);
    // Checked before any block has run: starting the voice must not move it yet.
    EXPECT_EQ(rig.glider.GetCurrent(1), c.from);
    // One block of tolerance either way, so an expected 10 accepts 9 to 11.
    EXPECT_NEAR(rig.BlocksToArrive(1), c.blocks, 1);
    EXPECT_EQ(rig.glider.GetVoicePitch(1), c.to);
}

// With speed at 1 the time applies to 12 semitones and scales with distance: 10 blocks * 24 / 12 =
// 20, and 10 * 6 / 12 = 5. With speed at 0 the distance does not matter. The labels become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Glides, GliderTiming,
                         ::testing::Values(GlideTimeCase{"FixedTimeShort", {}, 60, 66, 10},
                                           GlideTimeCase{"FixedTimeLong", {}, 60, 84, 10},
                                           GlideTimeCase{"FixedTimeDown", {}, 72, 48, 10},
                                           GlideTimeCase{"SpeedTwelveSemitones", {0.01f, 1.0f}, 60, 72, 10},
                                           GlideTimeCase{"SpeedTwentyFour", {0.01f, 1.0f}, 60, 84, 20},
                                           GlideTimeCase{"SpeedSix", {0.01f, 1.0f}, 60, 54, 5},
                                           GlideTimeCase{"TimeZeroWithinOneBlock", {0.0f}, 60, 72, 1},
                                           GlideTimeCase{"TimeZeroWithSpeed", {0.0f, 1.0f}, 60, 96, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// A host may send blocks shorter than the configured 48 frames, of any length up
// to it (the processor renders groups of 4 frames). A glide keeps its time and
// its straight line whatever the blocks are: 10 ms (480 frames) for a fixed
// time, twice that for 24 semitones with "Speed".
struct HostBlocks {
    const char* label;
    std::vector<uint32_t> frames;  // block lengths, cycled
};
void PrintTo(const HostBlocks& c, std::ostream* os) { *os << c.label; }

class GliderHostBlocks : public ::testing::TestWithParam<HostBlocks> {};

TEST_P(GliderHostBlocks, GlideTakesItsTimeInFrames) {
    const std::vector<uint32_t>& pattern = GetParam().frames;
    const struct {
        float speed;
        float to;
        uint32_t frames;  // glide length from 60
    } glides[] = {{0.0f, 72.0f, 480}, {0.0f, 48.0f, 480}, {1.0f, 84.0f, 960}};
    for (const auto& g : glides) {
        SCOPED_TRACE(g.to);
        GliderRig rig({0.01f, g.speed});
        rig.glider.StartVoice(0, 60.0f);
        rig.Run();
        rig.glider.StartVoice(1, g.to);
        uint32_t done = 0;
        // Stops on arrival, or after four times the expected length so that a stuck glide cannot
        // loop forever.
        for (size_t b = 0; rig.glider.GetCurrent(1) != g.to && done < 4 * g.frames; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            rig.Run(1, n);
            done += n;
            // Only points before the nominal end are compared with the line, since the last block
            // may run past it. At 240 of 480 frames from 60 to 72, the expected pitch is 66.
            if (done < g.frames) {
                const float expected = 60.0f + (g.to - 60.0f) * float(done) / float(g.frames);
                ASSERT_NEAR(rig.glider.GetCurrent(1), expected, 1e-3f) << "after " << done << " frames";
            }
        }
        EXPECT_GE(done, g.frames);
        // Arrival shows only at block ends. The varying pattern adds up to 436 frames, then 484,
        // so a 480-frame glide is seen to end at 484.
        EXPECT_LE(done, g.frames + kBlock) << "arrives within a block of the glide time";
        EXPECT_EQ(rig.glider.GetVoicePitch(1), g.to);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, GliderHostBlocks,
                         ::testing::Values(HostBlocks{"Full", {48}}, HostBlocks{"Sixteen", {16}},
                                           HostBlocks{"Four", {4}}, HostBlocks{"SeventeenFrameHost", {20, 16, 16, 16}},
                                           HostBlocks{"Varying", {4, 48, 12, 36, 8}}),
                         [](const auto& info) { return std::string(info.param.label); });

// "Quantize": the read pitch holds each whole semitone until the next is
// reached, rising (floor) and falling (ceil) alike.
TEST(Glider, QuantizeMovesInWholeSemitones) {
    for (const float to : {64.0f, 56.0f}) {
        SCOPED_TRACE(to);
        GliderRig rig({0.01f, 0.0f, 1.0f});
        rig.glider.StartVoice(0, 60.0f);
        rig.Run();
        rig.glider.StartVoice(1, to);
        float previous = 60.0f;
        // Twelve blocks outlast the 10-block glide, so the last read must be the target itself.
        // Four semitones over 10 blocks is 0.4 per block, which is why a read may never jump by
        // more than one semitone.
        for (int block = 0; block < 12; ++block) {
            rig.Run();
            const float read = rig.glider.GetVoicePitch(1);
            const float current = rig.glider.GetCurrent(1);
            EXPECT_EQ(read, std::round(read));
            // After three blocks the rising glide is near 61.2 and reads 61, while the falling one
            // is near 58.8 and reads 59.
            EXPECT_EQ(read, to > 60.0f ? std::floor(current) : std::ceil(current));
            EXPECT_LE(std::fabs(read - previous), 1.0f);
            EXPECT_EQ(rig.glider.GetOutput(0), read) << "glide outputs follow the last voice";
            previous = read;
        }
        EXPECT_EQ(previous, to);
    }
}

// A new voice starts from the last voice's glide position, or with
// "StartFromLastTarget" from where that voice is heading.
TEST(Glider, StartPointOfANewVoice) {
    for (const float fromTarget : {0.0f, 1.0f}) {
        GliderRig rig({0.01f, 0.0f, 0.0f, fromTarget});
        rig.glider.StartVoice(0, 60.0f);
        rig.Run();
        rig.glider.StartVoice(1, 72.0f);
        rig.Run(5);  // halfway: 66
        rig.glider.StartVoice(2, 48.0f);
        EXPECT_NEAR(rig.glider.GetCurrent(2), fromTarget > 0.5f ? 72.0f : 66.0f, 1e-4) << fromTarget;
        EXPECT_EQ(rig.glider.GetTarget(2), 48.0f);
    }
}

TEST(Glider, OffSoundsTheTargetAtOnce) {
    GliderRig rig({0.01f, 0.0f, 0.0f, 0.0f, 0.0f});
    rig.glider.StartVoice(0, 60.0f);
    rig.Run();
    rig.glider.StartVoice(1, 72.0f);
    // Read without running a block, so the target has to be in place as soon as the voice starts.
    EXPECT_EQ(rig.glider.GetVoicePitch(1), 72.0f);
    EXPECT_EQ(rig.glider.GetVoicePitch(5), TestGlider::kNoValue) << "a voice never started has no glide value";
}

TEST(Glider, ResetForgetsTheGlidePosition) {
    GliderRig rig({});
    rig.glider.StartVoice(0, 60.0f);
    rig.Run();
    rig.glider.Reset(false);
    // Without the reset this voice would start at 60 and glide; now it counts as a first note.
    rig.glider.StartVoice(1, 72.0f);
    EXPECT_EQ(rig.glider.GetCurrent(1), 72.0f);
}

// A voice that started without glide travel still reaches a retuned target.
TEST(Glider, RetunedVoiceReachesTheNewPitch) {
    for (const float time : {0.0f, 0.01f}) {
        SCOPED_TRACE(time);
        GliderRig rig({time});
        rig.glider.StartVoice(0, 60.0f);
        rig.Run();
        rig.glider.RetuneVoice(0, 60.5f);
        // The 10-block glide time plus one block of tolerance; the zero-time case has to fit as
        // well.
        EXPECT_LE(rig.BlocksToArrive(0), 11);
        EXPECT_EQ(rig.glider.GetVoicePitch(0), 60.5f);
    }
}

TEST(Glider, ProcessAllocatesNothing) {
    GliderRig rig({});
    rig.glider.StartVoice(0, 60.0f);
    rig.glider.StartVoice(1, 72.0f);
    // Counting starts after the rig is built, so allocations during setup are left out. Starting
    // and retuning a voice fall inside the counted span, and each run of 20 blocks covers both
    // moving and settled voices.
    test::ScopedAllocationCounter counter;
    rig.Run(20);
    rig.glider.StartVoice(2, 48.0f);
    rig.glider.RetuneVoice(2, 47.5f);
    rig.Run(20);
    EXPECT_EQ(counter.Stop(), 0u);
}

}  // namespace
}  // namespace Quillon::engine
