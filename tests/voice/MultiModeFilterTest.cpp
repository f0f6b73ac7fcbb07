/*
 * Measures MultiModeFilter from the outside: tests set parameters, call Init, render tones,
 * constants or impulses through RunUnit and compare levels, steps or exact bits with values worked
 * out beforehand. One table checks steady-state levels per mode, another replays the
 * state-variable stages in plain scalar code, and further tests follow what happens over time:
 * bypass at an open cutoff, fades around mode changes, and frequency modulation per block or per
 * sample. Changes during a render go through the rig's beforeBlock callback, which runs ahead of
 * the numbered block. Three harness structs put the filter through the shared UnitHarness suite.
 */
#include "voice/MultiModeFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/voice/VoiceTestRig.h"

namespace Quillon::dsp {
namespace {

using F = MultiModeFilter;
using test::Absent;
using test::Constant;
using test::Db;
using test::RigChannel;
using test::RigOptions;
using test::RmsOf;
using test::RunUnit;
using test::Sine;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// ------------------------------------------------------------------ harness

// Stereo 24 dB low-pass with fades around mode changes: cutoff, resonance and
// mode jumps must not click.
struct LowPassHarness {
    using Unit = MultiModeFilter;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("MultiModeFilter"); }
    // Normalised values. With 21 modes, position 0.1 falls in the third step, 0.1 x 21 = 2.1,
    // which is the 24 dB low-pass.
    static std::vector<test::HarnessSetting> Settings() {
        return {
            {F::kStereo, 1.0f}, {F::kMode, 0.1f}, {F::kFreq, 0.6f}, {F::kQ, 0.3f}, {F::kConfFadeOnModeChange, 1.0f}};
    }
    static std::vector<test::HarnessJump> Jumps() {
        // The mode jumps stay free of clicks only because kConfFadeOnModeChange is set above.
        // kBassComp needs no such setting, since changing it fades in either case.
        return {{F::kFreq, 0.2f, 0.9f}, {F::kFreq, 0.9f, 0.1f},     {F::kQ, 0.0f, 1.0f},   {F::kMode, 0.1f, 0.3f},
                {F::kMode, 0.1f, 0.9f}, {F::kBassComp, 0.0f, 1.0f}, {F::kGain, 0.0f, 1.0f}};
    }
};

// Driven two-stage band-pass whose cutoff follows an audio-rate modulation.
struct AudioRateFmHarness {
    using Unit = MultiModeFilter;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("MultiModeFilter"); }
    static std::vector<test::HarnessSetting> Settings() {
        return {{F::kStereo, 1.0f},   {F::kMode, 10.0f / 21.0f},   {F::kFreq, 0.5f},    {F::kQ, 0.4f},
                {F::kBassComp, 1.0f}, {F::kConfFMAudioRate, 1.0f}, {F::kFMAmount, 0.3f}};
    }
    static bool FillInput(test::InputBlock& b) {
        if (b.channel > F::kInFrequencyModulation)
            return false;
        const float hz = b.channel == 0 ? 110.0f : b.channel == 1 ? 165.0f : 3.0f;
        const float amplitude = b.channel == F::kInFrequencyModulation ? 1.0f : 0.5f;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = amplitude * std::sin(2.0f * 3.14159265f * hz * float(b.firstFrame + i) / b.sampleRate);
        return true;
    }
    static std::vector<test::HarnessJump> Jumps() { return {{F::kFMAmount, 0.0f, 1.0f}, {F::kQ, 0.0f, 1.0f}}; }
};

// Feedback comb with its frequency modulated by a constant.
struct CombHarness {
    using Unit = MultiModeFilter;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("MultiModeFilter"); }
    static std::vector<test::HarnessSetting> Settings() {
        return {{F::kStereo, 1.0f}, {F::kMode, 19.5f / 21.0f}, {F::kCombFreq, 0.5f}, {F::kQ, 0.7f}};
    }
    static bool FillInput(test::InputBlock& b) {
        if (b.channel == F::kInFreqModulation) {
            std::fill(b.data, b.data + b.frames, -0.1f);
            *b.marker = 1.23456f;
            return true;
        }
        if (b.channel > 1)
            return false;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * std::sin(2.0f * 3.14159265f * (b.channel ? 165.0f : 110.0f) * float(b.firstFrame + i) /
                                        b.sampleRate);
        return true;
    }
    static std::vector<test::HarnessJump> Jumps() { return {{F::kCombFreq, 0.0f, 1.0f}, {F::kQ, 0.2f, 0.9f}}; }
};

// ---------------------------------------------------------- responses

struct ResponseCase {
    std::string name;
    uint32_t mode;
    float freq;       // Hz
    float q;          // plain; NaN: qPosition is used
    // Example: 0.5 gives a feedback of d = 0.495, so the feedback comb peaks at 1 / (1 - 0.495) =
    // 1.98, or 5.93 dB, and dips to 1 / 1.495 = 0.67, or -3.49 dB.
    float qPosition;  // normalised (the combs' feedback is 0.99 x this)
    float gainDb;
    float combFreq;  // Hz
    bool compensation;
    bool driven;
    double probe;      // Hz
    double probe2;     // Hz; 0: check the level at probe, else level(probe) - level(probe2)
    double expected;   // dB
    double tolerance;  // dB; negative: the level must be at most `expected`
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Level in dB of a mono filter at one frequency, in steady state.
double LevelDb(const ResponseCase& c, double hz) {
    // A new filter for each frequency, so nothing rings over from one probe to the next.
    MultiModeFilter f("MultiModeFilter");
    f.SetParameterPlain(F::kMode, float(c.mode));  // all modes listed: position = mode
    f.SetParameterPlain(F::kFreq, c.freq);
    // NaN compares unequal to everything, itself included, so it has to be found with isnan.
    if (std::isnan(c.q))
        f.SetParameter(F::kQ, c.qPosition);
    else
        f.SetParameterPlain(F::kQ, c.q);
    f.SetParameterPlain(F::kGain, c.gainDb);
    f.SetParameterPlain(F::kCombFreq, c.combFreq);
    f.SetParameterPlain(F::kConfGainCompensationOn, c.compensation ? 1.0f : 0.0f);
    f.SetParameterPlain(F::kBassComp, c.driven ? 1.0f : 0.0f);
    f.Init(kBlock, kRate);
    // 0.6 s, of which the first half is left out of the measurement so that the start-up transient
    // has died away.
    const size_t n = 28800;
    // Small enough that the driven stages stay linear.
    const RigChannel x = Sine(n, hz, kRate, 0.01);
    const auto y = RunUnit(f, {x, Absent()}, RigOptions());
    return Db(RmsOf(y[0], n / 2, n) / RmsOf(x.samples, n / 2, n));
}

class MultiModeFilterResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(MultiModeFilterResponse, MatchesTheDesign) {
    const ResponseCase c = GetParam();
    const double level = LevelDb(c, c.probe);
    // The first level minus the second: a low-pass probed at 1600 and 3200 Hz and a high-pass
    // probed at 375 and 187.5 Hz both give a positive slope, about 6 dB per octave for one pole.
    const double measured = c.probe2 > 0.0 ? level - LevelDb(c, c.probe2) : level;
    // The notch depth rows come with a negative tolerance: how deep the null gets depends on
    // rounding, so only an upper limit of -60 dB is demanded.
    if (c.tolerance < 0.0)
        EXPECT_LE(measured, c.expected);
    else
        EXPECT_NEAR(measured, c.expected, c.tolerance);
}

// At this Q a second-order stage is 20 log10(0.7071) = -3.01 dB at its cutoff; stages in series
// add up, so two give -6.02 dB and three give -9.03 dB.
constexpr float kQ707 = 0.70710677f;
constexpr float kByPosition = NAN;
constexpr bool kOn = true, kOff = false;

// Q 0.5 band-pass peaks: Q x stage count ... with compensation +6, +12, +20 dB.
INSTANTIATE_TEST_SUITE_P(
    Table, MultiModeFilterResponse,
    ::testing::Values(
        // One-pole low- and high-pass: -3 dB at the cutoff, 6 dB per octave.
        ResponseCase{"LowPass6Minus3dBAtCutoff", F::kLowPass6, 1000, kQ707, 0, 0, 2000, kOn, kOff, 1000, 0, -3.01,
                     0.05},
        ResponseCase{"LowPass6Slope", F::kLowPass6, 100, kQ707, 0, 0, 2000, kOn, kOff, 1600, 3200, 6.1, 0.2},
        ResponseCase{"HighPass6Minus3dBAtCutoff", F::kHighPass6, 1000, kQ707, 0, 0, 2000, kOn, kOff, 1000, 0, -3.01,
                     0.05},
        ResponseCase{"HighPass6Slope", F::kHighPass6, 6000, kQ707, 0, 0, 2000, kOn, kOff, 375, 187.5, 6.0, 0.2},
        // State-variable low-pass, Q 0.707 per stage: -3 dB per stage at the
        // cutoff and 12 dB per octave per stage; with compensation 1 stage
        // loses 0.28 dB at this Q.
        ResponseCase{"LowPass12Minus3dBAtCutoff", F::kLowPass12, 1000, kQ707, 0, 0, 2000, kOff, kOff, 1000, 0, -3.01,
                     0.05},
        ResponseCase{"LowPass12Compensated", F::kLowPass12, 1000, kQ707, 0, 0, 2000, kOn, kOff, 1000, 0, -3.29, 0.05},
        ResponseCase{"LowPass24Minus6dBAtCutoff", F::kLowPass24, 1000, kQ707, 0, 0, 2000, kOff, kOff, 1000, 0, -6.02,
                     0.05},
        ResponseCase{"LowPass36Minus9dBAtCutoff", F::kLowPass36, 1000, kQ707, 0, 0, 2000, kOff, kOff, 1000, 0, -9.03,
                     0.05},
        ResponseCase{"LowPass12Slope", F::kLowPass12, 100, kQ707, 0, 0, 2000, kOff, kOff, 1600, 3200, 12.2, 0.4},
        ResponseCase{"LowPass24Slope", F::kLowPass24, 100, kQ707, 0, 0, 2000, kOff, kOff, 1600, 3200, 24.4, 0.7},
        ResponseCase{"LowPass36Slope", F::kLowPass36, 250, kQ707, 0, 0, 2000, kOff, kOff, 1000, 2000, 36.3, 1.1},
        ResponseCase{"HighPass12Minus3dBAtCutoff", F::kHighPass12, 1000, kQ707, 0, 0, 2000, kOff, kOff, 1000, 0, -3.01,
                     0.05},
        ResponseCase{"HighPass24Slope", F::kHighPass24, 6000, kQ707, 0, 0, 2000, kOff, kOff, 375, 187.5, 24.0, 0.7},
        ResponseCase{"HighPass36Slope", F::kHighPass36, 2000, kQ707, 0, 0, 2000, kOff, kOff, 500, 250, 36.1, 1.1},
        // The 6 dB band-pass rises 6 dB per octave below its cutoff.
        ResponseCase{"BandPass6LowSlope", F::kBandPass6, 1000, kQ707, 0, 0, 2000, kOn, kOff, 125, 62.5, 6.0, 0.2},
        // State-variable band-pass: peak gain Q per stage; the compensation
        // brings Q 0.5 back to about unity (+6, +12, +20 dB).
        ResponseCase{"BandPass1PeakIsQ", F::kBandPass1, 1000, 5, 0, 0, 2000, kOff, kOff, 1000, 0, 13.98, 0.05},
        ResponseCase{"BandPass1Compensated", F::kBandPass1, 1000, 0.5f, 0, 0, 2000, kOn, kOff, 1000, 0, -0.02, 0.05},
        ResponseCase{"BandPass2Compensated", F::kBandPass2, 1000, 0.5f, 0, 0, 2000, kOn, kOff, 1000, 0, -0.04, 0.05},
        ResponseCase{"BandPass3Compensated", F::kBandPass3, 1000, 0.5f, 0, 0, 2000, kOn, kOff, 1000, 0, 1.94, 0.05},
        ResponseCase{"BandPass1Slope", F::kBandPass1, 6000, kQ707, 0, 0, 2000, kOff, kOff, 375, 187.5, 6.0, 0.2},
        // Driven: the stage gain 2, 4, 10 and K in front, / K behind: small
        // signals see the band-pass times the stage gain, without compensation.
        ResponseCase{"DrivenBandPass1", F::kBandPass1, 1000, 0.5f, 0, 0, 2000, kOn, kOn, 1000, 0, 0.0, 0.05},
        ResponseCase{"DrivenBandPass2", F::kBandPass2, 1000, 0.5f, 0, 0, 2000, kOn, kOn, 1000, 0, 0.0, 0.05},
        ResponseCase{"DrivenBandPass3", F::kBandPass3, 1000, 0.5f, 0, 0, 2000, kOn, kOn, 1000, 0, 1.94, 0.05},
        ResponseCase{"DrivenLowPass12", F::kLowPass12, 1000, kQ707, 0, 0, 2000, kOn, kOn, 1000, 0, -3.01, 0.05},
        // All-pass: flat.
        ResponseCase{"AllPass1Flat", F::kAllPass1, 1000, 2, 0, 0, 2000, kOn, kOff, 1000, 0, 0.0, 0.02},
        ResponseCase{"AllPass3Flat", F::kAllPass3, 1000, 2, 0, 0, 2000, kOn, kOff, 2700, 0, 0.0, 0.02},
        // Notch: deep at the centre, flat four octaves away.
        ResponseCase{"Notch1Depth", F::kNotch1, 1000, kQ707, 0, 0, 2000, kOn, kOff, 1000, 0, -60.0, -1},
        ResponseCase{"Notch3Depth", F::kNotch3, 1000, kQ707, 0, 0, 2000, kOn, kOff, 1000, 0, -60.0, -1},
        ResponseCase{"Notch1FarAway", F::kNotch1, 1000, kQ707, 0, 0, 2000, kOn, kOff, 62.5, 0, -0.03, 0.05},
        // Bell: the gain at the centre, nothing far away.
        ResponseCase{"BellBoost", F::kBell, 1000, 4, 0, 12, 2000, kOn, kOff, 1000, 0, 12.0, 0.05},
        ResponseCase{"BellCut", F::kBell, 1000, 4, 0, -12, 2000, kOn, kOff, 1000, 0, -12.0, 0.05},
        ResponseCase{"BellFarAway", F::kBell, 1000, 4, 0, 12, 2000, kOn, kOff, 62.5, 0, 0.0, 0.05},
        // Combs at 400 Hz (120 samples at 48 kHz), feedback 0.495: feedback
        // comb peaks 1 / (1 - d), troughs 1 / (1 + d); feed-forward 1 + d and 1 - d.
        ResponseCase{"FeedbackCombPeak", F::kFeedbackComb, 1000, kByPosition, 0.5f, 0, 400, kOff, kOff, 400, 0, 5.94,
                     0.05},
        ResponseCase{"FeedbackCombTrough", F::kFeedbackComb, 1000, kByPosition, 0.5f, 0, 400, kOff, kOff, 200, 0, -3.49,
                     0.05},
        ResponseCase{"FeedForwardCombPeak", F::kFeedForwardComb, 1000, kByPosition, 0.5f, 0, 400, kOff, kOff, 400, 0,
                     3.49, 0.05},
        ResponseCase{"FeedForwardCombTrough", F::kFeedForwardComb, 1000, kByPosition, 0.5f, 0, 400, kOff, kOff, 200, 0,
                     -5.94, 0.05}),
    [](const ::testing::TestParamInfo<ResponseCase>& i) { return i.param.name; });

// ------------------------------------------------------------ behaviour

std::unique_ptr<MultiModeFilter> MakeFilter(uint32_t mode, float freq, bool stereo = false) {
    // The mode number is passed as a position, which holds while the full mode list is in place.
    // Init is left to the caller, so that further settings can be made first.
    auto f = std::make_unique<MultiModeFilter>("MultiModeFilter");
    f->SetParameterPlain(F::kMode, float(mode));
    f->SetParameterPlain(F::kFreq, freq);
    f->SetParameterPlain(F::kStereo, stereo ? 1.0f : 0.0f);
    return f;
}

TEST(MultiModeFilter, TheFeedbackCombAtFullFeedbackIsAttenuatedBy13dB) {
    double level[2];
    for (const bool compensation : {false, true}) {
        auto f = MakeFilter(F::kFeedbackComb, 1000);
        f->SetParameter(F::kQ, 1.0f);
        f->SetParameterPlain(F::kCombFreq, 400.0f);
        f->SetParameterPlain(F::kConfGainCompensationOn, compensation ? 1.0f : 0.0f);
        f->Init(kBlock, kRate);
        // Full feedback is 0.99, which takes long to build up: 2 s are 800 trips round the
        // 120-sample delay, and the measured half begins after 400, where 0.99^400 is about 0.02.
        const size_t n = 96000;
        // The comb's peak gain is 1 / (1 - 0.99) = 100, so without compensation an input of 0.001
        // comes out near 0.1.
        const auto x = Sine(n, 400, kRate, 0.001);
        level[compensation] = RmsOf(RunUnit(*f, {x, Absent()}, RigOptions())[0], n / 2, n);
        EXPECT_NEAR(f->GetLevelCompensationTarget(), compensation ? 0.219f : 1.0f, 1e-3f);
    }
    EXPECT_NEAR(Db(level[1] / level[0]), Db(0.219), 0.05);
}

TEST(MultiModeFilter, CombAtItsLowestFrequencyDelaysByAFullTwentiethOfASecond) {
    for (const float rate : test::kHarnessRates) {
        SCOPED_TRACE(rate);
        auto f = MakeFilter(F::kFeedForwardComb, 1000);
        f->SetParameterPlain(F::kCombFreq, 20.0f);
        f->SetParameter(F::kQ, 1.0f);
        const uint32_t block = test::HarnessBlockSize(rate);
        f->Init(block, rate);
        const auto delay = size_t(rate / 20.0f);
        // Room for the impulse, its echo and four more blocks, enough to see anything that trails
        // the echo.
        std::vector<float> impulse(delay + 4 * block, 0.0f);
        impulse[0] = 1.0f;
        RigOptions o;
        o.blockSize = block;
        const auto y = RunUnit(*f, {{impulse, 0.0f}, Absent()}, o)[0];
        EXPECT_EQ(y[0], 1.0f);
        EXPECT_NEAR(y[delay], 0.99f, 1e-6f);
        // Exact zeros elsewhere: a delay of whole samples may not smear the echo into its
        // neighbours through interpolation.
        for (size_t i = 1; i < y.size(); ++i) {
            if (i != delay) {
                ASSERT_EQ(y[i], 0.0f) << i;
            }
        }
    }
}

TEST(MultiModeFilter, BypassWhenOpenIsBitExactAndMovingTheCutoffRestartsTheFilter) {
    // Counts on the mode numbers running from kLowPass6 to kHighPass36 without a gap, low-passes
    // first.
    for (uint32_t mode = F::kLowPass6; mode <= F::kHighPass36; ++mode) {
        SCOPED_TRACE(mode);
        const bool lowPass = mode < F::kHighPass6;
        auto f = MakeFilter(mode, lowPass ? 8000.0f : 200.0f, true);
        f->SetParameterPlain(F::kConfBypassOnOpen, 1.0f);
        f->Init(kBlock, kRate);
        const size_t n = 9600;
        const auto l = Sine(n, 440, kRate), r = Sine(n, 660, kRate);
        RigOptions o;
        o.beforeBlock = [&](uint32_t b, size_t) {
            // Opened at block 20 and closed again at block 150, which lets one run show entry into
            // bypass, its steady state and the way out.
            if (b == 20)
                f->SetParameterPlain(F::kFreq, lowPass ? 20000.0f : 20.0f);  // fully open
            if (b == 150)
                f->SetParameterPlain(F::kFreq, lowPass ? 8000.0f : 200.0f);
        };
        const auto y = RunUnit(*f, {l, r}, o);
        // Once the per-block cutoff smoother has landed on the end of the range.
        const size_t from = 100 * kBlock, to = 150 * kBlock;
        // Blocks 100 to 149 are compared, 80 blocks after the cutoff began to move, so the glide
        // is over. Both channels must equal the input bit for bit, which even a nearly transparent
        // filter would miss through rounding.
        EXPECT_EQ(std::memcmp(y[0].data() + from, l.samples.data() + from, (to - from) * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(y[1].data() + from, r.samples.data() + from, (to - from) * sizeof(float)), 0);
        EXPECT_FALSE(f->IsBypassed());
        EXPECT_NE(std::memcmp(y[0].data() + to, l.samples.data() + to, (n - to) * sizeof(float)), 0);
        EXPECT_TRUE(test::AllFinite(y[0]));
        // A restart from cleared memory: no burst out of the old state.
        EXPECT_LE(test::PeakAbs(y[0].data() + to, n - to), 0.5f * 1.1f);
    }
}

TEST(MultiModeFilter, CutoffModulationKeepsAnOpenFilterRunning) {
    auto f = MakeFilter(F::kLowPass12, 20000.0f);
    f->SetParameterPlain(F::kConfBypassOnOpen, 1.0f);
    f->Init(kBlock, kRate);
    const size_t n = 4800;
    // The fourth input carries a constant 0: a connected cutoff source keeps the filter running
    // even while it moves nothing. Without one, the second run goes into bypass.
    RunUnit(*f, {Sine(n, 440, kRate), Absent(), Absent(), Constant(n, 0.0f, 1.23456f)}, RigOptions());
    EXPECT_FALSE(f->IsBypassed());
    RunUnit(*f, {Sine(n, 440, kRate), Absent(), Absent(), Absent()}, RigOptions());
    EXPECT_TRUE(f->IsBypassed());
}

TEST(MultiModeFilter, SwitchingBypassOnOpenOffWhileBypassedBringsTheFilterBack) {
    auto f = MakeFilter(F::kHighPass12, 20.0f);
    f->SetParameterPlain(F::kConfBypassOnOpen, 1.0f);
    f->Init(kBlock, kRate);
    const size_t n = 4800;
    // 30 Hz lies close to the cutoff, so a running filter can be told from bypass, which would
    // measure 0 dB. The measured 2400 frames are 1.5 periods, a whole number of half periods, so
    // the RMS value does not depend on the phase.
    const auto x = Sine(n, 30, kRate);
    RunUnit(*f, {x, Absent()}, RigOptions());
    ASSERT_TRUE(f->IsBypassed());
    f->SetParameterPlain(F::kConfBypassOnOpen, 0.0f);
    const auto y = RunUnit(*f, {x, Absent()}, RigOptions())[0];
    EXPECT_FALSE(f->IsBypassed());
    // A 12 dB high-pass at 20 Hz takes 0.78 dB off a 30 Hz tone, the level
    // compensation at Q 0.707 another 0.28 dB.
    EXPECT_NEAR(Db(RmsOf(y, n / 2, n) / RmsOf(x.samples, n / 2, n)), -1.06, 0.1);
}

TEST(MultiModeFilter, InMonoTheSecondOutputIsNotWritten) {
    auto f = MakeFilter(F::kLowPass24, 1000.0f, false);
    f->Init(kBlock, kRate);
    RigOptions o;
    // The outputs are filled with 7 beforehand, so a sample that still reads 7 was left untouched.
    o.fill = 7.0f;
    const auto y = RunUnit(*f, {Sine(480, 440, kRate), Sine(480, 440, kRate)}, o);
    for (float v : y[1])
        ASSERT_EQ(v, 7.0f);
    EXPECT_NE(y[0].back(), 7.0f);
}

// Renders a 1 kHz tone through a stereo filter and changes the mode before
// block `changeBlock`; returns the left output.
std::vector<float> RenderModeChange(MultiModeFilter& f, uint32_t newMode, uint32_t changeBlock, size_t n,
                                    double hz = 1000.0) {
    RigOptions o;
    o.beforeBlock = [&](uint32_t b, size_t) {
        if (b == changeBlock)
            f.SetParameterPlain(F::kMode, float(newMode));
    };
    const auto x = Sine(n, hz, kRate);
    return RunUnit(f, {x, x}, o)[0];
}

TEST(MultiModeFilter, WithoutTheFadeAModeChangeTakesEffectInTheBlockThatSeesIt) {
    auto f = MakeFilter(F::kLowPass12, 2000.0f, true);
    f->Init(kBlock, kRate);
    // Renders blocks 0 to 9 only, so the change planned for block 10 is not made and the old mode
    // remains.
    RenderModeChange(*f, F::kHighPass24, 10, 10 * kBlock);
    EXPECT_EQ(f->GetCurrentMode(), uint32_t(F::kLowPass12));
    // Block numbers start again at 0 in each run. One block is enough for the new mode to be in
    // force, with no fade begun.
    RenderModeChange(*f, F::kHighPass24, 0, kBlock);
    EXPECT_EQ(f->GetCurrentMode(), uint32_t(F::kHighPass24));
    EXPECT_EQ(f->GetFadeState(), F::kFadeIdle);
}

// With the fade on, the output fades to silence over 25 blocks' worth of
// frames, the new mode starts at the silent point and fades in over as many;
// host blocks shorter than the block size take the same time.
TEST(MultiModeFilter, AModeChangeFadesOutAndInWithoutAClickAtAnyHostBlockSize) {
    // Whole blocks, short ones and a mixture; the fade has to count frames, as counting calls
    // would make it shorter with 8-frame blocks.
    const std::vector<std::vector<uint32_t>> hostBlocks = {{}, {8}, {20, 48, 4}};
    for (const auto& blocks : hostBlocks) {
        SCOPED_TRACE(blocks.empty() ? 48 : blocks[0]);
        // 1 kHz is 3 dB down in both the low-pass and the high-pass.
        auto f = MakeFilter(F::kLowPass12, 1000.0f, true);
        f->SetParameterPlain(F::kConfFadeOnModeChange, 1.0f);
        f->Init(kBlock, kRate);
        const size_t n = 200 * kBlock;
        uint32_t changeBlock = 0;
        size_t changeFrame = 0, appliedFrame = 0;
        RigOptions o;
        o.blocks = blocks;
        o.beforeBlock = [&](uint32_t b, size_t frame) {
            // Goes by frames because block numbers mean different times at each host block size.
            // changeFrame can double as the "not yet" flag since the change comes at frame 960 or
            // later, so it is set to a nonzero value.
            if (frame >= 20 * kBlock && changeFrame == 0) {
                changeBlock = b;
                changeFrame = frame;
                f->SetParameterPlain(F::kMode, float(F::kHighPass12));
            }
            // The mode is read before a block is rendered, so a switch made inside a block shows
            // up at the next call; the upper limit of two extra blocks leaves room for that.
            if (appliedFrame == 0 && f->GetCurrentMode() == F::kHighPass12)
                appliedFrame = frame;
        };
        const auto x = Sine(n, 1000, kRate);
        const auto y = RunUnit(*f, {x, x}, o)[0];
        (void)changeBlock;
        ASSERT_GT(appliedFrame, changeFrame);
        const size_t fade = 25 * kBlock;
        // Applied at the first block after the fade-out's 25 x 48 frames.
        EXPECT_GE(appliedFrame - changeFrame, fade);
        EXPECT_LE(appliedFrame - changeFrame, fade + 2 * 48);
        // Half way through the fade-out the level is about half.
        const double before = RmsOf(y, changeFrame - 960, changeFrame);
        // 48 frames are one period of the tone, centred on the middle of the fade-out; a shorter
        // window would make the result depend on the phase.
        const double middle = RmsOf(y, changeFrame + fade / 2 - 24, changeFrame + fade / 2 + 24);
        EXPECT_NEAR(middle / before, 0.5, 0.08);
        // Fade-in done 25 x 48 frames after the silent point.
        EXPECT_EQ(f->GetFadeState(), F::kFadeIdle);
        const double after = RmsOf(y, appliedFrame + fade, appliedFrame + fade + 960);
        EXPECT_NEAR(after / before, 1.0, 0.05);
        // No click: no step larger than the tone's own.
        const float toneStep = float(2.0 * 3.14159265 * 1000.0 / kRate * 0.5);
        // A sine of amplitude 0.5 moves by at most 2 pi x 1000 / 48000 x 0.5 = 0.065 from one
        // sample to the next; 30% are allowed on top.
        EXPECT_LE(test::MaxStep(y.data(), y.size()), toneStep * 1.3f);
    }
}

TEST(MultiModeFilter, AModeChangeWithoutTheFadeClicksWhereTheFadeDoesNot) {
    // The measurement of the test above sees the click when there is one.
    // 1030 Hz: the change lands away from a zero crossing.
    auto f = MakeFilter(F::kLowPass12, 300.0f, true);
    f->Init(kBlock, kRate);
    // At 300 Hz the low-pass holds the tone about 21 dB down while the high-pass lets it through.
    // Block 20 starts at frame 960, after 20.6 periods of 1030 Hz, where a sine begun at zero
    // stands at about -0.29; at 1000 Hz it would be exactly 20 periods and the switch would fall
    // on a zero crossing.
    const auto y = RenderModeChange(*f, F::kHighPass12, 20, 40 * kBlock, 1030.0);
    const float toneStep = float(2.0 * 3.14159265 * 1030.0 / kRate * 0.5);
    EXPECT_GT(test::MaxStep(y.data(), y.size()), toneStep * 1.3f);
}

TEST(MultiModeFilter, ChangingBassCompAlwaysFadesAndTakesEffectAtTheSilentPoint) {
    // Runs with the mode fade off and on: the switch between linear and driven stages fades
    // regardless of that setting.
    for (const bool fadeOnModeChange : {false, true}) {
        SCOPED_TRACE(fadeOnModeChange);
        auto f = MakeFilter(F::kBandPass2, 1000.0f, true);
        f->SetParameterPlain(F::kConfFadeOnModeChange, fadeOnModeChange ? 1.0f : 0.0f);
        f->Init(kBlock, kRate);
        std::vector<F::FadeState> states;
        std::vector<bool> driven;
        RigOptions o;
        o.beforeBlock = [&](uint32_t b, size_t) {
            if (b == 5)
                f->SetParameterPlain(F::kBassComp, 1.0f);
            // Both are recorded before the block runs, so entry b shows the state left by block b
            // - 1.
            states.push_back(f->GetFadeState());
            driven.push_back(f->IsDrivenActive());
        };
        const auto x = Sine(80 * kBlock, 1000, kRate);
        RunUnit(*f, {x, x}, o);
        // Block 5 starts the fade-out; 25 blocks later the fade-in begins with
        // the driven stages; 25 more and it is over.
        EXPECT_EQ(states[6], F::kFadingOut);
        // Blocks 5 to 29 fade out, so entry 30 is the first to show the fade-in; the driven stages
        // themselves start in block 30 and appear in entry 31. Blocks 30 to 54 fade in, so entry
        // 56 is idle.
        EXPECT_FALSE(driven[30]);
        EXPECT_EQ(states[30], F::kFadingIn);
        EXPECT_TRUE(driven[31]);
        EXPECT_EQ(states[56], F::kFadeIdle);
        EXPECT_TRUE(f->IsDrivenActive());
    }
}

TEST(MultiModeFilter, AModeChangeMadeWhileBypassedWithTheFadeIsApplied) {
    auto f = MakeFilter(F::kLowPass12, 20000.0f, true);
    f->SetParameterPlain(F::kConfBypassOnOpen, 1.0f);
    f->SetParameterPlain(F::kConfFadeOnModeChange, 1.0f);
    f->Init(kBlock, kRate);
    const size_t n = 100 * kBlock;
    RigOptions o;
    o.beforeBlock = [&](uint32_t b, size_t) {
        if (b == 10) {
            // ASSERT in a lambda leaves only the lambda: on failure the mode stays unchanged and
            // the checks after the render fail as well.
            ASSERT_TRUE(f->IsBypassed());
            f->SetParameterPlain(F::kMode, float(F::kHighPass12));
        }
    };
    const auto x = Sine(n, 1000, kRate);
    const auto y = RunUnit(*f, {x, x}, o)[0];
    // A high-pass at 20 kHz is far from open, so the mode change itself has to end the bypass.
    // From block 10 on 90 blocks remain, and fading out and in takes 50.
    EXPECT_EQ(f->GetCurrentMode(), uint32_t(F::kHighPass12));
    EXPECT_FALSE(f->IsBypassed());
    const float toneStep = float(2.0 * 3.14159265 * 1000.0 / kRate * 0.5);
    EXPECT_LE(test::MaxStep(y.data(), y.size()), toneStep * 1.3f);
}

// Frequency modulation by input 2 moves the cutoff 10 x "FMAmount" octaves
// per unit, per block or per sample: a 12 dB low-pass at 200 Hz pushed up one
// octave is 3 dB down at 400 Hz.
TEST(MultiModeFilter, FrequencyModulationMovesTheCutoffByOctaves) {
    for (const bool audioRate : {false, true}) {
        SCOPED_TRACE(audioRate ? "audio rate" : "block rate");
        auto f = MakeFilter(F::kLowPass12, 200.0f);
        // The compensation would add 0.28 dB of loss at this Q and break the 0.1 dB tolerance.
        f->SetParameterPlain(F::kConfGainCompensationOn, 0.0f);
        f->SetParameterPlain(F::kFMAmount, 0.1f);
        f->SetParameterPlain(F::kConfFMAudioRate, audioRate ? 1.0f : 0.0f);
        f->Init(kBlock, kRate);
        const size_t n = 24000;
        const auto x = Sine(n, 400, kRate, 0.1);
        const auto y = RunUnit(*f, {x, Absent(), Constant(n, 1.0f)}, RigOptions())[0];
        // The two settings must give the same level while taking different paths; this check makes
        // sure that they do.
        EXPECT_EQ(f->IsAudioRateModulationActive(), audioRate);
        EXPECT_NEAR(Db(RmsOf(y, n / 2, n) / RmsOf(x.samples, n / 2, n)), -3.01, 0.1);
    }
}

TEST(MultiModeFilter, FullAudioRateModulationIsClampedAtTheTopOfTheRange) {
    auto f = MakeFilter(F::kLowPass12, 100.0f);
    f->SetParameterPlain(F::kConfGainCompensationOn, 0.0f);
    // The stage coefficient is tan(pi f / rate), which has a pole at half the rate, 24 kHz here;
    // 102 kHz unclamped would give a coefficient that has nothing to do with the wanted cutoff.
    f->SetParameterPlain(F::kFMAmount, 1.0f);
    f->SetParameterPlain(F::kConfFMAudioRate, 1.0f);
    f->Init(kBlock, kRate);
    const size_t n = 9600;
    const auto x = Sine(n, 2000, kRate, 0.1);
    const auto y = RunUnit(*f, {x, Absent(), Constant(n, 1.0f)}, RigOptions())[0];
    // 100 Hz x 2^10 = 102 kHz, clamped to 20 kHz: a 2 kHz tone passes.
    EXPECT_NEAR(Db(RmsOf(y, n / 2, n) / RmsOf(x.samples, n / 2, n)), 0.0, 0.05);
    EXPECT_EQ(f->GetCutoff(), 100.0f) << "the unmodulated cutoff stays where it was";
}

TEST(MultiModeFilter, AnFMAmountWithoutAModulationSourceModulatesNothing) {
    for (const bool audioRate : {false, true}) {
        SCOPED_TRACE(audioRate ? "audio rate" : "block rate");
        // Filled in the order amount 0 with three inputs, amount 0 with two, amount 1 with three,
        // amount 1 with two. The second run of each pair goes on with the same filter's state, so
        // only entries two apart have the same history and can be compared.
        std::vector<std::vector<float>> outputs;
        for (const float amount : {0.0f, 1.0f}) {
            auto f = MakeFilter(F::kLowPass24, 500.0f);
            f->SetParameterPlain(F::kFMAmount, amount);
            f->SetParameterPlain(F::kConfFMAudioRate, audioRate ? 1.0f : 0.0f);
            f->Init(kBlock, kRate);
            const auto x = Sine(4800, 700, kRate);
            // Input 2 absent (null), and a context of the two audio inputs only.
            outputs.push_back(RunUnit(*f, {x, Absent(), Absent()}, RigOptions())[0]);
            outputs.push_back(RunUnit(*f, {x, x}, RigOptions())[0]);
            EXPECT_FALSE(f->IsAudioRateModulationActive());
        }
        EXPECT_EQ(outputs[0], outputs[2]);
        EXPECT_EQ(outputs[1], outputs[3]);
    }
}

TEST(MultiModeFilter, ANaNModulationSampleLeavesTheOutputFinite) {
    for (const bool audioRate : {false, true}) {
        auto f = MakeFilter(F::kBandPass3, 500.0f);
        f->SetParameterPlain(F::kFMAmount, 0.5f);
        f->SetParameterPlain(F::kConfFMAudioRate, audioRate ? 1.0f : 0.0f);
        f->Init(kBlock, kRate);
        const size_t n = 960;
        // A NaN that got into a stage's memory would feed back into each later sample, so one such
        // value would spoil the output for good; here five modulation inputs carry it for 20
        // blocks.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const auto y = RunUnit(*f,
                               {Sine(n, 700, kRate), Absent(), Constant(n, nan), Constant(n, nan, 1.0f),
                                Constant(n, nan, 1.0f), Constant(n, nan, 1.0f), Constant(n, nan, 1.0f)},
                               RigOptions())[0];
        EXPECT_TRUE(test::AllFinite(y));
    }
}

// The state-variable stages against their textbook recurrence, one channel at
// a time in plain floats: per stage w = u - ic2, p = a1 ic1 + a2 w,
// q = ic2 + a2 ic1 + a3 w, ic1 = S(2p - ic1), ic2 = S(2q - ic2) (S only when
// driven), u = m0 u + m1 p + m2 q; the filter's inner loop runs both channels
// at once in a rearranged form and must agree.
struct RecurrenceCase {
    std::string name;
    uint32_t mode;
    float q;
    float gainDb;
    bool driven;
};

void PrintTo(const RecurrenceCase& c, std::ostream* os) { *os << c.name; }

class MultiModeFilterRecurrence : public ::testing::TestWithParam<RecurrenceCase> {};

TEST_P(MultiModeFilterRecurrence, TheInnerLoopFollowsTheStageRecurrence) {
    const RecurrenceCase c = GetParam();
    const float cutoff = 700.0f;
    auto f = MakeFilter(c.mode, cutoff, true);
    f->SetParameterPlain(F::kQ, c.q);
    f->SetParameterPlain(F::kGain, c.gainDb);
    f->SetParameterPlain(F::kBassComp, c.driven ? 1.0f : 0.0f);
    f->Init(kBlock, kRate);
    const size_t n = 4800;
    // Different tones left and right, so mixed-up channels would show. At amplitude 0.8 the driven
    // rows reach the curved part of the saturation, unlike the 0.01 used for the level table.
    const auto l = Sine(n, 220, kRate, 0.8), r = Sine(n, 1330, kRate, 0.8, 1.0);
    const auto y = RunUnit(*f, {l, r}, RigOptions());
    // The comparison starts with sample 0, so kBassComp set before Init has to be in force at
    // once, without the fade it gets later.
    ASSERT_EQ(f->IsDrivenActive(), c.driven);

    const uint32_t stages = f->GetStages();
    // For the row with Q 2: g = tan(pi x 700 / 48000) = 0.04585, k = 0.5, so a1 = 0.9756, a2 =
    // 0.04473 and a3 = 0.00205.
    const float g = std::tan(3.14159265f * cutoff / kRate);
    const float k = 1.0f / c.q;
    const float a1 = 1.0f / (1.0f + g * (g + k)), a2 = g * a1, a3 = g * a2;
    const float bell = std::pow(10.0f, c.gainDb / 20.0f);
    float m0 = 0, m1 = 0, m2 = 0;
    // Output weights for the stage input u, the band-pass p and the low-pass q. At the centre p is
    // Q x u, so k x p equals u: the notch gives u - u = 0, the all-pass u - 2u = -u, and the bell
    // u + (bell - 1) u = bell x u. A table row with another mode needs its weights added here,
    // else it fails.
    switch (c.mode) {
    case F::kLowPass24: m2 = 1; break;
    case F::kHighPass36: m0 = 1, m1 = -k, m2 = -1; break;
    case F::kBandPass3: m1 = 1; break;
    case F::kAllPass2: m0 = 1, m1 = -2 * k; break;
    case F::kNotch2: m0 = 1, m1 = -k; break;
    case F::kBell: m0 = 1, m1 = (bell - 1) * k; break;
    default: FAIL();
    }
    // Three band-pass stages at Q 0.5 peak at 0.125; the factor 10 brings that to 1.25, or 1.94
    // dB, as in the level table. Another band-pass row would need its own factor.
    const float stageGain = c.mode == F::kBandPass3 ? 10.0f : 1.0f;
    // The drive multiplies the input and is divided out at the end. Small signals keep their
    // level; it only decides how far louder ones run into the saturation.
    const float drive = c.driven ? F::DrivenGain(c.q) : 1.0f;
    const float level = f->GetLevelCompensationTarget();
    for (int ch = 0; ch < 2; ++ch) {
        const auto& x = ch == 0 ? l.samples : r.samples;
        float ic1[3] = {}, ic2[3] = {};
        // A small nonzero start value for the peak keeps the division below defined even for a
        // silent output.
        float worst = 0.0f, peak = 1e-3f;
        for (size_t i = 0; i < n; ++i) {
            float u = x[i] * stageGain * drive;
            for (uint32_t s = 0; s < stages; ++s) {
                const float w = u - ic2[s];
                const float p = a1 * ic1[s] + a2 * w;
                const float q = ic2[s] + a2 * ic1[s] + a3 * w;
                // p and q are both taken from the old ic1 and ic2, so the two memories may be
                // written only after both are known.
                ic1[s] = 2 * p - ic1[s];
                ic2[s] = 2 * q - ic2[s];
                // The saturation acts on the memories and not on p and q, so it takes effect from
                // the next sample on.
                if (c.driven) {
                    ic1[s] = F::Saturate(ic1[s]);
                    ic2[s] = F::Saturate(ic2[s]);
                }
                u = m0 * u + m1 * p + m2 * q;
            }
            const float expected = u * level / drive;
            worst = std::max(worst, std::fabs(y[ch][i] - expected));
            peak = std::max(peak, std::fabs(expected));
        }
        // Relative to the channel's peak, 1e-4 is -80 dB. Exact equality cannot be asked for, as
        // the rearranged inner loop rounds differently.
        EXPECT_LE(worst / peak, 1e-4f) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MultiModeFilterRecurrence,
                         ::testing::Values(RecurrenceCase{"LowPass24", F::kLowPass24, 2.0f, 0.0f, false},
                                           RecurrenceCase{"HighPass36Driven", F::kHighPass36, 3.0f, 0.0f, true},
                                           RecurrenceCase{"BandPass3Driven", F::kBandPass3, 8.0f, 0.0f, true},
                                           RecurrenceCase{"AllPass2", F::kAllPass2, 1.5f, 0.0f, false},
                                           RecurrenceCase{"Notch2", F::kNotch2, 0.9f, 0.0f, false},
                                           RecurrenceCase{"Bell", F::kBell, 4.0f, 9.0f, false}),
                         [](const ::testing::TestParamInfo<RecurrenceCase>& i) { return i.param.name; });

TEST(MultiModeFilter, TheDrivenSaturationFollowsTanhAndStaysBelowOne) {
    for (const float y : {1.0f, 2.0f})
        EXPECT_NEAR(F::Saturate(y), std::tanh(y), 1e-6f);
    float previous = 0.0f;
    // Steps of 5% from 0.01 to 50. The strict limit also holds where tanh in float has already
    // rounded to 1, from about 9 upwards, so Saturate cannot simply be replaced by std::tanh.
    for (float y = 0.01f; y < 50.0f; y *= 1.05f) {
        const float v = F::Saturate(y);
        EXPECT_GT(v, previous) << y;
        EXPECT_LT(v, 1.0f) << y;
        EXPECT_NEAR(v, std::tanh(y), 0.03f) << y;
        // Exactly odd, so the saturation adds no offset to a symmetric signal.
        EXPECT_EQ(F::Saturate(-y), -v);
        previous = v;
    }
}

TEST(MultiModeFilter, TheModeListRestrictsModeAndIsFixedAtInit) {
    MultiModeFilter f("MultiModeFilter");
    EXPECT_EQ(f.GetAvailableModes().size(), 21u);
    EXPECT_EQ(f.GetParameterValue(F::kMode), 1.0f) << "low-pass 12 dB at construction";
    f.SetAvailableModes({F::kLowPass24, F::kBell, F::kFeedbackComb});
    // The step count follows the list and the value goes back to position 0; before the call it
    // was 1.
    EXPECT_EQ(f.params[F::kMode].stepCount, 3.0f);
    EXPECT_EQ(f.GetParameterValue(F::kMode), 0.0f);
    EXPECT_EQ(f.GetModePosition(F::kBell), 1.0f);
    EXPECT_EQ(f.GetModePosition(F::kFeedbackComb), 2.0f);
    EXPECT_EQ(f.GetModePosition(F::kLowPass12), -1.0f);
    // 0.5 is the middle one of three steps, hence the bell, once a block has run.
    f.SetParameter(F::kMode, 0.5f);
    f.Init(kBlock, kRate);
    RunUnit(f, {Sine(96, 300, kRate), Absent()}, RigOptions());
    EXPECT_EQ(f.GetCurrentMode(), uint32_t(F::kBell));
    f.SetAvailableModes({F::kNotch1});
    EXPECT_EQ(f.GetAvailableModes().size(), 3u) << "ignored after Init";
}

}  // namespace
}  // namespace Quillon::dsp

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(MultiModeFilterLowPass, UnitHarness, ::testing::Types<dsp::LowPassHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(MultiModeFilterAudioRateFm, UnitHarness, ::testing::Types<dsp::AudioRateFmHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(MultiModeFilterComb, UnitHarness, ::testing::Types<dsp::CombHarness>);
}  // namespace Quillon::test
