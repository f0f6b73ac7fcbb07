// The pitch-shifting delay: the shared unit harness (stereo with shift and
// detune; mono with the time and pitch flagged as modulated), the grain
// geometry's reference values, then measured echoes at 48 and 192 kHz: shift
// accuracy from the spectral peak, the bypass tap's timing at no shift, spray
// and detune, the stereo offset, synced times with their limits and the tempo
// rule, reset, mono and a non-finite input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "fx/modulation-delay-filter/PitchShiftDelay.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/fx/modulation-delay-filter/PeakFrequency.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::PitchShiftDelay;
using P = PitchShiftDelay;

// Normalised values of the linear records.
constexpr float ShiftNorm(float semitones) { return (semitones + 24.0f) / 48.0f; }
constexpr float DetuneNorm(float cents) { return (cents + 100.0f) / 200.0f; }

// ----------------------------------------------------------------- harness

struct PitchShiftHarness {
    using Unit = PitchShiftDelay;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("PitchShiftDelay", 0x5eedu); }
    static std::vector<HarnessSetting> Settings() {
        return {{P::kDelayTimeMs, 0.01f},        {P::kFeedback, 0.5f}, {P::kPitchShift, ShiftNorm(7.0f)},
                {P::kDetune, DetuneNorm(30.0f)}, {P::kLPFreq, 0.8f},   {P::kDelayOffset, 0.7f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{P::kPitchShift, ShiftNorm(0.0f), ShiftNorm(12.0f)},
                {P::kPitchShift, ShiftNorm(5.0f), ShiftNorm(-12.0f)},
                {P::kDetune, DetuneNorm(0.0f), DetuneNorm(60.0f)},
                {P::kDelayTimeMs, 0.01f, 0.02f},
                {P::kDelayOffset, 0.5f, 1.0f},
                {P::kFeedback, 0.0f, 0.8f},
                {P::kLPFreq, 1.0f, 0.3f},
                {P::kHPFreq, 0.0f, 0.4f}};
    }
};

// One channel, the time and the pitch flagged as modulated: interpolated main
// reads, and grains running at no shift.
struct PitchShiftMonoHarness : PitchShiftHarness {
    static std::vector<HarnessSetting> Settings() {
        return {{P::kStereo, 0.0f},           {P::kDelayTimeMs, 0.02f},          {P::kFeedback, 0.6f},
                {P::kPitchShift, 0.5f},       {P::kModDelayConnected, 1.0f},     {P::kModPitchShiftConnected, 1.0f},
                {P::kLPFreq, 1.0f},           {P::kSpray, 0.0f}};
    }
    static std::vector<HarnessJump> Jumps() { return {{P::kPitchShift, 0.5f, ShiftNorm(-7.0f)}}; }
};

}  // namespace

using PitchShiftTypes = ::testing::Types<PitchShiftHarness, PitchShiftMonoHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(PitchShiftDelay, UnitHarness, PitchShiftTypes);

namespace {

// ----------------------------------------------------------------- helpers

// A voice with plain settings, initialised at `rate`, driven by a rig with the
// processor's block size for the rate.
struct VoiceUnderTest {
    struct Plain {
        uint32_t id;
        float value;
    };
    VoiceUnderTest(float r, std::initializer_list<Plain> plain, uint32_t seed = 11u)
        : rate(r), voice("PitchShiftDelay", seed) {
        // Open filters and no detune unless the case says otherwise.
        voice.SetParameterPlain(P::kLPFreq, 20000.0f);
        voice.SetParameterPlain(P::kHPFreq, 20.0f);
        voice.SetParameterPlain(P::kDetune, 0.0f);
        voice.SetParameterPlain(P::kDelayOffset, 0.0f);
        voice.SetParameterPlain(P::kPitchShift, 0.0f);
        for (const Plain& p : plain)
            voice.SetParameterPlain(p.id, p.value);
        voice.Init(HarnessBlockSize(rate), rate);
        rig = std::make_unique<FilterModelRig>(voice, 2, HarnessBlockSize(rate));
    }
    std::vector<std::vector<float>> Run(const std::vector<float>& x) { return rig->Run(x, x); }
    float rate;
    PitchShiftDelay voice;
    std::unique_ptr<FilterModelRig> rig;
};

std::vector<float> Impulses(size_t n, std::initializer_list<size_t> at) {
    std::vector<float> x(n, 0.0f);
    for (const size_t i : at)
        x[i] = 1.0f;
    return x;
}

size_t ArgMaxAbs(const std::vector<float>& y, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, y.size());
    size_t best = from;
    for (size_t i = from; i < to; ++i)
        if (std::fabs(y[i]) > std::fabs(y[best]))
            best = i;
    return best;
}

// A grain restarts one window length later in the input, and its twin runs
// half a window apart, so a shifted tone is a comb of lines at multiples of
// the grain rate whose strongest one may lie up to half that rate from the
// shifted pitch (25 cents for a 440 Hz tone two octaves down). A tone with an
// even number of cycles in the window restarts in phase and meets its twin in
// phase: the shifted pitch is then the only line. The nearest such tone to
// `near`.
double CoherentTone(double near, float shift) {
    const double length = PitchShiftDelay::GrainFor(shift).length;
    return 2.0 * std::max(1.0, std::round(0.5 * near * length)) / length;
}

// Where the impulse response of the loop's open filters (high-pass 20 Hz,
// low-pass 20 kHz, cookbook sections with Q = 1/sqrt 2, in double) peaks, in
// samples: at high rates the low-pass spreads an impulse over a few samples.
double LoopFilterPeak(double rate) {
    struct Section {
        double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        Section(double f, double rate, bool highPass) {
            const double w = 2.0 * std::numbers::pi * f / rate, s = std::sin(w), k = std::cos(w);
            const double n = 1.0 / (1.0 + s / std::sqrt(2.0));
            b1 = highPass ? -(1.0 + k) * n : (1.0 - k) * n;
            b0 = b2 = highPass ? -0.5 * b1 : 0.5 * b1;
            a1 = -2.0 * k * n;
            a2 = (1.0 - s / std::sqrt(2.0)) * n;
        }
        double Tick(double x) {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            return y;
        }
    } hp(20.0, rate, true), lp(20000.0, rate, false);
    double best = 0.0;
    int at = 0;
    for (int i = 0; i < 64; ++i) {
        const double y = std::fabs(lp.Tick(hp.Tick(i == 0 ? 1.0 : 0.0)));
        if (y > best)
            best = y, at = i;
    }
    return at;
}

// ----------------------------------------------------------------- geometry

TEST(PitchShiftDelayGrains, ReferenceTable) {
    struct Case {
        float pitch;
        float lengthMs, rate, crossfade;
    } cases[] = {
        {0.0f, 29.99f, 0.0f, 0.0f},   {1.0f, 29.99f, 1.983f, 0.4969f},   {12.0f, 120.1f, 8.325f, 0.5f},
        {24.0f, 240.5f, 12.48f, 0.5f}, {36.0f, 360.8f, 19.40f, 0.5f},     {-12.0f, 120.1f, -4.163f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pitch " << c.pitch);
        const PitchShiftDelay::Grain g = PitchShiftDelay::GrainFor(c.pitch);
        EXPECT_NEAR(g.length * 1000.0f, c.lengthMs, 0.05f);
        EXPECT_NEAR(g.rate, c.rate, 0.005f * std::max(1.0f, std::fabs(c.rate)));
        EXPECT_NEAR(g.crossfade, c.crossfade, 5e-4f);
    }
}

// ----------------------------------------------------------------- pitch

TEST(PitchShiftDelayPitch, FirstEchoIsShiftedWithinFiveCents) {
    constexpr double kTone = 440.0;
    for (const float rate : {48000.0f, 192000.0f}) {
        for (const float shift : {-24.0f, -12.0f, -5.0f, 5.0f, 12.0f, 24.0f}) {
            SCOPED_TRACE(::testing::Message() << "rate " << rate << ", shift " << shift);
            VoiceUnderTest t(rate, {{P::kPitchShift, shift}, {P::kDelayTimeMs, 100.0f}});
            const double tone = CoherentTone(kTone, shift);
            const auto x = Sine(Frames(1.3, rate), tone, rate, 0.5);
            const auto y = t.Run(x);
            const size_t from = Frames(0.5, rate);
            const double expected = tone * std::exp2(shift / 12.0);
            const double peak = SpectralPeak(y[0].data() + from, y[0].size() - from, rate, expected, 60.0, 2.0);
            EXPECT_NEAR(CentsBetween(expected, peak), 0.0, 5.0);
            // No detune: the right channel follows the left's grains exactly.
            float worst = 0.0f;
            for (size_t i = 0; i < y[0].size(); ++i)
                worst = std::max(worst, std::fabs(y[0][i] - y[1][i]));
            EXPECT_LT(worst, 1e-6f);
        }
    }
}

// Shift +2 with 20 cents of detune: 1.9 and 2.1 semitones, both with the
// 30 ms window, where a 466.9 Hz tone (14 cycles) restarts in phase.
TEST(PitchShiftDelayPitch, DetuneSplitsTheChannelsByItsCents) {
    const double tone = CoherentTone(440.0, 2.0f);
    for (const float rate : {48000.0f, 192000.0f}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        VoiceUnderTest t(rate, {{P::kPitchShift, 2.0f}, {P::kDetune, 20.0f}, {P::kDelayTimeMs, 100.0f}});
        const auto x = Sine(Frames(1.5, rate), tone, rate, 0.5);
        const auto y = t.Run(x);
        const size_t from = Frames(0.5, rate);
        const double expected = tone * std::exp2(2.0 / 12.0);
        const double left = SpectralPeak(y[0].data() + from, y[0].size() - from, rate, expected, 40.0, 1.0);
        const double right = SpectralPeak(y[1].data() + from, y[1].size() - from, rate, expected, 40.0, 1.0);
        EXPECT_NEAR(CentsBetween(left, right), 20.0, 2.0);
        EXPECT_NEAR(CentsBetween(expected, left), -10.0, 2.0);
    }
}

// ----------------------------------------------------------------- no shift

// At no shift the bypass tap alone is heard: the input delayed by the set time
// plus about one sample, every impulse answered the same way (no grain
// movement), whatever "Spray" says.
TEST(PitchShiftDelayBypass, NoShiftIsAPlainDelayOfTheSetTimePlusOneSample) {
    for (const float rate : {48000.0f, 192000.0f}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        const size_t d = size_t(std::lround(0.1 * rate));
        const size_t gap = Frames(0.3, rate);
        VoiceUnderTest t(rate, {{P::kDelayTimeMs, 100.0f}});
        const auto y = t.Run(Impulses(Frames(0.8, rate), {0, gap}));
        const size_t first = ArgMaxAbs(y[0], 0, gap);
        EXPECT_NEAR(double(first), double(d) + 1.0 + LoopFilterPeak(rate), 1.0);
        float worst = 0.0f;
        for (size_t i = 0; i < gap; ++i)
            worst = std::max(worst, std::fabs(y[0][i] - y[0][i + gap]));
        EXPECT_LT(worst, 1e-6f);
    }
}

TEST(PitchShiftDelayBypass, SprayDoesNothingAtNoShift) {
    const float rate = 48000.0f;
    const auto x = Sine(Frames(1.0, rate), 330.0, rate, 0.5);
    // With the pitch flagged as modulated the grains run at no shift too.
    for (const float connected : {0.0f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << "pitch modulated flag " << connected);
        VoiceUnderTest plain(rate, {{P::kDelayTimeMs, 50.0f}, {P::kModPitchShiftConnected, connected}}, 3u);
        VoiceUnderTest sprayed(
            rate, {{P::kDelayTimeMs, 50.0f}, {P::kModPitchShiftConnected, connected}, {P::kSpray, 500.0f}}, 99u);
        const auto a = plain.Run(x);
        const auto b = sprayed.Run(x);
        EXPECT_GT(PeakAbs(a[0]), 0.3f);
        EXPECT_EQ(a, b);
    }
}

// ----------------------------------------------------------------- timing

TEST(PitchShiftDelayTiming, OffsetPutsTheRightEchoTwentyMillisecondsLater) {
    for (const float rate : {48000.0f, 192000.0f}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        VoiceUnderTest t(rate, {{P::kDelayTimeMs, 100.0f}, {P::kDelayOffset, 20.0f}});
        const auto y = t.Run(Impulses(Frames(0.3, rate), {0}));
        const double left = double(ArgMaxAbs(y[0]));
        const double right = double(ArgMaxAbs(y[1]));
        EXPECT_NEAR(left, 0.09 * rate + 1.0 + LoopFilterPeak(rate), 1.0);
        EXPECT_NEAR(right - left, 0.02 * rate, 1.0);
    }
}

// Synced times at 120 BPM: entry x 240 / tempo, at most 4 s before the
// triplet or dotted factor, then at most the line (4.02 s).
TEST(PitchShiftDelayTiming, SyncedTimesAndTheirLimits) {
    const float rate = 48000.0f;
    struct Case {
        float index, type;
        double seconds;
    } cases[] = {{5, 0, 2.0}, {5, 2, 3.0}, {5, 1, 4.0 / 3.0}, {8, 0, 4.0}, {8, 2, 4.02}, {3, 0, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << ", type " << c.type);
        VoiceUnderTest t(rate, {{P::kMidiSync, 1.0f}, {P::kDelayTimeSynced, c.index}, {P::kRateSyncedType, c.type}});
        const auto y = t.Run(Impulses(Frames(c.seconds + 0.05, rate), {0}));
        EXPECT_NEAR(double(ArgMaxAbs(y[0])), c.seconds * rate + 1.0, 1.5);
    }
}

// A host tempo of 0, below 0 or not finite leaves the last positive one in
// force (100 BPM before any): a whole note stays 2.4 s, or 2 s after 120 BPM.
TEST(PitchShiftDelayTiming, UnusableTempoKeepsTheLastPositiveOne) {
    const float rate = 48000.0f;
    for (const float tempo : {0.0f, -30.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity()}) {
        for (const bool knownFirst : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "tempo " << tempo << (knownFirst ? " after 120" : ""));
            VoiceUnderTest t(rate, {{P::kMidiSync, 1.0f}, {P::kDelayTimeSynced, 5.0f}});
            const double seconds = knownFirst ? 2.0 : 2.4;
            t.rig->tempo = knownFirst ? 120.0f : tempo;
            t.rig->beforeBlock = [&](size_t start) {
                if (start > 0)
                    t.rig->tempo = tempo;
            };
            const auto y = t.Run(Impulses(Frames(seconds + 0.05, rate), {0}));
            ASSERT_TRUE(AllFinite(y[0]));
            EXPECT_NEAR(double(ArgMaxAbs(y[0])), seconds * rate + 1.0, 1.5);
        }
    }
}

// When the main delay less half the window falls below 1 ms it stays at 1 ms:
// the echo comes later than set, never from before the input.
TEST(PitchShiftDelayTiming, ShortTimeWithALargeShiftStaysCausal) {
    const float rate = 48000.0f;
    VoiceUnderTest t(rate, {{P::kDelayTimeMs, 5.0f}, {P::kPitchShift, 24.0f}});
    const auto x = Sine(Frames(0.5, rate), 200.0, rate, 0.5);
    const auto y = t.Run(x);
    EXPECT_TRUE(IsSilent(y[0].data(), size_t(0.001 * rate)));
    EXPECT_GT(PeakAbs(y[0]), 0.1f);
}

// ----------------------------------------------------------------- states

TEST(PitchShiftDelayStates, ResetSilencesTheEchoesAtOnce) {
    const float rate = 48000.0f;
    VoiceUnderTest t(rate, {{P::kDelayTimeMs, 50.0f}, {P::kFeedback, 0.9f}, {P::kPitchShift, 7.0f}});
    const size_t resetAt = Frames(0.5, rate);
    t.rig->beforeBlock = [&](size_t start) {
        if (start == resetAt)
            t.voice.Reset(false);
    };
    const auto x = Sine(Frames(0.2, rate), 440.0, rate, 0.5);
    std::vector<float> input(Frames(0.6, rate), 0.0f);
    std::copy(x.begin(), x.end(), input.begin());
    const auto y = t.Run(input);
    EXPECT_GT(PeakAbs(y[0].data() + resetAt - Frames(0.05, rate), Frames(0.05, rate)), 0.05f);
    EXPECT_TRUE(IsSilent(y[0].data() + resetAt, y[0].size() - resetAt));
}

TEST(PitchShiftDelayStates, MonoLeavesTheRightOutputAlone) {
    const float rate = 48000.0f;
    VoiceUnderTest t(rate, {{P::kStereo, 0.0f}, {P::kDelayTimeMs, 20.0f}, {P::kPitchShift, 5.0f}});
    EXPECT_EQ(t.voice.GetChannelCount(), 2u);  // read at the first block
    const auto x = Sine(Frames(0.2, rate), 440.0, rate, 0.5);
    const auto y = t.rig->Run(x, x, {}, 0.25f);
    EXPECT_EQ(t.voice.GetChannelCount(), 1u);
    EXPECT_GT(PeakAbs(y[0]), 0.1f);
    EXPECT_TRUE(std::all_of(y[1].begin(), y[1].end(), [](float v) { return v == 0.25f; }));
}

TEST(PitchShiftDelayStates, NonFiniteInputDoesNotStickInTheLoop) {
    const float rate = 48000.0f;
    VoiceUnderTest t(rate, {{P::kDelayTimeMs, 20.0f}, {P::kFeedback, 0.8f}, {P::kPitchShift, 3.0f}});
    std::vector<float> x(Frames(0.5, rate), 0.0f);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    x[200] = std::numeric_limits<float>::infinity();
    const auto y = t.Run(x);
    const size_t tail = Frames(0.2, rate);
    EXPECT_TRUE(AllFinite(y[0].data() + tail, y[0].size() - tail));
    EXPECT_TRUE(AllFinite(y[1].data() + tail, y[1].size() - tail));
}

}  // namespace
}  // namespace Quillon::test
