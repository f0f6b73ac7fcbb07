// The wavetable oscillator's constant tables (phase-transform curves, fold
// sources) and its decimation filter's response.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <vector>

#include "synth/WTOscTables.h"
#include "synth/WavetableDecimator.h"

namespace Quillon::dsp {
namespace {

// Checks the oscillator's constant tables and its decimation filter against formulas worked out in
// double precision here. The table tests read the shared instance from Get() and compare curve
// ends, break points and fold waveforms with closed forms. The filter tests work on their own
// WavetableDecimator objects: CascadeGainDb feeds one a sine through Tick and turns the power
// ratio into decibels, which the design-point and ripple tests compare with limits. The last test
// ties the block path, Decimate, to the per-sample path, Tick.
constexpr uint32_t kPoints = WTOscTables::kPoints;

TEST(WTOscTables, TransformCurvesAreContinuousFromZeroToTheirEnd) {
    const WTOscTables& t = WTOscTables::Get();
    // The sixth curve ends at 8 because its slopes add up to whole cycles: 16 x 1/4 + 8 x 1/4 + 4
    // x 1/2 = 4 + 2 + 2.
    const float ends[WTOscTables::kNumTransforms] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 8.0f};
    for (uint32_t c = 0; c < WTOscTables::kNumTransforms; ++c) {
        SCOPED_TRACE(c + 1);
        const float* curve = t.phaseTransforms[c];
        EXPECT_EQ(curve[0], 0.0f);
        EXPECT_NEAR(curve[kPoints], ends[c], 1e-6f);
        // Reads up to index kPoints, so each curve needs kPoints + 1 entries. The bound of 0.5 is
        // loose: it catches a wrap by a whole cycle, not a small step.
        for (uint32_t j = 1; j <= kPoints; ++j)
            ASSERT_LE(std::fabs(curve[j] - curve[j - 1]), 0.5f) << j;
    }
}

TEST(WTOscTables, TransformCurvesAtTheirBreakPoints) {
    const WTOscTables& t = WTOscTables::Get();
    struct Point {
        uint32_t curve;  // 1..6
        uint32_t index;
        double value;
    };
    // Neighbouring indices pin both sides of a break. Curve 2 goes from 0.49609 at 1023 to its
    // mirror 0.50391 at 1024; curve 3 at 1088 gives 0.5 + 0.46875 x 8/15 = 0.75.
    const Point points[] = {
        {1, 512, 0.5 - 0.5 * std::exp(-9.0)},  // x = 1/4
        {1, 1024, 0.5 + 0.5 * std::exp(-18.0)},
        {1, 1536, 0.5 + 0.5 * std::exp(-9.0)},
        {2, 959, 0.25 * (1.0 - std::exp(-70.0 * 959.0 / 2048.0))},
        {2, 1023, 0.25 + 63.0 / 256.0},
        {2, 1024, 1.0 - (0.25 + 63.0 / 256.0)},  // 0.50391
        {2, 2047, 1.0},
        {3, 64, 0.25},
        {3, 128, 0.5},
        {3, 1088, 0.5 + (1088.0 / 2048.0 - 1.0 / 16.0) * 8.0 / 15.0},
        {4, 64, 0.5},
        {4, 32, 0.25},
        {4, 1023, 0.5 * (0.5 - 1023.0 / 2048.0) / (0.5 - 1.0 / 32.0)},
        {4, 1536, 0.5},
        {5, 1024, 1.0 - std::exp(-15.0)},
        {6, 64, 0.5},   // 16 x, half a cycle in
        {6, 512, 4.0},  // four cycles of 16 x done
        {6, 768, 5.0},  // then 8 x
        {6, 1024, 6.0},
        {6, 1536, 7.0},  // then 4 x
    };
    for (const Point& p : points)
        EXPECT_NEAR(t.phaseTransforms[p.curve - 1][p.index], p.value, 2e-6) << "curve " << p.curve << " at " << p.index;
}

TEST(WTOscTables, FoldSourcesOneCycleEach) {
    const WTOscTables& t = WTOscTables::Get();
    // An odd step visits odd and even indices alike, so the samples do not all sit on round
    // fractions of the cycle.
    for (uint32_t i = 0; i < kPoints; i += 7) {
        const double x = double(i) / kPoints;
        const double theta = 2.0 * std::numbers::pi * x;
        const double tri = x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0);
        const double third = 0.81 * (std::sin(theta) + 0.5 * std::sin(3.0 * theta) + 0.25 * std::sin(4.0 * theta));
        EXPECT_NEAR(t.foldSources[0][i], std::sin(theta), 1e-6) << i;
        EXPECT_NEAR(t.foldSources[1][i], tri, 1e-6) << i;
        EXPECT_NEAR(t.foldSources[2][i], third, 1e-6) << i;
    }
    // The closing entry must be exactly zero. Evaluating sin(2 pi) in double leaves about
    // -2.4e-16, which would fail this comparison.
    for (uint32_t s = 0; s < WTOscTables::kNumFoldSources; ++s) {
        EXPECT_EQ(t.foldSources[s][0], 0.0f);
        EXPECT_EQ(t.foldSources[s][kPoints], 0.0f);
        // The third source could reach 0.81 x 1.75 = 1.42 if its harmonics peaked together, so its
        // range is checked point by point.
        for (uint32_t i = 0; i < kPoints; ++i)
            ASSERT_LE(std::fabs(t.foldSources[s][i]), 1.0f);
    }
    // Sine and triangle are odd around half a cycle.
    for (uint32_t i = 0; i < kPoints / 2; ++i) {
        // The third source is left out: its fourth harmonic repeats after half a cycle instead of
        // changing sign.
        EXPECT_NEAR(t.foldSources[0][i + 1024], -t.foldSources[0][i], 1e-6);
        EXPECT_NEAR(t.foldSources[1][i + 1024], -t.foldSources[1][i], 1e-6);
    }
}

// ------------------------------------------------------------ decimator

// Steady-state gain of the cascade at f (a fraction of the output Nyquist
// frequency, the doubled rate's quarter), from every output at the doubled
// rate.
double CascadeGainDb(double f) {
    WavetableDecimator d;
    // At f = 1 this is pi / 2 radians per input sample, a quarter of the doubled rate.
    const double w = 2.0 * std::numbers::pi * f * 0.25;
    constexpr int kSettle = 4000, kMeasure = 1 << 15;
    // The input's power is summed over the same samples rather than taken as 1/2: at f = 0.0001
    // the window spans only about 0.8 of a cycle.
    double sum = 0.0, ref = 0.0;
    for (int i = 0; i < kSettle + kMeasure; ++i) {
        const double x = std::sin(w * i + 0.3);
        const float y = d.Tick(float(x));
        // The first 4000 outputs are dropped so that the filter's start-up transient stays out of
        // the measurement.
        if (i >= kSettle) {
            sum += double(y) * y;
            ref += x * x;
        }
    }
    // The floor limits the result to -300 dB, since a silent output would otherwise give log10(0).
    return 10.0 * std::log10(std::max(sum / ref, 1e-30));
}

struct DecimatorPoint {
    double frequency;  // fraction of the output Nyquist frequency
    double gainDb;
    double tolerance;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it
// must stay in the same namespace as DecimatorPoint.
void PrintTo(const DecimatorPoint& p, std::ostream* os) { *os << p.frequency << " x Nyquist"; }

class WavetableDecimatorResponse : public ::testing::TestWithParam<DecimatorPoint> {};

TEST_P(WavetableDecimatorResponse, GainAtDesignPoint) {
    const DecimatorPoint& p = GetParam();
    EXPECT_NEAR(CascadeGainDb(p.frequency), p.gainDb, p.tolerance);
}

// The pass band ripples between 0 and +1 dB up to 0.9 of the output Nyquist
// frequency, the edge falls to -25.7 dB at Nyquist, the stop band keeps
// falling (what lies above Nyquist folds down when every second sample is
// dropped).
INSTANTIATE_TEST_SUITE_P(DesignPoints, WavetableDecimatorResponse,
                         ::testing::Values(DecimatorPoint{0.0001, 0.0, 0.01}, DecimatorPoint{0.1, 0.417, 0.02},
                                           DecimatorPoint{0.25, 0.910, 0.02}, DecimatorPoint{0.5, 0.546, 0.02},
                                           DecimatorPoint{0.7, 0.0, 0.02}, DecimatorPoint{0.8, 0.977, 0.02},
                                           DecimatorPoint{0.9, 0.850, 0.02}, DecimatorPoint{1.0, -25.67, 0.1},
                                           DecimatorPoint{1.2, -59.5, 0.5}, DecimatorPoint{1.5, -104.4, 2.0}));

TEST(WavetableDecimator, PassBandStaysWithinItsRipple) {
    for (double f = 0.0125; f <= 0.9; f += 0.0125) {
        const double g = CascadeGainDb(f);
        EXPECT_GT(g, -0.01) << f;
        EXPECT_LT(g, 1.01) << f;
    }
}

TEST(WavetableDecimator, KeepsTheOutputOfEveryEvenInputTimesTheGain) {
    WavetableDecimator a, b;
    std::vector<float> in(64), gain(32), out(32);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(std::sin(0.37 * double(i)) + 0.1 * double(i % 5));
    for (size_t i = 0; i < gain.size(); ++i)
        gain[i] = 0.5f + 0.01f * float(i);
    // The count is in outputs: 32 of them consume 64 inputs.
    a.Decimate(in.data(), gain.data(), out.data(), 32);
    for (size_t i = 0; i < 32; ++i) {
        const float y = b.Tick(in[2 * i]);
        // The odd input's result is dropped, but the call must stay because it advances the filter
        // state that the next even input meets.
        b.Tick(in[2 * i + 1]);
        // Exact equality requires Decimate to round as Tick followed by a float multiplication
        // does; reordering its arithmetic can break this.
        EXPECT_EQ(out[i], y * gain[i]) << i;
    }
    a.Reset();
    for (const auto& s : a.state)
        EXPECT_TRUE(s[0] == 0.0f && s[1] == 0.0f);
}

}  // namespace
}  // namespace Quillon::dsp
