// Measured behaviour of the bucket-brigade models (the ensemble chorus and the
// vintage flanger): the line delay against the clock law, the sweep ranges,
// the mix laws, noise, silence after a reset and the band-limited read-out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "fx/modulation-delay-filter/FlangerBelLite.h"
#include "fx/modulation-delay-filter/Juno6Chorus.h"
#include "tests/fx/modulation-delay-filter/ModulationEffectRig.h"

namespace Quillon::test {
namespace {

using dsp::FlangerBelLite;
using dsp::Juno6Chorus;
using cd = std::complex<double>;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The fixed filters around the lines, to take their group delay out of the
// measured one: analog prototypes seen through the bilinear transform, whose
// frequency warping (prewarped at wp, or at none) matters even at 200 Hz.
constexpr double kRate = 44100.0, kF1 = 200.0, kF2 = 220.0;
// Gives the analog frequency that the bilinear transform places at digital frequency w, both in
// rad/s. With wp set, K makes Warp(wp, wp) equal wp, so the prototype is exact there and shifted
// elsewhere: prewarped at 4000 Hz, 200 Hz is read at about 194.6 Hz.
double Warp(double w, double wp = 0.0) {
    const double K = wp > 0.0 ? wp / std::tan(wp / (2.0 * kRate)) : 2.0 * kRate;
    return K * std::tan(w / (2.0 * kRate));
}
cd HighPass(double w, double tau) {
    return cd(0.0, w * tau) / cd(1.0, w * tau);
}
cd LowPass(double w, double fc) {
    return 1.0 / cd(1.0, w / (kTwoPi * fc));
}
// Evaluates 1 / (1 + d1 s + d2 s^2 + ...) at s = jw. The coefficients start at the first power of
// s; the constant 1 is implied, so the gain at zero frequency is 1.
cd AllPole(double w, std::initializer_list<double> d) {
    cd s(0.0, w), p = s, den = 1.0;
    for (double c : d) {
        den += c * p;
        p *= s;
    }
    return 1.0 / den;
}

// Group delay (seconds) between f1 and f2 from two phases.
double GroupDelay(cd h1, cd h2, double f1, double f2) {
    // std::arg gives phases within half a turn of zero, so the difference may be a whole turn off.
    // Phases of -3.0 and 3.0 rad give 6.0, brought back to -0.283, which over 20 Hz is 2.25 ms.
    // Delays of 25 ms or more, half a turn over 20 Hz, would be misread.
    double dphi = std::arg(h2) - std::arg(h1);
    while (dphi > std::numbers::pi)
        dphi -= kTwoPi;
    while (dphi < -std::numbers::pi)
        dphi += kTwoPi;
    return -dphi / (kTwoPi * (f2 - f1));
}

// 200 and 220 Hz both fit a whole number of cycles in 0.1 s at 44.1 kHz.
constexpr size_t kSettle = 22050, kWindow = 4410;

// Plays each sine through a new module from make, so the second run inherits no state from the
// first. The settling time holds 100 and 110 whole cycles, so the sine's phase at the start of the
// window is that of frame 0. A phase offset common to both runs cancels in GroupDelay.
template <class Make>
double MeasuredGroupDelay(Make make, double amplitude) {
    cd h[2];
    const double f[2] = {kF1, kF2};
    for (int k = 0; k < 2; ++k) {
        auto m = make();
        const EffectRun run =
            RunEffect(*m, uint32_t(kSettle + kWindow), Sine(f[k], kRate, amplitude), Sine(f[k], kRate, amplitude));
        h[k] = Phasor(run.left, f[k], kRate, kSettle, kWindow) / amplitude;
    }
    return GroupDelay(h[0], h[1], kF1, kF2);
}

TEST(EnsembleChorus, LineDelayFollowsTheClockRange) {
    // Responses in series multiply and their phases add, so the group delay of this product can be
    // subtracted from the measured one to leave the line's. Each LowPass is prewarped at its own
    // corner, which keeps its -3 dB point there.
    const auto filters = [](double w) {
        return HighPass(Warp(w), 0.022259431 / 2.0) *
               AllPole(Warp(w, kTwoPi * 9500.0), {4.3098487e-5, 8.6995354e-10, 1.0538228e-14, 5.8751995e-20}) *
               LowPass(Warp(w, kTwoPi * 7234.0), 7234.0) * HighPass(Warp(w), 0.043904811 / 2.0) *
               AllPole(Warp(w, kTwoPi * 10000.0),
                       {5.0296992e-5, 1.1928738e-9, 1.6246488e-14, 1.3063396e-19, 3.1892192e-25}) *
               LowPass(Warp(w, kTwoPi * 4000.0), 4000.0);
    };
    const double filterDelay = GroupDelay(filters(kTwoPi * kF1), filters(kTwoPi * kF2), kF1, kF2);
    // Holding the sweep at -1 gives the fast end, 128 / 119030 = 1.0754 ms, and +1 the slow end,
    // 128 / 23227 = 5.5108 ms: the limits ModeRangesAndManualDepth expects of modes 0 and 1.
    for (const auto& [hold, clock] : {std::pair{-1.0f, 119030.0}, std::pair{1.0f, 23227.0}}) {
        const double measured = MeasuredGroupDelay(
            [hold = hold] {
                auto m = std::make_unique<Juno6Chorus>(false, 512u, 21u);
                // Only the wet path may reach the output, since a dry share would distort the
                // measured phase. The sweep is held because a moving delay has no single phase
                // over the window.
                m->SetParameter(Juno6Chorus::kWetMixKnobOn, 1.0f);
                m->SetParameterPlain(Juno6Chorus::kWetMix, 1.0f);
                m->HoldSweepForTest(true, hold);
                m->Init(64, float(kRate));
                return m;
            },
            0.3);
        const double expected = 128.0 / clock;
        EXPECT_NEAR(measured - filterDelay, expected, 0.03 * expected) << "clock " << clock;
        std::printf("ensemble line delay at %.0f Hz: %.4f ms (128 / clock %.4f ms)\n", clock,
                    (measured - filterDelay) * 1e3, expected * 1e3);
    }
}

TEST(VintageFlanger, LineDelayFollowsTheClockLaw) {
    const auto filters = [](double w) {
        // 283687.9375 is twice the square root of w0sq, so the first section is a double real pole
        // at about 22.6 kHz.
        constexpr double w0sq = 20119711744.0;
        constexpr double twelve = 75398.225784301758, fourteen = 87964.596748352051;  // rad/s
        return AllPole(Warp(w, twelve), {283687.9375 / w0sq, 1.0 / w0sq}) *
               HighPass(Warp(w), 0.043904811143875122 / 2.0) *
               AllPole(Warp(w, fourteen), {9.462594457946725e-6, 9.471978209345218e-11, 2.818488562251638e-16}) *
               AllPole(Warp(w, twelve), {2.147780311111264e-5, 2.866020602968163e-10, 1.349645547014801e-15}) *
               HighPass(Warp(w), 0.63661974668502808 / 2.0);
    };
    const double filterDelay = GroupDelay(filters(kTwoPi * kF1), filters(kTwoPi * kF2), kF1, kF2);
    // Clock-law points: CV 0.186 (full manual offset) and CV 5.45 (none).
    for (const auto& [manual, cv, clock] : {std::tuple{5.264f, 0.186f, 25.3e3}, std::tuple{0.0f, 5.45f, 578e3}}) {
        // The law is checked by itself first, then through the audio. Manual range lowers the CV,
        // 5.45 - 5.264 = 0.186, and the expected delays are 256 / 25300 = 10.12 ms and 256 /
        // 578000 = 0.443 ms.
        EXPECT_NEAR(FlangerBelLite::ClockOf(cv), clock, 0.01 * clock);
        const double measured = MeasuredGroupDelay(
            [manual = manual] {
                auto m = std::make_unique<FlangerBelLite>("FlangerBelLite", 22u);
                m->SetParameter(FlangerBelLite::kMixWet, 1.0f);
                m->SetParameterPlain(FlangerBelLite::kManualRange, manual);
                m->Init(64, float(kRate));
                return m;
            },
            0.1);
        const double expected = 256.0 / clock;
        EXPECT_NEAR(measured - filterDelay, expected, 0.03 * expected) << "clock " << clock;
        std::printf("vintage flanger line delay at %.0f Hz: %.4f ms (256 / clock %.4f ms)\n", clock,
                    (measured - filterDelay) * 1e3, expected * 1e3);
    }
}

// Sweep ranges as whole-line delays: the three preset modes, and the manual
// mode, centred on 3.29 ms until depths above 6.386 ms pin its lower end.
TEST(EnsembleChorus, ModeRangesAndManualDepth) {
    // A manual depth of 4 spreads evenly around the centre, 3.293 - 2 to 3.293 + 2 ms. For 8 the
    // lower end would be -0.707, so it stays at 0.1 and the upper end becomes 0.1 + 8 = 8.1: the
    // full depth is kept and the centre moves up.
    const struct {
        float mode, depthMs;
        double lowMs, highMs;
    } cases[] = {{0, 0, 1.0754, 5.5108}, {1, 0, 1.0754, 5.5108}, {2, 0, 3.0156, 3.4739},
                 {3, 4.0f, 1.2930934, 5.2930934}, {3, 8.0f, 0.1, 8.1}, {3, 10.0f, 0.1, 10.1}};
    for (const auto& c : cases) {
        Juno6Chorus chorus(false, 512u, 23u);
        chorus.SetParameterPlain(Juno6Chorus::kModeSelector, c.mode);
        chorus.SetParameterPlain(Juno6Chorus::kDepthMs, c.depthMs);
        chorus.Init(64, 48000.0f);
        RunEffect(chorus, 64, Silence(), Silence());
        // The getters give seconds for one cell, and the second one a span, not an upper limit. A
        // line is 512 cells, so 1.0754 ms means about 2.1 us a cell.
        const double low = 512.0 * chorus.GetMinimumCellPeriod() * 1000.0;
        const double high = low + 512.0 * chorus.GetCellPeriodRange() * 1000.0;
        EXPECT_NEAR(low, c.lowMs, 1e-3 * c.lowMs) << "mode " << c.mode << " depth " << c.depthMs;
        EXPECT_NEAR(high, c.highMs, 1e-3 * c.highMs) << "mode " << c.mode << " depth " << c.depthMs;
    }
}

// The default sum is (wet + dry) x 0.70795; the equal-power mix at 1 is the
// wet path alone. The same seed and phase give the same wet path.
TEST(EnsembleChorus, DefaultMixIsTheScaledSum) {
    constexpr float rate = 48000.0f;
    const auto in = Sine(440.0, rate), in1 = Sine(660.0, rate);
    Juno6Chorus sum(true, 512u, 24u), wet(true, 512u, 24u);
    // WetMix stays at its default, which has to mean fully wet here: dry signal in this output
    // would be counted twice in the comparison.
    wet.SetParameter(Juno6Chorus::kWetMixKnobOn, 1.0f);
    sum.Init(64, rate);
    wet.Init(64, rate);
    const EffectRun a = RunEffect(sum, 4800, in, in1), b = RunEffect(wet, 4800, in, in1);
    for (size_t i = 0; i < a.left.size(); ++i) {
        ASSERT_NEAR(a.left[i], 0.70795f * (b.left[i] + in(i)), 1e-5f) << i;
        ASSERT_NEAR(a.right[i], 0.70795f * (b.right[i] + in1(i)), 1e-5f) << i;
    }
}

// Turning "WetMixKnobOn" on with "WetMix" unchanged, or after a reset while it
// was off, uses gains for the present mix, as an instance that had it on all
// along.
TEST(EnsembleChorus, KnobOnUsesGainsOfThePresentMix) {
    constexpr float rate = 44100.0f;
    const auto in = Sine(440.0, rate);
    for (const bool resetWhileOff : {false, true}) {
        Juno6Chorus late(false, 512u, 25u), early(false, 512u, 25u);
        // The mix is set while the knob of late is off and is not set again, so gains worked out
        // only when WetMix changes would be stale once the knob goes on.
        for (Juno6Chorus* c : {&late, &early})
            c->SetParameterPlain(Juno6Chorus::kWetMix, 0.3f);
        early.SetParameter(Juno6Chorus::kWetMixKnobOn, 1.0f);
        late.Init(64, rate);
        early.Init(64, rate);
        RunEffect(late, 1280, in, in);
        RunEffect(early, 1280, in, in);
        if (resetWhileOff) {
            late.Reset(true);
            early.Reset(true);
            RunEffect(late, 640, in, in, 64, true, 2, 1280);
            RunEffect(early, 640, in, in, 64, true, 2, 1280);
        }
        late.SetParameter(Juno6Chorus::kWetMixKnobOn, 1.0f);
        // Frames each instance has run so far, 1280 or 1280 + 640, so the input goes on where it
        // stopped.
        const uint64_t at = resetWhileOff ? 1920 : 1280;
        const EffectRun a = RunEffect(late, 640, in, in, 64, true, 2, at);
        const EffectRun b = RunEffect(early, 640, in, in, 64, true, 2, at);
        for (size_t i = 0; i < a.left.size(); ++i)
            ASSERT_NEAR(a.left[i], b.left[i], 1e-6f) << "reset while off " << resetWhileOff << " at " << i;
    }
}

TEST(EnsembleChorus, NoiseOffAtBottomSilenceAfterResetAndMonoOutput) {
    constexpr float rate = 48000.0f;
    Juno6Chorus chorus(true, 512u, 26u);
    chorus.Init(64, rate);
    RunEffect(chorus, 4800, Sine(300.0, rate), Sine(300.0, rate));
    chorus.Reset(true);
    const EffectRun quiet = RunEffect(chorus, 4800, Silence(), Silence());
    for (size_t i = 0; i < quiet.left.size(); ++i)
        ASSERT_TRUE(quiet.left[i] == 0.0f && quiet.right[i] == 0.0f) << "noise at -60 dB, or state after reset, " << i;

    chorus.SetParameterPlain(Juno6Chorus::kNoiseGaindB, -20.0f);
    const EffectRun noisy = RunEffect(chorus, 4800, Silence(), Silence());
    double e = 0.0;
    for (float v : noisy.left)
        e += double(v) * v;
    // Over 4800 frames this asks for an RMS of only about 1.4e-6: it shows that noise is present,
    // not how loud it is.
    EXPECT_GT(e, 1e-8);

    // No output 1: the two lines are averaged into output 0.
    Juno6Chorus stereo(false, 512u, 27u), mono(false, 512u, 27u);
    // Equal seeds and settings leave the number of outputs as the only difference; unequal inputs
    // keep one line alone from passing as the average.
    for (Juno6Chorus* c : {&stereo, &mono}) {
        c->SetParameter(Juno6Chorus::kWetMixKnobOn, 1.0f);
        c->Init(64, rate);
    }
    const EffectRun s = RunEffect(stereo, 2400, Sine(300.0, rate), Sine(500.0, rate));
    const EffectRun m = RunEffect(mono, 2400, Sine(300.0, rate), Sine(500.0, rate), 64, true, 1);
    for (size_t i = 0; i < m.left.size(); ++i)
        ASSERT_NEAR(m.left[i], 0.5f * (s.left[i] + s.right[i]), 1e-5f) << i;
}

TEST(VintageFlanger, DryAtMixWetZeroAndSilenceAfterReset) {
    constexpr float rate = 48000.0f;
    FlangerBelLite flanger("FlangerBelLite", 28u);
    // MixWet is left at its default, the dry case, while depth and Regen are turned up so that a
    // leak from the wet path would show.
    flanger.SetParameter(FlangerBelLite::kAutoDepth, 0.5f);
    flanger.SetParameter(FlangerBelLite::kRegen, 0.7f);
    flanger.Init(64, rate);
    const auto in = Sine(300.0, rate), in1 = Sine(800.0, rate);
    const EffectRun run = RunEffect(flanger, 2400, in, in1);
    for (size_t i = 0; i < run.left.size(); ++i) {
        ASSERT_NEAR(run.left[i], 0.9984f * in(i), 1e-4f) << i;
        ASSERT_NEAR(run.right[i], 0.9984f * in1(i), 1e-4f) << i;
    }
    // Fully wet, the lines fill up before the reset. What remains afterwards must stay below 1e-4,
    // where the chorus has to give exact zeros.
    flanger.SetParameter(FlangerBelLite::kMixWet, 1.0f);
    RunEffect(flanger, 4800, in, in1);
    flanger.Reset(true);
    const EffectRun quiet = RunEffect(flanger, 4800, Silence(), Silence());
    for (float v : quiet.left)
        ASSERT_LT(std::fabs(v), 1e-4f);
}

// Alias energy of a 1 kHz sine read out at the lowest clock: band-limited
// steps against a plain hold of the cells.
TEST(BucketBrigade, BandLimitedStepsLowerAliasEnergy) {
    constexpr float rate = 44100.0f;
    auto residual = [&](dsp::Module& m) {
        const EffectRun run = RunEffect(m, uint32_t(kSettle + kWindow), Sine(1000.0, rate, 0.3), Sine(1000.0, rate, 0.3));
        return ResidualEnergy(run.left, 1000.0, rate, kSettle, kWindow);
    };
    double ensemble[2], vintage[2];
    // Index 0 is the band-limited read-out and 1 the plain hold. Each round builds new modules
    // with the same seeds, so only the read-out differs.
    for (int plain = 0; plain < 2; ++plain) {
        Juno6Chorus chorus(false, 512u, 29u);
        chorus.SetParameter(Juno6Chorus::kWetMixKnobOn, 1.0f);
        chorus.HoldSweepForTest(true, 1.0f);
        chorus.PlainReadoutForTest(plain != 0);
        chorus.Init(64, rate);
        ensemble[plain] = residual(chorus);
        FlangerBelLite flanger("FlangerBelLite", 30u);
        flanger.SetParameter(FlangerBelLite::kMixWet, 1.0f);
        flanger.SetParameterPlain(FlangerBelLite::kManualRange, 5.264f);
        flanger.PlainReadoutForTest(plain != 0);
        flanger.Init(64, rate);
        vintage[plain] = residual(flanger);
    }
    EXPECT_GT(10.0 * std::log10(ensemble[1] / ensemble[0]), 10.0);
    EXPECT_GT(10.0 * std::log10(vintage[1] / vintage[0]), 10.0);
    std::printf("alias energy, plain hold over band-limited steps: ensemble %.1f dB, vintage %.1f dB\n",
                10.0 * std::log10(ensemble[1] / ensemble[0]), 10.0 * std::log10(vintage[1] / vintage[0]));
}

}  // namespace
}  // namespace Quillon::test
