// DC blocker: coefficients from their definition, the response at design
// points, the decay of a constant input, reset, the loops of several blockers
// side by side in lanes, and the shared unit harness (also with its loop run
// through the lanes).
#include "synth/DCBlocker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::dsp {
namespace {

using Blocker = DCBlockerN<2>;

struct Rig {
    explicit Rig(float rate, float cutoffHz = 2.0f, uint32_t block = 64) : block(block), in(2), out(2) {
        dc.SetParameterPlain(Blocker::kConfCutoff, cutoffHz);
        dc.Init(block, rate);
        for (uint32_t c = 0; c < 2; ++c) {
            in[c].assign(block, 0.0f);
            out[c].assign(block, 0.0f);
            inPtr[c] = in[c].data();
            outPtr[c] = out[c].data();
        }
    }
    // Runs `frames` samples of x on the left and -x on the right; returns
    // the left output.
    std::vector<float> Run(const std::vector<float>& x) {
        std::vector<float> y;
        for (size_t pos = 0; pos < x.size(); pos += block) {
            const uint32_t n = uint32_t(std::min<size_t>(block, x.size() - pos));
            for (uint32_t i = 0; i < n; ++i) {
                in[0][i] = x[pos + i];
                in[1][i] = -x[pos + i];
            }
            ProcessContext c;
            c.inputs = inPtr;
            c.outputs = outPtr;
            c.numInputs = c.numOutputs = 2;
            c.numFrames = n;
            dc.RunBlock(c);
            for (uint32_t i = 0; i < n; ++i) {
                EXPECT_EQ(out[1][i], -out[0][i]) << "channels are filtered alike";
                y.push_back(out[0][i]);
            }
        }
        return y;
    }
    Blocker dc;
    uint32_t block;
    std::vector<std::vector<float>> in, out;
    const float* inPtr[2] = {};
    float* outPtr[2] = {};
};

TEST(DCBlocker, CoefficientsFollowTheBilinearTransformWithoutPrewarping) {
    for (const float rate : {44100.0f, 48000.0f, 96000.0f, 384000.0f}) {
        Rig rig(rate);
        const double g = 2.0 * rate / (2.0 * std::numbers::pi * 2.0);
        const double h = 1.0 / (g + 1.0);
        EXPECT_FLOAT_EQ(rig.dc.GetB0(), float(g * h)) << rate;
        EXPECT_FLOAT_EQ(rig.dc.GetB1(), float(-g * h)) << rate;
        EXPECT_FLOAT_EQ(rig.dc.GetA1(), float((1.0 - g) * h)) << rate;
    }
    // At 44.1 kHz the pole sits at about 0.99972.
    Rig rig(44100.0f);
    EXPECT_NEAR(-rig.dc.GetA1(), 0.99972f, 1e-5f);
}

TEST(DCBlocker, ConstantInputDecaysWithATimeConstantOfAbout3500SamplesAt44k) {
    Rig rig(44100.0f);
    const std::vector<float> y = rig.Run(std::vector<float>(40000, 1.0f));
    EXPECT_NEAR(y[0], 1.0f, 1e-3f);
    // The pole is 1 - 2 / (g + 1) = 0.999715 (g = 7018.7): 1 / (1 - pole) =
    // 3510 samples to fall to 1/e.
    size_t tau = 0;
    while (tau < y.size() && y[tau] > std::exp(-1.0f))
        ++tau;
    EXPECT_NEAR(double(tau), 3510.0, 10.0);
    for (size_t i = 1; i < y.size(); ++i)
        ASSERT_LE(y[i], y[i - 1]) << "monotonic decay at " << i;
    // With a constant input the single-precision state settles on a rounding
    // floor near 1e-4 (-80 dB) instead of 0 (the state cancels b0 x each
    // sample); once the input stops, the output decays to 0.
    EXPECT_LT(y.back(), 3e-4f);
    std::vector<float> stop(60000, 0.0f);
    const std::vector<float> tail = rig.Run(stop);
    EXPECT_LT(std::fabs(tail.back()), 1e-6f);
}

struct ResponseRow {
    float rate;
    float cutoffHz;
    float frequency;
    float gainDb;
    float toleranceDb;
};

class DCBlockerResponse : public ::testing::TestWithParam<ResponseRow> {};

TEST_P(DCBlockerResponse, GainAtDesignPoints) {
    const ResponseRow row = GetParam();
    Rig rig(row.rate, row.cutoffHz);
    // Settle for ten time constants of the cutoff, then measure four seconds.
    const size_t settle = size_t(10.0f * row.rate / (2.0f * std::numbers::pi_v<float> * row.cutoffHz));
    const size_t measure = size_t(4.0f * row.rate);
    std::vector<float> x(settle + measure);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(2.0 * std::numbers::pi * row.frequency * double(i) / row.rate);
    const std::vector<float> y = rig.Run(x);
    const double in = test::ToneMagnitude(x.data() + settle, measure, row.rate, row.frequency);
    const double out = test::ToneMagnitude(y.data() + settle, measure, row.rate, row.frequency);
    EXPECT_NEAR(20.0 * std::log10(out / in), row.gainDb, row.toleranceDb);
}

INSTANTIATE_TEST_SUITE_P(Points, DCBlockerResponse,
                         ::testing::Values(ResponseRow{44100.0f, 2.0f, 2.0f, -3.01f, 0.1f},
                                           ResponseRow{48000.0f, 2.0f, 20.0f, -0.043f, 0.02f},
                                           ResponseRow{96000.0f, 2.0f, 1000.0f, 0.0f, 0.01f},
                                           ResponseRow{44100.0f, 20.0f, 20.0f, -3.01f, 0.1f},
                                           ResponseRow{44100.0f, 2.0f, 0.5f, -12.3f, 0.3f}));

TEST(DCBlocker, ResetClearsTheStateAndKeepsTheCoefficients) {
    Rig rig(48000.0f);
    rig.Run(std::vector<float>(1000, 1.0f));
    EXPECT_NE(rig.dc.GetState(0), 0.0f);
    const float b0 = rig.dc.GetB0();
    rig.dc.Reset(false);
    EXPECT_EQ(rig.dc.GetState(0), 0.0f);
    EXPECT_EQ(rig.dc.GetState(1), 0.0f);
    EXPECT_EQ(rig.dc.GetB0(), b0);
}

TEST(DCBlocker, CutoffChangeTakesEffectAtTheNextBlock) {
    Rig rig(48000.0f, 2.0f);
    const float b0At2 = rig.dc.GetB0();
    rig.dc.SetParameterPlain(Blocker::kConfCutoff, 20.0f);
    rig.Run(std::vector<float>(64, 0.0f));
    EXPECT_LT(rig.dc.GetB0(), b0At2);
    EXPECT_NEAR(
        -rig.dc.GetA1(),
        float((2.0 * 48000 / (2 * std::numbers::pi * 20) - 1) / (2.0 * 48000 / (2 * std::numbers::pi * 20) + 1)),
        1e-6f);
}

// Blockers of different cutoffs, mono and stereo, run side by side give each
// channel the samples the blocker gives alone: groups holding channels of
// several blockers, a padded last group, odd block lengths.
TEST(DCBlocker, LanesGiveEveryChannelTheSamplesOfTheBlockerAlone) {
    constexpr uint32_t kBlockers = 7;
    constexpr uint32_t kBlock = 128;
    struct Pair {
        Blocker alone, lanes;
        std::vector<float> in, outAlone, outLanes;
        uint32_t channels = 2;
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    for (uint32_t b = 0; b < kBlockers; ++b) {
        auto p = std::make_unique<Pair>();
        p->channels = b % 3 == 1 ? 1 : 2;
        for (Blocker* d : {&p->alone, &p->lanes}) {
            d->SetParameterPlain(Blocker::kConfCutoff, 1.0f + 3.0f * float(b));
            d->Init(kBlock, 44100.0f);
        }
        p->in.assign(2 * kBlock, 0.0f);
        p->outAlone.assign(2 * kBlock, 0.0f);
        p->outLanes.assign(2 * kBlock, 0.0f);
        pairs.push_back(std::move(p));
    }
    uint64_t frame = 0;
    for (const uint32_t n : {64u, 128u, 44u, 7u, 100u, 33u, 1u, 48u}) {
        Blocker* pending[kBlockers];
        for (uint32_t b = 0; b < kBlockers; ++b) {
            Pair& p = *pairs[b];
            for (uint32_t c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < n; ++i)
                    p.in[c * kBlock + i] =
                        0.3f + 0.5f * std::sin(0.01f * float(frame + i) * float(b + 1 + c)) + (c ? 0.2f : 0.0f);
            const float* inputs[2] = {p.in.data(), p.in.data() + kBlock};
            float* alone[2] = {p.outAlone.data(), p.outAlone.data() + kBlock};
            float* lanes[2] = {p.outLanes.data(), p.outLanes.data() + kBlock};
            ProcessContext c;
            c.inputs = inputs;
            c.numInputs = c.numOutputs = p.channels;
            c.numFrames = n;
            c.outputs = alone;
            p.alone.RunBlock(c);
            c.outputs = lanes;
            p.lanes.SetDeferChannels(true);
            p.lanes.RunBlock(c);
            p.lanes.SetDeferChannels(false);
            EXPECT_TRUE(p.lanes.HasPendingChannels());
            pending[b] = &p.lanes;
        }
        Blocker::RunPending(pending, kBlockers);
        for (uint32_t b = 0; b < kBlockers; ++b) {
            const Pair& p = *pairs[b];
            EXPECT_FALSE(p.lanes.HasPendingChannels());
            for (uint32_t c = 0; c < p.channels; ++c)
                ASSERT_EQ(
                    std::memcmp(p.outAlone.data() + c * kBlock, p.outLanes.data() + c * kBlock, sizeof(float) * n), 0)
                    << "blocker " << b << " channel " << c << " (" << n << " frames)";
        }
        frame += n;
    }
}

struct DCBlockerHarness {
    using Unit = Blocker;
    static std::unique_ptr<Unit> Make() {
        auto u = std::make_unique<Unit>();
        u->SetParameterPlain(Unit::kConfCutoff, 2.0f);
        return u;
    }
    static std::vector<test::HarnessJump> Jumps() { return {{Unit::kConfCutoff, 0.0f, 1.0f}}; }
};

// The blocker as a synth voice runs it beside the others: its loop left
// pending by Process and run through the lanes.
struct DCBlockerLanesHarness : DCBlockerHarness {
    static bool RunBlock(Unit& unit, const ProcessContext& c) {
        unit.SetDeferChannels(true);
        const bool result = unit.RunBlock(c);
        unit.SetDeferChannels(false);
        Unit* const blockers[1] = {&unit};
        Unit::RunPending(blockers, 1);
        return result;
    }
};

}  // namespace
}  // namespace Quillon::dsp

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(DCBlocker, UnitHarness, ::testing::Types<dsp::DCBlockerHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(DCBlockerLanes, UnitHarness, ::testing::Types<dsp::DCBlockerLanesHarness>);
}  // namespace Quillon::test
