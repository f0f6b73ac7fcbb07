// The four-stage envelope generator: curve arithmetic, every stage transition,
// zero and very long stage times, control rate and the sustain glide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "modulation/ADSR.h"
#include "modulation/EnvelopeMath.h"
#include "tests/modulation/EnvelopeTestSupport.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using Quillon::dsp::ADSR;
using Quillon::dsp::ProcessContext;
using Quillon::test::BlockDriver;
namespace env = Quillon::dsp::envelope;

// ------------------------------------------------------------- curve arithmetic

TEST(EnvelopeMath, FastExpAndLogFollowTheLibraryFunctions) {
    double worstExp = 0.0;
    for (float x = -30.0f; x <= 30.0f; x += 0.01f) {
        const double exact = std::exp2(double(x));
        worstExp = std::max(worstExp, std::fabs(env::FastExp2(x) - exact) / exact);
    }
    // The cubic's own error: 6e-4 relative at worst.
    EXPECT_LT(worstExp, 1e-3);
    EXPECT_EQ(env::FastExp2(-126.5f), 0.0f);
    EXPECT_EQ(env::FastExp2(-1000.0f), 0.0f);
    // A negative integer takes the upper end of the cubic, which is 2 as well.
    EXPECT_NEAR(env::FastExp2(-3.0f), 0.125f, 0.125f * 1e-3f);

    double worstLog = 0.0;
    for (float y = 1e-6f; y < 1e6f; y *= 1.01f)
        worstLog = std::max(worstLog, std::fabs(env::FastLog2(y) - std::log2(double(y))));
    // The logarithm's cubic is coarser: 5e-3 at worst (in log2 units).
    EXPECT_LT(worstLog, 6e-3);
}

class CurveShape : public ::testing::TestWithParam<float> {};

TEST_P(CurveShape, RunsFromZeroToOneMonotonicallyAndBendsTheRightWay) {
    const float c = GetParam();
    env::Curve curve;
    curve.Set(c);
    EXPECT_NEAR(curve(0.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(curve(1.0f), 1.0f, 1e-3f);
    float previous = curve(0.0f);
    for (int i = 1; i <= 1000; ++i) {
        const float phase = float(i) / 1000.0f;
        const float g = curve(phase);
        EXPECT_GE(g, previous) << "phase " << phase;
        previous = g;
        if (std::fabs(c) < env::Curve::kStraightBelow) {
            EXPECT_EQ(g, phase);
        } else {
            const double held = std::clamp(double(c), -20.0, 20.0);  // the knob range
            const double exact = std::expm1(held * phase) / std::expm1(held);
            EXPECT_NEAR(g, exact, 1e-3) << "phase " << phase;
        }
    }
    if (c <= -env::Curve::kStraightBelow) {
        EXPECT_GT(curve(0.5f), 0.5f);
    }
    if (c >= env::Curve::kStraightBelow) {
        EXPECT_LT(curve(0.5f), 0.5f);
    }
}

// The four-lane form used by the stage loops, on both SIMD back ends, follows
// the scalar form (to a float rounding).
template <class O>
float WorstLaneDifference(const env::Curve& curve) {
    float worst = 0.0f;
    for (int i = 0; i + 4 <= 1000; i += 4) {
        alignas(16) float phases[4], lanes[4];
        for (int j = 0; j < 4; ++j)
            phases[j] = float(i + j) / 999.0f;
        O::Store(lanes, curve.Apply<O>(O::Load(phases)));
        for (int j = 0; j < 4; ++j)
            worst = std::max(worst, std::fabs(lanes[j] - curve(phases[j])));
    }
    return worst;
}

TEST_P(CurveShape, FourLaneFormMatchesTheScalarOneOnBothBackEnds) {
    env::Curve curve;
    curve.Set(GetParam());
    EXPECT_LT(WorstLaneDifference<Quillon::simd::ScalarOps>(curve), 1e-6f);
    EXPECT_LT(WorstLaneDifference<Quillon::simd::NativeOps>(curve), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Curvatures, CurveShape,
                         ::testing::Values(-20.0f, -5.0f, -0.5f, -0.009f, 0.0f, 0.009f, 0.5f, 5.0f, 20.0f, 1000.0f));

// ------------------------------------------------------------- a small rig

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

class AdsrRig {
public:
    explicit AdsrRig(float rate = kRate, uint32_t block = kBlock) : driver(adsr, rate, block, 7, 1) {
        adsr.SetParameter(ADSR::kControlRate, 0.0f);
    }
    void Times(float attack, float decay, float sustain, float release) {
        adsr.SetParameterPlain(ADSR::kAttack, attack);
        adsr.SetParameterPlain(ADSR::kDecay, decay);
        adsr.SetParameterPlain(ADSR::kSustain, sustain);
        adsr.SetParameterPlain(ADSR::kRelease, release);
    }
    void Gate(bool on) { adsr.SetParameter(ADSR::kGateIn, on ? 1.0f : 0.0f); }
    const float* Block(uint32_t frames = 0) { return driver.Render(frames); }
    // Renders until the envelope is in `stage`, at most `limit` blocks; true
    // when it got there.
    bool RunUntil(int32_t stage, int limit = 100000) {
        for (int b = 0; b < limit; ++b) {
            if (adsr.GetStage() == stage)
                return true;
            Block();
        }
        return adsr.GetStage() == stage;
    }
    float OutState() { return adsr.GetParameter(ADSR::kOutState); }

    ADSR adsr{"ADSR"};
    BlockDriver driver;
};

// ------------------------------------------------------------- transitions

enum class Event { GateOn, GateOff, AdrOn, AdrOff };

struct TransitionCase {
    const char* name;
    int32_t from;  // stage reached before the last step
    bool hardRetrig;
    bool adr;                               // one-shot mode from the start
    std::vector<std::vector<Event>> steps;  // events before each block; the last block is checked
    int32_t to;                             // stage after the last block
    bool fromZero;                          // the last block starts again from level 0 (else it continues the level)
};

void Apply(AdsrRig& rig, Event e) {
    switch (e) {
    case Event::GateOn: rig.Gate(true); break;
    case Event::GateOff: rig.Gate(false); break;
    case Event::AdrOn: rig.adsr.SetParameter(ADSR::kADRMode, 1.0f); break;
    case Event::AdrOff: rig.adsr.SetParameter(ADSR::kADRMode, 0.0f); break;
    }
}

class StageTransition : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(StageTransition, MovesToTheRightStageWithoutAJump) {
    const TransitionCase& t = GetParam();
    AdsrRig rig;
    rig.Times(0.1f, 0.1f, 0.5f, 0.2f);
    rig.adsr.SetParameter(ADSR::kHardRetrig, t.hardRetrig ? 1.0f : 0.0f);
    rig.adsr.SetParameter(ADSR::kADRMode, t.adr ? 1.0f : 0.0f);
    rig.Block();
    if (t.from != ADSR::kIdle) {
        rig.Gate(true);
        rig.Block();
        // The release is reached through the sustain, or by itself in one-shot.
        const bool viaSustain = t.from == ADSR::kReleaseStage && !t.adr;
        ASSERT_TRUE(rig.RunUntil(viaSustain ? int32_t(ADSR::kSustainStage) : t.from));
        for (int b = 0; b < 10; ++b)  // a little way into the stage
            rig.Block();
        if (viaSustain) {
            rig.Gate(false);
            for (int b = 0; b < 10; ++b)
                rig.Block();
        }
        ASSERT_EQ(rig.adsr.GetStage(), t.from);
    }
    float before = 0.0f;
    const float* out = nullptr;
    for (const auto& step : t.steps) {
        before = rig.adsr.GetLastLevel();
        for (const Event e : step)
            Apply(rig, e);
        out = rig.Block();
    }
    EXPECT_EQ(rig.adsr.GetStage(), t.to);
    EXPECT_FLOAT_EQ(rig.OutState(), float(t.to) / 4.0f);
    // The steepest per-sample step of these curves at 48 kHz is about 0.004.
    constexpr float kContinuous = 0.01f;
    if (t.fromZero) {
        EXPECT_LT(out[0], kContinuous);
        if (t.from != ADSR::kIdle) {
            EXPECT_GT(before, 0.2f) << "the case should start from an audible level";
        }
    } else {
        EXPECT_NEAR(out[0], before, kContinuous);
    }
    EXPECT_LT(Quillon::test::MaxStep(out, kBlock), kContinuous);
}

using E = Event;
// A retrigger as the owner sends it: the gate falls and rises again before
// the next block.
const std::vector<Event> kRetrigger = {Event::GateOff, Event::GateOn};
constexpr int32_t kIdle = ADSR::kIdle, kA = ADSR::kAttackStage, kD = ADSR::kDecayStage, kS = ADSR::kSustainStage,
                  kR = ADSR::kReleaseStage;

INSTANTIATE_TEST_SUITE_P(
    Table, StageTransition,
    ::testing::Values(
        TransitionCase{"gate_on_in_idle", kIdle, true, false, {{E::GateOn}}, kA, true},
        TransitionCase{"hard_retrigger_in_attack", kA, true, false, {kRetrigger}, kA, true},
        TransitionCase{"soft_retrigger_in_attack", kA, false, false, {kRetrigger}, kA, false},
        TransitionCase{"hard_retrigger_in_decay", kD, true, false, {kRetrigger}, kA, true},
        TransitionCase{"soft_retrigger_in_decay", kD, false, false, {kRetrigger}, kA, false},
        TransitionCase{"hard_retrigger_in_sustain", kS, true, false, {kRetrigger}, kA, true},
        TransitionCase{"soft_retrigger_in_sustain", kS, false, false, {kRetrigger}, kA, false},
        TransitionCase{"hard_retrigger_in_release", kR, true, false, {kRetrigger}, kA, true},
        TransitionCase{"soft_retrigger_in_release", kR, false, false, {kRetrigger}, kA, false},
        TransitionCase{"gate_off_in_attack", kA, true, false, {{E::GateOff}}, kR, false},
        TransitionCase{"gate_off_in_decay", kD, true, false, {{E::GateOff}}, kR, false},
        TransitionCase{"gate_off_in_sustain", kS, true, false, {{E::GateOff}}, kR, false},
        TransitionCase{"one_shot_ignores_gate_off_in_attack", kA, true, true, {{E::GateOff}}, kA, false},
        TransitionCase{"one_shot_ignores_gate_off_in_decay", kD, true, true, {{E::GateOff}}, kD, false},
        TransitionCase{"one_shot_hard_retrigger_in_release", kR, true, true, {kRetrigger}, kA, true},
        TransitionCase{"one_shot_turned_on_in_sustain", kS, true, false, {{E::AdrOn}}, kR, false},
        TransitionCase{"one_shot_turned_on_in_decay", kD, true, false, {{E::AdrOn}}, kD, false},
        TransitionCase{"one_shot_turned_on_in_idle", kIdle, true, false, {{E::AdrOn}}, kIdle, true},
        // The gate fell while one-shot ignored it; leaving one-shot releases
        // from the level reached.
        TransitionCase{"one_shot_off_after_gate_off_in_attack", kA, true, true, {{E::GateOff}, {E::AdrOff}}, kR, false},
        TransitionCase{"one_shot_off_after_gate_off_in_decay", kD, true, true, {{E::GateOff}, {E::AdrOff}}, kR, false},
        // One-shot turned on with the gate off (after the release began) keeps
        // the release going.
        TransitionCase{"one_shot_on_in_release", kR, true, false, {{E::AdrOn}}, kR, false},
        // A gate that only falls and rises between blocks is no retrigger.
        TransitionCase{"gate_on_again_in_sustain", kS, true, false, {{E::GateOn}}, kS, false}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return std::string(info.param.name); });

// In one-shot mode the decay runs into the release and the envelope ends by
// itself, never sustaining, whatever the gate does.
TEST(ADSR, OneShotRunsAttackDecayReleaseAndEndsByItself) {
    AdsrRig rig;
    rig.Times(0.01f, 0.02f, 0.5f, 0.03f);
    rig.adsr.SetParameter(ADSR::kADRMode, 1.0f);
    rig.Gate(true);
    rig.Block();
    rig.Gate(false);
    std::vector<int32_t> seen;
    for (int b = 0; b < 200; ++b) {
        rig.Block();
        const int32_t s = rig.adsr.GetStage();
        if (seen.empty() || seen.back() != s)
            seen.push_back(s);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{ADSR::kAttackStage, ADSR::kDecayStage, ADSR::kReleaseStage, ADSR::kIdle}));
    EXPECT_EQ(rig.OutState(), 0.0f);
}

// ------------------------------------------------------------- times

TEST(ADSR, ReleaseLinkTakesTheDecaysTimeAndCurve) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "linked" : "own release");
        AdsrRig rig;
        rig.Times(0.01f, 0.05f, 0.5f, 0.5f);
        rig.adsr.SetParameterPlain(ADSR::kDecayCurve, 0.0f);  // straight decay
        rig.adsr.SetParameter(ADSR::kReleaseLink, link ? 1.0f : 0.0f);
        rig.Gate(true);
        ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
        for (int b = 0; b < 100; ++b)
            rig.Block();
        rig.Gate(false);
        std::vector<float> release;
        while (release.size() < 48000) {
            const float* o = rig.Block();
            release.insert(release.end(), o, o + kBlock);
        }
        const size_t expected = link ? 2400 : 24000;  // 0.05 s or 0.5 s at 48 kHz
        size_t end = 0;
        while (end < release.size() && release[end] > 0.0f)
            ++end;
        EXPECT_NEAR(double(end), double(expected), 2.0);
        // Halfway: a straight release is at half the level, the default
        // release curve (-5) well below it.
        const float half = release[expected / 2];
        if (link) {
            EXPECT_NEAR(half, 0.25f, 0.01f);
        } else {
            EXPECT_LT(half, 0.1f);
        }
    }
}

struct ZeroTimeCase {
    const char* name;
    float attack, decay, release;
    bool releaseFromSustain;      // gate off once in the sustain
    std::vector<float> expected;  // first samples after the event (gate on, or gate off)
    int32_t stageAfter;
};

class ZeroTimes : public ::testing::TestWithParam<ZeroTimeCase> {};

TEST_P(ZeroTimes, WriteOneValueAndMoveOn) {
    const ZeroTimeCase& z = GetParam();
    AdsrRig rig;
    rig.Times(z.attack, z.decay, 0.5f, z.release);
    rig.driver.RenderFor(0.1);  // the sustain level settles
    rig.Gate(true);
    const float* out = rig.Block();
    if (z.releaseFromSustain) {
        ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
        for (int b = 0; b < 20; ++b)
            rig.Block();
        rig.Gate(false);
        out = rig.Block();
    }
    for (size_t i = 0; i < z.expected.size(); ++i)
        EXPECT_NEAR(out[i], z.expected[i], 1e-4f) << "sample " << i;
    EXPECT_EQ(rig.adsr.GetStage(), z.stageAfter);
    EXPECT_TRUE(Quillon::test::AllFinite(out, kBlock));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZeroTimes,
    ::testing::Values(
        // The first attack step writes 1, the decay starts on the next (still 1
        // at its phase 0, then falling).
        ZeroTimeCase{"attack", 0.0f, 0.1f, 0.1f, false, {1.0f, 1.0f}, ADSR::kDecayStage},
        // The decay writes 1 once and ends; the sustain level follows.
        ZeroTimeCase{"attack_and_decay", 0.0f, 0.0f, 0.1f, false, {1.0f, 1.0f, 0.5f}, ADSR::kSustainStage},
        // The release writes the held level once, then idle.
        ZeroTimeCase{"release", 0.01f, 0.01f, 0.0f, true, {0.5f, 0.0f, 0.0f}, ADSR::kIdle}),
    [](const ::testing::TestParamInfo<ZeroTimeCase>& info) { return std::string(info.param.name); });

// A 200 s stage at the highest rates: the phase advances every block (a
// single-precision phase stalls there) and the stage ends on time.
struct LongStageCase {
    float rate;
    bool release;  // the release (else the attack) is the 200 s stage
};

class LongStage : public ::testing::TestWithParam<LongStageCase> {};

TEST_P(LongStage, AdvancesEveryBlockAndEndsOnTime) {
    const LongStageCase& c = GetParam();
    const uint32_t block = Quillon::test::EngineBlockSize(c.rate);
    AdsrRig rig(c.rate, block);
    constexpr float kLong = 200.0f;
    rig.Times(c.release ? 0.0f : kLong, 0.0f, 0.8f, c.release ? kLong : 0.0f);
    rig.Gate(true);
    rig.Block();
    if (c.release) {
        ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage, 10));
        rig.Gate(false);
    }
    const int32_t stage = c.release ? ADSR::kReleaseStage : ADSR::kAttackStage;
    const double expectedBlocks = double(kLong) * double(c.rate) / double(block);
    double previousPhase = -1.0;
    float previousLevel = c.release ? 1.0f : 0.0f;
    uint64_t blocks = c.release ? 0 : 1;  // the attack began with the gate's block
    while (true) {
        const float* out = rig.Block();
        ++blocks;
        if (rig.adsr.GetStage() != stage)
            break;
        ASSERT_GT(rig.adsr.GetPhase(), previousPhase) << "stalled after " << blocks << " blocks";
        previousPhase = rig.adsr.GetPhase();
        // The level moves the right way (within the curve's float resolution).
        if (c.release)
            ASSERT_LE(out[block - 1], previousLevel + 1e-6f);
        else
            ASSERT_GE(out[block - 1], previousLevel - 1e-6f);
        previousLevel = out[block - 1];
        ASSERT_LT(double(blocks), expectedBlocks + 2.0) << "the stage did not end";
    }
    EXPECT_NEAR(double(blocks), expectedBlocks, 1.0);
    if (c.release) {
        EXPECT_EQ(rig.OutState(), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LongStage,
                         ::testing::Values(LongStageCase{192000.0f, true}, LongStageCase{192000.0f, false},
                                           LongStageCase{384000.0f, true}));

// The steps are kept between blocks while nothing moves: a time modulation
// that stops, a knob set again and a block of another length each bring the
// step the plain time gives back at once.
TEST(ADSR, StepFollowsTheTimeAgainWhenModulationStopsAKnobMovesOrTheBlockChanges) {
    AdsrRig rig;
    rig.Times(0.25f, 0.5f, 0.8f, 0.5f);
    rig.Gate(true);
    rig.Block();
    auto advance = [&](uint32_t frames = 0) {
        const double before = rig.adsr.GetPhase();
        rig.Block(frames);
        return rig.adsr.GetPhase() - before;
    };
    const double knob = double(kBlock) / (0.25 * double(kRate));  // a 0.25 s attack: this much per block
    EXPECT_NEAR(advance(), knob, 1e-9);
    rig.driver.Modulate(ADSR::kAttack, 0.25f);  // 0.5 s
    EXPECT_NEAR(advance(), knob / 2.0, 1e-9);
    EXPECT_NEAR(advance(), knob / 2.0, 1e-9);
    rig.driver.ClearInput(ADSR::kAttack);
    EXPECT_NEAR(advance(), knob, 1e-9);
    EXPECT_NEAR(advance(), knob, 1e-9);
    rig.adsr.SetParameterPlain(ADSR::kAttack, 1.0f);
    EXPECT_NEAR(advance(), knob / 4.0, 1e-9);
    EXPECT_NEAR(advance(kBlock / 2), knob / 8.0, 1e-9);
    EXPECT_NEAR(advance(), knob / 4.0, 1e-9);
    EXPECT_EQ(rig.adsr.GetStage(), ADSR::kAttackStage);
}

// ------------------------------------------------------------- control rate, glide

TEST(ADSR, ControlRateWritesOneValuePerBlockAndStepsByTheBlocksFrames) {
    AdsrRig rig;
    rig.adsr.SetParameter(ADSR::kControlRate, 1.0f);
    rig.Times(1.0f, 1.0f, 0.5f, 1.0f);
    rig.adsr.SetParameterPlain(ADSR::kAttackCurve, 0.0f);
    rig.Gate(true);
    const float* out = rig.Block();
    EXPECT_EQ(out[0], 0.0f);  // the attack's first step
    for (uint32_t i = 1; i < kBlock; ++i)
        ASSERT_EQ(out[i], BlockDriver::kUntouched) << "sample " << i;
    EXPECT_NEAR(rig.adsr.GetPhase(), 48.0 / 48000.0, 1e-12);
    // A block of half the frames steps half as far.
    rig.Block(24);
    EXPECT_NEAR(rig.adsr.GetPhase(), 72.0 / 48000.0, 1e-12);
    // The next block's value is the straight attack at that phase.
    out = rig.Block();
    EXPECT_NEAR(out[0], 72.0f / 48000.0f, 1e-6f);
    // The 1 s attack ends when 48000 frames have passed.
    int blocks = 3;
    while (rig.adsr.GetStage() == ADSR::kAttackStage && blocks < 2000) {
        rig.Block();
        ++blocks;
    }
    // 1001 blocks: 47880 frames after the first three blocks' 120.
    EXPECT_EQ(blocks, 1001);
}

TEST(ADSR, ABlockOfNoFramesChangesNothingButTheReadOuts) {
    AdsrRig rig;
    rig.Times(0.1f, 0.1f, 0.5f, 0.1f);
    rig.Gate(true);
    for (int b = 0; b < 5; ++b)
        rig.Block();
    const double phase = rig.adsr.GetPhase();
    const float level = rig.adsr.GetLastLevel();
    float untouched = BlockDriver::kUntouched;
    float* outputs[] = {&untouched};
    ProcessContext c;
    c.outputs = outputs;
    c.numOutputs = 1;
    c.numFrames = 0;
    EXPECT_TRUE(rig.adsr.RunBlock(c));
    EXPECT_EQ(rig.adsr.GetPhase(), phase);
    EXPECT_EQ(rig.adsr.GetLastLevel(), level);
    EXPECT_EQ(untouched, BlockDriver::kUntouched);
    EXPECT_FLOAT_EQ(rig.OutState(), 0.25f);
}

TEST(ADSR, SustainChangesGlideOverABlockAndTenMilliseconds) {
    AdsrRig rig;
    rig.Times(0.0f, 0.0f, 0.2f, 0.1f);
    rig.Gate(true);
    ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
    for (int b = 0; b < 100; ++b)
        rig.Block();
    rig.adsr.SetParameterPlain(ADSR::kSustain, 0.8f);
    const std::vector<float> glide = rig.driver.RenderFor(0.05);
    EXPECT_LE(Quillon::test::MaxStep(glide.data(), glide.size()), 0.6f / float(kBlock) + 1e-4f);
    for (size_t i = 1; i < glide.size(); ++i)
        ASSERT_GE(glide[i], glide[i - 1]) << "sample " << i;
    // One block of ramp, then 10 ms leave e^-5 (0.7 %) of the step.
    EXPECT_NEAR(glide[kBlock + 480], 0.8f, 0.6f * 0.01f);
    EXPECT_NEAR(glide.back(), 0.8f, 1e-4f);
}

TEST(ADSR, RetriggeredIsSetOnlyByTheUpdateInWhichTheGateRose) {
    AdsrRig rig;
    rig.Times(0.1f, 0.1f, 0.5f, 0.1f);
    rig.Block();
    EXPECT_FALSE(rig.adsr.retriggered);
    rig.Gate(true);
    rig.Block();
    EXPECT_TRUE(rig.adsr.retriggered);
    rig.Block();
    EXPECT_FALSE(rig.adsr.retriggered);
    rig.Gate(false);
    rig.Block();
    EXPECT_FALSE(rig.adsr.retriggered);
}

// A soft retrigger continues the attack from the present level, whatever the
// attack's curvature (the inverse curve through the fast logarithm).
TEST(ADSR, SoftRetriggerContinuesFromThePresentLevelForEveryCurvature) {
    for (const float curve : {-20.0f, -5.0f, 0.0f, 5.0f, 20.0f}) {
        SCOPED_TRACE(curve);
        AdsrRig rig;
        rig.Times(0.5f, 0.05f, 0.6f, 0.1f);
        rig.adsr.SetParameter(ADSR::kHardRetrig, 0.0f);
        rig.adsr.SetParameterPlain(ADSR::kAttackCurve, curve);
        rig.adsr.SetParameterPlain(ADSR::kAttack, 0.0f);
        rig.Gate(true);
        ASSERT_TRUE(rig.RunUntil(ADSR::kSustainStage));
        for (int b = 0; b < 20; ++b)
            rig.Block();
        rig.adsr.SetParameterPlain(ADSR::kAttack, 0.5f);
        rig.Gate(false);
        rig.Block();
        const float level = rig.adsr.GetLastLevel();
        rig.Gate(true);
        const float* out = rig.Block();
        EXPECT_NEAR(out[0], level, 2e-3f);
        EXPECT_GT(out[kBlock - 1], out[0]);
    }
}

// At level 1 a soft retrigger finds the attack's end: one step of 1.0, then
// the decay.
TEST(ADSR, SoftRetriggerAtFullLevelEndsTheAttackAtOnce) {
    AdsrRig rig;
    rig.Times(0.0f, 1.0f, 1.0f, 0.1f);  // a decay to 1 holds the level at 1
    rig.adsr.SetParameter(ADSR::kHardRetrig, 0.0f);
    rig.driver.RenderFor(0.1);
    rig.Gate(true);
    rig.Block();
    ASSERT_EQ(rig.adsr.GetLastLevel(), 1.0f);
    rig.adsr.SetParameterPlain(ADSR::kAttack, 0.5f);
    rig.Gate(false);
    rig.Gate(true);
    const float* out = rig.Block();
    EXPECT_NEAR(out[0], 1.0f, 1e-6f);
    EXPECT_EQ(rig.adsr.GetStage(), ADSR::kDecayStage);
}

TEST(ADSR, NegativeTimesCountAsZero) {
    AdsrRig rig;
    rig.Times(-1.0f, -1.0f, 0.5f, -1.0f);
    rig.Gate(true);
    const float* out = rig.Block();
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(rig.adsr.GetStage(), ADSR::kSustainStage);
    rig.Gate(false);
    rig.Block();
    EXPECT_EQ(rig.adsr.GetStage(), ADSR::kIdle);
}

}  // namespace
