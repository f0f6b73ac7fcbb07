// Phase generator: the phase stays in [0, 1) whatever the increment, the
// restart rules, the event outputs of each hard-sync mode, and what missing or
// unusable inputs do.
#include "synth/PolyBlepPhaseGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "tests/synth/PolyBlepTestRig.h"

namespace Quillon::dsp {
namespace {

using polyblep::kNoEvent;
using test::RunOnce;
using Signals = std::vector<std::vector<float>>;
using P = PolyBlepPhaseGen;

constexpr float kRate = 48000.0f;

P Make(std::vector<std::pair<uint32_t, float>> plain, float rate = kRate, uint32_t block = 64) {
    P g("PolyBlepPhaseGen");
    g.SetParameter(P::kOn, 1.0f);
    for (auto [id, value] : plain)
        g.SetParameterPlain(id, value);
    g.Init(block, rate);
    return g;
}

std::vector<float> Constant(size_t n, float v) { return std::vector<float>(n, v); }

// The wrap of a tiny negative value rounds to exactly 1 in single precision;
// negative increments (FM, or a negative frequency) run into it right after
// phase 0. Every path keeps the phase strictly below 1.
TEST(PolyBlepPhaseGen, PhaseStaysBelowOneForTinyNegativeIncrements) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, float>> settings;
        float fmHz;  // per frame
    };
    const Case cases[] = {
        {"free, negative frequency", {{P::kFrequency, -1e-5f}}, 0.0f},
        {"free with FM", {{P::kFrequency, 0.01f}, {P::kFMOn, 1.0f}}, -0.01f - 1e-5f},
        {"master with FM", {{P::kFrequency, 0.01f}, {P::kFMOn, 1.0f}, {P::kHSMaster, 1.0f}}, -0.01f - 1e-5f},
        {"master, negative frequency", {{P::kFrequency, -1e-5f}, {P::kHSMaster, 1.0f}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P g = Make(c.settings);
        const auto out = RunOnce(g, {{}, {}, {}, Constant(64, c.fmHz)}, 5, 64);
        for (float phase : out[0]) {
            ASSERT_LT(phase, 1.0f);
            ASSERT_GE(phase, 0.0f);
        }
        EXPECT_GT(out[0][0], 0.999f);  // it did wrap backwards
        for (uint32_t ch = 3; ch < 5; ++ch)
            for (float v : out[ch])
                ASSERT_TRUE(std::isfinite(v));
    }
}

// "on" and resets restart at "Phase0"; a new "Phase0" alone waits for them.
TEST(PolyBlepPhaseGen, RestartsAtPhase0OnlyOnResetOrOnChange) {
    P g = Make({{P::kFrequency, 480.0f}, {P::kPhase0, 0.25f}});  // increment 0.01
    EXPECT_NEAR(RunOnce(g, {}, 5, 4)[0][0], 0.26f, 1e-6f);
    g.SetParameterPlain(P::kPhase0, 0.5f);
    EXPECT_NEAR(RunOnce(g, {}, 5, 4)[0][0], 0.30f, 1e-6f);  // runs on
    g.SetParameter(P::kOn, 0.0f);
    const auto off = RunOnce(g, {}, 5, 4);
    EXPECT_EQ(off[0][3], 0.0f);
    EXPECT_NEAR(g.GetPhase(), 0.5f, 1e-7f);  // switching off restarted it, and it holds
    g.SetParameter(P::kOn, 1.0f);
    EXPECT_NEAR(RunOnce(g, {}, 5, 4)[0][0], 0.51f, 1e-6f);
    RunOnce(g, {}, 5, 4);
    g.Reset(false);
    EXPECT_NEAR(RunOnce(g, {}, 5, 4)[0][0], 0.51f, 1e-6f);
    g.SetParameterPlain(P::kPhase0, 1.0f);  // a whole cycle: phase 0
    g.Reset(true);
    EXPECT_NEAR(RunOnce(g, {}, 5, 4)[0][0], 0.01f, 1e-6f);
}

// The four-lane free-running path and the frame-by-frame path (FM on with no
// modulation) describe the same phase, also across block boundaries. The two
// float accumulators round differently (the lanes add 4 x increment, up to
// about 3.6, so each group may round by up to 2.4e-7): over ten blocks they
// stay within 1e-4 of each other.
TEST(PolyBlepPhaseGen, FourLanePathFollowsTheFrameByFramePath) {
    for (const float hz : {1.0f, 441.0f, 5000.0f, 23456.7f, 40000.0f}) {
        SCOPED_TRACE(hz);
        P lanes = Make({{P::kFrequency, hz}});
        P frames = Make({{P::kFrequency, hz}, {P::kFMOn, 1.0f}});
        for (int block = 0; block < 10; ++block) {
            const auto a = RunOnce(lanes, {}, 5, 64)[0];
            const auto b = RunOnce(frames, {{}, {}, {}, Constant(64, 0.0f)}, 5, 64)[0];
            for (size_t k = 0; k < a.size(); ++k) {
                const float d = std::fabs(a[k] - b[k]);
                ASSERT_LT(std::fmin(d, 1.0f - d), 1e-4f) << "block " << block << " frame " << k;
            }
        }
    }
}

// High increments: at 40 kHz and 44.1 kHz (increment about 0.907) each frame
// wraps at most once and the master reports exactly those wraps; FM beyond an
// increment of 1 still gives phases in [0, 1).
TEST(PolyBlepPhaseGen, HighIncrementsWrapAtMostOncePerFrame) {
    P g = Make({{P::kFrequency, 40000.0f}, {P::kHSMaster, 1.0f}}, 44100.0f);
    const auto out = RunOnce(g, {}, 5, 64);
    for (size_t k = 1; k < 64; ++k) {
        const bool wrapped = out[0][k] < out[0][k - 1];
        EXPECT_EQ(out[2][k], wrapped ? 1.0f : 0.0f) << k;
        EXPECT_NEAR(out[3][k] + out[4][k], 44100.0f / 40000.0f, 1e-4f) << k;
    }
    P fm = Make({{P::kFrequency, 40000.0f}, {P::kFMOn, 1.0f}, {P::kHSMaster, 1.0f}}, 44100.0f);
    const auto pushed = RunOnce(fm, {{}, {}, {}, Constant(64, 1e6f)}, 5, 64);
    for (float phase : pushed[0]) {
        EXPECT_GE(phase, 0.0f);
        EXPECT_LT(phase, 1.0f);
    }
}

// The frequency is limited to +-40000 Hz whatever a caller writes.
TEST(PolyBlepPhaseGen, FrequencyIsLimitedTo40kHz) {
    P g = Make({{P::kFrequency, 1e9f}});
    const auto out = RunOnce(g, {}, 5, 4);
    EXPECT_FLOAT_EQ(out[1][0], 40000.0f / kRate);
    P down = Make({{P::kFrequency, -1e9f}});
    EXPECT_FLOAT_EQ(RunOnce(down, {}, 5, 4)[1][0], -40000.0f / kRate);
}

// Negative frame increments mirror the master's distances: the next wrap is
// the phase away, the last one 1 - phase.
TEST(PolyBlepPhaseGen, MasterDistancesMirrorForNegativeIncrements) {
    P g = Make({{P::kFrequency, 480.0f}, {P::kFMOn, 1.0f}, {P::kHSMaster, 1.0f}, {P::kPhase0, 0.5f}});
    const auto out = RunOnce(g, {{}, {}, {}, Constant(4, -960.0f)}, 5, 4);  // increment -0.01
    EXPECT_NEAR(out[0][0], 0.49f, 1e-6f);
    EXPECT_NEAR(out[3][0], 49.0f, 1e-3f);
    EXPECT_NEAR(out[4][0], 51.0f, 1e-3f);
    EXPECT_EQ(out[2][0], 0.0f);
}

// Master and slave at once: events are its own wraps and the resets, the
// distances the nearer of its own and the master's.
TEST(PolyBlepPhaseGen, MasterAndSlaveReportsTheNearerEvents) {
    P g = Make({{P::kFrequency, 4800.0f}, {P::kHSMaster, 1.0f}, {P::kHSSlave, 1.0f}, {P::kPhase0, 0.85f}});
    // increment 0.1; a master reset at frame 2, 0.5 samples back.
    const auto out = RunOnce(g, {{0, 0, 1, 0}, {9, 1.5f, 9, 9}, {9, 9, 0.5f, 1.5f}}, 5, 4);
    EXPECT_NEAR(out[0][0], 0.95f, 1e-6f);
    EXPECT_NEAR(out[3][0], 0.5f, 1e-4f);   // own wrap 0.5 samples ahead
    EXPECT_EQ(out[2][1], 1.0f);            // own wrap: 0.05
    EXPECT_NEAR(out[3][1], 1.5f, 1e-4f);   // the master's reset comes first
    EXPECT_NEAR(out[0][2], 0.05f, 1e-6f);  // restarted at 0 + 0.1 x 0.5
    EXPECT_EQ(out[2][2], 1.0f);
    EXPECT_NEAR(out[4][2], 0.5f, 1e-4f);
}

// Missing channels: a slave without its inputs runs free and reports no
// events; FM without its input keeps the set frequency; non-finite FM frames
// count as unmodulated.
TEST(PolyBlepPhaseGen, MissingOrUnusableInputsCountAsAbsent) {
    P free = Make({{P::kFrequency, 480.0f}});
    P slave = Make({{P::kFrequency, 480.0f}, {P::kHSSlave, 1.0f}, {P::kFMOn, 1.0f}});
    const auto a = RunOnce(free, {}, 5, 8);
    const auto b = RunOnce(slave, {}, 5, 8);
    EXPECT_EQ(a, b);
    P fm = Make({{P::kFrequency, 480.0f}, {P::kFMOn, 1.0f}});
    const auto c = RunOnce(fm, {{}, {}, {}, {NAN, INFINITY, -INFINITY, 0.0f, NAN, 0.0f, 0.0f, 0.0f}}, 5, 8);
    for (size_t k = 0; k < 8; ++k)
        EXPECT_NEAR(c[0][k], a[0][k], 1e-6f) << k;
}

// Any frame count renders: the free path's last partial group goes frame by
// frame and the phase carries on.
TEST(PolyBlepPhaseGen, OddFrameCountsKeepThePhaseRunning) {
    P g = Make({{P::kFrequency, 480.0f}});
    const auto a = RunOnce(g, {}, 5, 7);
    const auto b = RunOnce(g, {}, 5, 5);
    EXPECT_NEAR(a[0][6], 0.07f, 1e-6f);
    EXPECT_NEAR(b[0][4], 0.12f, 1e-6f);
    EXPECT_NE(a[0][6], -123.0f);
}

}  // namespace
}  // namespace Quillon::dsp
