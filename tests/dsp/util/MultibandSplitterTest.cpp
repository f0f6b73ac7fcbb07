/*
 * Checks the three bands of a MultibandSplitter by running sines through it and measuring what
 * reaches each output. Make builds a configured splitter, Measure turns one run into steady-state
 * gains for the bands and their sum, and the table of cases holds the expected figures. The
 * remaining tests look at switching, crossover changes, mono use and allocation. Outputs come in
 * left/right pairs: 0 and 1 are low, 2 and 3 mid, 4 and 5 high.
 */
#include "dsp/util/MultibandSplitter.h"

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
using test::ToDb;
using test::ToneMagnitude;

constexpr uint32_t kBlock = 48;

// The cases fill this by position, so the order of the fields matters: {48000, 500, 5000, true,
// false} has the low crossover on and the high one off.
struct SplitterSetup {
    float sampleRate;
    float lowMid, midHigh;
    bool lowOn, highOn;
};

MultibandSplitter Make(const SplitterSetup& s) {
    MultibandSplitter m("Split");
    m.SetParameterPlain(MultibandSplitter::kLowMidCrossover, s.lowMid);
    m.SetParameterPlain(MultibandSplitter::kMidHighCrossover, s.midHigh);
    m.SetParameterPlain(MultibandSplitter::kLowOnOff, s.lowOn ? 1.0f : 0.0f);
    m.SetParameterPlain(MultibandSplitter::kHighOnOff, s.highOn ? 1.0f : 0.0f);
    m.Init(kBlock, s.sampleRate);
    return m;
}

// Steady-state gain (dB) of each band and of their sum for a sine at f.
struct BandGains {
    double low, mid, high, sum;
};

BandGains Measure(const SplitterSetup& s, double f) {
    MultibandSplitter m = Make(s);
    // Long enough for the lowest crossover to settle and for several periods.
    const size_t n = size_t(std::max(0.5 * s.sampleRate, 40.0 * s.sampleRate / f)) / kBlock * kBlock;
    const auto x = SineWave(n, f, s.sampleRate);
    const auto r = RunModule(m, {x, x}, 6, kBlock);
    // The first half is dropped as the filters' settling time.
    const size_t skip = n / 2;
    auto gain = [&](const std::vector<float>& y) {
        return ToDb(ToneMagnitude(y.data() + skip, n - skip, s.sampleRate, f));
    };
    // The bands are added sample by sample, so their phases count. At a crossover both are at half
    // amplitude (-6.02 dB) and give 0 dB only if they are in phase.
    std::vector<float> sum(n);
    for (size_t i = 0; i < n; ++i)
        sum[i] = r.outputs[0][i] + r.outputs[2][i] + r.outputs[4][i];
    return {gain(r.outputs[0]), gain(r.outputs[2]), gain(r.outputs[4]), gain(sum)};
}

struct ResponseCase {
    SplitterSetup setup;
    double frequency;
    double low, mid, high;  // expected band gains in dB; -50 or less is an upper bound
    double sumTolerance;    // dB around 0 for the sum of the bands
};

void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << c.setup.sampleRate << " Hz rate, " << c.setup.lowMid << "/" << c.setup.midHigh << " on " << c.setup.lowOn
        << c.setup.highOn << ", tone " << c.frequency;
}

class SplitterResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(SplitterResponse, BandGainsAndAllPassSum) {
    const ResponseCase c = GetParam();
    const BandGains g = Measure(c.setup, c.frequency);
    // Deep attenuation is tested as a limit, because the exact figure far down the slope does not
    // matter: an expected -60.5 accepts -80 but not -60. Shallower gains must match within 0.15
    // dB.
    auto check = [](double got, double expected, const char* band) {
        if (expected <= -50.0)
            EXPECT_LT(got, expected) << band;
        else
            EXPECT_NEAR(got, expected, 0.15) << band;
    };
    check(g.low, c.low, "low");
    check(g.mid, c.mid, "mid");
    check(g.high, c.high, "high");
    EXPECT_NEAR(g.sum, 0.0, c.sumTolerance) << "sum of the bands";
}

// ToDb raises its argument to at least 1e-30, so a magnitude of zero reads as -600 dB and passes
// this limit. Even slight leakage, such as 1e-7 (-140 dB), fails it.
constexpr double kSilent = -300.0;  // a band that is switched off

// The gains follow the LR4 shape, 1 / (1 + r^4) for the low side and r^4 / (1 + r^4) for the
// other, with r the tone over the crossover. For 1234 Hz against 500 Hz, r is 2.468 and r^4 about
// 37.1, giving roughly -31.6 and -0.23 dB; the frequency warping of a digital filter accounts for
// the small difference from the listed -31.68.
INSTANTIATE_TEST_SUITE_P(Table, SplitterResponse,
                         ::testing::Values(
                             // Low crossover alone: LR4 is -6 dB per band at the crossover, bands sum to an all-pass.
                             ResponseCase{{48000, 500, 5000, true, false}, 500, -6.02, -6.02, kSilent, 0.02},
                             ResponseCase{{48000, 500, 5000, true, false}, 50, 0.0, -60.5, kSilent, 0.02},
                             ResponseCase{{48000, 500, 5000, true, false}, 5000, -60.5, 0.0, kSilent, 0.02},
                             ResponseCase{{48000, 500, 5000, true, false}, 1234, -31.68, -0.23, kSilent, 0.02},
                             // High crossover alone.
                             ResponseCase{{48000, 500, 5000, false, true}, 5000, kSilent, -6.02, -6.02, 0.02},
                             ResponseCase{{44100, 500, 15000, false, true}, 15000, kSilent, -6.02, -6.02, 0.02},
                             // Extremes of the ranges and of the sample rates.
                             ResponseCase{{44100, 30, 300, true, false}, 30, -6.02, -6.02, kSilent, 0.02},
                             ResponseCase{{384000, 30, 300, true, false}, 30, -6.02, -6.02, kSilent, 0.02},
                             ResponseCase{{384000, 30, 300, true, false}, 200, -60.5, -0.0, kSilent, 0.02},
                             ResponseCase{{96000, 3000, 15000, true, true}, 3000, -6.02, -6.02, -55.0, 0.4},
                             // Both crossovers on: the high band is not taken out of the low/mid split, so
                             // the sum is only close to flat, closer the further apart the crossovers are.
                             ResponseCase{{48000, 200, 4000, true, true}, 900, -50.0, 0.0, -50.0, 0.2},
                             ResponseCase{{48000, 200, 4000, true, true}, 200, -6.02, -6.02, -60.0, 0.2},
                             ResponseCase{{48000, 200, 4000, true, true}, 4000, -60.0, -6.02, -6.02, 0.2}));

TEST(MultibandSplitter, BothCrossoversOffPassTheInputOnTheMidBand) {
    MultibandSplitter m = Make({48000, 300, 3000, false, false});
    const auto x = SineWave(480, 440.0, 48000.0), y = SineWave(480, 1000.0, 48000.0);
    // Outputs start at 7, so the zeros expected below must have been written by the splitter. Left
    // and right carry different tones to reveal a swap, and the mid band must equal the input bit
    // for bit.
    const auto r = RunModule(m, {x, y}, 6, kBlock, 7.0f);
    EXPECT_EQ(r.outputs[2], x);
    EXPECT_EQ(r.outputs[3], y);
    for (int band : {0, 1, 4, 5})
        EXPECT_EQ(test::PeakAbs(r.outputs[size_t(band)]), 0.0f) << band;
}

TEST(MultibandSplitter, MonoLeavesTheRightOutputsAlone) {
    MultibandSplitter m("Split");
    m.SetParameterPlain(MultibandSplitter::kStereo, 0.0f);
    m.SetParameterPlain(MultibandSplitter::kLowOnOff, 1.0f);
    m.SetParameterPlain(MultibandSplitter::kHighOnOff, 1.0f);
    m.Init(kBlock, 48000.0f);
    const auto x = SineWave(480, 440.0, 48000.0);
    // The right outputs must still hold the fill value 7 afterwards, although a right input is
    // supplied.
    const auto r = RunModule(m, {x, x}, 6, kBlock, 7.0f);
    for (int c : {1, 3, 5})
        for (float v : r.outputs[size_t(c)])
            ASSERT_EQ(v, 7.0f) << c;
    EXPECT_GT(test::PeakAbs(r.outputs[2]), 0.1f);
}

TEST(MultibandSplitter, SwitchingACrossoverRestartsItsFiltersFromSilence) {
    const SplitterSetup s{48000, 400, 4000, true, true};
    MultibandSplitter used = Make(s), fresh = Make(s);
    const auto x = SineWave(4800, 440.0, 48000.0);
    // Leaves signal in the filters' histories, so that there is something to clear.
    RunModule(used, {x, x}, 6, kBlock);
    used.SetParameterPlain(MultibandSplitter::kLowOnOff, 0.0f);
    used.SetParameterPlain(MultibandSplitter::kHighOnOff, 0.0f);
    // Blocks are processed with both crossovers off before they are switched on again, so the
    // splitter runs in that state rather than just having its parameters flipped back.
    RunModule(used, {x, x}, 6, kBlock);
    used.SetParameterPlain(MultibandSplitter::kLowOnOff, 1.0f);
    used.SetParameterPlain(MultibandSplitter::kHighOnOff, 1.0f);
    const auto a = RunModule(used, {x, x}, 6, kBlock);
    const auto b = RunModule(fresh, {x, x}, 6, kBlock);
    // Exact equality from the first sample on: any leftover history in the used splitter would
    // make its start differ from the fresh one.
    EXPECT_EQ(a.outputs, b.outputs);
}

TEST(MultibandSplitter, CrossoverChangeKeepsTheHistoryWithoutClicks) {
    MultibandSplitter m = Make({48000, 300, 3000, true, true});
    // 9600 samples hold exactly 40 periods of 200 Hz, so the second run continues the sine without
    // a jump. Otherwise the input itself would produce a step at the join.
    const auto x = SineWave(9600, 200.0, 48000.0, 0.5);
    auto r1 = RunModule(m, {x, x}, 6, kBlock);
    m.SetParameterPlain(MultibandSplitter::kLowMidCrossover, 320.0f);
    m.SetParameterPlain(MultibandSplitter::kMidHighCrossover, 3300.0f);
    auto r2 = RunModule(m, {x, x}, 6, kBlock);
    for (int band : {0, 2, 4}) {
        // Joins the last 200 samples before the change to the first 200 after it, so the step
        // across the boundary is measured as well. The limit comes from 0.5 x 2 pi x 200 / 48000 =
        // 0.0131.
        std::vector<float> joined(r1.outputs[size_t(band)].end() - 200, r1.outputs[size_t(band)].end());
        joined.insert(joined.end(), r2.outputs[size_t(band)].begin(), r2.outputs[size_t(band)].begin() + 200);
        // 200 Hz at 0.5 changes by at most 0.013 per sample; allow a little more.
        EXPECT_LT(test::MaxStep(joined.data(), joined.size()), 0.02f) << band;
    }
}

TEST(MultibandSplitter, ProcessDoesNotAllocateAndStaysFiniteAtTheRangeEnds) {
    MultibandSplitter m = Make({44100, 3000, 15000, true, true});
    std::vector<float> x(kBlock), outs[6];
    // The block length is even, so the alternation carries on unbroken when the same block is fed
    // again and again.
    for (uint32_t i = 0; i < kBlock; ++i)
        x[i] = (i % 2) ? 1.0f : -1.0f;  // Nyquist-rate square
    float* outPtrs[6];
    for (int c = 0; c < 6; ++c) {
        outs[c].assign(kBlock, 0.0f);
        outPtrs[c] = outs[c].data();
    }
    const float* inPtrs[2] = {x.data(), x.data()};
    ProcessContext ctx;
    ctx.inputs = inPtrs;
    ctx.numInputs = 2;
    ctx.outputs = outPtrs;
    ctx.numOutputs = 6;
    ctx.numFrames = kBlock;
    // One block runs before the counter starts, so that work done on the first block is not
    // counted. The context is built by hand because RunModule allocates.
    m.RunBlock(ctx);
    test::ScopedAllocationCounter counter;
    for (int b = 0; b < 100; ++b)
        m.RunBlock(ctx);
    EXPECT_EQ(counter.Stop(), 0u);
    for (auto& o : outs)
        EXPECT_TRUE(test::AllFinite(o));
    // A context with only two outputs: the low band is written, the rest skipped.
    ctx.numOutputs = 2;
    m.RunBlock(ctx);
    EXPECT_TRUE(test::AllFinite(outs[0]));
}

}  // namespace
}  // namespace Quillon::dsp
