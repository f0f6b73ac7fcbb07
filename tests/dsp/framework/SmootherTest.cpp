/*
 * Checks that three parameter smoothers give the same signal whether advanced by whole blocks or
 * one tick at a time, and that each meets its timing and lands exactly on its target. Scenarios
 * feed a parameterised test, which builds two identical smoothers and hands them to a shared
 * comparison loop. The remaining tests drive a single smoother and compare it with closed-form
 * values. The smoothers are configured in one order throughout: rate first, then coefficients,
 * then targets, because times in seconds become tick counts only through the rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/framework/Smoother.h"

using namespace Quillon::dsp;

namespace {

constexpr float kRate = 48000.0f;

enum class Kind { SRL, LPF, InterpLPF };

struct Scenario {
    const char* label;
    Kind kind;
    float time;
    uint32_t rampLength;  // InterpLPF only
    uint32_t blockSize;
    std::vector<float> targets;  // one SetTarget per block, in order; then held
    uint32_t blocks;
    // Tick accumulates one float rounding per step, the block forms compute
    // each value directly: the SRL allows a tenth of a step of drift.
    float tolerance;
};

// The block lengths decide which path is exercised. With a ramp of 48 and blocks of 12, a new
// target arrives before the previous ramp has ended; with a ramp of 16 and blocks of 64, the ramp
// ends inside the block. srl_rise runs 60 * 48 = 2880 frames for a 2400-tick rise, so holding the
// target is compared too.
const Scenario kScenarios[] = {
    {"srl_rise", Kind::SRL, 0.05f, 0, 48, {1.0f}, 60, 4e-5f},
    {"srl_fall_and_turn", Kind::SRL, 0.01f, 0, 16, {-0.5f, -0.5f, 0.3f, 0.3f, 0.31f}, 60, 2e-4f},
    {"srl_within_one_step", Kind::SRL, 0.05f, 0, 4, {1e-5f}, 3, 1e-9f},
    {"lpf_rise", Kind::LPF, 0.02f, 0, 48, {1.0f}, 100, 2e-6f},
    {"lpf_moving_target", Kind::LPF, 0.01f, 0, 32, {0.2f, 0.9f, 0.9f, -0.4f}, 120, 2e-6f},
    {"interp_block_equals_ramp", Kind::InterpLPF, 0.005f, 48, 48, {1.0f, 1.0f, 0.25f}, 40, 2e-6f},
    {"interp_blocks_shorter_than_ramp", Kind::InterpLPF, 0.005f, 48, 16, {1.0f}, 40, 2e-6f},
    {"interp_short_blocks_new_targets", Kind::InterpLPF, 0.002f, 48, 12, {0.5f, 0.8f, 0.1f, 0.1f, 0.9f}, 50, 2e-6f},
    {"interp_blocks_longer_than_ramp", Kind::InterpLPF, 0.003f, 16, 64, {1.0f, -1.0f}, 20, 2e-6f},
};

// Runs a scenario block by block with ProcessBlock and, on a twin, tick by tick.
template <class S>
void CompareBlockWithTicks(const Scenario& sc, S& block, S& ticks) {
    std::vector<float> out(sc.blockSize);
    for (uint32_t b = 0; b < sc.blocks; ++b) {
        if (b < sc.targets.size()) {
            block.SetTarget(sc.targets[b]);
            ticks.SetTarget(sc.targets[b]);
        }
        block.ProcessBlock(out.data(), sc.blockSize);
        for (uint32_t i = 0; i < sc.blockSize; ++i) {
            const float t = ticks.Tick();
            // The tolerance is absolute for values up to 1 in magnitude and relative above that. A
            // failed ASSERT leaves only this helper, which therefore has to return void.
            ASSERT_NEAR(out[i], t, sc.tolerance * std::max(1.0f, std::fabs(t)))
                << sc.label << " block " << b << " frame " << i;
        }
        // The state left behind must agree as well as the output, because the next block continues
        // from it.
        ASSERT_NEAR(double(block.GetCurrent()), double(ticks.GetCurrent()), double(sc.tolerance))
            << sc.label << " block " << b;
    }
}

class SmootherBlockTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SmootherBlockTest, ProcessBlockEqualsRepeatedTick) {
    const Scenario& sc = GetParam();
    switch (sc.kind) {
    case Kind::SRL: {
        SmootherSRL a(sc.time, 1, 1.0f), b(sc.time, 1, 1.0f);
        for (auto* s : {&a, &b}) {
            s->SetRate(kRate);
            s->UpdateCoefficients();
        }
        CompareBlockWithTicks(sc, a, b);
        break;
    }
    case Kind::LPF: {
        SmootherLPF a(sc.time, 1), b(sc.time, 1);
        for (auto* s : {&a, &b}) {
            s->SetRate(kRate);
            s->UpdateCoefficients();
        }
        CompareBlockWithTicks(sc, a, b);
        break;
    }
    case Kind::InterpLPF: {
        SmootherInterpLPF a(sc.time, 1, sc.rampLength), b(sc.time, 1, sc.rampLength);
        for (auto* s : {&a, &b}) {
            s->SetRate(kRate);
            s->UpdateCoefficients();
            // Both twins start from a settled 0, so the first target starts a full ramp in each.
            s->Reset(0.0f);
        }
        CompareBlockWithTicks(sc, a, b);
        break;
    }
    }
}

// The labels become test names, so they must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, SmootherBlockTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SmootherInterpLPF, ShortBlocksNeverOvershootTheTarget) {
    // Owners set the ramp to the block size; a host block that is shorter (a
    // split block) must still end the ramp on the target, not past it.
    for (uint32_t block : {4u, 16u, 20u, 44u}) {
        // Blocks of 4 and 16 divide the 48-tick ramp evenly; 20 and 44 do not, so the ramp ends
        // partway through a block, for example 8 frames into the third block of 20.
        SmootherInterpLPF s(0.002, 1, 48);
        s.SetRate(kRate);
        s.UpdateCoefficients();
        s.Reset(0.0f);
        s.SetTarget(1.0f);
        std::vector<float> out(block);
        float peak = 0.0f;
        for (int b = 0; b < 200; ++b) {
            s.ProcessBlock(out.data(), block);
            for (float v : out)
                peak = std::max(peak, v);
        }
        EXPECT_LE(peak, 1.0f) << "block " << block;
        // Even the shortest blocks give 200 * 4 = 800 frames, 752 of them after the ramp, so the
        // output must have landed exactly on the target.
        EXPECT_EQ(s.GetCurrent(), 1.0) << "block " << block;
    }
}

TEST(SmootherSRL, FullRangeTakesItsTime) {
    SmootherSRL s(0.05f, 1, 1.0f);
    s.SetRate(kRate);
    s.UpdateCoefficients();
    EXPECT_FLOAT_EQ(s.GetStep(), 1.0f / 2400.0f);
    s.SetTarget(1.0f);
    int ticks = 0;
    // The tick that returns 1.0 ends the loop uncounted, hence the ticks + 1 below. The cap of
    // 5000 keeps a smoother that never arrives from hanging the test.
    while (s.Tick() != 1.0f && ticks < 5000)
        ++ticks;
    EXPECT_NEAR(ticks + 1, 2400, 1);

    SmootherSRL b(0.05f, 1, 1.0f);
    b.SetRate(kRate);
    b.UpdateCoefficients();
    b.SetTarget(1.0f);
    std::vector<float> out(48);
    b.ProcessBlock(out.data(), 48);
    // The last of 48 frames has taken 48 steps of 1/2400, which is 0.02, so the first frame
    // already includes one step.
    EXPECT_NEAR(out[47], 0.02f, 1e-6f);
    EXPECT_NEAR(b.GetCurrent(), 0.02f, 1e-6f);
}

TEST(SmootherLPF, ReachesE5AfterItsTimeThenSnaps) {
    SmootherLPF s(0.01, 1);
    s.SetRate(kRate);
    s.UpdateCoefficients();
    s.SetTarget(1.0f);
    for (int i = 0; i < 480; ++i)
        s.Tick();
    // 0.01 s is 480 ticks, after which 1 - e^-5 = 0.99326 of the distance is covered.
    EXPECT_NEAR(s.GetCurrent(), 0.99326, 2e-4);
    for (int i = 0; i < 48000 && s.GetCurrent() != 1.0; ++i)
        s.Tick();
    EXPECT_EQ(s.GetCurrent(), 1.0);
    // Repeating a target that has already been reached must leave epsilon unchanged.
    const double eps = s.GetEpsilon();
    s.SetTarget(1.0f);
    EXPECT_EQ(s.GetEpsilon(), eps);
}

TEST(SmootherInterpLPF, RampReachesTargetAfterNTicksAndOutputTrailsIt) {
    // 0.5 ms: the start transient has died out well before the ramp ends.
    SmootherInterpLPF s(0.0005, 1, 48);
    s.SetRate(kRate);
    s.UpdateCoefficients();
    s.Reset(0.0f);
    s.SetTarget(1.0f);
    const double a = s.GetPole();
    // A one-pole filter following a ramp of slope r settles at a constant distance a * r / (1 - a)
    // behind it. With a = 0.8 that would be 4 ramp steps, or 4/48 = 0.083.
    const double lag = a * (1.0 / 48.0) / (1.0 - a);
    for (int i = 0; i < 47; ++i)
        s.Tick();
    EXPECT_NEAR(s.GetRampValue(), 47.0 / 48.0, 1e-12);
    EXPECT_NEAR(s.GetRampValue() - s.GetCurrent(), lag, 1e-3);
    // The 48th tick must give exactly 1.0, not a sum of 48 rounded steps that is merely close.
    s.Tick();
    EXPECT_EQ(s.GetRampValue(), 1.0);
    // Setting the value the ramp already has starts nothing.
    s.SetTarget(1.0f);
    EXPECT_EQ(s.GetRampValue(), 1.0);

    // Reset also discards the earlier target of 1.0, so the whole block is exactly 0.3 with no
    // glide.
    s.Reset(0.3f);
    std::vector<float> out(48);
    s.ProcessBlock(out.data(), 48);
    for (float v : out)
        EXPECT_EQ(v, 0.3f);
}

}  // namespace
