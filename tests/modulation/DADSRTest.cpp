// The delayed envelope: the delay in whole blocks, the gate falling during the
// delay, the retrigger policy, keyboard and velocity scaling, the output level.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modulation/DADSR.h"
#include "tests/modulation/EnvelopeTestSupport.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using Quillon::dsp::ADSR;
using Quillon::dsp::DADSR;
using Quillon::test::BlockDriver;

class DadsrRig {
public:
    explicit DadsrRig(float rate = 48000.0f, uint32_t block = 48, bool controlRate = false)
        : driver(dadsr, rate, block, DADSR::kNumDADSRInputs, 1) {
        dadsr.SetParameter(ADSR::kControlRate, controlRate ? 1.0f : 0.0f);
    }
    // Times in seconds (the raw envelope's records are pass-through).
    void Times(float attack, float decay, float sustain, float release) {
        dadsr.SetParameterPlain(ADSR::kAttack, attack);
        dadsr.SetParameterPlain(ADSR::kDecay, decay);
        dadsr.SetParameterPlain(ADSR::kSustain, sustain);
        dadsr.SetParameterPlain(ADSR::kRelease, release);
    }
    void Delay(float seconds) { dadsr.SetParameterPlain(DADSR::kDelayTime, seconds); }
    void Gate(bool on) { dadsr.SetParameter(DADSR::kDADSRGate, on ? 1.0f : 0.0f); }
    // A new note on a running voice: the gate falls and rises before the block.
    void Retrigger() {
        Gate(false);
        Gate(true);
    }
    const float* Block(uint32_t frames = 0) { return driver.Render(frames); }
    void Blocks(int n) {
        for (int b = 0; b < n; ++b)
            Block();
    }
    bool RunUntil(int32_t stage, int limit = 100000) {
        for (int b = 0; b < limit && dadsr.GetStage() != stage; ++b)
            Block();
        return dadsr.GetStage() == stage;
    }
    float OutState() { return dadsr.GetParameter(ADSR::kOutState); }

    DADSR dadsr{"ADSR"};
    BlockDriver driver;
};

// ------------------------------------------------------------- the delay

struct DelayCase {
    float rate;
    uint32_t blockSize;  // given to Init
    uint32_t frames;     // per rendered block
    float delay;         // seconds
    int expectedBlocks;  // ceil(delay x rate / frames)
};

class DelayInWholeBlocks : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayInWholeBlocks, TheAttackStartsCeilDelayTimesRateOverFramesBlocksLater) {
    const DelayCase& c = GetParam();
    DadsrRig rig(c.rate, c.blockSize);
    rig.Times(0.0f, 1.0f, 0.5f, 0.1f);
    rig.Delay(c.delay);
    rig.Gate(true);
    int block = 0;
    for (; block < c.expectedBlocks + 5; ++block) {
        const float* out = rig.Block(c.frames);
        if (out[0] > 0.0f) {
            EXPECT_EQ(out[0], 1.0f);  // a zero attack: full level at once
            break;
        }
        ASSERT_TRUE(Quillon::test::IsSilent(out, c.frames)) << "block " << block;
        ASSERT_EQ(rig.dadsr.GetDelayState(), block + 1 < c.expectedBlocks ? DADSR::kDelaying : DADSR::kRunning);
    }
    EXPECT_EQ(block, c.expectedBlocks);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayInWholeBlocks,
                         ::testing::Values(DelayCase{48000.0f, 48, 48, 0.0f, 0},      // no delay: the gate's block
                                           DelayCase{48000.0f, 48, 48, 0.01f, 10},    // exactly 10 blocks
                                           DelayCase{48000.0f, 48, 48, 0.0105f, 11},  // 10.5 rounds up
                                           DelayCase{48000.0f, 48, 24, 0.01f, 20},    // blocks of half the frames
                                           DelayCase{44100.0f, 44, 44, 0.1f, 101},    // 100.2 rounds up
                                           DelayCase{192000.0f, 192, 192, 1.0f, 1000},
                                           DelayCase{384000.0f, 384, 384, 4.0f, 4000}));

// A gate that falls while the delay runs ends the envelope: "OutState" 0 and
// silence, also when the inner envelope still held a stage from the note
// before (the voice would otherwise never finish).
struct CancelCase {
    const char* name;
    bool earlierNote;     // a first note reached the sustain before the retrigger
    bool releasedBefore;  // and was released before it
    bool retrigBehavior;  // "ConfRetrigBehavior" 1: the inner envelope runs during the delay
};

class GateFallsDuringTheDelay : public ::testing::TestWithParam<CancelCase> {};

TEST_P(GateFallsDuringTheDelay, EndsTheEnvelope) {
    const CancelCase& c = GetParam();
    DadsrRig rig;
    rig.Times(0.01f, 0.01f, 0.6f, 0.5f);
    rig.dadsr.SetParameter(DADSR::kConfRetrigBehavior, c.retrigBehavior ? 1.0f : 0.0f);
    if (c.earlierNote) {
        rig.Gate(true);
        ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
        if (c.releasedBefore) {
            rig.Gate(false);
            rig.Blocks(5);
            ASSERT_EQ(rig.dadsr.GetStage(), ADSR::kReleaseStage);
        }
    }
    rig.Delay(0.1f);
    rig.Retrigger();
    rig.Blocks(3);
    ASSERT_EQ(rig.dadsr.GetDelayState(), DADSR::kDelaying);
    rig.Gate(false);
    const float* out = rig.Block();
    EXPECT_TRUE(Quillon::test::IsSilent(out, 48));
    EXPECT_EQ(rig.dadsr.GetDelayState(), DADSR::kDelayIdle);
    EXPECT_EQ(rig.dadsr.GetStage(), ADSR::kIdle);
    EXPECT_EQ(rig.OutState(), 0.0f);
    EXPECT_EQ(rig.dadsr.GetParameter(ADSR::kGateIn), 0.0f);
    // And it stays so: nothing is left to start later.
    for (int b = 0; b < 200; ++b)
        ASSERT_TRUE(Quillon::test::IsSilent(rig.Block(), 48)) << "block " << b;
    EXPECT_EQ(rig.OutState(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, GateFallsDuringTheDelay,
                         ::testing::Values(CancelCase{"first_note", false, false, false},
                                           CancelCase{"retrigger_in_sustain", true, false, false},
                                           CancelCase{"retrigger_in_release", true, true, false},
                                           CancelCase{"retrigger_in_release_running_on", true, true, true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- retrigger policy

TEST(DADSR, LegatoRetriggerSkipsTheDelayAndContinuesFromTheLevel) {
    DadsrRig rig;
    rig.Times(0.05f, 0.05f, 0.5f, 0.2f);
    rig.dadsr.SetParameter(ADSR::kHardRetrig, 0.0f);
    rig.Gate(true);
    ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
    rig.Blocks(20);
    rig.Delay(0.1f);
    const float level = rig.dadsr.GetLastLevel();
    rig.Retrigger();
    const float* out = rig.Block();
    EXPECT_EQ(rig.dadsr.GetDelayState(), DADSR::kRunning);
    EXPECT_EQ(rig.dadsr.GetStage(), ADSR::kAttackStage);
    EXPECT_NEAR(out[0], level, 5e-3f);
    EXPECT_GT(out[47], out[0]);
}

TEST(DADSR, HardRetriggerIsSilentDuringTheDelayThenAttacksFromZero) {
    DadsrRig rig;
    rig.Times(0.05f, 0.05f, 0.5f, 0.2f);
    rig.Gate(true);
    ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
    rig.Blocks(20);
    rig.Delay(0.01f);  // 10 blocks
    rig.Retrigger();
    for (int b = 0; b < 10; ++b)
        ASSERT_TRUE(Quillon::test::IsSilent(rig.Block(), 48)) << "block " << b;
    // The inner envelope waited where it was.
    EXPECT_EQ(rig.dadsr.GetStage(), ADSR::kSustainStage);
    const float* out = rig.Block();
    EXPECT_EQ(rig.dadsr.GetStage(), ADSR::kAttackStage);
    EXPECT_LT(out[0], 1e-3f);
    EXPECT_GT(out[47], out[0]);
}

TEST(DADSR, WithRetrigBehaviorOneThePreviousEnvelopeRunsOnUnscaledDuringTheDelay) {
    DadsrRig rig;
    rig.Times(0.01f, 0.01f, 0.8f, 0.5f);
    rig.dadsr.SetParameter(DADSR::kConfRetrigBehavior, 1.0f);
    rig.dadsr.SetParameter(DADSR::kScale, 0.5f);
    rig.Gate(true);
    ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
    rig.Blocks(20);
    EXPECT_NEAR(rig.Block()[0], 0.4f, 1e-3f);  // sustain 0.8 x scale 0.5
    rig.Gate(false);
    rig.Blocks(5);
    rig.Delay(0.01f);
    rig.Retrigger();
    float previous = 1.0f;
    for (int b = 0; b < 10; ++b) {
        const float* out = rig.Block();
        ASSERT_EQ(rig.dadsr.GetStage(), ADSR::kReleaseStage);
        // The release's own level, not halved.
        ASSERT_NEAR(out[0], rig.dadsr.GetLastLevel(), 0.01f);
        ASSERT_GT(out[0], 0.5f);
        ASSERT_LE(out[47], previous);
        previous = out[47];
    }
    const float* out = rig.Block();
    EXPECT_EQ(rig.dadsr.GetStage(), ADSR::kAttackStage);
    EXPECT_LT(out[0], 1e-3f);
}

// ------------------------------------------------------------- scaling

struct ScalingCase {
    const char* name;
    float note;
    bool keyboardOn;
    float keyboardAmount;
    float velocity;
    bool velocityOn;
    float velocityAmount;
    double expectedSeconds;  // decay and release, each set to 0.5 s (normalised 0.5)
};

class TimeScaling : public ::testing::TestWithParam<ScalingCase> {};

// Samples spent in `stage` from now on (block resolution).
double SecondsIn(DadsrRig& rig, int32_t stage) {
    double seconds = 0.0;
    for (int b = 0; b < 100000 && rig.dadsr.GetStage() == stage; ++b) {
        rig.Block();
        seconds += 48.0 / 48000.0;
    }
    return seconds;
}

TEST_P(TimeScaling, ShiftsTheNormalisedDecayAndReleaseTimes) {
    const ScalingCase& c = GetParam();
    DadsrRig rig;
    rig.Times(0.0f, 0.5f, 0.5f, 0.5f);
    rig.dadsr.SetParameterPlain(DADSR::kKeyboardNote, c.note);
    rig.dadsr.SetParameter(DADSR::kKeyboardOn, c.keyboardOn ? 1.0f : 0.0f);
    rig.dadsr.SetParameterPlain(DADSR::kKeyboardTimeAmount, c.keyboardAmount);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityValue, c.velocity);
    rig.dadsr.SetParameter(DADSR::kVelocityOn, c.velocityOn ? 1.0f : 0.0f);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityTimeAmount, c.velocityAmount);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityScaleAmount, 0.0f);
    rig.Gate(true);
    rig.Block();  // attack (zero) and the start of the decay
    const double decay = SecondsIn(rig, ADSR::kDecayStage) + 48.0 / 48000.0;
    rig.Blocks(5);
    rig.Gate(false);
    rig.Block();  // the release starts
    const double release = SecondsIn(rig, ADSR::kReleaseStage) + 48.0 / 48000.0;
    constexpr double kBlockSeconds = 48.0 / 48000.0;
    EXPECT_NEAR(decay, c.expectedSeconds, 2.0 * kBlockSeconds);
    EXPECT_NEAR(release, c.expectedSeconds, 2.0 * kBlockSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeScaling,
    ::testing::Values(ScalingCase{"middle_c", 60.0f, true, 1.0f, 0.0f, false, 0.0f, 0.5},
                      ScalingCase{"three_octaves_up_full_amount", 96.0f, true, 1.0f, 0.0f, false, 0.0f, 0.0},
                      ScalingCase{"three_octaves_down_full_amount", 24.0f, true, 1.0f, 0.0f, false, 0.0f, 1.0},
                      ScalingCase{"one_octave_up_half_amount", 72.0f, true, 0.5f, 0.0f, false, 0.0f, 0.5 - 1.0 / 6.0},
                      ScalingCase{"keyboard_off", 96.0f, false, 1.0f, 0.0f, false, 0.0f, 0.5},
                      ScalingCase{"hard_note_lengthens", 60.0f, false, 0.0f, 127.0f, true, 0.3f, 0.8},
                      ScalingCase{"soft_note_unchanged", 60.0f, false, 0.0f, 0.0f, true, 0.3f, 0.5},
                      ScalingCase{"velocity_off", 60.0f, false, 0.0f, 127.0f, false, 0.3f, 0.5},
                      ScalingCase{"both", 96.0f, true, 0.25f, 127.0f, true, 0.5f, 0.75}),
    [](const ::testing::TestParamInfo<ScalingCase>& info) { return std::string(info.param.name); });

struct LevelCase {
    float velocity;
    float amount;
    float expected;
};

class VelocityLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(VelocityLevel, ScalesTheSustainedLevel) {
    const LevelCase& c = GetParam();
    DadsrRig rig;
    rig.Times(0.0f, 0.0f, 1.0f, 0.1f);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityValue, c.velocity);
    rig.dadsr.SetParameter(DADSR::kVelocityOn, 1.0f);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityScaleAmount, c.amount);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityTimeAmount, 0.0f);
    rig.Gate(true);
    const std::vector<float> out = rig.driver.RenderFor(0.1);
    EXPECT_NEAR(out.back(), c.expected, 1e-4f);
    EXPECT_NEAR(rig.dadsr.GetLevelScale(), c.expected, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Table, VelocityLevel,
                         ::testing::Values(LevelCase{127.0f, 1.0f, 1.0f}, LevelCase{64.0f, 1.0f, 64.0f / 127.0f},
                                           LevelCase{0.0f, 1.0f, 0.0f}, LevelCase{127.0f, -1.0f, 0.0f},
                                           LevelCase{64.0f, -1.0f, 1.0f - 64.0f / 127.0f}, LevelCase{64.0f, 0.0f, 1.0f},
                                           LevelCase{32.0f, 0.5f, 1.0f + 0.5f * (32.0f / 127.0f - 1.0f)}));

// Turning velocity scaling off takes the level back to full, instead of
// keeping the last velocity's factor on every later note.
TEST(DADSR, VelocityScalingOffRestoresTheFullLevel) {
    DadsrRig rig;
    rig.Times(0.0f, 0.0f, 1.0f, 0.1f);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityValue, 32.0f);
    rig.dadsr.SetParameter(DADSR::kVelocityOn, 1.0f);
    rig.dadsr.SetParameterPlain(DADSR::kVelocityScaleAmount, 1.0f);
    rig.Gate(true);
    EXPECT_NEAR(rig.driver.RenderFor(0.1).back(), 32.0f / 127.0f, 1e-4f);
    rig.dadsr.SetParameter(DADSR::kVelocityOn, 0.0f);
    const std::vector<float> glide = rig.driver.RenderFor(0.1);
    EXPECT_NEAR(glide.back(), 1.0f, 1e-4f);
    // Through the 5 ms level glide, not a jump.
    EXPECT_LT(Quillon::test::MaxStep(glide.data(), glide.size()), 0.05f);
}

// ------------------------------------------------------------- control rate

TEST(DADSR, ControlRateWritesAndScalesOnlyTheFirstSample) {
    DadsrRig rig(48000.0f, 48, true);
    rig.Times(0.0f, 0.0f, 0.6f, 0.1f);
    rig.dadsr.SetParameter(DADSR::kScale, 0.5f);
    rig.driver.RenderFor(0.1);
    rig.Gate(true);
    rig.driver.RenderFor(0.1);
    const float* out = rig.Block();
    EXPECT_NEAR(out[0], 0.3f, 1e-4f);
    for (uint32_t i = 1; i < 48; ++i)
        ASSERT_EQ(out[i], BlockDriver::kUntouched) << "sample " << i;
}

// The per-block level glide lasts the same time whatever the blocks' frame
// counts: each tick is as long as its block.
TEST(DADSR, ControlRateLevelGlideFollowsTheBlocksFrameCount) {
    std::vector<float> levels[2];
    const uint32_t frames[2] = {48, 16};
    for (int k = 0; k < 2; ++k) {
        DadsrRig rig(48000.0f, 48, true);
        rig.Times(0.0f, 0.0f, 1.0f, 0.1f);
        rig.Gate(true);
        rig.driver.RenderFor(0.05, frames[k]);
        rig.dadsr.SetParameter(DADSR::kScale, 0.2f);
        // The level at the start of every 48 frames, over 10 ms.
        for (uint32_t done = 0; done < 480; done += frames[k]) {
            const float* out = rig.Block(frames[k]);
            if ((done + frames[k]) % 48 == 0)  // the same elapsed time in both
                levels[k].push_back(out[0]);
        }
    }
    ASSERT_EQ(levels[0].size(), levels[1].size());
    for (size_t i = 0; i < levels[0].size(); ++i)
        EXPECT_NEAR(levels[0][i], levels[1][i], 0.02f) << "after " << i << " ms";
    EXPECT_NEAR(levels[0].back(), 0.2f, 0.8f * 0.02f);
}

}  // namespace
