// Measured behaviour of the chorus and the flanger: line sizes, voice offsets
// and phases, modulation depth, the dry/wet law, mono averaging, comb notches
// and feedback peaks, and the whole voice count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "fx/modulation-delay-filter/Chorus.h"
#include "fx/modulation-delay-filter/Flanger.h"
#include "tests/fx/modulation-delay-filter/ModulationEffectRig.h"

namespace Quillon::test {
namespace {

using dsp::Chorus;
using dsp::Flanger;

// A chorus with its loop filters off, no feedback, in stereo.
void Plain(dsp::Module& m, uint32_t base = 0) {
    m.SetParameterPlain(base + Chorus::kFeedback, 0.0f);
    m.SetParameter(base + Chorus::kLPFOn, 0.0f);
    m.SetParameter(base + Chorus::kHPFOn, 0.0f);
    m.SetParameter(base + Chorus::kStereoMode, 1.0f);
}

TEST(Chorus, LinesHoldTheLongestDelayAndDepth) {
    Chorus chorus("Chorus", 1);
    chorus.Init(64, 44100.0f);
    // 30 ms of delay and depth: 1324 samples, plus 5 of interpolation margin.
    EXPECT_EQ(chorus.GetLineLength(0), 1324u + 5u);
    EXPECT_EQ(chorus.GetLineLength(2), 1324u + 5u + 2u * 221u);
    Flanger flanger("Flanger", 1);
    flanger.Init(64, 44100.0f);
    // 40 ms: 1765 samples, 1770 with the margin.
    EXPECT_EQ(flanger.Child<0>().GetLineLength(0), 1770u);
}

// Three voices, depth 0: the impulse comes back at the delay and 5 and 10 ms
// later, each at 1 / sqrt(3), with no dry part at "DryWet" 1.
TEST(Chorus, VoicesSitFiveMillisecondsApartAtOneOverRootN) {
    constexpr float rate = 48000.0f;
    Chorus chorus("Chorus", 2);
    Plain(chorus);
    chorus.SetParameterPlain(Chorus::kVoices, 3.0f);
    chorus.SetParameterPlain(Chorus::kDepth, 0.0f);
    chorus.SetParameterPlain(Chorus::kDelay, 5.0f);
    chorus.SetParameterPlain(Chorus::kDryWet, 1.0f);
    chorus.Init(64, rate);
    const EffectRun run = RunEffect(chorus, 1024, Impulse(), Impulse());
    EXPECT_NEAR(run.left[0], 0.0f, 1e-6f);
    for (uint32_t v = 0; v < 3; ++v) {
        const size_t at = 240 + 240 * v;
        EXPECT_EQ(ArgMaxAbs(run.left, at - 100, at + 100), at) << "voice " << v;
        EXPECT_NEAR(run.left[at], 1.0f / std::sqrt(3.0f), 1e-3f) << "voice " << v;
    }
}

// Oscillator start phases k x 360 / n; the right channel's run 90 degrees ahead.
TEST(Chorus, VoicePhasesSpreadAndRightChannelLeads) {
    Chorus chorus("Chorus", 3);
    Plain(chorus);
    chorus.SetParameterPlain(Chorus::kVoices, 3.0f);
    chorus.Init(64, 48000.0f);
    RunEffect(chorus, 64, Silence(), Silence());
    for (uint32_t v = 0; v < 3; ++v) {
        const double phase = 2.0 * std::numbers::pi * double(v) / 3.0;
        EXPECT_NEAR(chorus.GetVoiceModulation(v, 0), std::sin(phase), 0.02) << "voice " << v;
        EXPECT_NEAR(chorus.GetVoiceModulation(v, 1), std::cos(phase), 0.02) << "voice " << v;
    }
}

// With a triangle sweep the delay moves at 4 x depth x rate, so a sine of
// frequency f comes out shifted by that times f.
double MeasuredDeviation(dsp::Module& m, double rate) {
    const EffectRun run = RunEffect(m, uint32_t(rate * 2.5), Sine(1000.0, rate), Sine(1000.0, rate));
    std::vector<double> f = CycleFrequencies(run.left, rate, size_t(rate * 0.5));
    for (double& v : f)
        v = std::fabs(v - 1000.0);
    std::nth_element(f.begin(), f.begin() + f.size() / 2, f.end());
    return f[f.size() / 2];
}

TEST(Chorus, TriangleSweepDeviatesByFourDepthRateAndFrequency) {
    const struct {
        float rate, depthMs, hz;
    } cases[] = {{48000.0f, 2.0f, 2.0f}, {44100.0f, 5.0f, 0.5f}, {96000.0f, 1.0f, 4.0f}};
    for (const auto& c : cases) {
        Chorus chorus("Chorus", 4);
        Plain(chorus);
        chorus.SetParameterPlain(Chorus::kDryWet, 1.0f);
        chorus.SetParameterPlain(Chorus::kLFOShape, 1.0f);
        chorus.SetParameterPlain(Chorus::kDelay, 12.0f);
        chorus.SetParameterPlain(Chorus::kDepth, c.depthMs);
        chorus.SetParameterPlain(Chorus::kFreq, c.hz);
        chorus.Init(64, c.rate);
        const double expected = 4.0 * c.depthMs * 0.001 * c.hz * 1000.0;
        EXPECT_NEAR(MeasuredDeviation(chorus, c.rate), expected, 0.05 * expected) << c.rate << " " << c.depthMs;
    }
}

TEST(Flanger, SweepsAroundMinDelayPlusDepthByDepth) {
    constexpr float rate = 48000.0f;
    {  // centre: a sine sweep starts at its centre, so the first echo marks it
        Flanger flanger("Flanger", 5);
        Plain(flanger);
        flanger.SetParameter(Chorus::kDryWet, 1.0f);
        flanger.SetParameterPlain(Chorus::kFreq, 0.1f);
        flanger.SetParameter(Flanger::kMinDelay, 1.0f);
        flanger.SetParameter(Flanger::kDepthFlanger, 1.0f);
        flanger.Init(64, rate);
        const EffectRun run = RunEffect(flanger, 512, Impulse(), Impulse());
        EXPECT_EQ(ArgMaxAbs(run.left, 0, 512), 96u);
    }
    {  // deviation: 48 samples, seen as the frequency shift of a triangle sweep
        Flanger flanger("Flanger", 6);
        Plain(flanger);
        flanger.SetParameter(Chorus::kDryWet, 1.0f);
        flanger.SetParameterPlain(Chorus::kLFOShape, 1.0f);
        flanger.SetParameterPlain(Chorus::kFreq, 2.0f);
        flanger.SetParameter(Flanger::kMinDelay, 1.0f);
        flanger.SetParameter(Flanger::kDepthFlanger, 1.0f);
        flanger.Init(64, rate);
        const double expected = 4.0 * (48.0 / rate) * 2.0 * 1000.0;
        EXPECT_NEAR(MeasuredDeviation(flanger, rate), expected, 0.05 * expected);
    }
}

TEST(Chorus, DryWetEndsAndMonoAveraging) {
    for (const float rate : {44100.0f, 192000.0f}) {
        Chorus chorus("Chorus", 7);
        chorus.SetParameterPlain(Chorus::kVoices, 3.0f);
        chorus.SetParameterPlain(Chorus::kFeedback, 0.5f);
        chorus.SetParameter(Chorus::kStereoMode, 1.0f);
        chorus.SetParameterPlain(Chorus::kDryWet, 0.0f);
        chorus.Init(64, rate);
        const auto left = Sine(300.0, rate), right = Sine(700.0, rate, 0.3);
        const EffectRun run = RunEffect(chorus, 4096, left, right);
        float worst = 0.0f;
        for (size_t i = 0; i < run.left.size(); ++i)
            worst = std::max({worst, std::fabs(run.left[i] - left(i)), std::fabs(run.right[i] - right(i))});
        EXPECT_LT(worst, 1e-6f) << "dry at DryWet 0, rate " << rate;

        // Mono: both outputs carry the same signal, made from the input average.
        chorus.SetParameter(Chorus::kStereoMode, 0.0f);
        const EffectRun mono = RunEffect(chorus, 1024, left, right, 64, true, 2, 4096);
        for (size_t i = 0; i < mono.left.size(); ++i) {
            ASSERT_EQ(mono.left[i], mono.right[i]);
            ASSERT_NEAR(mono.left[i], 0.5f * (left(4096 + i) + right(4096 + i)), 1e-6f);
        }
    }
}

// No sweep, delay D: dry + wet cancels at (k + 1/2) fs / D; with feedback
// the wet path peaks at (k + 1/2) fs / D ("FBPolarity" 0, x - F y written) or
// at k fs / D ("FBPolarity" 1).
TEST(Chorus, CombNotchesAndFeedbackPeaks) {
    constexpr float rate = 48000.0f;
    constexpr double half = 250.0, whole = 500.0;  // D = 96 samples (2 ms)
    auto gain = [&](float dryWet, float feedback, float polarity, double f) {
        Chorus chorus("Chorus", 8);
        Plain(chorus);
        chorus.SetParameterPlain(Chorus::kDepth, 0.0f);
        chorus.SetParameterPlain(Chorus::kDelay, 2.0f);
        chorus.SetParameterPlain(Chorus::kDryWet, dryWet);
        chorus.SetParameterPlain(Chorus::kFeedback, feedback);
        chorus.SetParameter(Chorus::kFBPolarity, polarity);
        chorus.Init(64, rate);
        const EffectRun run = RunEffect(chorus, 24000, Sine(f, rate), Sine(f, rate));
        return GainDb(run.left, f, rate, 14400, 9600, 0.5);
    };
    EXPECT_LT(gain(0.5f, 0.0f, 0.0f, half), -40.0);
    EXPECT_LT(gain(0.5f, 0.0f, 0.0f, 3.0 * half), -40.0);
    EXPECT_NEAR(gain(0.5f, 0.0f, 0.0f, whole), 20.0 * std::log10(std::sqrt(2.0)), 0.1);
    // |1 / (1 + F e^-jwD)|: 1 / (1 - 0.7) at the peaks, 1 / 1.7 between.
    const double peak = 20.0 * std::log10(1.0 / 0.3), dip = 20.0 * std::log10(1.0 / 1.7);
    EXPECT_NEAR(gain(1.0f, 0.7f, 0.0f, half), peak, 0.2);
    EXPECT_NEAR(gain(1.0f, 0.7f, 0.0f, whole), dip, 0.2);
    EXPECT_NEAR(gain(1.0f, 0.7f, 1.0f, whole), peak, 0.2);
    EXPECT_NEAR(gain(1.0f, 0.7f, 1.0f, half), dip, 0.2);
}

// The low-pass cutoff slews over its whole range (20 Hz to 20 kHz) in 0.1 s,
// also when the host sends blocks shorter than the block size: a 5 kHz tone
// first passes at half its level once the cutoff nears 2.96 kHz, 14.7 ms into
// the sweep, whatever the blocks' lengths.
TEST(Chorus, CutoffSweepKeepsItsTimeWithShortBlocks) {
    constexpr float rate = 48000.0f;
    const auto tone = Sine(5000.0, rate, 1.0);
    for (const uint32_t frames : {64u, 16u, 4u}) {
        SCOPED_TRACE(frames);
        Chorus chorus("Chorus", 9);
        Plain(chorus);
        chorus.SetParameter(Chorus::kLPFOn, 1.0f);
        chorus.SetParameterPlain(Chorus::kLPFfc, 20.0f);
        chorus.SetParameterPlain(Chorus::kVoices, 1.0f);
        chorus.SetParameterPlain(Chorus::kDepth, 0.0f);
        chorus.SetParameterPlain(Chorus::kDryWet, 1.0f);
        chorus.Init(64, rate);
        const EffectRun settled = RunEffect(chorus, 6400, tone, tone);
        ASSERT_LT(*std::max_element(settled.left.begin() + 3200, settled.left.end()), 0.01f);
        chorus.SetParameterPlain(Chorus::kLPFfc, 20000.0f);
        const EffectRun run = RunEffect(chorus, 4800, tone, tone, frames, true, 2, 6400);
        const auto half = size_t(
            std::find_if(run.left.begin(), run.left.end(), [](float y) { return std::fabs(y) > 0.5f; }) -
            run.left.begin());
        EXPECT_NEAR(double(half) / 48.0, 14.7, 0.5) << "milliseconds into the sweep";
        EXPECT_GT(*std::max_element(run.left.end() - 480, run.left.end()), 0.9f) << "the sweep ends open";
    }
}

// The insert makes "Voices" continuous 1..3 and the flanger steps it 1..8:
// one whole count, the nearest within 1..3, serves the loop, the gains and
// the phases.
TEST(Chorus, VoiceCountIsOneWholeNumberWithinTheSlots) {
    constexpr float rate = 48000.0f;
    const auto left = Sine(300.0, rate), right = Sine(500.0, rate);
    {  // continuous 2.5 runs as 3 voices at 1/3 each: DryWet 0 stays unity
        Chorus chorus("Chorus", 9);
        chorus.RedefineParameter(Chorus::kVoices, 1, false, 1.0f, 3.0f, 1.0f, 0.5f);
        chorus.SetParameterPlain(Chorus::kVoices, 2.5f);
        chorus.SetParameterPlain(Chorus::kDryWet, 0.0f);
        chorus.SetParameter(Chorus::kStereoMode, 1.0f);
        chorus.Init(64, rate);
        const EffectRun run = RunEffect(chorus, 2048, left, right);
        float worst = 0.0f;
        for (size_t i = 0; i < run.left.size(); ++i)
            worst = std::max(worst, std::fabs(run.left[i] - left(i)));
        EXPECT_LT(worst, 1e-6f);
        EXPECT_EQ(chorus.GetVoiceCount(), 3u);
    }
    {  // the flanger's "Voices" at 8 sounds as 3
        auto render = [&](float voices) {
            Flanger flanger("Flanger", 10);
            flanger.SetParameterPlain(Chorus::kVoices, voices);
            flanger.SetParameter(Flanger::kMinDelay, 1.0f);
            flanger.SetParameter(Flanger::kDepthFlanger, 0.5f);
            flanger.SetParameter(Chorus::kFeedback, 0.9f);
            flanger.Init(64, rate);
            return RunEffect(flanger, 4096, left, right);
        };
        const EffectRun eight = render(8.0f), three = render(3.0f);
        EXPECT_EQ(eight.left, three.left);
        for (float v : eight.left)
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(Chorus, ResetReadsUnwrittenCellsAsSilence) {
    constexpr float rate = 44100.0f;
    Chorus chorus("Chorus", 11);
    Plain(chorus);
    chorus.SetParameterPlain(Chorus::kDryWet, 1.0f);
    chorus.SetParameterPlain(Chorus::kDelay, 10.0f);
    chorus.Init(64, rate);
    RunEffect(chorus, 4096, Sine(300.0, rate), Sine(300.0, rate));
    chorus.Reset(true);
    const EffectRun run = RunEffect(chorus, 256, Silence(), Silence());
    for (float v : run.left)
        ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace Quillon::test
