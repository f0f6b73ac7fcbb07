// LFO: shapes at fixed phases, range and amount, fade-in, smoothing, stereo
// spread and the random stereo modes, tempo-synced rates, seeding, the per-voice
// bank and the shared unit harness.
#include "modulation/LFO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "tests/modulation/ModulatorRig.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::dsp {
namespace {

using test::ModulatorRig;

// One block of 48 frames at this rate lasts exactly 1 ms, which the smoothing and random tests use
// to turn times into block counts.
constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
// A fixed non-zero seed makes the random shapes repeat from run to run; passing 0 makes the LFO
// seed itself.
constexpr uint32_t kSeed = 0x5EED1234u;

// An LFO with the rig that feeds it. Mode 1 is set on construction, so it cycles without a gate
// and the tests need to touch the gate only when they want a retrigger. Parameters are set before
// Init, so that the first block already starts from them.
struct Lfo {
    explicit Lfo(uint32_t seed = kSeed, uint32_t block = kBlock) : lfo(std::make_unique<LFO>("LFO", seed)) {
        lfo->SetParameterPlain(IGenerator::kMode, 1.0f);
        block_ = block;
    }
    // Initialised for `initBlock` frames (the block size), run with `block_`.
    void Init(uint32_t initBlock = 0) { lfo->Init(initBlock ? initBlock : block_, kRate); }
    // Hands back the result of the run, so a test can assert that the block was processed.
    bool Run(uint32_t frames = 0) { return rig.Run(*lfo, frames ? frames : block_, kRate); }
    float Out(uint32_t ch = 0, uint32_t frame = 0) const { return rig.Out(ch, frame); }

    std::unique_ptr<LFO> lfo;
    ModulatorRig rig{3, 2, 256};
    uint32_t block_ = kBlock;
};

// ---------------------------------------------------------------- shapes

struct ShapeCase {
    // One point on one shape: the plain parameter values to set and the value expected on channel
    // 0.
    int waveform;
    float phaseDegrees;
    float unipolar;
    float amp;
    float expected;
};

class LfoShapes : public ::testing::TestWithParam<ShapeCase> {};

// The first computed sample after a restart lies on the start phase, so
// "PhaseInit" puts each shape at a chosen phase.
TEST_P(LfoShapes, ValueAtFixedPhase) {
    const ShapeCase& c = GetParam();
    Lfo l;
    // At 1 Hz the phase moves by 1 / 48000 per sample, so the samples near the start stay close to
    // the chosen phase.
    l.lfo->SetParameterPlain(IGenerator::kRateUnSynced, 1.0f);
    l.lfo->SetParameterPlain(IGenerator::kPhaseInit, c.phaseDegrees);
    l.lfo->SetParameterPlain(LFO::kWaveform, float(c.waveform));
    l.lfo->SetParameterPlain(LFO::kUnipolar, c.unipolar);
    l.lfo->SetParameterPlain(LFO::kAmp, c.amp);
    l.Init();
    ASSERT_TRUE(l.Run());
    EXPECT_NEAR(l.Out(), c.expected, 1e-4f);
    // Over one block the phase moves by 48 / 48000 = 0.001, ten times the tolerance. The feedback
    // therefore has to report the first sample of the block, not the last.
    EXPECT_NEAR(l.lfo->GetParameterValue(LFO::kCurrentValueLFeedback), c.expected, 1e-4f);
    EXPECT_NEAR(l.lfo->GetParameterValue(LFO::kCurrentPhaseFeedback), c.phaseDegrees / 360.0f, 1e-4f);
}

// Short names that keep the tables below readable; the enumerators are turned into floats where
// the parameter is set.
constexpr int kSine = LFO::kSine, kTri = LFO::kTriangle, kDown = LFO::kSawDown, kUp = LFO::kSawUp,
              kSquare = LFO::kSquare;

INSTANTIATE_TEST_SUITE_P(Bipolar, LfoShapes,
                         ::testing::Values(ShapeCase{kSine, 0, 0, 1, 0.0f}, ShapeCase{kSine, 45, 0, 1, 0.70710678f},
                                           ShapeCase{kSine, 90, 0, 1, 1.0f}, ShapeCase{kSine, 180, 0, 1, 0.0f},
                                           ShapeCase{kSine, 270, 0, 1, -1.0f}, ShapeCase{kTri, 0, 0, 1, 0.0f},
                                           ShapeCase{kTri, 45, 0, 1, 0.5f}, ShapeCase{kTri, 90, 0, 1, 1.0f},
                                           ShapeCase{kTri, 180, 0, 1, 0.0f}, ShapeCase{kTri, 270, 0, 1, -1.0f},
                                           ShapeCase{kTri, 315, 0, 1, -0.5f}, ShapeCase{kDown, 0, 0, 1, 1.0f},
                                           ShapeCase{kDown, 90, 0, 1, 0.5f}, ShapeCase{kDown, 270, 0, 1, -0.5f},
                                           ShapeCase{kUp, 0, 0, 1, -1.0f}, ShapeCase{kUp, 90, 0, 1, -0.5f},
                                           ShapeCase{kUp, 270, 0, 1, 0.5f}, ShapeCase{kSquare, 0, 0, 1, 1.0f},
                                           ShapeCase{kSquare, 170, 0, 1, 1.0f}, ShapeCase{kSquare, 180, 0, 1, -1.0f},
                                           ShapeCase{kSquare, 270, 0, 1, -1.0f}));

// Unipolar maps a value v to (v + 1) / 2 before the amount is applied. A falling saw at phase 0
// stays at 1 and then gives 0.25 at amount 0.25, while a triangle at 270 degrees is 0 whatever the
// amount.
INSTANTIATE_TEST_SUITE_P(UnipolarAndAmount, LfoShapes,
                         ::testing::Values(ShapeCase{kSine, 0, 1, 1, 0.5f}, ShapeCase{kSine, 90, 1, 1, 1.0f},
                                           ShapeCase{kSine, 270, 1, 1, 0.0f}, ShapeCase{kTri, 270, 1, 0.5f, 0.0f},
                                           ShapeCase{kTri, 90, 1, 0.5f, 0.5f}, ShapeCase{kUp, 0, 1, 0.25f, 0.0f},
                                           ShapeCase{kDown, 0, 1, 0.25f, 0.25f}, ShapeCase{kSquare, 180, 1, 1, 0.0f},
                                           ShapeCase{kSquare, 0, 0, 0.5f, 0.5f},
                                           ShapeCase{kSquare, 180, 0, 0.5f, -0.5f},
                                           ShapeCase{kSine, 90, 0, 0.0f, 0.0f}));

TEST(Lfo, AmountAndPhaseInputsAddTheirModulation) {
    Lfo l;
    l.lfo->SetParameterPlain(IGenerator::kRateUnSynced, 1.0f);
    l.lfo->SetParameterPlain(IGenerator::kPhaseInit, 90.0f);
    l.lfo->SetParameterPlain(LFO::kAmp, 0.5f);
    l.Init();
    // Unassigned inputs: the base applies "PhaseInit" itself; no extra offset.
    l.rig.Unmodulated(LFO::kAmpInput, 0.4f);
    l.rig.Unmodulated(LFO::kPhaseInput, 0.25f);
    l.Run();
    EXPECT_NEAR(l.Out(), 0.5f, 1e-4f);

    // Amount 0.5 + 0.25; phase 90 + 0.25 x 360 = 180 degrees.
    l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kSquare));
    // The restart puts the phase back on its start value, so the next block's first sample shows
    // the start phase plus the modulation and nothing of the earlier run.
    l.lfo->Reset(true);
    l.rig.Modulate(LFO::kAmpInput, 0.25f);
    l.rig.Modulate(LFO::kPhaseInput, 0.25f);
    l.Run();
    // At 180 degrees the square is -1, scaled by 0.75. The sign confirms the phase offset and the
    // size confirms the amount.
    EXPECT_NEAR(l.Out(), -0.75f, 1e-4f);
    EXPECT_NEAR(l.lfo->GetParameterValue(LFO::kCurrentPhaseFeedback), 0.5f, 1e-4f);

    // A sum beyond the knob's range clamps at full amount.
    l.lfo->Reset(true);
    // 0.5 + 0.9 would be 1.4. With the phase offset back at 0 the square sits at 90 degrees, in
    // its high half, so the output equals the clamped amount.
    l.rig.Modulate(LFO::kAmpInput, 0.9f);
    l.rig.Modulate(LFO::kPhaseInput, 0.0f);
    l.Run();
    EXPECT_NEAR(l.Out(), 1.0f, 1e-4f);
}

// ---------------------------------------------------------------- fade-in

// Exact fade gain at position t (the LFO uses a fast approximation of 2^p).
float FadeGain(double t) { return float((std::exp(10.0 * t) - 1.0) / 22025.5); }

// Square at phase 0 and no rate: the output is the fade gain itself.
std::vector<float> FadeRun(float fadeSeconds, uint32_t block, uint32_t blocks, uint32_t initBlock = 64) {
    Lfo l(kSeed, block);
    l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kSquare));
    l.lfo->SetParameterPlain(IGenerator::kControlRate, 1.0f);
    l.lfo->SetParameterPlain(LFO::kFade, fadeSeconds);
    // The init size stays at 64 even when shorter blocks are run, which is what the test of block
    // sizes depends on.
    l.Init(initBlock);
    std::vector<float> gains;
    for (uint32_t b = 0; b < blocks; ++b) {
        l.Run();
        // At control rate a block carries one value, so its first sample stands for the whole
        // block.
        gains.push_back(l.Out());
    }
    return gains;
}

TEST(Lfo, FadeInRisesExponentiallyOverItsTime) {
    // 1 s at 48 kHz with 64-frame blocks: 750 blocks.
    const std::vector<float> g = FadeRun(1.0f, 64, 800);
    // The first block shows the gain at position 0; the position moves on only afterwards.
    EXPECT_NEAR(g[0], 0.0f, 1e-6f);
    for (const uint32_t b : {75u, 375u, 600u, 700u, 749u}) {
        const double t = b * 64.0 / 48000.0;
        // The gains span several decades, from about 0.00008 at block 75 to nearly 1, so the
        // tolerance is relative, with a small absolute floor. Block 375 is halfway in time, yet
        // its gain is just (e^5 - 1) / 22025.5 = 0.0067.
        EXPECT_NEAR(g[b], FadeGain(t), 2e-3f * FadeGain(t) + 1e-6f) << "block " << b;
    }
    // Block 740 lies at 0.987 of the fade, where the gain is still about 0.875. This rules out a
    // fade that ends early.
    EXPECT_LT(g[740], 0.99f);
    EXPECT_EQ(g[760], 1.0f);  // fade over: unscaled
    for (size_t b = 1; b < g.size(); ++b)
        ASSERT_GE(g[b], g[b - 1]) << "block " << b;
}

TEST(Lfo, FadeTakesTheSameTimeWhateverTheBlockSize) {
    // The fade advances by the frames actually processed, so 32-frame blocks
    // (of a unit set up for 64) reach each gain at the same time as 64-frame ones.
    const std::vector<float> whole = FadeRun(0.5f, 64, 400);
    // Twice as many blocks of half the length, so block 2b here starts at the same frame as block
    // b of the other run.
    const std::vector<float> half = FadeRun(0.5f, 32, 800);
    // 0.5 s is 375 blocks of 64 frames, so 370 probes the steep end of the fade and 399 the time
    // after it.
    for (const uint32_t b : {10u, 100u, 200u, 300u, 370u, 399u})
        EXPECT_NEAR(half[2 * b], whole[b], 1e-3f * whole[b] + 1e-7f) << "64-frame block " << b;
}

TEST(Lfo, NoFadeLeavesTheOutputUnscaledAndARetriggerRestartsTheFade) {
    const std::vector<float> g = FadeRun(0.0f, 64, 3);
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[2], 1.0f);

    Lfo l(kSeed, 64);
    l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kSquare));
    l.lfo->SetParameterPlain(IGenerator::kControlRate, 1.0f);
    l.lfo->SetParameterPlain(LFO::kFade, 0.01f);
    l.Init();
    // A fade of 0.01 s is 480 frames or 7.5 blocks, so 20 blocks are well past its end.
    for (int b = 0; b < 20; ++b)
        l.Run();
    EXPECT_EQ(l.Out(), 1.0f);
    l.lfo->SetParameter(IGenerator::kGateIn, 1.0f);  // mode 1: a rising gate retriggers
    l.Run();
    // The retrigger must act in the very block that sees the gate, with the gain back at the start
    // of the curve.
    EXPECT_NEAR(l.Out(), 0.0f, 1e-6f);
    EXPECT_LT(l.lfo->GetFadePosition(), 1.0f);
}

TEST(Lfo, AudioRateFadeEndsWithoutOvershoot) {
    // 0.0101 s is 484.8 samples, so the fade ends between two samples and in the middle of a
    // block. With 1e-30 s the position passes the end on the first step by a huge factor, and the
    // exponential must not overflow.
    for (const float fade : {0.0101f, 1e-30f}) {
        SCOPED_TRACE(::testing::Message() << "fade " << fade << " s");
        Lfo l;
        l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kSquare));
        l.lfo->SetParameterPlain(LFO::kFade, fade);
        l.Init();
        // Lies below any gain, so the first sample passes the rising check; after that the value
        // carries over from block to block and the check also covers the seams.
        float previous = -1.0f;
        for (int b = 0; b < 12; ++b) {
            l.Run();
            for (uint32_t i = 0; i < kBlock; ++i) {
                const float v = l.Out(0, i);
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LE(v, 1.0f);
                ASSERT_GE(v, previous);
                previous = v;
            }
        }
        // Twelve blocks are 576 samples, more than the longer fade needs, so the gain must have
        // arrived at exactly 1.
        EXPECT_EQ(previous, 1.0f);
    }
}

// ---------------------------------------------------------------- smoothing

// Square from phase 0 at control rate: the smoothed output after block b is
// 1 - exp(-5 (b + 1) x 1 ms / time).
TEST(Lfo, RateLinkedSmoothingIsAShareOfOneCycle) {
    struct Case {
        bool synced;
        float expectedSeconds;
    };
    // Half of a 2 Hz cycle is 0.5 x 0.5 s = 0.25 s. Half of a whole note at 120 BPM, which lasts 2
    // s, is 1 s.
    for (const Case c : {Case{false, 0.25f}, Case{true, 1.0f}}) {
        SCOPED_TRACE(c.synced ? "one whole note at 120 BPM" : "2 Hz");
        Lfo l;
        l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kSquare));
        l.lfo->SetParameterPlain(IGenerator::kControlRate, 1.0f);
        l.lfo->SetParameterPlain(LFO::kSmoothRateLinked, 1.0f);
        l.lfo->SetParameterPlain(LFO::kSmooth, 0.5f);
        // Set in both cases. With sync on it must have no influence, or the smoothing time would
        // come out as 0.25 s there too.
        l.lfo->SetParameterPlain(IGenerator::kRateUnSynced, 2.0f);
        l.lfo->SetParameterPlain(IGenerator::kMidiSync, c.synced ? 1.0f : 0.0f);
        l.lfo->SetParameterPlain(IGenerator::kRateSynced, 3.0f);  // 1 whole note
        l.Init();
        // One block per millisecond. The run also ends exactly where the square would fall, at
        // half a cycle, so the smoother has a constant target of 1 throughout.
        const auto blocks = uint32_t(std::lround(c.expectedSeconds * 1000.0f));
        std::vector<float> out;
        for (uint32_t b = 0; b < blocks; ++b) {
            l.Run();
            out.push_back(l.Out());
        }
        const double ms = c.expectedSeconds * 1000.0;
        // For 250 blocks these are 49, 124 and 245. Block 49 has smoothed for 50 ms, which gives 1
        // - exp(-1) = 0.632.
        for (const uint32_t b : {blocks / 5 - 1, blocks / 2 - 1, blocks - 5}) {
            const double expected = 1.0 - std::exp(-5.0 * (b + 1) / ms);
            EXPECT_NEAR(out[b], expected, 1e-4) << "block " << b;
        }
    }
}

TEST(Lfo, AbsoluteSmoothingAndItsSwitchingOff) {
    Lfo l;
    l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kSquare));
    l.lfo->SetParameterPlain(IGenerator::kControlRate, 1.0f);
    l.lfo->SetParameterPlain(LFO::kSmooth, 0.1f);
    l.Init();
    for (int b = 0; b < 20; ++b)
        l.Run();
    // 20 blocks are 20 ms of a 100 ms smoothing time, so the exponent is again -1 and the output
    // about 0.632.
    EXPECT_NEAR(l.Out(), 1.0 - std::exp(-5.0 * 20 / 100.0), 1e-4);
    // Turning the smoothing off in mid-rise must jump to the raw value at once, not finish the
    // glide.
    l.lfo->SetParameterPlain(LFO::kSmooth, 0.0f);
    l.Run();
    EXPECT_EQ(l.Out(), 1.0f);  // unsmoothed
}

// ---------------------------------------------------------------- stereo

struct SpreadCase {
    int waveform;
    float spreadDegrees;
    float phaseDegrees;
    float expected1;
};

class LfoSpread : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(LfoSpread, ChannelOneRunsAheadBySpread) {
    const SpreadCase& c = GetParam();
    Lfo l;
    l.lfo->SetParameterPlain(IGenerator::kRateUnSynced, 1.0f);
    l.lfo->SetParameterPlain(IGenerator::kPhaseInit, c.phaseDegrees);
    l.lfo->SetParameterPlain(LFO::kWaveform, float(c.waveform));
    l.lfo->SetParameterPlain(LFO::kStereo, 1.0f);
    // The spread is set in degrees like the start phase, so the two simply add in the table.
    l.lfo->SetParameterPlain(LFO::kStereoSpread, c.spreadDegrees);
    l.Init();
    l.Run();
    EXPECT_EQ(l.lfo->GetChannelCount(), 2u);
    EXPECT_NEAR(l.Out(1), c.expected1, 1e-4f);
}

// Sums past a full turn wrap: 45 + 360 degrees gives the same sine value as 45. The square at 45 +
// 100 = 145 degrees is still high, while at 200 it is low.
INSTANTIATE_TEST_SUITE_P(Shapes, LfoSpread,
                         ::testing::Values(SpreadCase{kSine, 0, 90, 1.0f}, SpreadCase{kSine, 90, 0, 1.0f},
                                           SpreadCase{kSine, 180, 90, -1.0f}, SpreadCase{kSine, 360, 45, 0.70710678f},
                                           SpreadCase{kTri, 90, 45, 0.5f}, SpreadCase{kUp, 90, 0, -0.5f},
                                           SpreadCase{kDown, 270, 0, -0.5f}, SpreadCase{kSquare, 200, 0, -1.0f},
                                           SpreadCase{kSquare, 100, 45, 1.0f}));

TEST(Lfo, MonoLeavesTheSecondOutputAlone) {
    Lfo l;
    l.lfo->SetParameterPlain(IGenerator::kRateUnSynced, 1.0f);
    l.lfo->SetParameterPlain(IGenerator::kPhaseInit, 90.0f);
    // A spread is set on purpose while stereo stays off, to show that the spread alone does not
    // switch on the second channel.
    l.lfo->SetParameterPlain(LFO::kStereoSpread, 90.0f);
    l.Init();
    l.Run();
    EXPECT_EQ(l.lfo->GetChannelCount(), 1u);
    EXPECT_NEAR(l.Out(0), 1.0f, 1e-4f);
    // The second output keeps the 0 of the rig's buffer.
    EXPECT_EQ(l.Out(1), 0.0f);
}

// Random shape at control rate, one cycle every 4 blocks (250 Hz, 48-frame
// blocks): returns channel 0 and channel 1 per block.
struct RandomRun {
    std::vector<float> ch0, ch1;
};
RandomRun RunRandom(float spreadDegrees, int stereoMode, uint32_t seed = kSeed, uint32_t blocks = 64) {
    Lfo l(seed);
    // 48000 / 250 is 192 frames, or 4 blocks, so the new draws fall on blocks 0, 4, 8 and so on,
    // and block b has phase (b % 4) / 4.
    l.lfo->SetParameterPlain(IGenerator::kRateUnSynced, 250.0f);
    l.lfo->SetParameterPlain(IGenerator::kControlRate, 1.0f);
    l.lfo->SetParameterPlain(LFO::kWaveform, float(LFO::kRandom));
    l.lfo->SetParameterPlain(LFO::kStereo, 1.0f);
    l.lfo->SetParameterPlain(LFO::kStereoSpread, spreadDegrees);
    l.lfo->SetParameterPlain(LFO::kSnHStereoMode, float(stereoMode));
    l.Init();
    RandomRun r;
    for (uint32_t b = 0; b < blocks; ++b) {
        l.Run();
        r.ch0.push_back(l.Out(0));
        r.ch1.push_back(l.Out(1));
    }
    return r;
}

TEST(Lfo, RandomShapeStepsOncePerCycle) {
    const RandomRun r = RunRandom(0.0f, 0);
    std::set<float> values;
    for (size_t b = 0; b < r.ch0.size(); ++b) {
        // Inside a cycle the value has to be held exactly, so the comparison is for equality.
        if (b % 4 != 0) {
            EXPECT_EQ(r.ch0[b], r.ch0[b - 1]) << "block " << b;
        }
        values.insert(r.ch0[b]);
        EXPECT_GE(r.ch0[b], -1.0f);
        EXPECT_LE(r.ch0[b], 1.0f);
    }
    // 64 blocks hold 16 cycles. The seed is fixed, so an accidental repeat cannot come and go
    // between runs.
    EXPECT_EQ(values.size(), r.ch0.size() / 4);  // a fresh value every cycle
}

TEST(Lfo, RandomStereoModes) {
    {
        SCOPED_TRACE("mode 1: inverted copy");
        // The spread is 90 degrees here too, yet the inverted copy has no delay: this mode ignores
        // it.
        const RandomRun r = RunRandom(90.0f, 1);
        for (size_t b = 0; b < r.ch0.size(); ++b)
            EXPECT_EQ(r.ch1[b], -r.ch0[b]) << "block " << b;
    }
    {
        SCOPED_TRACE("mode 0, spread 0: the new value at the trigger itself");
        const RandomRun r = RunRandom(0.0f, 0);
        for (size_t b = 0; b < r.ch0.size(); ++b)
            EXPECT_EQ(r.ch1[b], r.ch0[b]) << "block " << b;
    }
    for (const float spread : {180.0f, 270.0f}) {
        SCOPED_TRACE("mode 0, spread of half a cycle or more: one step late");
        const RandomRun r = RunRandom(spread, 0);
        // One cycle is 4 blocks, so a step late means the value from 4 blocks before. The loop
        // starts at 4 because the first cycle has no earlier one to compare with.
        for (size_t b = 4; b < r.ch0.size(); ++b)
            EXPECT_EQ(r.ch1[b], r.ch0[b - 4]) << "block " << b;
    }
    {
        SCOPED_TRACE("mode 0, spread 90: channel 1 takes the value when the phase passes 0.5");
        const RandomRun r = RunRandom(90.0f, 0);
        for (size_t b = 4; b < r.ch0.size(); ++b) {
            // Blocks 2 and 3 of a cycle have phases 0.5 and 0.75 and show the current draw on both
            // channels. Blocks 0 and 1 still show the draw of the cycle before.
            if (b % 4 >= 2) {
                EXPECT_EQ(r.ch1[b], r.ch0[b]) << "block " << b;
            } else {
                EXPECT_EQ(r.ch1[b], r.ch0[b - 4]) << "block " << b;
            }
        }
    }
}

// ---------------------------------------------------------------- seeds

TEST(Lfo, RandomSequencesFollowTheInjectedSeed) {
    // Equal seeds must give equal sequences over all 64 blocks, and the neighbouring seed 43 must
    // give another one.
    const RandomRun a = RunRandom(0.0f, 0, 42u);
    const RandomRun b = RunRandom(0.0f, 0, 42u);
    const RandomRun c = RunRandom(0.0f, 0, 43u);
    EXPECT_EQ(a.ch0, b.ch0);
    EXPECT_NE(a.ch0, c.ch0);

    // Re-seeding a used LFO reproduces the sequence of a fresh one.
    LFO fresh("LFO", 7u), used("LFO", 99u);
    // The seed goes in after construction, replacing the state that came from 99.
    used.SetRandomState(7u);
    for (int i = 0; i < 8; ++i) {
        // Drawing advances the state passed by reference, so the test works on copies and writes
        // them back; without that, the eight rounds would compare the same draw.
        uint32_t s1 = fresh.GetRandomState(), s2 = used.GetRandomState();
        EXPECT_EQ(LFO::DrawBipolar(s1), LFO::DrawBipolar(s2));
        fresh.SetRandomState(s1);
        used.SetRandomState(s2);
    }
    // A state of 0 would lock xorshift32; it is replaced.
    used.SetRandomState(0u);
    EXPECT_NE(used.GetRandomState(), 0u);
}

// The LFOs are built in quick succession, so seeds taken from a coarse clock alone would repeat.
// Each one must still get a state of its own.
TEST(Lfo, SelfSeededLfosBuiltTogetherDiffer) {
    std::set<uint32_t> states;
    for (int i = 0; i < 64; ++i)
        states.insert(LFO("LFO", 0u).GetRandomState());
    EXPECT_EQ(states.size(), 64u);
    // The difference must also reach the output, not just the stored state.
    EXPECT_NE(RunRandom(0.0f, 0, 0u).ch0, RunRandom(0.0f, 0, 0u).ch0);
}

TEST(Lfo, DrawsAreXorshift32Scaled) {
    // By hand: 1 xor 1 << 13 is 8193, the right shift by 17 adds nothing, and 8193 xor 8193 << 5
    // is 270369.
    uint32_t state = 1u;
    // 1 -> 270369 after one step of shifts 13, 17, 5.
    const float v = LFO::DrawBipolar(state);
    EXPECT_EQ(state, 270369u);
    // The factor is 1 / 2^31, which maps the 32-bit range to 0 to 2, and subtracting 1 centres it.
    // This small state gives about -0.99987.
    EXPECT_FLOAT_EQ(v, 270369.0f * 4.656613e-10f - 1.0f);
}

// ---------------------------------------------------------------- synced rates

struct SyncCase {
    int selectorMode;  // 0 "MidiSync" switch, 1 five rate types
    // An index into the note lengths, where 3 is a whole note and 5 a quarter.
    float rateSynced;
    float allRateSynced;
    // Its meaning depends on the selector. With the switch, 0, 1 and 2 are straight, triplet and
    // dotted. With five types, 1 selects the all-rates table and 2, 3 and 4 are straight, triplet
    // and dotted.
    float type;
    double expectedSeconds;  // at 120 BPM
};

class LfoSyncedRates : public ::testing::TestWithParam<SyncCase> {};

TEST_P(LfoSyncedRates, CyclePeriodAt120Bpm) {
    const SyncCase& c = GetParam();
    Lfo l;
    if (c.selectorMode == 1) {
        l.lfo->SetRateSelectorMode(IGenerator::kSelectorFiveWay);
        // The type needs five steps before its plain value is set below, since values up to 4 have
        // to fit its range.
        l.lfo->SetParameterStepCount(IGenerator::kRateSyncedType, 5, 0.0f);
    } else {
        l.lfo->SetParameterPlain(IGenerator::kMidiSync, 1.0f);
    }
    l.lfo->SetParameterPlain(IGenerator::kRateSynced, c.rateSynced);
    l.lfo->SetParameterPlain(IGenerator::kAllRateSynced, c.allRateSynced);
    l.lfo->SetParameterPlain(IGenerator::kRateSyncedType, c.type);
    l.Init();
    std::vector<uint64_t> triggers;
    // Four and a half cycles are enough for the four triggers asked for below, wherever in the
    // cycle the first one falls.
    const auto frames = uint64_t(std::ceil(c.expectedSeconds * 4.5 * kRate));
    for (uint64_t done = 0; done < frames; done += kBlock) {
        l.Run();
        EXPECT_TRUE(l.lfo->IsSynced());
        // The buffer covers the latest block alone, so the positions are made absolute by adding
        // the frames already done.
        const float* t = l.lfo->GetTriggerBuffer();
        for (uint32_t i = 0; i < kBlock; ++i)
            if (t[i] > 0.5f)
                triggers.push_back(done + i);
    }
    ASSERT_GE(triggers.size(), 4u);
    // The mean over several whole cycles evens out the rounding of single triggers to whole
    // samples. The tolerance is two samples.
    const double period = double(triggers.back() - triggers.front()) / double(triggers.size() - 1) / kRate;
    EXPECT_NEAR(period, c.expectedSeconds, 2.0 / kRate);
}

// A triplet is 2/3 and a dotted note 3/2 of the straight length: a quarter of 0.5 s becomes 1/3 s
// or 0.75 s. For the 1/32 triplet it is 0.0625 x 2/3 = 1/24 s.
INSTANTIATE_TEST_SUITE_P(Table, LfoSyncedRates,
                         ::testing::Values(SyncCase{0, 3, 0, 0, 2.0},            // 1 whole note
                                           SyncCase{0, 5, 0, 0, 0.5},            // 1/4
                                           SyncCase{0, 5, 0, 1, 1.0 / 3.0},      // 1/4 triplet
                                           SyncCase{0, 5, 0, 2, 0.75},           // 1/4 dotted
                                           SyncCase{0, 7, 0, 0, 0.125},          // 1/16
                                           SyncCase{1, 5, 0, 2, 0.5},            // five-way: straight
                                           SyncCase{1, 5, 0, 3, 1.0 / 3.0},      // five-way: triplet
                                           SyncCase{1, 5, 0, 4, 0.75},           // five-way: dotted
                                           SyncCase{1, 0, 26, 1, 1.0 / 24.0}));  // all-rates table, 1/32 triplet

// ---------------------------------------------------------------- per-voice bank

TEST(LfoBank, SixteenVoicesAndAMonoCopySharingTheirParameters) {
    // 17 copies with 3 inputs and 2 outputs each make 51 and 34. Voice k writes outputs 2k and 2k
    // + 1, and the mono copy comes last, at 32 and 33.
    engine::LFOBank bank("Vibrato", "LFO", 0u);
    EXPECT_EQ(bank.GetNumInputs(), 51u);
    EXPECT_EQ(bank.GetNumOutputs(), 34u);
    EXPECT_EQ(test::NameOfParameter(bank, LFO::kWaveform), "Vibrato_LFO_Waveform");
    std::set<uint32_t> seeds;
    for (uint32_t k = 0; k < 16; ++k)
        seeds.insert(bank.GetClone(k).GetRandomState());
    EXPECT_EQ(seeds.size(), 16u) << "self-seeded clones start from different states";

    // Set once on the bank and never on a voice, so the 16 equal outputs below show that the
    // voices share the parameters. A sine started at 90 degrees gives 1.
    bank.SetParameterPlain(IGenerator::kRateUnSynced, 1.0f);
    bank.SetParameterPlain(IGenerator::kPhaseInit, 90.0f);
    bank.SetParameterPlain(IGenerator::kMode, 1.0f);
    bank.Init(kBlock, kRate);
    ModulatorRig rig(51, 34, kBlock);
    ASSERT_TRUE(rig.Run(bank, kBlock, kRate));
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_NEAR(rig.Out(2 * k), 1.0f, 1e-4f) << "voice " << k;
    EXPECT_EQ(rig.Out(32), 0.0f);  // the mono group stays untouched in poly mode
    // The roles swap: the mono group now produces a signal, and voice 0, which gave 1 in the run
    // before, reads 0.
    bank.SetPoly(false);
    ASSERT_TRUE(rig.Run(bank, kBlock, kRate));
    EXPECT_NE(rig.Out(32), 0.0f);
    EXPECT_EQ(rig.Out(0), 0.0f);
}

}  // namespace
}  // namespace Quillon::dsp

// ---------------------------------------------------------------- shared harness

namespace {

using Quillon::dsp::IGenerator;
using Quillon::dsp::LFO;
using Quillon::test::HarnessJump;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// All three inputs are assigned modulation inputs holding 0, so the extremes
// test drives rate, amount and phase modulation.
bool ModulatedInputs(InputBlock& b) {
    *b.marker = 1.23456f;
    // Zero modulation leaves the knob values in force while the modulated path still runs.
    std::fill(b.data, b.data + b.frames, 0.0f);
    return true;
}

// Sine at 1 Hz with smoothing and a fade-in, two channels 90 degrees apart:
// the smoother keeps shape, amount and spread changes free of clicks.
struct LfoSmoothHarness {
    using Unit = LFO;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("LFO", 0x1234u); }
    static std::vector<HarnessSetting> Settings() {
        // The spread is on the normalised scale here, where 0.25 stands for 90 degrees.
        return {{IGenerator::kMode, 0.5f}, {IGenerator::kRateUnSynced, 1.0f},
                {LFO::kSmooth, 0.02f},     {LFO::kFade, 0.05f},
                {LFO::kStereo, 1.0f},      {LFO::kStereoSpread, 0.25f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) { return ModulatedInputs(b); }
    // Returns to the seed used in Make, so the state at the start does not depend on draws made
    // before.
    static void Start(Unit& u) { u.SetRandomState(0x1234u); }
    static std::vector<HarnessJump> Jumps() {
        // The spread entry moves channel 1 from 90 to 270 degrees ahead, which is the opposite
        // point of the cycle and, for a sine, flips its sign.
        return {{LFO::kAmp, 1.0f, 0.0f},
                {LFO::kWaveform, 0.0f, 0.7f},
                {LFO::kUnipolar, 0.0f, 1.0f},
                {LFO::kStereoSpread, 0.25f, 0.75f}};
    }
};

// Random steps at 200 Hz on two channels, channel 1 lagging a quarter cycle.
struct LfoRandomHarness {
    using Unit = LFO;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("LFO", 0xBEEFu); }
    static std::vector<HarnessSetting> Settings() {
        // 0.95 lies near the top of the waveform range and selects the random shape. No smoothing
        // is set, so the steps reach the output as they are; the harness accordingly lists no
        // jumps.
        return {{IGenerator::kMode, 0.5f}, {LFO::kWaveform, 0.95f}, {LFO::kStereo, 1.0f}, {LFO::kStereoSpread, 0.25f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) { return ModulatedInputs(b); }
    static void Start(Unit& u) {
        u.SetRandomState(0xBEEFu);
        // Set here as a plain value, in Hz, and not among the settings.
        u.SetParameterPlain(IGenerator::kRateUnSynced, 200.0f);
    }
};

}  // namespace

namespace Quillon::test {
// The smoothed and the random configuration are instantiated under separate names, so a failure
// shows at once which one it came from.
INSTANTIATE_TYPED_TEST_SUITE_P(LfoSmooth, UnitHarness, ::testing::Types<LfoSmoothHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(LfoRandom, UnitHarness, ::testing::Types<LfoRandomHarness>);
}  // namespace Quillon::test
