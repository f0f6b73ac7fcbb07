/*
 * Checks a stereo width module against gains worked out by hand. The mid part of the signal keeps
 * gain 1 and the side part gets twice the width, before an optional level compensation. A third
 * input is added to the width setting. Parameters are set before Init, and the width reached in
 * one run carries over to the next until Reset.
 */
#include "dsp/util/StereoEnhancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/util/ModuleRunner.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::dsp {
namespace {

using test::RunModule;
using test::SineWave;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;

TEST(StereoEnhancer, NeutralWidthIsTheIdentity) {
    // The width is left at its default of 0.5, where the side gain 2 * 0.5 is 1. The compensation
    // factor is 1 there too, so both switch settings must return the input.
    for (bool compensation : {true, false}) {
        StereoEnhancer m("Width");
        m.SetParameterPlain(StereoEnhancer::kConfGainComp, compensation ? 1.0f : 0.0f);
        m.Init(kBlock, kRate);
        const auto l = SineWave(960, 440.0, kRate, 0.8), r = SineWave(960, 1234.0, kRate, 0.3, 1.0);
        const auto out = RunModule(m, {l, r, std::vector<float>(960, 0.0f)}, 2, kBlock).outputs;
        for (size_t i = 0; i < l.size(); ++i) {
            ASSERT_NEAR(out[0][i], l[i], 1e-6f) << i;
            ASSERT_NEAR(out[1][i], r[i], 1e-6f) << i;
        }
    }
}

// Gain of the mid part (L = R) and of the side part (L = -R) for a width and the
// compensation switch.
struct WidthCase {
    float width;
    bool compensation;
    // The compensated cases scale both gains by sqrt(1 / (0.5 + width)). For width 0.25 that is
    // sqrt(1 / 0.75), applied to a mid gain of 1 and a side gain of 0.5.
    double midGain, sideGain;
};

class StereoWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(StereoWidth, ScalesSideAgainstMid) {
    const WidthCase c = GetParam();
    StereoEnhancer m("Width");
    m.SetParameterPlain(StereoEnhancer::kMidSideMix, c.width);
    m.SetParameterPlain(StereoEnhancer::kConfGainComp, c.compensation ? 1.0f : 0.0f);
    m.Init(kBlock, kRate);
    const auto s = SineWave(480, 500.0, kRate, 0.5);
    std::vector<float> neg(s.size());
    for (size_t i = 0; i < s.size(); ++i)
        neg[i] = -s[i];
    const std::vector<float> none(s.size(), 0.0f);
    // Equal channels have no side part and opposite channels no mid part, so each run isolates one
    // gain.
    const auto mid = RunModule(m, {s, s, none}, 2, kBlock).outputs;
    const auto side = RunModule(m, {s, neg, none}, 2, kBlock).outputs;
    for (size_t i = 0; i < s.size(); ++i) {
        ASSERT_NEAR(mid[0][i], c.midGain * s[i], 1e-5) << i;
        ASSERT_NEAR(mid[1][i], c.midGain * s[i], 1e-5) << i;
        ASSERT_NEAR(side[0][i], c.sideGain * s[i], 1e-5) << i;
        ASSERT_NEAR(side[1][i], -c.sideGain * s[i], 1e-5) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, StereoWidth,
                         ::testing::Values(WidthCase{0.0f, false, 1.0, 0.0},  // both outputs (L + R) / 2
                                           WidthCase{0.0f, true, std::sqrt(2.0), 0.0}, WidthCase{1.0f, false, 1.0, 2.0},
                                           WidthCase{1.0f, true, std::sqrt(2.0 / 3.0), 2.0 * std::sqrt(2.0 / 3.0)},
                                           WidthCase{0.25f, true, std::sqrt(1.0 / 0.75), 0.5 * std::sqrt(1.0 / 0.75)},
                                           WidthCase{0.75f, false, 1.0, 1.5}));

// With compensation off and L = 1, R = -1 the left output is 2 w: the width
// trajectory can be read directly.
std::vector<float> WidthTrajectory(StereoEnhancer& m, float modulation, size_t n) {
    const std::vector<float> one(n, 1.0f), minusOne(n, -1.0f), mod(n, modulation);
    const auto out = RunModule(m, {one, minusOne, mod}, 2, kBlock, 0.0f, {0.0f, 0.0f, 1.23456f}).outputs;
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = out[0][i] * 0.5f;
    return w;
}

TEST(StereoEnhancer, ModulatedWidthJumpsAfterResetThenRampsSmoothly) {
    StereoEnhancer m("Width");
    m.SetParameterPlain(StereoEnhancer::kConfGainComp, 0.0f);
    m.Init(kBlock, kRate);
    // First block after Init: the width starts at the modulated value at once.
    const auto first = WidthTrajectory(m, 0.3f, 480);
    // The default setting of 0.5 plus 0.3 of modulation.
    EXPECT_NEAR(first[0], 0.8f, 1e-6f);
    EXPECT_NEAR(first.back(), 0.8f, 1e-6f);
    // A new modulation value is approached with the 0.01 s time constant: after
    // 480 samples e^-5 of the step remains.
    const auto ramp = WidthTrajectory(m, -0.3f, 960);
    // The target is 0.5 - 0.3 = 0.2, a step of 0.6 down from 0.8. The first sample may have moved
    // by only about 0.6 * 5 / 480 = 0.00625, and sample 479 should be near 0.2 + 0.6 * 0.0067 =
    // 0.204.
    EXPECT_GT(ramp[0], 0.79f);
    EXPECT_NEAR(ramp[479], 0.2f + 0.6f * std::exp(-5.0f), 2e-3f);
    EXPECT_NEAR(ramp.back(), 0.2f, 1e-4f);
    // An exponential is steepest at its start, so 0.00625 per sample is the limit for the whole
    // ramp, with one percent of margin.
    EXPECT_LT(test::MaxStep(ramp.data(), ramp.size()), 0.6f * 5.0f / 480.0f * 1.01f);
    // Reset: the next block jumps again.
    m.Reset(false);
    const auto afterReset = WidthTrajectory(m, 0.1f, 48);
    EXPECT_NEAR(afterReset[0], 0.6f, 1e-6f);
}

TEST(StereoEnhancer, ProcessDoesNotAllocateAndRejectsOversizedBlocks) {
    StereoEnhancer m("Width");
    m.Init(kBlock, kRate);
    std::vector<float> l(kBlock, 0.5f), r(kBlock, -0.25f), mod(kBlock + 4, 0.0f), ol(kBlock), orr(kBlock);
    // The modulation pointer starts four floats into its buffer, which is why that buffer has four
    // extra; the 48 frames read stop exactly at its end.
    const float* in[3] = {l.data(), r.data(), mod.data() + 4};
    float* out[2] = {ol.data(), orr.data()};
    ProcessContext c;
    c.inputs = in;
    c.numInputs = 3;
    c.outputs = out;
    c.numOutputs = 2;
    c.numFrames = kBlock;
    test::ScopedAllocationCounter counter;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(m.RunBlock(c));
    EXPECT_EQ(counter.Stop(), 0u);
    // A block longer than the size given to Init must be refused before any sample is touched,
    // since the channel buffers hold 48 floats and 52 frames would run past them.
    c.numFrames = kBlock + 4;
    EXPECT_FALSE(m.RunBlock(c));
}

}  // namespace
}  // namespace Quillon::dsp
