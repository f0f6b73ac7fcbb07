/*
 * Feeds constants, tones and steps through an EnvFollower and compares what comes out with levels
 * worked out by hand. Whole signals go through Follow, which rests on RunModule, while cases that
 * need a sidechain, auxiliary outputs or a view of untouched samples build a context block by
 * block with ContextRun. The follower under test keeps its detector history and envelope from one
 * call to the next, so successive runs act as one continuous signal. Parameters are set before
 * Init, except where a change in mid-stream is the thing being tested.
 */
#include "dsp/util/EnvFollower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/dsp/util/ModuleRunner.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::dsp {
namespace {

using test::RunModule;
using test::SineWave;

// Signal lengths here are multiples of 48 (4800 is 100 blocks), because RunModule processes whole
// blocks only. Samples left over at the end would keep the fill value 0, and the checks on
// y.back() would read that instead of the follower's output.
constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
// Equals the follower's default fixed gain, which brings the RMS of a sine back to its peak: 1 /
// sqrt 2 x sqrt 2 = 1. A constant has an RMS equal to its own value, so it comes out sqrt 2 times
// larger.
const float kSqrt2 = std::sqrt(2.0f);

std::vector<float> Constant(size_t n, float v) { return std::vector<float>(n, v); }

// Runs a mono follower (right input mirrors the left) and returns its output.
std::vector<float> Follow(EnvFollower& f, const std::vector<float>& x) {
    // The third input is the modulation channel, held at zero. Nothing is reset here, so a second
    // call on the same follower carries on from the envelope the first one left.
    return RunModule(f, {x, x, Constant(x.size(), 0.0f)}, 1, kBlock).outputs[0];
}

TEST(EnvFollower, RmsOfAConstantReachesOneAfterTheWindowThenTheFixedGain) {
    EnvFollower f("Env", 0);  // defaults: 10 ms window, attack 5 ms, gain sqrt 2
    f.Init(kBlock, kRate);
    const auto y = Follow(f, Constant(4800, 1.0f));
    // The RMS level rises as sqrt(k / 480) over the first 480 samples; the
    // envelope follows with the attack time and settles on 1 x sqrt 2.
    EXPECT_LT(y[239], kSqrt2 * std::sqrt(240.0f / 480.0f));
    // Sample 720 lies one attack time (240 samples) after the window has filled. By then at most
    // e^-5, about 0.7 %, of the remaining gap is left, which fits within the 1 % allowed.
    EXPECT_NEAR(y[480 + 240], kSqrt2, kSqrt2 * 0.01f);
    EXPECT_NEAR(y.back(), kSqrt2, 1e-5f);
    EXPECT_TRUE(test::AllFinite(y));
}

// Steady-state output for a tone: RMS detector gives amplitude / sqrt 2 x gain.
struct LevelCase {
    std::string name;
    float windowMs;
    float amplitude;
    float gainDb;
    float fixedGain;
    // Worked out as amplitude / sqrt 2 x 10^(gainDb / 20) x fixedGain for the RMS cases. With
    // 0.25, 6 dB and sqrt 2 the two roots cancel and leave 0.25 x 1.99526 = 0.4988.
    double expected;
    double tolerance;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LevelCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class FollowerLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(FollowerLevel, SettlesOnTheDetectedLevel) {
    const LevelCase c = GetParam();
    EnvFollower f("Env", 0);
    f.SetParameterPlain(EnvFollower::kRmsWindowMs, c.windowMs);
    f.SetParameterPlain(EnvFollower::kGain, c.gainDb);
    f.SetParameterPlain(EnvFollower::kFixedLinearGain, c.fixedGain);
    f.Init(kBlock, kRate);
    // 1 kHz: ten whole periods in a 10 ms window.
    const auto y = Follow(f, SineWave(9600, 1000.0, kRate, c.amplitude));
    // The first 4800 samples (100 ms) are left out as settling time. The other 4800 hold exactly
    // 100 periods of the 1 kHz tone, so ripple at the tone's rate averages out; this matters most
    // for the peak detector, which has no window to smooth it.
    const double mean = [&] {
        double s = 0.0;
        for (size_t i = 4800; i < y.size(); ++i)
            s += y[i];
        return s / double(y.size() - 4800);
    }();
    EXPECT_NEAR(mean, c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FollowerLevel,
    ::testing::Values(LevelCase{"rms_full_scale", 10.0f, 1.0f, 0.0f, 1.4142135f, 1.0, 1e-3},
                      LevelCase{"rms_minus_20dB", 10.0f, 0.1f, 0.0f, 1.4142135f, 0.1, 1e-4},
                      LevelCase{"rms_input_gain_plus_6dB", 10.0f, 0.25f, 6.0f, 1.4142135f, 0.25 * 1.99526, 1e-3},
                      LevelCase{"rms_input_gain_minus_24dB", 10.0f, 1.0f, -24.0f, 1.0f, 0.0630957 / 1.4142135, 1e-4},
                      LevelCase{"rms_unit_fixed_gain", 5.0f, 0.5f, 0.0f, 1.0f, 0.5 / 1.4142135, 1e-3},
                      // Peak detector: |x| smoothed by 5 ms attack / 10 ms release sits
                      // between the mean |x| (2/pi) and the peak.
                      LevelCase{"peak_window_zero", 0.0f, 1.0f, 0.0f, 1.0f, 0.8, 0.15}));

// Attack and release are given in seconds, unlike the window, which is in milliseconds: 0.02 x
// 48000 = 960 samples and 0.1 x 48000 = 4800. A zero window selects the peak detector, so the time
// constants show without the RMS rise on top of them.
TEST(EnvFollower, AttackAndReleaseTimesInPeakMode) {
    EnvFollower f("Env", 0);
    f.SetParameterPlain(EnvFollower::kRmsWindowMs, 0.0f);
    f.SetParameterPlain(EnvFollower::kFixedLinearGain, 1.0f);
    f.SetParameterPlain(EnvFollower::kAttack, 0.02f);
    f.SetParameterPlain(EnvFollower::kRelease, 0.1f);
    f.Init(kBlock, kRate);
    std::vector<float> x = Constant(4800, 1.0f);
    // The step up lasts five attack times, so the release starts from practically 1. The 14400
    // zeros that follow are three release times.
    x.resize(4800 + 14400, 0.0f);
    const auto y = Follow(f, x);
    // 1 - e^-5 of the step after the attack time (960 samples), likewise release.
    EXPECT_NEAR(y[959], 1.0f - std::exp(-5.0f), 2e-3f);
    // Index 9599 is the 4800th sample after the step down, one full release time, where about
    // 0.0067 of the level is left.
    EXPECT_NEAR(y[4800 + 4799], std::exp(-5.0f), 2e-3f);
    // The tail snaps to exactly 0 once below 1e-6 (e^-15 after three release times).
    EXPECT_EQ(y.back(), 0.0f);
}

struct GateCase {
    std::string name;
    float windowMs;
    float thresholdDb;
    // Being constant, the input has the same peak and RMS, so the two detectors differ only in
    // where the fixed gain enters the comparison. At 0.2 against -20 dB (0.1) the gate opens and
    // the output settles at 0.2 x sqrt 2 = 0.283.
    float amplitude;  // DC input
    bool passes;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class FollowerGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(FollowerGate, GatesLevelsAtOrBelowTheThreshold) {
    const GateCase c = GetParam();
    EnvFollower f("Env", 0);
    f.SetParameterPlain(EnvFollower::kRmsWindowMs, c.windowMs);
    f.SetParameterPlain(EnvFollower::kThreshold, c.thresholdDb);
    f.SetParameterPlain(EnvFollower::kThresholdActive, 1.0f);
    f.Init(kBlock, kRate);
    const auto y = Follow(f, Constant(4800, c.amplitude));
    // A passing level is checked once it has settled, but a gated one over the whole output, so
    // that even a brief leak at the onset fails.
    if (c.passes)
        EXPECT_NEAR(y.back(), c.amplitude * kSqrt2, c.amplitude * 1e-3f);
    else
        EXPECT_EQ(test::PeakAbs(y), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Gates, FollowerGate,
                         ::testing::Values(GateCase{"rms_below", 10.0f, -20.0f, 0.05f, false},
                                           GateCase{"rms_above", 10.0f, -20.0f, 0.2f, true},
                                           // 0.08 is below -20 dB (0.1), 0.08 x sqrt 2 above it: the RMS
                                           // detector compares before the fixed gain, the peak detector after.
                                           GateCase{"rms_compares_before_fixed_gain", 10.0f, -20.0f, 0.08f, false},
                                           GateCase{"peak_compares_after_fixed_gain", 0.0f, -20.0f, 0.08f, true},
                                           GateCase{"lowest_threshold_is_off", 10.0f, -120.0f, 1e-4f, true}));

// Quiet steady signals are measured like loud ones: every sample's share enters
// the running sum, however small it is on its own.
TEST(EnvFollower, RmsOfQuietSignalsIsMeasured) {
    // Squaring makes these inputs tiny: 5e-5 becomes 2.5e-9, and one sample's share of a
    // 4800-sample mean is about 5e-13. The 14400 samples fill even the 100 ms window three times
    // over, so the last output reflects a full window.
    for (const float windowMs : {10.0f, 100.0f})
        for (const float amplitude : {1e-3f, 3e-4f, 5e-5f}) {
            EnvFollower f("Env", 0);
            f.SetParameterPlain(EnvFollower::kRmsWindowMs, windowMs);
            f.SetParameterPlain(EnvFollower::kFixedLinearGain, 1.0f);
            f.Init(kBlock, kRate);
            const auto y = Follow(f, Constant(14400, amplitude));
            EXPECT_NEAR(y.back(), amplitude, amplitude * 1e-3f) << windowMs << " ms, " << amplitude;
        }
}

// At 333 Hz a 480-sample window holds 3.33 periods, so the windowed sum keeps changing while the
// tone plays. The 300 ms of zeros then flush the window many times; a rounding remainder stuck in
// the running sum would keep the last output from being exactly 0.
TEST(EnvFollower, RmsReturnsToSilenceAfterALoudPassage) {
    EnvFollower f("Env", 0);
    f.Init(kBlock, kRate);
    std::vector<float> x = SineWave(48000, 333.0, kRate, 0.9);
    x.resize(48000 + 14400, 0.0f);
    const auto y = Follow(f, x);
    EXPECT_TRUE(test::AllFinite(y));
    EXPECT_EQ(y.back(), 0.0f);
}

TEST(EnvFollower, StereoInputUsesTheMeanMagnitude) {
    EnvFollower f("Env", 0);
    f.SetParameterPlain(EnvFollower::kStereoInput, 1.0f);
    f.Init(kBlock, kRate);
    const size_t n = 4800;
    // The mean of the magnitudes is (1 + 0.5) / 2 = 0.75. A mean of the signed samples would give
    // 0.25, which is why the right channel is negative.
    const auto y = RunModule(f, {Constant(n, 1.0f), Constant(n, -0.5f), Constant(n, 0.0f)}, 1, kBlock).outputs[0];
    EXPECT_NEAR(y.back(), 0.75f * kSqrt2, 1e-4f);
}

// Runs one block with an explicit context; returns the output.
struct ContextRun {
    std::vector<float> left, right, modulation, out, sidechain;
    std::vector<std::vector<float>> aux;
    std::vector<float*> auxPtrs;
    // The -7 fill is a marker: the levels produced in these tests are not negative, so a sample
    // still at -7 was not written. auxPtrs points into the vectors of aux, so a copy of this
    // object would still point at the buffers of the one it was copied from.
    explicit ContextRun(uint32_t auxCount) : aux(auxCount, std::vector<float>(kBlock, -7.0f)) {
        for (auto& a : aux)
            auxPtrs.push_back(a.data());
        left.assign(kBlock, 0.5f);
        right.assign(kBlock, 0.5f);
        // Four floats precede the samples and Run passes the address after them, matching Channel
        // in ModuleRunner.h, so a module can read the modulation marker in front of the data. It
        // is 0 here.
        modulation.assign(kBlock + 4, 0.0f);
        out.assign(kBlock, -7.0f);
        sidechain.assign(kBlock, 0.25f);
    }
    // numAux is what the context announces, and may be less than the number of buffers allocated
    // but must not exceed it. Zero or less gives a null pointer and a count of 0. Buffers are not
    // refilled between calls, so the markers survive until something overwrites them.
    bool Run(EnvFollower& f, bool withSidechain, int32_t numAux) {
        const float* in[3] = {left.data(), right.data(), modulation.data() + 4};
        const float* sc[1] = {sidechain.data()};
        float* outs[1] = {out.data()};
        ProcessContext c;
        c.inputs = in;
        c.numInputs = 3;
        c.outputs = outs;
        c.numOutputs = 1;
        c.sidechainInputs = withSidechain ? sc : nullptr;
        c.numSidechainInputs = withSidechain ? 1 : 0;
        c.auxOutputs = numAux > 0 ? auxPtrs.data() : nullptr;
        c.numAuxOutputs = uint32_t(std::max(numAux, 0));
        c.numFrames = kBlock;
        return f.RunBlock(c);
    }
};

TEST(EnvFollower, SourceExactlyOneFollowsTheSidechain) {
    struct Case {
        float source;
        bool sidechain;
        float level;  // the level followed
    };
    // Main input and sidechain sit at 0.5 and 0.25, so the settled level tells which was followed.
    // A source of 0.999 stays on the main input, and 1.0 without a sidechain falls back to it.
    // Twenty blocks are 960 samples, or twenty attack times of 1 ms.
    for (const Case c : {Case{1.0f, true, 0.25f}, Case{0.999f, true, 0.5f}, Case{1.0f, false, 0.5f}}) {
        EnvFollower f("Env", 0);
        f.SetParameterPlain(EnvFollower::kRmsWindowMs, 0.0f);
        f.SetParameterPlain(EnvFollower::kFixedLinearGain, 1.0f);
        f.SetParameterPlain(EnvFollower::kAttack, 0.001f);
        f.SetParameterPlain(EnvFollower::kSource, c.source);
        f.Init(kBlock, kRate);
        ContextRun run(0);
        for (int b = 0; b < 20; ++b)
            run.Run(f, c.sidechain, 0);
        EXPECT_NEAR(run.out.back(), c.level, 1e-4f) << c.source << " " << c.sidechain;
    }
}

TEST(EnvFollower, ControlRateWritesOnlyTheFirstSampleAndClipHolds) {
    EnvFollower f("Env", 0);
    f.SetParameterPlain(EnvFollower::kConfCntrlRateOutput, 1.0f);
    f.SetParameterPlain(EnvFollower::kConfClipOutput, 1.0f);
    f.SetParameterPlain(EnvFollower::kFixedLinearGain, 10.0f);
    f.Init(kBlock, kRate);
    ContextRun run(0);
    for (int b = 0; b < 50; ++b)
        run.Run(f, false, 0);
    EXPECT_EQ(run.out[0], 1.0f);  // 0.5 x 10 clipped
    // The marker is never refilled during the 50 blocks, so a write to any later sample in any of
    // them would show here.
    for (uint32_t i = 1; i < kBlock; ++i)
        ASSERT_EQ(run.out[i], -7.0f) << i;
}

// Auxiliary outputs are written only where the context has them.
struct FeedbackCase {
    std::string name;
    // Passed to the constructor: the input copy goes to aux[index] and the envelope to aux[index +
    // 1]. Each is checked for existence on its own, so one may be written without the other.
    int32_t feedbackIndex;
    int32_t numAux;
    bool inputCopy, envelopeCopy;  // which of aux[index], aux[index + 1] are written
};

void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << c.name; }

class FollowerFeedbacks : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(FollowerFeedbacks, WriteOnlyExistingAuxOutputs) {
    const FeedbackCase c = GetParam();
    for (bool controlRate : {false, true}) {
        EnvFollower f("Env", c.feedbackIndex);
        f.SetParameterPlain(EnvFollower::kEnableFeedbacks, 1.0f);
        f.SetParameterPlain(EnvFollower::kGain, 6.0f);
        f.SetParameterPlain(EnvFollower::kConfCntrlRateOutput, controlRate ? 1.0f : 0.0f);
        f.Init(kBlock, kRate);
        // Four allocated aux buffers; the context announces numAux of them.
        ContextRun run(4);
        for (int b = 0; b < 4; ++b)
            ASSERT_TRUE(run.Run(f, false, c.numAux));
        // All four allocated buffers are inspected, including those the context did not announce,
        // so a write past numAux lands in valid memory and is seen.
        for (int32_t a = 0; a < 4; ++a) {
            const bool isInput = a == c.feedbackIndex && c.inputCopy;
            const bool isEnvelope = a == c.feedbackIndex + 1 && c.envelopeCopy;
            const auto& buf = run.aux[size_t(a)];
            // The input copy carries the input gain: 0.5 x 1.99526 = 0.998 for 6 dB. The envelope
            // copy is checked at its last sample, which at control rate must equal the single
            // value in out[0], although out itself is written only at its first sample.
            if (isInput)
                EXPECT_NEAR(buf[0], 0.5f * 1.99526f, 1e-4f) << "aux " << a;
            else if (isEnvelope)
                EXPECT_EQ(buf[kBlock - 1], controlRate ? run.out[0] : run.out[kBlock - 1]) << "aux " << a;
            else
                EXPECT_EQ(buf[0], -7.0f) << "aux " << a << " must stay untouched";
        }
    }
}

// With index 1 and two outputs, aux[1] takes the input copy and aux[2] does not exist. With index
// -1 the input copy has nowhere to go, while the envelope lands in aux[0].
INSTANTIATE_TEST_SUITE_P(Contexts, FollowerFeedbacks,
                         ::testing::Values(FeedbackCase{"both_present", 0, 4, true, true},
                                           FeedbackCase{"at_index_two", 2, 4, true, true},
                                           FeedbackCase{"no_aux_outputs", 0, 0, false, false},
                                           FeedbackCase{"only_the_first", 1, 2, true, false},
                                           FeedbackCase{"index_past_the_end", 3, 3, false, false},
                                           FeedbackCase{"negative_index", -1, 4, false, true}));

TEST(EnvFollower, WindowChangeRestartsTheDetector) {
    EnvFollower f("Env", 0);
    f.Init(kBlock, kRate);
    Follow(f, Constant(4800, 1.0f));
    // Proves there is an envelope to clear; without it the silence checked below would mean
    // nothing.
    EXPECT_GT(f.GetEnvelope(), 1.0f);
    f.SetParameterPlain(EnvFollower::kRmsWindowMs, 20.0f);
    // One block of zeros is enough to tell a restart from a release, since an envelope that merely
    // decayed would still be well above 0 after 48 samples.
    const auto y = Follow(f, Constant(48, 0.0f));
    EXPECT_EQ(test::PeakAbs(y), 0.0f);  // history and envelope cleared
    EXPECT_EQ(f.GetWindow(), 960);
    // A plain value beyond the range is held to the longest window.
    f.SetParameterPlain(EnvFollower::kRmsWindowMs, 1000.0f);
    // Two full windows of 4800 samples, so the RMS is complete by the end. The limit is 100 ms x
    // 48 samples per ms = 4800.
    Follow(f, Constant(9600, 1.0f));
    EXPECT_EQ(f.GetWindow(), 4800);
    EXPECT_NEAR(f.GetEnvelope(), kSqrt2, 1e-3f);
}

TEST(EnvFollower, ProcessDoesNotAllocate) {
    EnvFollower f("Env", 0);
    f.SetParameterPlain(EnvFollower::kEnableFeedbacks, 1.0f);
    f.Init(kBlock, kRate);
    ContextRun run(2);
    // The buffers are created and one block is run before counting starts, so set-up and
    // first-block work are left out. RunModule would not do here, as it allocates its own vectors.
    run.Run(f, false, 2);
    test::ScopedAllocationCounter counter;
    for (int b = 0; b < 20; ++b)
        run.Run(f, false, 2);
    EXPECT_EQ(counter.Stop(), 0u);
}

}  // namespace
}  // namespace Quillon::dsp
