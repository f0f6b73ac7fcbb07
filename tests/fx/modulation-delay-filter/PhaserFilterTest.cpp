// The phaser filter model: its notches, level compensation, frequency
// modulation, mono/stereo handling and state rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "fx/modulation-delay-filter/PhaserFilter.h"
#include "fx/modulation-delay-filter/PhaserShared.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/fx/modulation-delay-filter/FilterModelSetup.h"
#include "tests/fx/modulation-delay-filter/PhaserNotches.h"

namespace Quillon::test {
namespace {

using dsp::PhaserFilter;

std::vector<float> Constant(size_t n, float v) { return std::vector<float>(n, v); }

// Every stage count at two rates: N/2 notches where the chain's phase is an
// odd multiple of pi, each within 1 % of its place and at least 40 dB deep
// (the chain input plus the chain output cancels exactly there).
TEST(PhaserFilter, NotchesSitWhereTheChainPhaseIsAnOddMultipleOfPi) {
    for (float rate : {44100.0f, 192000.0f}) {
        for (uint32_t stages = 2; stages <= 12; stages += 2) {
            PhaserFilter m;
            m.SetParameterPlain(PhaserFilter::kFreq, 1000.0f);
            m.SetParameterPlain(PhaserFilter::kNPoles, float(stages));
            const uint32_t block = ProcessorBlockSize(rate);
            m.Init(block, rate);
            FilterModelRig rig(m, PhaserFilter::kNumInputs, block);
            const auto h = ImpulseResponse(rig, rate);
            ExpectNotches(h, rate, 1000.0, stages, 40.0);
        }
    }
}

TEST(PhaserFilter, FourStagesAtOneKilohertzNotchAt414And2390Hz) {
    const auto notches = NotchFrequencies(48000.0, 1000.0, 4);
    ASSERT_EQ(notches.size(), 2u);
    EXPECT_NEAR(notches[0], 414.0, 1.0);
    EXPECT_NEAR(notches[1], 2390.0, 10.0);
}

// At DC the chain passes its input, so the output is the chain input x 2 x
// half the compensation: 1.05925 at feedback 0, and with feedback g the chain
// input is x / (1 - g).
TEST(PhaserFilter, CompensationFollowsTheFeedbackTable) {
    struct Case {
        float feedback, compensation;
    };
    for (const Case& c : {Case{0.0f, 1.05925f}, Case{0.455f, 0.986235f}, Case{0.99f, 0.2873f}}) {
        PhaserFilter m;
        m.SetParameterPlain(PhaserFilter::kFeedback, c.feedback);
        m.SetParameterPlain(PhaserFilter::kFreq, 2000.0f);
        m.Init(64, 48000.0f);
        FilterModelRig rig(m, PhaserFilter::kNumInputs, 64);
        const auto x = Constant(Frames(1.0, 48000.0), 0.01f);
        const auto y = rig.Run(x, x);
        const float expected = 0.01f * c.compensation / (1.0f - c.feedback);
        EXPECT_NEAR(y[0].back(), expected, 2e-3f * expected) << "feedback " << c.feedback;
    }
    EXPECT_FLOAT_EQ(dsp::phaser::Compensation(0.0f), 1.05925f);
    EXPECT_FLOAT_EQ(dsp::phaser::Compensation(0.99f), 0.2873f);
    EXPECT_NEAR(dsp::phaser::Compensation(0.455f), 0.986235f, 1e-6f);
}

double CoefficientOf(double frequency, double rate) {
    const double w = 2.0 * std::numbers::pi * frequency;
    return (2.0 * rate - w) / (2.0 * rate + w);
}

// "FMAmount" 1 with a source of 0.5 raises the corner five octaves (x 32),
// clamped at 20 kHz; an absent or null source reads as 0.
TEST(PhaserFilter, FrequencyModulationIsExponentialAndClamped) {
    struct Case {
        float freq;
        bool source;
        double expected;
    };
    for (const Case& c : {Case{200.0f, true, 6400.0}, Case{1000.0f, true, 20000.0}, Case{1000.0f, false, 1000.0}}) {
        PhaserFilter m;
        m.SetParameterPlain(PhaserFilter::kFreq, c.freq);
        m.SetParameter(PhaserFilter::kFMAmount, 1.0f);
        m.Init(64, 48000.0f);
        FilterModelRig rig(m, PhaserFilter::kNumInputs, 64);
        if (c.source)
            rig.SetSignalInput(PhaserFilter::kFMSourceInput);
        else
            rig.Remove(PhaserFilter::kFMSourceInput);
        const auto x = Sine(Frames(0.1, 48000.0), 300.0, 48000.0, 0.5);
        const auto y = rig.Run(x, x, Constant(x.size(), 0.5f));
        EXPECT_NEAR(m.GetCoefficient(), CoefficientOf(c.expected, 48000.0), 1e-4) << c.freq;
        EXPECT_TRUE(AllFinite(y[0]));
    }
    // A context with only the five first inputs (the source beyond its count).
    PhaserFilter m;
    m.SetParameterPlain(PhaserFilter::kFreq, 1000.0f);
    m.SetParameter(PhaserFilter::kFMAmount, 1.0f);
    m.Init(64, 48000.0f);
    FilterModelRig rig(m, PhaserFilter::kFMSourceInput, 64);
    const auto x = Sine(Frames(0.05, 48000.0), 300.0, 48000.0, 0.5);
    const auto y = rig.Run(x, x);
    EXPECT_NEAR(m.GetCoefficient(), CoefficientOf(1000.0, 48000.0), 1e-4);
    EXPECT_TRUE(AllFinite(y[0]));
}

// A host may send blocks shorter than the configured 48 frames, of any length
// up to it. The corner frequency glides with its 5 ms time constant whatever
// the blocks are: e^-1 of a jump is left after 48 frames at 48 kHz, and e^-2
// after 96 frames.
struct HostBlocks {
    const char* label;
    std::vector<uint32_t> frames;  // block lengths, cycled
};
void PrintTo(const HostBlocks& c, std::ostream* os) { *os << c.label; }

class PhaserFilterHostBlocks : public ::testing::TestWithParam<HostBlocks> {};

TEST_P(PhaserFilterHostBlocks, CornerGlideKeepsItsTime) {
    constexpr double rate = 48000.0;
    const std::vector<uint32_t>& pattern = GetParam().frames;
    PhaserFilter m;
    m.SetParameterPlain(PhaserFilter::kFreq, 1000.0f);
    m.Init(48, float(rate));
    FilterModelRig rig(m, PhaserFilter::kNumInputs, 48);
    const auto x = Sine(48, 300.0, rate, 0.5);
    rig.Run(x, x);
    ASSERT_NEAR(m.GetCoefficient(), CoefficientOf(1000.0, rate), 1e-6);
    m.SetParameterPlain(PhaserFilter::kFreq, 4000.0f);
    uint32_t done = 0;
    for (size_t b = 0; done < 480; ++b) {
        const uint32_t n = pattern[b % pattern.size()];
        rig.Run(Sine(n, 300.0, rate, 0.5), Sine(n, 300.0, rate, 0.5));
        done += n;
        const double c = m.GetCoefficient();
        const double corner = 2.0 * rate * (1.0 - c) / (1.0 + c) / (2.0 * std::numbers::pi);
        const double expected = 4000.0 - 3000.0 * std::exp(-double(done) / 48.0);
        ASSERT_NEAR(corner, expected, 1.0) << "after " << done << " frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, PhaserFilterHostBlocks,
                         ::testing::Values(HostBlocks{"Full", {48}}, HostBlocks{"Sixteen", {16}},
                                           HostBlocks{"Four", {4}}, HostBlocks{"Varying", {4, 48, 12, 36, 8}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Turning "Stereo" on while sound runs: the right channel continues from the
// left's state, so equal inputs give equal outputs from the first sample.
TEST(PhaserFilter, StereoStartsTheRightChannelFromTheLeftState) {
    PhaserFilter m;
    m.SetParameterPlain(PhaserFilter::kFreq, 800.0f);
    m.SetParameterPlain(PhaserFilter::kNPoles, 8.0f);
    m.SetParameterPlain(PhaserFilter::kFeedback, 0.7f);
    m.Init(64, 48000.0f);
    FilterModelRig rig(m, PhaserFilter::kNumInputs, 64);
    const auto x = Sine(Frames(0.05, 48000.0), 300.0, 48000.0, 0.5);
    const auto silence = Constant(x.size(), 0.0f);
    rig.Run(x, silence);
    m.SetParameter(PhaserFilter::kStereo, 1.0f);
    const auto y = rig.Run(x, x);
    EXPECT_GT(PeakAbs(y[0]), 0.1f);
    for (size_t i = 0; i < y[0].size(); ++i)
        ASSERT_EQ(y[0][i], y[1][i]) << i;
}

// A change of "NPoles" clears the chain: silence in gives silence out at once,
// with no ringing of the old state.
TEST(PhaserFilter, StageCountChangeClearsTheState) {
    PhaserFilter m;
    m.SetParameterPlain(PhaserFilter::kFeedback, 0.9f);
    m.SetParameter(PhaserFilter::kStereo, 1.0f);
    m.Init(64, 48000.0f);
    FilterModelRig rig(m, PhaserFilter::kNumInputs, 64);
    const auto x = Sine(Frames(0.05, 48000.0), 300.0, 48000.0, 0.5);
    rig.Run(x, x);
    m.SetParameterPlain(PhaserFilter::kNPoles, 6.0f);
    const auto silence = Constant(64, 0.0f);
    const auto y = rig.Run(silence, silence);
    EXPECT_TRUE(IsSilent(y[0].data(), y[0].size()));
    EXPECT_TRUE(IsSilent(y[1].data(), y[1].size()));
    EXPECT_EQ(m.GetStageCount(), 6u);
}

}  // namespace
}  // namespace Quillon::test
