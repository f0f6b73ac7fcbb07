// The tilt filter: its cutoff law, the responses at the cutoffs, flatness at
// the centre, mono and stereo outputs, and when coefficients follow the knob.
#include "samples/BipolarFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/dsp/util/ModuleRunner.h"
#include "tests/support/UnitHarness.h"

namespace {

using Quillon::dsp::BipolarFilter;
using Quillon::test::RunModule;
using Quillon::test::SineWave;
using Quillon::test::ToDb;

constexpr uint32_t kBlock = 64;

// Steady-state gain in dB of the left output for a sine on both inputs.
double GainDb(float position, double hz, float rate, bool stereo = false, float q = 0.5f) {
    BipolarFilter f("BipolarFilter");
    f.SetParameterPlain(BipolarFilter::kPosition, position);
    f.SetParameterPlain(BipolarFilter::kQ, q);
    f.SetParameterPlain(BipolarFilter::kStereo, stereo ? 1.0f : 0.0f);
    f.Init(kBlock, rate);
    const size_t n = size_t(kBlock) * size_t(std::ceil(rate * 0.4 / kBlock));
    const auto x = SineWave(n, hz, rate);
    const auto out = RunModule(f, {x, x}, 2, kBlock).outputs;
    double in = 0.0, y = 0.0;
    for (size_t i = n / 2; i < n; ++i) {
        in += double(x[i]) * x[i];
        y += double(out[0][i]) * out[0][i];
    }
    return ToDb(std::sqrt(y / in));
}

TEST(BipolarFilter, CutoffLaw) {
    const struct {
        float position, lowpass, highpass;
    } cases[] = {
        {0.0f, 22000.0f, 20.0f},     {-0.5f, 1062.42f, 20.0f}, {0.5f, 22000.0f, 1062.42f},
        {-0.75f, 210.16f, 20.0f},    {-1.0f, 20.0f, 20.0f},    {1.0f, 22000.0f, 22000.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(BipolarFilter::LowpassCutoffOf(c.position), c.lowpass, 0.02f * std::max(1.0f, c.lowpass / 1000.0f))
            << c.position;
        EXPECT_NEAR(BipolarFilter::HighpassCutoffOf(c.position), c.highpass,
                    0.02f * std::max(1.0f, c.highpass / 1000.0f))
            << c.position;
    }
}

// A two-pole stage with Q 0.5 is 6.02 dB down at its cutoff; at the centre
// the filter is flat over the audible band.
TEST(BipolarFilter, ResponsesAtTheCutoffsAndFlatCentre) {
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        EXPECT_NEAR(GainDb(-0.5f, 1062.42, 48000.0f, stereo), -6.02, 0.05);
        EXPECT_NEAR(GainDb(0.5f, 1062.42, 48000.0f, stereo), -6.02, 0.05);
        // At 210 Hz the open high-pass (20 Hz) takes its own 0.08 dB.
        EXPECT_NEAR(GainDb(-0.75f, 210.16, 48000.0f, stereo), -6.02 - 0.08, 0.02);
        EXPECT_LT(GainDb(-0.5f, 8000.0, 48000.0f, stereo), -30.0) << "low-pass above its cutoff";
        EXPECT_LT(GainDb(0.5f, 100.0, 48000.0f, stereo), -35.0) << "high-pass below its cutoff";
        for (const double hz : {200.0, 1000.0, 5000.0, 10000.0})
            EXPECT_NEAR(GainDb(0.0f, hz, 48000.0f, stereo), 0.0, 0.1) << hz;
    }
}

// The warped cutoff: tan(pi fc / fs).
TEST(BipolarFilter, WarpedCutoff) {
    BipolarFilter f("BipolarFilter");
    f.SetParameterPlain(BipolarFilter::kPosition, -0.5f);
    f.Init(kBlock, 48000.0f);
    RunModule(f, {std::vector<float>(kBlock), std::vector<float>(kBlock)}, 2, kBlock);
    EXPECT_NEAR(f.GetLowpassG(), std::tan(3.14159265 * 1062.42 / 48000.0), 1e-6);
}

// Mono filters the left input into both outputs; stereo filters each channel
// on its own.
TEST(BipolarFilter, MonoWritesBothOutputsStereoKeepsTheChannels) {
    for (const bool stereo : {false, true}) {
        BipolarFilter f("BipolarFilter");
        f.SetParameterPlain(BipolarFilter::kPosition, -0.3f);
        f.SetParameterPlain(BipolarFilter::kStereo, stereo ? 1.0f : 0.0f);
        f.Init(kBlock, 48000.0f);
        const auto l = SineWave(kBlock * 20, 300.0, 48000.0), r = SineWave(kBlock * 20, 300.0, 48000.0, 0.25);
        const auto out = RunModule(f, {l, r}, 2, kBlock, 7.0f).outputs;
        double peakRight = 0.0;
        for (size_t i = 0; i < l.size(); ++i) {
            if (!stereo) {
                ASSERT_EQ(out[1][i], out[0][i]) << i;
            }
            if (i >= l.size() / 2)  // past the onset
                peakRight = std::max(peakRight, double(std::fabs(out[1][i])));
        }
        EXPECT_NEAR(peakRight, stereo ? 0.25 : 1.0, 0.05) << (stereo ? "stereo" : "mono");
    }
}

// A modulated block moves the cutoffs; the next unmodulated one puts them
// back to the knob's; an unchanged block leaves them.
TEST(BipolarFilter, ModulationActsPerBlock) {
    BipolarFilter f("BipolarFilter");
    f.Init(kBlock, 48000.0f);
    const std::vector<float> silence(kBlock);
    RunModule(f, {silence, silence, silence}, 2, kBlock);
    EXPECT_FLOAT_EQ(f.GetLowpassCutoff(), 22000.0f);
    RunModule(f, {silence, silence, std::vector<float>(kBlock, -0.25f)}, 2, kBlock, 0.0f, {0, 0, 1.0f});
    EXPECT_NEAR(f.GetLowpassCutoff(), 1062.42f, 0.05f) << "normalised 0.5 - 0.25 is plain -0.5";
    RunModule(f, {silence, silence, silence}, 2, kBlock);
    EXPECT_FLOAT_EQ(f.GetLowpassCutoff(), 22000.0f);
    const float g = f.GetLowpassG();
    RunModule(f, {silence, silence, silence}, 2, kBlock);
    EXPECT_EQ(f.GetLowpassG(), g);
}

struct BipolarFilterHarness {
    using Unit = BipolarFilter;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("BipolarFilter"); }
    static std::vector<Quillon::test::HarnessJump> Jumps() {
        return {{BipolarFilter::kStereo, 0.0f, 1.0f}};
    }
    static constexpr float kMaxJumpStep = 1.2f;  // a stereo switch moves the right channel to its own signal
};

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(BipolarFilter, UnitHarness, ::testing::Types<BipolarFilterHarness>);
}  // namespace Quillon::test
