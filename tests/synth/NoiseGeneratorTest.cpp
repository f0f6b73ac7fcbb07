// Noise generator: filter set-up per sample rate, the colours' spectral
// slopes, the colour morph's end points, seeding, and the state rules of type
// changes.
#include "synth/NoiseGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "tests/synth/PolyBlepTestRig.h"

namespace Quillon::dsp {
namespace {

using test::RunOnce;

constexpr uint32_t kSeed = 0x1234567u;

// The set-up worked out in double precision from its definition: rate gain
// 3.5 dB per octave of rate to 88.2 kHz and 1 dB per octave above; red -30.5
// dB and integrated pink -13 dB over sqrt(rate / 44.1 kHz); violet -7.5 dB
// raised by 2^f; bands from 1.7 Hz two octaves apart below rate / 2 pi - 1,
// each 6 dB lower; pink +23 dB and the rate gain over the band gains' sum;
// the high-pass from m = rate / (2 pi 10 Hz); a 20 kHz Butterworth low-pass.
NoiseCoefficients Expected(double sr) {
    NoiseCoefficients k;
    const double r = sr / 44100.0;
    const double rateDb = sr <= 88200.0 ? 3.5 * std::log2(r) : std::log2(sr / 88200.0) + 3.5;
    const double c = 1.0 / std::sqrt(r);
    k.redGain = float(c * std::pow(10.0, -30.5 / 20.0));
    k.integratedPinkGain = float(c * std::pow(10.0, -13.0 / 20.0));
    double f = 0.0;
    if (sr >= 48000.0)
        f = 1.07962668 * std::log2(r) + 0.215925321;
    else if (sr > 44100.0)
        f = 5.53654609e-05 * sr - 2.44161701;
    k.violetGain = float(std::pow(10.0, -7.5 / 20.0) * std::exp2(f));
    double sum = 0.0;
    for (double corner = 1.7; corner < sr / (2.0 * std::numbers::pi) - 1.0; corner *= 4.0) {
        k.bandCoefficient[k.bandCount] = float(2.0 * std::numbers::pi * corner / sr);
        k.bandGain[k.bandCount] = float(std::pow(10.0, -6.0 * k.bandCount / 20.0));
        sum += k.bandGain[k.bandCount];
        ++k.bandCount;
    }
    k.pinkGain = float(std::pow(10.0, 23.0 / 20.0) * std::pow(10.0, rateDb / 20.0) / sum);
    const double m = sr / (2.0 * std::numbers::pi * 10.0);
    k.highPassB0 = float(m / (m + 1.0));
    k.highPassA1 = float((1.0 - m) / (1.0 + m));
    const double w = 2.0 * std::numbers::pi * 20000.0 / sr;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    k.lowPassB1 = float((1.0 - std::cos(w)) / (1.0 + alpha));
    k.lowPassB0 = k.lowPassB2 = 0.5f * k.lowPassB1;
    k.lowPassA1 = float(-2.0 * std::cos(w) / (1.0 + alpha));
    k.lowPassA2 = float((1.0 - alpha) / (1.0 + alpha));
    return k;
}

void ExpectRelative(float got, float expected, const char* what) {
    EXPECT_NEAR(got, expected, 2e-5f * std::fabs(expected) + 1e-9f) << what;
}

class NoiseSetUp : public ::testing::TestWithParam<float> {};

TEST_P(NoiseSetUp, CoefficientsFollowTheirDefinitionAtEveryRate) {
    const float sr = GetParam();
    const NoiseCoefficients got = NoiseCoefficients::Make(sr);
    const NoiseCoefficients want = Expected(sr);
    ASSERT_EQ(got.bandCount, want.bandCount);
    for (uint32_t b = 0; b < want.bandCount; ++b) {
        ExpectRelative(got.bandCoefficient[b], want.bandCoefficient[b], "band coefficient");
        ExpectRelative(got.bandGain[b], want.bandGain[b], "band gain");
    }
    ExpectRelative(got.pinkGain, want.pinkGain, "pink gain");
    ExpectRelative(got.redGain, want.redGain, "red gain");
    ExpectRelative(got.integratedPinkGain, want.integratedPinkGain, "integrated pink gain");
    ExpectRelative(got.violetGain, want.violetGain, "violet gain");
    ExpectRelative(got.highPassB0, want.highPassB0, "high-pass b0");
    ExpectRelative(got.highPassA1, want.highPassA1, "high-pass a1");
    ExpectRelative(got.lowPassB0, want.lowPassB0, "low-pass b0");
    ExpectRelative(got.lowPassB1, want.lowPassB1, "low-pass b1");
    ExpectRelative(got.lowPassA1, want.lowPassA1, "low-pass a1");
    ExpectRelative(got.lowPassA2, want.lowPassA2, "low-pass a2");
}

INSTANTIATE_TEST_SUITE_P(Rates, NoiseSetUp, ::testing::Values(44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f),
                         [](const auto& info) { return std::to_string(int(info.param)); });

// The reference values: 44.1 kHz, the violet step at 48 kHz, the eighth band
// from about 175 kHz on.
TEST(NoiseGenerator, ReferenceSetUpValues) {
    const NoiseCoefficients k44 = NoiseCoefficients::Make(44100.0f);
    EXPECT_EQ(k44.bandCount, 7u);
    EXPECT_NEAR(k44.pinkGain, 7.10233f, 1e-4f);
    EXPECT_NEAR(k44.redGain, 0.0298538f, 1e-7f);
    EXPECT_NEAR(k44.violetGain, 0.421697f, 1e-6f);
    EXPECT_NEAR(k44.highPassB0, 0.998577f, 1e-6f);
    EXPECT_NEAR(k44.highPassA1, -0.997155f, 1e-6f);
    EXPECT_NEAR(NoiseCoefficients::Make(47999.0f).violetGain, 0.4898f, 1e-4f);
    EXPECT_NEAR(NoiseCoefficients::Make(48000.0f).violetGain, 0.421696514f * std::exp2(0.3479f), 1e-4f);
    EXPECT_NEAR(NoiseCoefficients::Make(48000.0f).violetGain, 0.5367f, 1e-4f);
    EXPECT_EQ(NoiseCoefficients::Make(96000.0f).bandCount, 7u);
    EXPECT_EQ(NoiseCoefficients::Make(176400.0f).bandCount, 8u);
    EXPECT_EQ(NoiseCoefficients::Make(192000.0f).bandCount, 8u);
    EXPECT_NEAR(NoiseCoefficients::Make(192000.0f).bandCoefficient[7], 27852.8f * 2.0f * 3.14159265f / 192000.0f,
                1e-5f);
    // Rates outside the supported range take the nearest end, never NaN.
    EXPECT_EQ(NoiseCoefficients::Make(0.0f).bandCount, 7u);
    EXPECT_TRUE(std::isfinite(NoiseCoefficients::Make(NAN).pinkGain));
}

// Renders `frames` frames of one type in blocks.
std::vector<float> Render(NoiseGenerator& g, size_t frames, uint32_t block) {
    std::vector<float> out;
    out.reserve(frames);
    for (size_t done = 0; done < frames; done += block) {
        const auto b = RunOnce(g, {}, 1, block)[0];
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

NoiseGenerator Make(int type, float rate, uint32_t block, uint32_t seed = kSeed, float colour = 0.0f) {
    NoiseGenerator g("NoiseGenerator", seed);
    g.SetParameterPlain(NoiseGenerator::kNoiseType, float(type));
    g.SetParameter(NoiseGenerator::kNoiseColor, colour);
    g.Init(block, rate);
    return g;
}

// Mean power density (dB) in third-octave bands from 100 Hz to 10 kHz,
// Welch-averaged over Hann-windowed segments about 3 Hz per bin.
struct Band {
    double hz;
    double db;
};
std::vector<Band> ThirdOctaves(const std::vector<float>& x, double rate, size_t segment) {
    std::vector<double> psd(segment / 2 + 1, 0.0);
    size_t count = 0;
    for (size_t start = 0; start + segment <= x.size(); start += segment / 2, ++count) {
        std::vector<std::complex<double>> buf(segment);
        for (size_t i = 0; i < segment; ++i)
            buf[i] = (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(segment))) * x[start + i];
        test::Fft(buf);
        for (size_t b = 0; b < psd.size(); ++b)
            psd[b] += std::norm(buf[b]);
    }
    std::vector<Band> bands;
    for (int k = 0; k <= 20; ++k) {
        const double centre = 100.0 * std::exp2(double(k) / 3.0);
        const double lo = centre * std::exp2(-1.0 / 6.0), hi = centre * std::exp2(1.0 / 6.0);
        double sum = 0.0;
        int n = 0;
        for (size_t b = size_t(std::ceil(lo * segment / rate)); b <= size_t(hi * segment / rate); ++b, ++n)
            sum += psd[b];
        bands.push_back({centre, 10.0 * std::log10(sum / n / double(count))});
    }
    return bands;
}

struct SlopeCase {
    std::string name;
    int type;
    float rate;
    double dbPerOctave;
    double tolerance;
};

void PrintTo(const SlopeCase& c, std::ostream* os) { *os << c.name; }

class NoiseSlope : public ::testing::TestWithParam<SlopeCase> {};

// Every third-octave band between 100 Hz and 10 kHz lies within the
// tolerance of a straight line of the colour's slope.
TEST_P(NoiseSlope, SpectrumFollowsTheColoursSlope) {
    const SlopeCase c = GetParam();
    size_t segment = 1;
    while (double(segment) < c.rate / 3.0)
        segment <<= 1;
    NoiseGenerator g = Make(c.type, c.rate, 256);
    const auto x = Render(g, 96 * segment, 256);  // 191 half-overlapping segments
    const auto bands = ThirdOctaves(x, c.rate, segment);
    double offset = 0.0;
    for (const Band& b : bands)
        offset += b.db - c.dbPerOctave * std::log2(b.hz / 100.0);
    offset /= double(bands.size());
    double worst = 0.0;
    for (const Band& b : bands) {
        const double deviation = b.db - c.dbPerOctave * std::log2(b.hz / 100.0) - offset;
        worst = std::fmax(worst, std::fabs(deviation));
        EXPECT_LE(std::fabs(deviation), c.tolerance) << b.hz << " Hz";
    }
    std::printf("%-10s largest deviation from %.2f dB/octave: %.2f dB\n", c.name.c_str(), c.dbPerOctave, worst);
}

// Pink at 96 kHz: the 27.9 kHz band lies above rate / 2 pi, so the bank ends
// at 7 kHz and the top third-octaves fall below the line (by up to 1.6 dB).
INSTANTIATE_TEST_SUITE_P(Colours, NoiseSlope,
                         ::testing::Values(SlopeCase{"pink_44k", 2, 44100.0f, -3.0103, 1.0},
                                           SlopeCase{"pink_48k", 2, 48000.0f, -3.0103, 1.0},
                                           SlopeCase{"pink_96k", 2, 96000.0f, -3.0103, 1.8},
                                           SlopeCase{"pink_192k", 2, 192000.0f, -3.0103, 1.0},
                                           SlopeCase{"pink_384k", 2, 384000.0f, -3.0103, 1.0},
                                           SlopeCase{"red_44k", 3, 44100.0f, -6.0206, 1.0},
                                           SlopeCase{"red_48k", 3, 48000.0f, -6.0206, 1.0},
                                           SlopeCase{"red_192k", 3, 192000.0f, -6.0206, 1.0},
                                           SlopeCase{"white_48k", 1, 48000.0f, 0.0, 0.5}),
                         [](const auto& info) { return info.param.name; });

// The colour morph's end points are the plain colours on the same random
// sequence and filter states; an input of +1 drives it to violet whatever
// "NoiseColor" says.
TEST(NoiseGenerator, ColourMorphEndPointsAreThePlainColours) {
    struct Case {
        float colour;
        int type;
    };
    for (const Case c : {Case{0.0f, 3}, Case{0.25f, 2}, Case{0.5f, 1}, Case{1.0f, 0}}) {
        SCOPED_TRACE(c.colour);
        NoiseGenerator morph = Make(5, 48000.0f, 48, kSeed, c.colour);
        NoiseGenerator plain = Make(c.type, 48000.0f, 48);
        EXPECT_EQ(Render(morph, 4800, 48), Render(plain, 4800, 48));
    }
    NoiseGenerator pushed = Make(5, 48000.0f, 48, kSeed, 0.1f);
    NoiseGenerator violet = Make(0, 48000.0f, 48);
    for (int b = 0; b < 20; ++b)
        ASSERT_EQ(RunOnce(pushed, {std::vector<float>(48, 1.0f)}, 1, 48)[0], RunOnce(violet, {}, 1, 48)[0]);
}

// Injected seeds repeat; self-seeded generators built back to back (within
// one clock tick) still differ, and none is stuck.
TEST(NoiseGenerator, SeedsRepeatWhenInjectedAndDifferWhenDrawn) {
    NoiseGenerator a = Make(1, 48000.0f, 48, 777u);
    NoiseGenerator b = Make(1, 48000.0f, 48, 777u);
    EXPECT_EQ(Render(a, 480, 48), Render(b, 480, 48));

    std::vector<NoiseGenerator> drawn;
    drawn.reserve(64);
    for (int i = 0; i < 64; ++i)
        drawn.emplace_back("NoiseGenerator", 0u);
    std::set<std::vector<float>> distinct;
    for (auto& g : drawn) {
        g.Init(48, 48000.0f);
        const auto x = RunOnce(g, {}, 1, 48)[0];
        std::set<float> values(x.begin(), x.end());
        EXPECT_GT(values.size(), 40u) << "stuck generator";
        distinct.insert(x);
    }
    EXPECT_EQ(distinct.size(), drawn.size());
}

// Uniform white noise within [-1, 1] before any clamping, mean near 0.
TEST(NoiseGenerator, WhiteNoiseIsUniformInTheUnitRange) {
    NoiseGenerator g = Make(1, 48000.0f, 256);
    const auto x = Render(g, 1 << 18, 256);
    double mean = 0.0, square = 0.0;
    for (float v : x) {
        ASSERT_LE(std::fabs(v), 1.0f);
        mean += v;
        square += double(v) * v;
    }
    mean /= double(x.size());
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(square / double(x.size()), 1.0 / 3.0, 0.01);
}

// A new type starts from cleared filters; writing the current type again
// changes nothing; a block of 0 frames leaves the sequence where it was.
TEST(NoiseGenerator, TypeChangesClearFiltersAndNothingElse) {
    NoiseGenerator used = Make(3, 48000.0f, 48);
    Render(used, 4800, 48);
    used.SetParameterPlain(NoiseGenerator::kNoiseType, 2.0f);
    Render(used, 48, 48);
    used.SetParameterPlain(NoiseGenerator::kNoiseType, 3.0f);
    used.SetSeed(99u);
    NoiseGenerator fresh = Make(3, 48000.0f, 48, 99u);
    EXPECT_EQ(Render(used, 480, 48), Render(fresh, 480, 48));

    NoiseGenerator same = Make(3, 48000.0f, 48);
    NoiseGenerator untouched = Make(3, 48000.0f, 48);
    Render(same, 480, 48);
    Render(untouched, 480, 48);
    same.SetParameterPlain(NoiseGenerator::kNoiseType, 3.0f);
    RunOnce(same, {}, 1, 0);
    EXPECT_EQ(Render(same, 480, 48), Render(untouched, 480, 48));
}

// Run before Init (no coefficients yet): silence.
TEST(NoiseGenerator, RunBeforeInitIsSilent) {
    NoiseGenerator g("NoiseGenerator", kSeed);
    g.SetParameterPlain(NoiseGenerator::kNoiseType, 5.0f);
    const auto out = RunOnce(g, {}, 1, 16)[0];
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
}

// Blocks longer than DoInit's are rendered in pieces, the colour morph too.
TEST(NoiseGenerator, OversizedBlocksRenderTheSameStream) {
    NoiseGenerator small = Make(5, 48000.0f, 8, kSeed, 0.1f);
    NoiseGenerator large = Make(5, 48000.0f, 96, kSeed, 0.1f);
    EXPECT_EQ(RunOnce(small, {}, 1, 96)[0], RunOnce(large, {}, 1, 96)[0]);
}

}  // namespace
}  // namespace Quillon::dsp
