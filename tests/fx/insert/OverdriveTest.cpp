// The overdrive: the tone stage's small-signal response, the diode pair
// against a Newton solution of the diode equation, "DryWet" 0, "Level" 0,
// "ClippingLED", the biquad after a reset to tone 0; and the unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fx/insert/TubeScreamer808.h"
#include "tests/fx/insert/UnitRunner.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::TubeScreamer808;
namespace od = dsp::overdrive;
constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;

Signal Sine(double frequency, float amplitude) {
    return [=](uint64_t i) {
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / kRate));
    };
}

// Gain in dB of the tone biquad at f, from a steady-state sine.
double ToneGainDb(float tone, double f) {
    od::ToneFilter filter;
    filter.Compute(tone, float(kRate));
    float state[2] = {0.0f, 0.0f};
    const auto n = size_t(kRate);  // one second: 20 Hz settles, the last half is measured
    std::vector<float> in(n), out(n);
    for (size_t i = 0; i < n; ++i) {
        in[i] = float(std::sin(2.0 * std::numbers::pi * f * double(i) / kRate));
        out[i] = filter.Tick(in[i], state);
    }
    return 20.0 * std::log10(double(Rms(out.data() + n / 2, n / 2)) / double(Rms(in.data() + n / 2, n / 2)));
}

TEST(Overdrive, ToneStageSmallSignalResponseAt48k) {
    const struct {
        float tone;
        double frequency, db;
    } cases[] = {
        {0.0f, 20.0, -0.8},   {0.5f, 20.0, -0.8},  {1.0f, 20.0, -0.8},
        {0.0f, 2000.0, -14.6}, {0.5f, 2000.0, -9.0}, {1.0f, 2000.0, 0.1},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ToneGainDb(c.tone, c.frequency), c.db, 0.1) << c.tone << " at " << c.frequency;
}

// The diode pair solved by Newton's method in double precision: the port
// voltage v with (a - v) / R = Is (e^(v/Vt) - e^(-v/Vt)), reflected wave 2v - a.
double NewtonReflect(double a, double r) {
    const double is = 2.52e-9, vt = 0.04530672;
    double v = std::clamp(a, -1.0, 1.0);
    for (int k = 0; k < 200; ++k) {
        const double f = (a - v) / r - is * (std::exp(v / vt) - std::exp(-v / vt));
        const double df = -1.0 / r - is / vt * (std::exp(v / vt) + std::exp(-v / vt));
        const double step = f / df;
        v -= std::clamp(step, -0.05, 0.05);
        if (std::fabs(step) < 1e-15)
            break;
    }
    return 2.0 * v - a;
}

TEST(Overdrive, DiodePairMatchesANewtonSolutionOfTheDiodeEquation) {
    // Port resistances of the drive knob's ends at 48 kHz (about 41 and 149 kOhm).
    const double rf = 9803921408.0 / kRate;
    for (const double drive : {0.0, 0.5, 1.0}) {
        const double rd = 500000.0 * drive + 51000.0;
        const double r = 0.568 + rd / (rf + rd) * rf;
        const auto g = float(r);
        const float twoRIs = 5.04e-9f * g;
        const float c0 = std::log(5.5620887e-8f * g) + 5.5620887e-8f * g;
        // The diodes' voltage is (a + b) / 2. Below the knee (omega's argument
        // under 2) b is within 2 mV of the exact solution; the polynomials and
        // the asymptote z - ln z leave up to 15 mV elsewhere (about 2 % of the
        // clipped level).
        double worstInner = 0.0, worstOuter = 0.0;
        for (double a = -3.0; a <= 3.0; a += 0.0137) {
            const double error = std::fabs(od::DiodePairReflect(float(a), twoRIs, c0) - NewtonReflect(a, r));
            double& worst = std::fabs(a) / 0.04530672 + c0 <= 2.0 ? worstInner : worstOuter;
            worst = std::max(worst, error);
        }
        EXPECT_LT(worstInner, 2e-3) << drive;
        EXPECT_LT(worstOuter, 1.5e-2) << drive;
    }
    EXPECT_EQ(od::WrightOmega(-8.0f), 0.0f);
    EXPECT_NEAR(od::WrightOmega(0.0f), 0.56714329, 1e-6);  // the omega constant
    EXPECT_NEAR(od::WrightOmega(30.0f), 30.0f - std::log(30.0f), 1e-6);
}

std::unique_ptr<TubeScreamer808> MakeOverdrive(float dryWet, float drive, float level) {
    auto t = std::make_unique<TubeScreamer808>("TS808");
    t->SetParameter(TubeScreamer808::kDryWet, dryWet);
    t->SetParameter(TubeScreamer808::kDrive, drive);
    t->SetParameter(TubeScreamer808::kTone, 0.5f);
    t->SetParameter(TubeScreamer808::kLevel, level);
    t->SetParameterPlain(TubeScreamer808::kInGainCompensated, -10.0f);
    return t;
}

TEST(Overdrive, DryWetZeroIsBitExactAndLevelZeroIsSilent) {
    const Signal in = Sine(440.0, 0.7f);
    {
        auto t = MakeOverdrive(0.0f, 0.8f, 1.0f);
        t->Init(kBlock, float(kRate));
        UnitRunner run(*t, TubeScreamer808::kNumInputs, 2, kBlock);
        run.Feed(0, in);
        run.Feed(1, in);
        run.Render(4800);
        for (size_t i = 0; i < run.rendered[0].size(); ++i)
            ASSERT_EQ(run.rendered[0][i], in(i)) << i;
    }
    {
        auto t = MakeOverdrive(1.0f, 0.8f, 0.0f);
        t->Init(kBlock, float(kRate));
        UnitRunner run(*t, TubeScreamer808::kNumInputs, 2, kBlock);
        run.Feed(0, in);
        run.Feed(1, in);
        run.Render(4800);
        EXPECT_EQ(PeakAbs(run.rendered[0]), 0.0f);
        EXPECT_EQ(PeakAbs(run.rendered[1]), 0.0f);
    }
    {
        // Level 1 and drive: a loud, finite, distorted tone.
        auto t = MakeOverdrive(1.0f, 1.0f, 1.0f);
        t->Init(kBlock, float(kRate));
        UnitRunner run(*t, TubeScreamer808::kNumInputs, 2, kBlock);
        run.Feed(0, in);
        run.Render(9600);
        const std::vector<float> tail = run.Tail(0, 4800);
        EXPECT_TRUE(AllFinite(tail));
        EXPECT_GT(ToneDb(tail, kRate, 440.0), -40.0);
        EXPECT_GT(ToneDb(tail, kRate, 1320.0), ToneDb(tail, kRate, 440.0) - 40.0);  // odd harmonics
    }
}

TEST(Overdrive, ClippingLedFollowsTheInputEnvelopeTimesTheDriveKnob) {
    // A constant |x| (alternating sign) settles the envelope at |x|.
    const struct {
        float level, knob, led;
    } cases[] = {
        {0.32f, 1.0f, 1.0f},
        {0.16f, 1.0f, 3.1565657f * 0.16f - 0.010101011f},
        {0.5f, 0.64f, 1.0f},
        {0.25f, 0.5f, 3.1565657f * 0.125f - 0.010101011f},
        {0.003f, 1.0f, 0.0f},
        {1.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        auto t = MakeOverdrive(1.0f, c.knob, 1.0f);
        t->Init(kBlock, float(kRate));
        UnitRunner run(*t, TubeScreamer808::kNumInputs, 2, kBlock);
        const float level = c.level;
        run.Feed(0, [level](uint64_t i) { return (i & 1) ? -level : level; });
        run.Render(uint64_t(3 * kRate));  // 15 time constants of the 0.2 s envelope
        EXPECT_NEAR(t->GetParameter(TubeScreamer808::kClippingLED), c.led, 2e-3) << c.level << " x " << c.knob;
    }
}

// A reset followed by tone 0 recomputes the tone biquad: the unit sounds as a
// fresh one set to tone 0.
TEST(Overdrive, ResetToToneZeroRecomputesTheToneStage) {
    auto used = MakeOverdrive(1.0f, 0.3f, 1.0f);
    used->SetParameter(TubeScreamer808::kTone, 0.8f);
    used->Init(kBlock, float(kRate));
    UnitRunner first(*used, TubeScreamer808::kNumInputs, 2, kBlock);
    first.Feed(0, Sine(2000.0, 0.1f));
    first.Render(1024);
    used->SetParameter(TubeScreamer808::kTone, 0.0f);
    used->Reset(true);

    auto fresh = MakeOverdrive(1.0f, 0.3f, 1.0f);
    fresh->SetParameter(TubeScreamer808::kTone, 0.0f);
    fresh->Init(kBlock, float(kRate));
    UnitRunner a(*used, TubeScreamer808::kNumInputs, 2, kBlock);
    UnitRunner b(*fresh, TubeScreamer808::kNumInputs, 2, kBlock);
    a.Feed(0, Sine(2000.0, 0.1f));
    b.Feed(0, Sine(2000.0, 0.1f));
    a.Render(4800);
    b.Render(4800);
    EXPECT_EQ(a.rendered[0], b.rendered[0]);
    od::ToneFilter dark;
    dark.Compute(0.0f, float(kRate));
    EXPECT_EQ(used->GetToneFilter().b0, dark.b0);
}

// "Tone" glides once per block with its 0.25 s smoothing time, also when the
// host sends blocks shorter than the block size (64 here): e^-5 of a change
// is left after 0.25 s (12000 frames at 48 kHz), whatever the blocks' lengths.
TEST(Overdrive, ToneGlideKeepsItsTimeWithShortBlocks) {
    const std::vector<uint32_t> patterns[] = {{64}, {16}, {4}, {4, 64, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        auto t = MakeOverdrive(1.0f, 0.3f, 1.0f);
        t->SetParameter(TubeScreamer808::kTone, 0.0f);
        t->Init(kBlock, float(kRate));
        UnitRunner run(*t, TubeScreamer808::kNumInputs, 2, kBlock);
        run.Feed(0, Sine(440.0, 0.1f));
        run.Render(kBlock);
        ASSERT_EQ(t->GetLastTone(), 0.0f);
        t->SetParameter(TubeScreamer808::kTone, 1.0f);
        uint32_t done = 0;
        for (size_t b = 0; done < 12000; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            run.RenderBlock(n);
            done += n;
            const double expected = 1.0 - std::exp(-5.0 * double(done) / 12000.0);
            ASSERT_NEAR(t->GetLastTone(), expected, 1e-4) << "after " << done << " frames";
        }
    }
}

struct OverdriveHarness {
    using Unit = TubeScreamer808;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("TS808"); }
    static std::vector<HarnessSetting> Settings() {
        return {{TubeScreamer808::kDryWet, 1.0f},
                {TubeScreamer808::kDrive, 0.6f},
                {TubeScreamer808::kTone, 0.5f},
                {TubeScreamer808::kLevel, 0.8f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{TubeScreamer808::kDryWet, 0.0f, 1.0f},
                {TubeScreamer808::kLevel, 0.0f, 1.0f},
                {TubeScreamer808::kTone, 0.0f, 1.0f}};
    }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Overdrive, UnitHarness, ::testing::Types<OverdriveHarness>);

}  // namespace
}  // namespace Quillon::test
