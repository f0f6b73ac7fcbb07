// The digital delay: the shared unit harness (stereo and ping-pong, with
// modulation and vibrato), then measured echoes at 44.1, 48, 96 and 384 kHz
// against references written here: echo times and shapes, repeat levels,
// loop-filter cutoffs, synced times and the tempo fall-back, the 2 ms floor,
// the wet law, the stereo modes, mono input, reset, and the time glide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "fx/modulation-delay-filter/Delay.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::Delay;

constexpr float kRates[] = {44100.0f, 48000.0f, 96000.0f, 384000.0f};

// ----------------------------------------------------------------- harness

struct DelayHarness {
    using Unit = Delay;
    static std::unique_ptr<Unit> Make() {
        auto d = std::make_unique<Unit>("Delay");
        d->SetParameterPlain(Unit::kDelayTimeMs, 5.0f);  // echoes within the harness's short renders
        return d;
    }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kFeedback, 0.6f}, {Unit::kWet, 0.5f}, {Unit::kLPFreq, 0.8f}, {Unit::kStereoWidth, 0.5f}};
    }
    static std::vector<HarnessJump> Jumps() {
        // "DelayTimeMs" 0.02, 0.05: 8.5 and 18.9 ms.
        return {{Unit::kDelayTimeMs, 0.02f, 0.05f}, {Unit::kDelayTimeMs, 0.05f, 0.0f}, {Unit::kWet, 0.0f, 1.0f},
                {Unit::kFeedback, 0.0f, 0.9f},    {Unit::kLPFreq, 1.0f, 0.0f},      {Unit::kHPFreq, 0.0f, 1.0f},
                {Unit::kStereoWidth, 0.0f, 1.0f}, {Unit::kDelayFineMs, 0.5f, 1.0f}};
    }
};

// Ping-pong with every modulation input present and marked (0, random in the
// extremes test) and a 3 Hz vibrato on input 9: the interpolated path.
struct DelayPingPongHarness : DelayHarness {
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kFeedback, 0.6f},
                {Unit::kWet, 0.7f},
                {Unit::kStereoMode, 1.0f},
                {Unit::kStereoWidthPP, 0.7f},
                {Unit::kVibratoMaxAmount, 0.02f}};
    }
    static bool FillInput(InputBlock& b) {
        if (b.channel < 2) {
            const double f = b.channel == 0 ? 110.0 : 165.0;
            for (uint32_t i = 0; i < b.frames; ++i)
                b.data[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * f * double(b.firstFrame + i) / b.sampleRate));
            return true;
        }
        *b.marker = 1.0f;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = b.channel == Unit::kVibratoInput
                            ? 0.5f * float(std::sin(2.0 * std::numbers::pi * 3.0 * double(b.firstFrame + i) / b.sampleRate))
                            : 0.0f;
        return true;
    }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kDelayTimeMs, 0.02f, 0.05f}, {Unit::kWet, 0.0f, 1.0f}, {Unit::kStereoWidthPP, 0.0f, 1.0f}};
    }
    // The vibrato's value is taken once per block, so other block boundaries
    // sample it elsewhere: split renderings differ slightly.
    static constexpr float kTolerance = 2e-3f;
};

}  // namespace

using DelayTypes = ::testing::Types<DelayHarness, DelayPingPongHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Delay, UnitHarness, DelayTypes);

namespace {

// ----------------------------------------------------------------- helpers

// A delay set up by `setup` (plain values) and initialised at `rate`, with a
// rig of its ten inputs (modulation absent) and the processor's block size.
struct DelayUnderTest {
    template <class Setup>
    DelayUnderTest(float r, Setup setup) : rate(r), delay("Delay") {
        setup(delay);
        delay.Init(HarnessBlockSize(rate), rate);
        rig = std::make_unique<FilterModelRig>(delay, Delay::kNumInputs, HarnessBlockSize(rate));
        for (uint32_t i = 2; i < Delay::kNumInputs; ++i)
            rig->Remove(i);
    }
    std::vector<std::vector<float>> Run(const std::vector<float>& l, const std::vector<float>& r) {
        return rig->Run(l, r);
    }
    float rate;
    Delay delay;
    std::unique_ptr<FilterModelRig> rig;
};

std::vector<float> Impulse(size_t n, size_t at = 0, float height = 1.0f) {
    std::vector<float> x(n, 0.0f);
    if (at < n)
        x[at] = height;
    return x;
}

// The loop's Butterworth sections in the cookbook forms, in precision T; in
// float, operation for operation what the delay computes.
template <class T>
struct Section {
    T b0, b1, b2, a1, a2;
    T x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    Section(T f, T rate, bool highPass) {
        const T w0 = T(6.2831855f) * f / rate;
        const T c = std::cos(w0);
        const T alpha = std::sin(w0) * T(0.70710355f);
        const T norm = T(1) + alpha;
        b1 = highPass ? -(T(1) + c) / norm : (T(1) - c) / norm;
        b0 = b2 = highPass ? -b1 * T(0.5) : b1 * T(0.5);
        a1 = T(-2) * c / norm;
        a2 = (T(1) - alpha) / norm;
    }
    T Tick(T x) {
        const T y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The impulse response of the loop filters (high-pass, then low-pass).
std::vector<double> LoopFilterResponse(double hp, double lp, double rate, size_t n) {
    Section<double> h(hp, rate, true), l(lp, rate, false);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i)
        y[i] = l.Tick(h.Tick(i == 0 ? 1.0 : 0.0));
    return y;
}

// The lag in [from, to] at which `ref` fits `y` best (least squares), and the
// remaining error relative to the reference's energy.
struct Fit {
    long lag = -1;
    double error = 1e300;
};
Fit BestLag(const std::vector<float>& y, const std::vector<double>& ref, long from, long to) {
    double energy = 0.0;
    for (double v : ref)
        energy += v * v;
    Fit best;
    for (long lag = std::max(0L, from); lag <= to; ++lag) {
        double e = 0.0;
        for (size_t i = 0; i < ref.size() && size_t(lag) + i < y.size(); ++i) {
            const double d = double(y[size_t(lag) + i]) - ref[i];
            e += d * d;
        }
        if (e / energy < best.error)
            best = {lag, e / energy};
    }
    return best;
}

// Index of the first sample whose magnitude exceeds `threshold` at or after
// `from`; -1 when none does.
long FirstAbove(const std::vector<float>& y, float threshold, size_t from = 0) {
    for (size_t i = from; i < y.size(); ++i)
        if (std::fabs(y[i]) > threshold)
            return long(i);
    return -1;
}

double Energy(const std::vector<float>& y, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < std::min(to, y.size()); ++i)
        e += double(y[i]) * y[i];
    return e;
}

// ----------------------------------------------------------------- echoes

struct EchoCase {
    const char* what;
    bool synced;
    float value;     // ms, or the table index
    double seconds;  // expected delay
};

// The first echo of an impulse is the impulse delayed by the set time and
// passed through the loop's high-pass and low-pass, within one sample.
TEST(DelayEcho, FirstEchoIsTheInputDelayedAndFiltered) {
    const EchoCase cases[] = {{"2 ms", false, 2.0f, 0.002},
                              {"300 ms", false, 300.0f, 0.3},
                              {"2000 ms", false, 2000.0f, 2.0},
                              {"synced 1/4 at 120 BPM", true, 3.0f, 0.5}};
    constexpr double kHp = 100.0, kLp = 5000.0;
    for (const float rate : kRates) {
        for (const EchoCase& e : cases) {
            SCOPED_TRACE(::testing::Message() << e.what << " at " << rate);
            DelayUnderTest t(rate, [&](Delay& d) {
                d.SetParameterPlain(Delay::kWet, 1.0f);
                d.SetParameterPlain(Delay::kHPFreq, float(kHp));
                d.SetParameterPlain(Delay::kLPFreq, float(kLp));
                d.SetParameterPlain(Delay::kMidiSync, e.synced ? 1.0f : 0.0f);
                d.SetParameterPlain(e.synced ? Delay::kDelayTimeSynced : Delay::kDelayTimeMs, e.value);
            });
            const double expected = e.seconds * rate;
            const size_t n = Frames(e.seconds + 0.02, rate);
            const auto y = t.Run(Impulse(n), Impulse(n));
            const auto ref = LoopFilterResponse(kHp, kLp, rate, size_t(0.01 * rate));
            for (uint32_t ch = 0; ch < 2; ++ch) {
                const Fit fit = BestLag(y[ch], ref, long(expected) - 3, long(expected) + 3);
                EXPECT_LE(std::fabs(double(fit.lag) - expected), 1.0) << "channel " << ch;
                EXPECT_LT(fit.error, 1e-4) << "channel " << ch;
                EXPECT_EQ(Energy(y[ch], 0, size_t(fit.lag)), 0.0) << "nothing before the echo";
            }
        }
    }
}

// Each repeat of a 1 kHz burst is 20 log10(Feedback) below the last with the
// loop filters open.
TEST(DelayEcho, RepeatsFallByTheFeedbackGain) {
    for (const float rate : kRates) {
        for (const float g : {0.5f, 0.8f}) {
            SCOPED_TRACE(::testing::Message() << "feedback " << g << " at " << rate);
            DelayUnderTest t(rate, [&](Delay& d) {
                d.SetParameterPlain(Delay::kWet, 1.0f);
                d.SetParameterPlain(Delay::kFeedback, g);
                d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
                d.SetParameterPlain(Delay::kDelayTimeMs, 100.0f);
            });
            const size_t period = size_t(0.1 * rate);
            const size_t burst = size_t(0.02 * rate);
            std::vector<float> x(Frames(0.55, rate), 0.0f);
            for (size_t i = 0; i < burst; ++i)
                x[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / rate) *
                             std::pow(std::sin(std::numbers::pi * double(i) / double(burst)), 2.0));
            const auto y = t.Run(x, x);
            std::vector<double> levels;
            for (size_t k = 1; k <= 5; ++k)
                levels.push_back(ToneMagnitude(y[0].data() + k * period - burst / 4, burst * 3 / 2, rate, 1000.0));
            for (size_t k = 1; k < levels.size(); ++k)
                EXPECT_NEAR(20.0 * std::log10(levels[k] / levels[k - 1]), 20.0 * std::log10(double(g)), 0.1)
                    << "repeat " << k + 1;
        }
    }
}

// The loop filters' -3 dB points lie at their cutoffs within 2 %.
TEST(DelayEcho, LoopFilterCutoffsAreTheirMinusThreeDecibelPoints) {
    struct Case {
        float hp, lp;
        bool measureHighPass;
    };
    const Case cases[] = {{200.0f, 20000.0f, true}, {20.0f, 2000.0f, false}, {1000.0f, 20000.0f, true},
                          {20.0f, 500.0f, false}};
    for (const float rate : kRates) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "high-pass " << c.hp << ", low-pass " << c.lp << " at " << rate);
            DelayUnderTest t(rate, [&](Delay& d) {
                d.SetParameterPlain(Delay::kWet, 1.0f);
                d.SetParameterPlain(Delay::kHPFreq, c.hp);
                d.SetParameterPlain(Delay::kLPFreq, c.lp);
                d.SetParameterPlain(Delay::kDelayTimeMs, 20.0f);
            });
            const size_t n = Frames(0.52, rate);
            const auto y = t.Run(Impulse(n), Impulse(n));
            const size_t d = size_t(0.02 * rate);
            const std::vector<float> h(y[0].begin() + long(d), y[0].end());
            const double fc = c.measureHighPass ? c.hp : c.lp;
            // Bisection for the -3.0103 dB point; the response rises with f for
            // the high-pass and falls for the low-pass.
            double lo = fc / 2.0, hi = fc * 2.0;
            for (int i = 0; i < 40; ++i) {
                const double mid = std::sqrt(lo * hi);
                const bool above = ResponseDb(h, rate, mid) > -3.0103;
                (above == c.measureHighPass ? hi : lo) = mid;
            }
            EXPECT_NEAR(std::sqrt(lo * hi) / fc, 1.0, 0.02);
        }
    }
}

// ----------------------------------------------------------------- synced times

struct SyncedCase {
    const char* what;
    float index;  // 3: 1/4, 5: 1, 8: 8 whole notes
    float type;   // 0 straight, 1 triplet, 2 dotted
    float tempo;
    double seconds;
};

TEST(DelaySynced, TimesFollowTheTableTheTypeAndTheTempo) {
    const SyncedCase cases[] = {
        {"1/4 at 120", 3, 0, 120, 0.5},
        {"dotted 1/4 at 120", 3, 2, 120, 0.75},
        {"triplet 1/4 at 120", 3, 1, 120, 0.5 * 0.6666667},
        {"8 wholes at 120 fall back to 1 whole", 8, 0, 120, 2.0},
        {"8 wholes at 60 fall back to 1/2", 8, 0, 60, 2.0},
        {"1 whole at 60 is exactly 4 s and kept", 5, 0, 60, 4.0},
        {"tempo 0 before any: 100 BPM", 3, 0, 0, 0.6},
        {"tempo -1 before any: 100 BPM", 3, 0, -1, 0.6},
        {"tempo NaN before any: 100 BPM", 3, 0, NAN, 0.6},
    };
    constexpr float kRate = 48000.0f;
    for (const SyncedCase& s : cases) {
        SCOPED_TRACE(s.what);
        DelayUnderTest t(kRate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 1.0f);
            d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
            d.SetParameterPlain(Delay::kMidiSync, 1.0f);
            d.SetParameterPlain(Delay::kRateSyncedType, s.type);
            d.SetParameterPlain(Delay::kDelayTimeSynced, s.index);
        });
        t.rig->tempo = s.tempo;
        const size_t n = Frames(s.seconds + 0.01, kRate);
        const auto y = t.Run(Impulse(n), Impulse(n));
        EXPECT_NEAR(double(FirstAbove(y[0], 0.01f)), s.seconds * kRate, 1.0);
    }
}

// A tempo of 0 or below keeps the last positive one: the synced echo stays
// where 120 BPM put it.
TEST(DelaySynced, ZeroAndNegativeTemposKeepTheLastPositiveTempo) {
    constexpr float kRate = 48000.0f;
    for (const float bad : {0.0f, -1.0f}) {
        SCOPED_TRACE(::testing::Message() << "tempo " << bad);
        DelayUnderTest t(kRate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 1.0f);
            d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
            d.SetParameterPlain(Delay::kMidiSync, 1.0f);
            d.SetParameterPlain(Delay::kDelayTimeSynced, 3.0f);
        });
        const size_t lead = Frames(0.1, kRate);
        t.rig->beforeBlock = [&](size_t start) { t.rig->tempo = start < lead ? 120.0f : bad; };
        const size_t n = Frames(1.2, kRate);
        const auto y = t.Run(Impulse(n, lead), Impulse(n, lead));
        EXPECT_EQ(FirstAbove(y[0], 0.01f, lead + 1), long(lead + size_t(0.5 * kRate)));
        EXPECT_EQ(FirstAbove(y[0], 0.01f, lead + size_t(0.5 * kRate) + 100), -1) << "no echo at the 2 ms floor";
    }
}

// ----------------------------------------------------------------- limits and mix

// "DelayTimeMs" 2 with "DelayFineMs" -50 stays at the 2 ms floor.
TEST(DelayLimits, FineOffsetStopsAtTheTwoMillisecondFloor) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        DelayUnderTest t(rate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 1.0f);
            d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
            d.SetParameterPlain(Delay::kDelayTimeMs, 2.0f);
            d.SetParameterPlain(Delay::kDelayFineMs, -50.0f);
        });
        const size_t at = Frames(0.5, rate);  // after the glide onto the floor
        const size_t n = Frames(0.6, rate);
        const auto y = t.Run(Impulse(n, at), Impulse(n, at));
        const long floor = long(std::trunc(0.001f * rate * 2.0f));
        EXPECT_EQ(FirstAbove(y[0], 0.01f, at + 1) - long(at), floor);
    }
}

// "Wet" 0: the input unchanged; 1: the echo alone; 0.5: both at unity.
TEST(DelayMix, WetLawGivesDryWetAndBothAtUnity) {
    constexpr float kRate = 48000.0f;
    const size_t n = Frames(0.2, kRate);
    const size_t echo = size_t(0.1 * kRate);
    std::vector<float> noise(n);
    uint32_t s = 12345u;
    for (float& v : noise) {
        s = s * 1664525u + 1013904223u;
        v = float(int32_t(s)) * (0.5f / 2147483648.0f);
    }
    auto render = [&](float wet) {
        DelayUnderTest t(kRate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, wet);
            d.SetParameterPlain(Delay::kFeedback, 0.5f);
            d.SetParameterPlain(Delay::kDelayTimeMs, 100.0f);
        });
        return t.Run(noise, noise);
    };
    const auto dry = render(0.0f);
    const auto wet = render(1.0f);
    const auto both = render(0.5f);
    EXPECT_EQ(dry[0], noise);
    EXPECT_EQ(dry[1], noise);
    EXPECT_EQ(Energy(wet[0], 0, echo), 0.0);
    EXPECT_GT(Energy(wet[0], echo, n), 0.0);
    float worst = 0.0f;
    for (size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::fabs(both[0][i] - (noise[i] + wet[0][i])));
    EXPECT_LT(worst, 1e-6f);
}

// Ping-pong: "StereoWidthPP" 0 gives the same wet signal on both sides; 1
// alternates the echoes left, right, left, right.
TEST(DelayStereo, PingPongAlternatesAtFullWidthAndCentresAtZero) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        const size_t d = size_t(0.05 * rate);
        const size_t n = Frames(0.23, rate);
        auto render = [&](float width) {
            DelayUnderTest t(rate, [&](Delay& dl) {
                dl.SetParameterPlain(Delay::kWet, 1.0f);
                dl.SetParameterPlain(Delay::kFeedback, 0.7f);
                dl.SetParameterPlain(Delay::kLPFreq, 20000.0f);
                dl.SetParameterPlain(Delay::kDelayTimeMs, 50.0f);
                dl.SetParameterPlain(Delay::kStereoMode, 1.0f);
                dl.SetParameterPlain(Delay::kStereoWidthPP, width);
            });
            return t.Run(Impulse(n), Impulse(n, 0, 0.5f));
        };
        const auto centred = render(0.0f);
        EXPECT_EQ(centred[0], centred[1]);
        EXPECT_GT(Energy(centred[0], 0, n), 0.0);

        const auto full = render(1.0f);
        const size_t w = d / 2;  // window around each echo
        for (size_t k = 1; k <= 4; ++k) {
            const bool onLeft = k % 2 == 1;
            const double l = Energy(full[0], k * d - 2, k * d + w);
            const double r = Energy(full[1], k * d - 2, k * d + w);
            EXPECT_GT(onLeft ? l : r, 1e-4) << "echo " << k;
            EXPECT_LT(onLeft ? r : l, 1e-4 * (onLeft ? l : r)) << "echo " << k;
        }
        // The right echo repeats the left one unchanged (no filter, no gain).
        EXPECT_NEAR(Energy(full[1], 2 * d - 2, 2 * d + w), Energy(full[0], d - 2, d + w), 1e-6);
    }
}

// Stereo mode at full width: the right echo comes 20 % after the left one.
TEST(DelayStereo, RightChannelIsTwentyPercentLaterAtFullWidth) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        DelayUnderTest t(rate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 1.0f);
            d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
            d.SetParameterPlain(Delay::kDelayTimeMs, 100.0f);
            d.SetParameter(Delay::kStereoWidth, 1.0f);
        });
        const size_t n = Frames(0.13, rate);
        const auto y = t.Run(Impulse(n), Impulse(n));
        const double d = 0.1 * rate;
        EXPECT_NEAR(double(FirstAbove(y[0], 0.01f)), d, 1.0);
        EXPECT_NEAR(double(FirstAbove(y[1], 0.01f)), 1.2 * d, 1.0);
    }
}

// Input 1 absent: in stereo mode the right output is silent; in ping-pong the
// right output carries only the centred part and the echo never returns left.
TEST(DelayStereo, MonoInput) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        const size_t d = size_t(0.05 * rate);
        const size_t n = Frames(0.2, rate);
        for (const bool pingPong : {false, true}) {
            DelayUnderTest t(rate, [&](Delay& dl) {
                dl.SetParameterPlain(Delay::kWet, 0.5f);
                dl.SetParameterPlain(Delay::kFeedback, 0.7f);
                dl.SetParameterPlain(Delay::kDelayTimeMs, 50.0f);
                dl.SetParameterPlain(Delay::kLPFreq, 20000.0f);
                dl.SetParameterPlain(Delay::kStereoMode, pingPong ? 1.0f : 0.0f);
                dl.SetParameterPlain(Delay::kStereoWidthPP, 0.5f);
            });
            t.rig->Remove(1);
            const auto y = t.Run(Impulse(n), Impulse(n));
            EXPECT_TRUE(AllFinite(y[0]) && AllFinite(y[1]));
            if (!pingPong) {
                EXPECT_EQ(Energy(y[1], 0, n), 0.0);
                EXPECT_GT(Energy(y[0], d - 2, d + d / 2), 1e-4);
                EXPECT_GT(Energy(y[0], 2 * d - 2, 2 * d + d / 2), 1e-4) << "the left loop repeats";
            } else {
                // Mid = y_L / 2 (the right read is silent): the right output is
                // a quarter of the left echo, the left three quarters.
                EXPECT_NEAR(Energy(y[1], d - 2, d + d / 2) * 9.0, Energy(y[0], d - 2, d + d / 2), 1e-6);
                EXPECT_GT(Energy(y[0], d - 2, d + d / 2), 1e-4);
                const double first = Energy(y[0], d - 2, d + d / 2);
                EXPECT_LT(Energy(y[0], 2 * d - 2, n), 1e-4 * first) << "nothing comes back";
                EXPECT_LT(Energy(y[1], 2 * d - 2, n), 1e-4 * first);
            }
        }
    }
}

// A missing right output is skipped; the left output is unchanged.
TEST(DelayStereo, MissingRightOutputIsSkipped) {
    constexpr float kRate = 48000.0f;
    const uint32_t block = HarnessBlockSize(kRate);
    Delay a("Delay"), b("Delay");
    for (Delay* d : {&a, &b}) {
        d->SetParameterPlain(Delay::kWet, 0.5f);
        d->SetParameterPlain(Delay::kDelayTimeMs, 2.0f);
        d->Init(block, kRate);
    }
    std::vector<float> in(block, 0.25f), l1(block), r1(block), l2(block);
    const float* inputs[2] = {in.data(), in.data()};
    float* two[2] = {l1.data(), r1.data()};
    float* one[1] = {l2.data()};
    dsp::ProcessContext c;
    c.inputs = inputs;
    c.numInputs = 2;
    c.numFrames = block;
    for (int k = 0; k < 10; ++k) {
        c.outputs = two;
        c.numOutputs = 2;
        a.RunBlock(c);
        c.outputs = one;
        c.numOutputs = 1;
        b.RunBlock(c);
        ASSERT_EQ(l1, l2);
    }
}

// After a reset no sample written before it is heard again.
TEST(DelayLifecycle, NoOldEchoAfterAReset) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        DelayUnderTest t(rate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 1.0f);
            d.SetParameterPlain(Delay::kFeedback, 0.9f);
            d.SetParameterPlain(Delay::kDelayTimeMs, 100.0f);
        });
        const size_t n = Frames(0.05, rate);
        t.Run(Impulse(n), Impulse(n));
        t.delay.Reset(true);
        const auto y = t.Run(std::vector<float>(Frames(0.3, rate)), std::vector<float>(Frames(0.3, rate)));
        EXPECT_EQ(Energy(y[0], 0, y[0].size()) + Energy(y[1], 0, y[1].size()), 0.0);
    }
}

// A non-finite input sample poisons the loop only until the block its echo
// returns in: then lines and filters start afresh, and the output is finite
// again while the input goes on.
TEST(DelayLifecycle, RecoversFromANonFiniteInput) {
    constexpr float kRate = 48000.0f;
    for (const float bad : {NAN, INFINITY}) {
        DelayUnderTest t(kRate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 0.5f);
            d.SetParameterPlain(Delay::kFeedback, 0.9f);
            d.SetParameterPlain(Delay::kDelayTimeMs, 10.0f);
        });
        const size_t n = Frames(0.3, kRate);
        auto x = Sine(n, 200.0, kRate, 0.5);
        x[100] = bad;
        const auto y = t.Run(x, x);
        const size_t clean = 100 + size_t(0.01 * kRate) + 2 * HarnessBlockSize(kRate);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            EXPECT_TRUE(AllFinite(y[ch].data() + clean, n - clean)) << "channel " << ch;
            EXPECT_GT(PeakAbs(y[ch].data() + clean, n - clean), 0.4f);
        }
    }
}

// ----------------------------------------------------------------- glide

// A change of time glides: the echo of a 97 Hz tone bends in pitch with no
// step larger than a tenth of full scale (a jump would reach the tone's
// amplitude).
TEST(DelayGlide, TimeChangeGlidesWithoutSteps) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        for (const float to : {500.0f, 100.0f}) {
            DelayUnderTest t(rate, [&](Delay& d) {
                d.SetParameterPlain(Delay::kWet, 1.0f);
                d.SetParameterPlain(Delay::kFeedback, 0.3f);
                d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
                d.SetParameterPlain(Delay::kDelayTimeMs, 300.0f);
            });
            const size_t change = Frames(0.6, rate);
            t.rig->beforeBlock = [&](size_t start) {
                if (start >= change)
                    t.delay.SetParameterPlain(Delay::kDelayTimeMs, to);
            };
            const size_t n = Frames(1.2, rate);
            const auto x = Sine(n, 97.0, rate, 0.5);  // 0.2 s is no whole number of its periods
            const auto y = t.Run(x, x);
            const std::vector<float> after(y[0].begin() + long(change), y[0].end());
            EXPECT_TRUE(AllFinite(after));
            EXPECT_GT(PeakAbs(after), 0.3f);
            EXPECT_LT(MaxStep(after.data(), after.size()), 0.1f);
        }
    }
}

// The delay's stereo loop for one channel with whole-sample reads.
struct IntegerReadLoop {
    IntegerReadLoop(float hp, float lp, float rate, size_t delay, float g)
        : h(hp, rate, true), l(lp, rate, false), line(delay, 0.0f), feedback(g) {}
    float Tick(float x) {
        const float r = line[pos];
        const float y = l.Tick(h.Tick(r));
        line[pos] = x + feedback * y;
        pos = pos + 1 == line.size() ? 0 : pos + 1;
        return y;
    }
    Section<float> h, l;
    std::vector<float> line;
    size_t pos = 0;
    float feedback;
};

// Once the glide has settled on a fractional time, reads are whole-sample:
// the output equals a loop with integer reads bit for bit.
TEST(DelayGlide, SettledTimeReadsWholeSamplesBitExactly) {
    for (const float rate : kRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        constexpr float kTo = 300.3f;
        DelayUnderTest t(rate, [&](Delay& d) {
            d.SetParameterPlain(Delay::kWet, 1.0f);
            d.SetParameterPlain(Delay::kFeedback, 0.5f);
            d.SetParameterPlain(Delay::kHPFreq, 20.0f);
            d.SetParameterPlain(Delay::kLPFreq, 20000.0f);
            d.SetParameterPlain(Delay::kDelayTimeMs, 250.0f);
        });
        // The glide runs over silence; the signal starts once it has settled.
        const size_t start = Frames(1.6, rate);
        t.rig->beforeBlock = [&](size_t at) {
            if (at >= Frames(0.1, rate))
                t.delay.SetParameterPlain(Delay::kDelayTimeMs, kTo);
        };
        const size_t n = start + Frames(0.8, rate);
        std::vector<float> x(n, 0.0f);
        uint32_t s = 99u;
        for (size_t i = start; i < n; ++i) {
            s = s * 1664525u + 1013904223u;
            x[i] = float(int32_t(s)) * (0.5f / 2147483648.0f);
        }
        const auto y = t.Run(x, x);
        const float d = kTo * rate * 0.001f;
        ASSERT_NE(d, std::trunc(d)) << "the time must be fractional for the check to mean something";
        IntegerReadLoop ref(20.0f, 20000.0f, rate, size_t(d), 0.5f);
        size_t mismatches = 0;
        for (size_t i = start; i < n; ++i) {
            const float r = ref.Tick(x[i]);
            if (y[0][i] != r && mismatches++ == 0)
                ADD_FAILURE() << "first difference at " << i - start << ": " << y[0][i] << " vs " << r;
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_GT(Energy(y[0], start, n), 1.0);
    }
}

}  // namespace
}  // namespace Quillon::test
