// The auto-panner and the super-unison: the shared unit harness, the gain
// laws, the mono low band, the unison's taps, mix, filters and random phases.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fx/modulation-delay-filter/StereoPan.h"
#include "fx/modulation-delay-filter/SuperUnison.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::LFO;
using dsp::StereoPan;
using dsp::SuperUnison;

constexpr double kPi = std::numbers::pi;

// Renders `frames` frames of a stereo input through a unit in blocks of
// `block`, the modulation inputs absent.
template <class Unit>
std::vector<std::vector<float>> Render(Unit& unit, const std::vector<float>& left, const std::vector<float>& right,
                                       uint32_t block) {
    const size_t frames = left.size();
    std::vector<std::vector<float>> out(2, std::vector<float>(frames, 0.0f));
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    for (size_t start = 0; start < frames; start += block) {
        const auto n = uint32_t(std::min<size_t>(block, frames - start));
        std::copy(left.begin() + long(start), left.begin() + long(start + n), inL.begin());
        std::copy(right.begin() + long(start), right.begin() + long(start + n), inR.begin());
        const float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        dsp::ProcessContext c;
        c.inputs = ins;
        c.numInputs = 2;
        c.outputs = outs;
        c.numOutputs = 2;
        c.numFrames = n;
        EXPECT_TRUE(unit.RunBlock(c));
        std::copy(outL.begin(), outL.begin() + n, out[0].begin() + long(start));
        std::copy(outR.begin(), outR.begin() + n, out[1].begin() + long(start));
    }
    return out;
}

std::vector<float> Sine(double frequency, double amplitude, double phase, size_t frames, double rate) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = float(amplitude * std::sin(2.0 * kPi * frequency * double(i) / rate + phase));
    return x;
}

double Rms(const std::vector<float>& x, size_t from) {
    double s = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        s += double(x[i]) * x[i];
    return std::sqrt(s / double(x.size() - from));
}

// ---------------------------------------------------------------------------
// Harness

// Inputs 2..5 present and marked, holding 0 (random values in the extremes
// test): the LFO input and the three modulation inputs.
// Audio: 110 Hz and 165 Hz sines at -6 dBFS (noise in the extremes test).
bool FillMarkedModulation(InputBlock& b) {
    if (b.channel < 2) {
        const double f = b.channel == 0 ? 110.0 : 165.0;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * float(std::sin(2.0 * kPi * f * double(b.firstFrame + i) / b.sampleRate));
        return true;
    }
    *b.marker = 1.0f;
    std::fill(b.data, b.data + b.frames, 0.0f);
    return true;
}

struct StereoPanHarness {
    using Unit = StereoPan;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("StereoPan", 1234u); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kAmount, 0.7f},        {Unit::kLoMono, 1.0f}, {Unit::kPan, 0.6f},
                {LFO::kRateUnSynced, 0.5f}, {Unit::kPanMode, 1.0f}};
    }
    static bool FillInput(InputBlock& b) { return FillMarkedModulation(b); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kAmount, 0.0f, 1.0f}, {Unit::kPan, 0.0f, 1.0f}, {Unit::kLoMonoCutoff, 0.0f, 1.0f}};
    }
    // The LFO takes one value per block and the gains ramp to it across the
    // block: other block boundaries sample the LFO at other times.
    static constexpr float kTolerance = 2e-3f;
};

struct SuperUnisonHarness {
    using Unit = SuperUnison;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("SuperUnison", 1234u); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kRate, 0.8f}, {Unit::kDetune, 0.5f}, {Unit::kWet, 0.8f}, {Unit::kLPFCutoff, 0.7f}};
    }
    static bool FillInput(InputBlock& b) { return FillMarkedModulation(b); }
    // A reset draws new start phases; the harness compares with a fresh unit,
    // so both start from the same injected seed.
    static void Start(Unit& unit) { unit.Reseed(4321u); }
    // "Voices" is a switch: taps join or leave at a block boundary.
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kWet, 0.0f, 1.0f}, {Unit::kDetune, 0.0f, 1.0f},
                {Unit::kHPFCutoff, 0.0f, 1.0f}, {Unit::kLPFCutoff, 1.0f, 0.0f}};
    }
    // Block-rate LFOs ramped over each block: other boundaries give slightly
    // other delay curves.
    static constexpr float kTolerance = 0.02f;
};

INSTANTIATE_TYPED_TEST_SUITE_P(StereoPan, UnitHarness, ::testing::Types<StereoPanHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(SuperUnison, UnitHarness, ::testing::Types<SuperUnisonHarness>);

// ---------------------------------------------------------------------------
// Auto-pan

// The steady gains of both channels on a DC input, the LFO frozen at its
// start phase (90 degrees: left +1, right -1).
struct PanCase {
    const char* what;
    float law, amount, pan, invert;
    float gainLeft, gainRight;
};

TEST(StereoPan, GainLawTable) {
    const PanCase cases[] = {
        {"linear centre", 0, 0, 0, 0, 1, 1},         {"sine centre", 1, 0, 0, 0, 1, 1},
        {"linear centre, LFO", 0, 0, 0, 0, 1, 1},    {"linear pan +1", 0, 0.8f, 1, 0, 0, 2},
        {"sine pan +1", 1, 0.8f, 1, 0, 0, 1},        {"linear pan -1", 0, 0, -1, 0, 2, 0},
        {"sine amount 1", 1, 1, 0, 0, 1, 0},         {"sine amount 1 inverted", 1, 1, 0, 1, 0, 1},
        {"linear amount 1", 0, 1, 0, 0, 2, 0},       {"linear amount 1 inverted", 0, 1, 0, 1, 0, 2},
        {"linear amount 0.5", 0, 0.5f, 0, 0, 1.5f, 0.5f},
    };
    constexpr float rate = 48000.0f;
    constexpr uint32_t block = 128;
    for (const PanCase& k : cases) {
        SCOPED_TRACE(k.what);
        StereoPan pan("StereoPan", 99u);
        pan.SetParameterPlain(LFO::kRateUnSynced, 0.0f);
        pan.SetParameterPlain(LFO::kPhaseInit, 90.0f);
        pan.SetParameterPlain(StereoPan::kPanMode, k.law);
        pan.SetParameterPlain(StereoPan::kAmount, k.amount);
        pan.SetParameterPlain(StereoPan::kPan, k.pan);
        pan.SetParameter(StereoPan::kInvert, k.invert);
        pan.Init(block, rate);
        // The LFO's gain glides in with a 0.05 s one-pole: 0.8 s leaves e^-16.
        const std::vector<float> one(size_t(0.8f * rate), 1.0f);
        const auto out = Render(pan, one, one, block);
        EXPECT_NEAR(out[0].back(), k.gainLeft, 1e-4f);
        EXPECT_NEAR(out[1].back(), k.gainRight, 1e-4f);
    }
}

// With the LFO at full depth and "LoMono" on, content well below the cutoff
// comes out the same on both sides, at half the channels' sum; with it off,
// the sides differ.
TEST(StereoPan, LowMonoKeepsTheLowBandCentred) {
    constexpr float rate = 48000.0f;
    constexpr uint32_t block = 256;
    const size_t frames = size_t(rate);
    const std::vector<float> left = Sine(30.0, 0.5, 0.0, frames, rate);
    const std::vector<float> right = Sine(30.0, 0.3, 0.7, frames, rate);
    std::vector<float> half(frames);
    for (size_t i = 0; i < frames; ++i)
        half[i] = 0.5f * (left[i] + right[i]);
    for (const float lowMono : {0.0f, 1.0f}) {
        StereoPan pan("StereoPan", 5u);
        pan.SetParameterPlain(StereoPan::kAmount, 1.0f);
        pan.SetParameterPlain(LFO::kRateUnSynced, 1.0f);
        pan.SetParameterPlain(StereoPan::kLoMonoCutoff, 200.0f);
        pan.SetParameter(StereoPan::kLoMono, lowMono);
        pan.Init(block, rate);
        const auto out = Render(pan, left, right, block);
        std::vector<float> difference(frames);
        for (size_t i = 0; i < frames; ++i)
            difference[i] = out[0][i] - out[1][i];
        const size_t settled = frames / 4;
        if (lowMono > 0.5f) {
            // The mid band keeps (30/200)^4 of the low sine.
            EXPECT_LT(Rms(difference, settled), 0.01 * Rms(left, settled));
            EXPECT_NEAR(Rms(out[0], settled) / Rms(half, settled), 1.0, 0.02);
        } else {
            EXPECT_GT(Rms(difference, settled), 0.1 * Rms(left, settled));
        }
    }
}

// The low-mono cutoff glides once per block with its 0.05 s smoothing time,
// also when the host sends blocks shorter than the block size (48 here): e^-5
// of a change is left after 2400 frames at 48 kHz, whatever the blocks'
// lengths.
TEST(StereoPan, LowMonoCutoffGlideKeepsItsTimeWithShortBlocks) {
    constexpr float rate = 48000.0f;
    const std::vector<uint32_t> patterns[] = {{48}, {16}, {4}, {4, 48, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        StereoPan pan("StereoPan", 5u);
        pan.SetParameterPlain(StereoPan::kLoMonoCutoff, 100.0f);
        pan.SetParameter(StereoPan::kLoMono, 1.0f);
        pan.Init(48, rate);
        Render(pan, Sine(110.0, 0.5, 0.0, 48, rate), Sine(110.0, 0.5, 0.0, 48, rate), 48);
        ASSERT_FLOAT_EQ(pan.GetLowMonoCutoff(), 100.0f);
        pan.SetParameterPlain(StereoPan::kLoMonoCutoff, 1000.0f);
        uint32_t done = 0;
        for (size_t b = 0; done < 2400; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            Render(pan, Sine(110.0, 0.5, 0.0, n, rate), Sine(110.0, 0.5, 0.0, n, rate), n);
            done += n;
            const double expected = 1000.0 - 900.0 * std::exp(-5.0 * double(done) / 2400.0);
            ASSERT_NEAR(pan.GetLowMonoCutoff(), expected, 0.05) << "after " << done << " frames";
        }
    }
}

// ---------------------------------------------------------------------------
// Super-unison

TEST(SuperUnison, VoiceGainIsTheCountToTheMinusThreeEighths) {
    for (uint32_t n = 1; n <= SuperUnison::kMaxVoices; ++n)
        EXPECT_NEAR(SuperUnison::kVoiceGain[n - 1], std::pow(double(n), -0.375), 1e-6) << n;
}

SuperUnison MakeUnison(uint32_t seed, float voices, float rateHz, float detuneMs, float wet) {
    SuperUnison u("SuperUnison", seed);
    u.SetParameterPlain(SuperUnison::kVoices, voices);
    u.SetParameterPlain(SuperUnison::kRate, rateHz);
    u.SetParameterPlain(SuperUnison::kDetune, detuneMs);
    u.SetParameterPlain(SuperUnison::kWet, wet);
    u.SetParameterPlain(SuperUnison::kHPFCutoff, 10.0f);
    u.SetParameterPlain(SuperUnison::kLPFCutoff, 20000.0f);
    return u;
}

// An impulse at frame 0: nothing has reached the delay lines yet, so frame 0
// of the output is the dry path alone.
TEST(SuperUnison, WetZeroIsExactlyDryAndWetOneLeavesNoDry) {
    constexpr float rate = 48000.0f;
    const std::vector<float> noise = [] {
        std::vector<float> x(4096);
        uint32_t s = 1;
        for (float& v : x) {
            s = s * 1664525u + 1013904223u;
            v = float(int32_t(s)) * (1.0f / 2147483648.0f);
        }
        return x;
    }();
    {
        SuperUnison u = MakeUnison(3u, 8, 0.6f, 10.0f, 0.0f);
        u.Init(256, rate);
        const auto out = Render(u, noise, noise, 256);
        EXPECT_EQ(out[0], noise);
        EXPECT_EQ(out[1], noise);
    }
    {
        SuperUnison u = MakeUnison(3u, 8, 0.6f, 10.0f, 1.0f);
        u.Init(256, rate);
        std::vector<float> impulse(256, 0.0f);
        impulse[0] = 1.0f;
        const auto out = Render(u, impulse, impulse, 256);
        EXPECT_LT(std::fabs(out[0][0]), 1e-7f);
        EXPECT_LT(std::fabs(out[1][0]), 1e-7f);
    }
}

// One voice at rate 0 is one tap at a fixed delay with gain 1: a 1 kHz sine
// keeps its level.
TEST(SuperUnison, OneVoiceIsOneTapAtUnityGain) {
    constexpr float rate = 48000.0f;
    const std::vector<float> x = Sine(1000.0, 0.5, 0.0, 24000, rate);
    SuperUnison u = MakeUnison(11u, 1, 0.0f, 10.0f, 1.0f);
    u.Init(256, rate);
    const auto out = Render(u, x, x, 256);
    EXPECT_NEAR(Rms(out[0], 4800) / Rms(x, 4800), 1.0, 0.01);
    EXPECT_NEAR(Rms(out[1], 4800) / Rms(x, 4800), 1.0, 0.01);
}

// A start phase whose triangle is all but 0 (found by seed) holds the tap at
// the 1-sample floor: two depths give the same output, an impulse arrives
// one frame late.
TEST(SuperUnison, TriangleAtZeroGivesAOneSampleDelay) {
    constexpr float rate = 48000.0f;
    constexpr float limit = 1.0f / (2.0f * 4.0f * 0.001f * rate);  // triangle below 1 / depth at 4 ms
    uint32_t seed = 0;
    for (uint32_t s = 1; s < 200000 && seed == 0; ++s) {
        SuperUnison probe("SuperUnison", 1u);
        probe.Reseed(s);
        const float p = probe.GetPhase(0, 0);
        if (p < limit || p > 1.0f - limit)
            seed = s;
    }
    ASSERT_NE(seed, 0u);
    std::vector<float> impulse(512, 0.0f);
    impulse[0] = 1.0f;
    std::vector<std::vector<float>> outs[2];
    for (const int k : {0, 1}) {
        SuperUnison u = MakeUnison(1u, 1, 0.0f, k == 0 ? 2.0f : 4.0f, 1.0f);
        u.Init(256, rate);
        u.Reseed(seed);
        outs[k] = Render(u, impulse, std::vector<float>(512, 0.0f), 256);
    }
    EXPECT_EQ(outs[0][0][0], 0.0f);
    EXPECT_GT(std::fabs(outs[0][0][1]), 0.1f);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_NEAR(outs[0][0][i], outs[1][0][i], 1e-6f) << i;
}

// Frequency of x over [from, to) from its rising zero crossings.
double ZeroCrossingFrequency(const std::vector<float>& x, size_t from, size_t to, double rate) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = double(i - 1) + double(x[i - 1]) / double(x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            last = t;
            ++count;
        }
    return count > 1 ? double(count - 1) * rate / (last - first) : 0.0;
}

// One voice sweeping 30 ms at 1 Hz detunes a 1 kHz sine by 2 x 1 x 0.03, up
// and down in turn.
TEST(SuperUnison, PitchDeviationIsTwiceRateTimesDepth) {
    constexpr double rate = 48000.0;
    const size_t frames = size_t(2.5 * rate);
    const std::vector<float> x = Sine(1000.0, 0.5, 0.0, frames, rate);
    SuperUnison u = MakeUnison(21u, 1, 1.0f, 30.0f, 1.0f);
    u.Init(256, float(rate));
    const auto out = Render(u, x, std::vector<float>(frames, 0.0f), 256);
    double highest = 0.0, lowest = 1e9;
    const size_t window = 1200;
    for (size_t from = size_t(0.2 * rate); from + window <= frames; from += window / 4) {
        const double f = ZeroCrossingFrequency(out[0], from, from + window, rate);
        highest = std::max(highest, f);
        lowest = std::min(lowest, f);
    }
    EXPECT_NEAR(highest - 1000.0, 60.0, 3.0);
    EXPECT_NEAR(1000.0 - lowest, 60.0, 3.0);
}

// The high-pass cutoff slews over its whole (normalised) range in 0.05 s and
// the low-pass cutoff glides with its 0.05 s smoothing time, once per block,
// also when the host sends blocks shorter than the block size (48 here): at
// 48 kHz the slew moves 1/2400 of the range per frame and e^-5 of a glide is
// left after 2400 frames, whatever the blocks' lengths.
TEST(SuperUnison, CutoffGlidesKeepTheirTimeWithShortBlocks) {
    constexpr float rate = 48000.0f;
    const std::vector<uint32_t> patterns[] = {{48}, {16}, {4}, {4, 48, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        SuperUnison u = MakeUnison(3u, 3, 0.5f, 10.0f, 1.0f);
        u.SetParameter(SuperUnison::kHPFCutoff, 0.1f);
        u.SetParameter(SuperUnison::kLPFCutoff, 0.2f);
        u.Init(48, rate);
        const dsp::ModuleParam& highPass = *u.GetParameterRecord(SuperUnison::kHPFCutoff);
        const dsp::ModuleParam& lowPass = *u.GetParameterRecord(SuperUnison::kLPFCutoff);
        Render(u, Sine(440.0, 0.5, 0.0, 48, rate), Sine(440.0, 0.5, 0.0, 48, rate), 48);
        ASSERT_NEAR(highPass.PlainToNormalized(u.GetHighPassFrequency()), 0.1, 1e-4);
        u.SetParameter(SuperUnison::kHPFCutoff, 0.6f);
        u.SetParameter(SuperUnison::kLPFCutoff, 0.8f);
        uint32_t done = 0;
        for (size_t b = 0; done < 2400; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            Render(u, Sine(440.0, 0.5, 0.0, n, rate), Sine(440.0, 0.5, 0.0, n, rate), n);
            done += n;
            const double slewed = std::min(0.1 + double(done) / 2400.0, 0.6);
            const double glided = 0.8 - 0.6 * std::exp(-5.0 * double(done) / 2400.0);
            ASSERT_NEAR(highPass.PlainToNormalized(u.GetHighPassFrequency()), slewed, 1e-3)
                << "after " << done << " frames";
            ASSERT_NEAR(lowPass.PlainToNormalized(u.GetLowPassFrequency()), glided, 1e-3)
                << "after " << done << " frames";
        }
    }
}

TEST(SuperUnison, LowPassIsLimitedBelowNyquist) {
    for (const float rate : {44100.0f, 48000.0f, 96000.0f}) {
        SuperUnison u = MakeUnison(1u, 5, 0.6f, 10.0f, 1.0f);
        u.Init(128, rate);
        EXPECT_FLOAT_EQ(u.GetLowPassFrequency(), std::min(20000.0f, 0.495f * rate)) << rate;
        const std::vector<float> x = Sine(0.45 * rate, 0.5, 0.0, 4096, rate);
        const auto out = Render(u, x, x, 128);
        for (const auto& ch : out)
            for (const float v : ch)
                ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(SuperUnison, SeedsGiveTheStartPhases) {
    const auto phases = [](uint32_t seed) {
        SuperUnison u("SuperUnison", seed);
        u.Init(128, 48000.0f);
        std::vector<float> p;
        for (uint32_t v = 0; v < SuperUnison::kMaxVoices; ++v)
            for (uint32_t c = 0; c < 2; ++c)
                p.push_back(u.GetPhase(v, c));
        return p;
    };
    EXPECT_EQ(phases(7u), phases(7u));
    EXPECT_NE(phases(7u), phases(8u));
    EXPECT_NE(phases(0u), phases(0u));
    for (const float p : phases(7u)) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
}

}  // namespace
}  // namespace Quillon::test
