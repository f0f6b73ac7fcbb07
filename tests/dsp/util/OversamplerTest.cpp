/*
 * Checks Oversampler by feeding it sines, constants and zeros and comparing levels, exact samples
 * or allocation counts. Block lengths count samples at the lower rate: Upsample turns n samples
 * into n times the factor, and Downsample turns that many back into n. Both directions keep filter
 * state between calls, so the tests that measure a level look only at the settled end of the
 * output. The OversamplerByDesign checks run for each design in AllDesigns; the others cover image
 * and alias rejection and factors that have no design.
 */
#include "dsp/util/Oversampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::dsp {
namespace {

using test::AllFinite;
using test::PeakAbs;
using test::ToneMagnitude;

// The phase is worked out afresh from the index in double precision, so long signals gather no
// rounding drift. Only the ratio of frequency to sampleRate matters: 1000 Hz at 48000 Hz repeats
// after 48 samples.
std::vector<float> Sine(size_t n, double frequency, double sampleRate, double amplitude = 1.0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / sampleRate));
    return x;
}

// The floor keeps log10 away from zero: a magnitude of 0 reads as -600 dB and still passes an
// upper-limit check.
double Db(double x) { return 20.0 * std::log10(std::max(x, 1e-30)); }

// Every way an oversampler is built: the factor constructor over the oversampling
// table and the design constructor over the resampling table.
struct Build {
    uint32_t factor;
    bool resampling;
    Oversampler Make() const {
        return resampling ? Oversampler(factor, ResamplingDesigns.at(factor)) : Oversampler(factor, 0, 64);
    }
};

// GoogleTest finds this by argument-dependent lookup and prints, for example, "resampling x4" as
// the parameter, so it must stay in the namespace of Build.
void PrintTo(const Build& b, std::ostream* os) { *os << (b.resampling ? "resampling x" : "x") << b.factor; }

class OversamplerByDesign : public ::testing::TestWithParam<Build> {};

TEST_P(OversamplerByDesign, DcSettlesToOneInBothDirections) {
    Oversampler os = GetParam().Make();
    const uint32_t factor = os.GetFactor();
    const uint32_t n = 4096;
    std::vector<float> ones(n * factor, 1.0f), up(n * factor), down(n);
    os.Upsample(ones.data(), up.data(), n);
    os.Downsample(ones.data(), down.data(), n);
    ASSERT_TRUE(AllFinite(up) && AllFinite(down));
    // Settled: the last period of factor samples averages to 1. The oversampling
    // designs also suppress the images of DC, so each sample is close to 1; the
    // gentler resampling designs leave a small ripple at the lower rate.
    double mean = 0.0;
    for (uint32_t j = 0; j < factor; ++j) {
        mean += up[(n - 1) * factor + j] / double(factor);
        if (!GetParam().resampling) {
            EXPECT_NEAR(up[(n - 1) * factor + j], 1.0f, 1e-3f);
        }
    }
    EXPECT_NEAR(mean, 1.0, 1e-4);
    EXPECT_NEAR(down[n - 1], 1.0f, 1e-4f);
}

TEST_P(OversamplerByDesign, PassBandToneRoundTripsAtUnityGain) {
    Oversampler os = GetParam().Make();
    const uint32_t factor = os.GetFactor();
    const double rate = 48000.0, f = 1000.0;
    const uint32_t n = 8192;
    const auto x = Sine(n, f, rate);
    std::vector<float> up(n * factor), back(n);
    os.Upsample(x.data(), up.data(), n);
    os.Downsample(up.data(), back.data(), n);
    // Skip the start-up transient.
    const size_t skip = 2048;
    // A unit sine has to measure about 1, or 0 dB, so 0.3 dB lets the gain stray by roughly 3.5
    // percent. The 6144 samples left after the skip hold 128 whole periods of 48 samples.
    EXPECT_NEAR(Db(ToneMagnitude(back.data() + skip, n - skip, rate, f)), 0.0, 0.3);
    EXPECT_NEAR(Db(ToneMagnitude(up.data() + skip * factor, (n - skip) * factor, rate * factor, f)), 0.0, 0.3);
}

TEST_P(OversamplerByDesign, SplittingTheBlockChangesNothing) {
    Oversampler whole = GetParam().Make(), split = GetParam().Make();
    const uint32_t factor = whole.GetFactor();
    const uint32_t n = 96;
    const auto x = Sine(n, 3000.0, 48000.0);
    std::vector<float> upWhole(n * factor), upSplit(n * factor), downWhole(n), downSplit(n);
    whole.Upsample(x.data(), upWhole.data(), n);
    whole.Downsample(upWhole.data(), downWhole.data(), n);
    // Three blocks of 32 replace one of 96. They match only if the filter state left by one call
    // is taken up by the next. The comparison is exact, so the arithmetic may not depend on where
    // a block starts.
    for (uint32_t start = 0; start < n; start += 32) {
        split.Upsample(x.data() + start, upSplit.data() + start * factor, 32);
        split.Downsample(upSplit.data() + start * factor, downSplit.data() + start, 32);
    }
    EXPECT_EQ(upWhole, upSplit);
    EXPECT_EQ(downWhole, downSplit);
}

TEST_P(OversamplerByDesign, ResetRestartsFromSilenceAndDirectionsAreIndependent) {
    Oversampler os = GetParam().Make();
    const uint32_t factor = os.GetFactor();
    const uint32_t n = 64;
    const auto x = Sine(n * factor, 5000.0, 48000.0);
    std::vector<float> up(n * factor), down(n);
    os.Upsample(x.data(), up.data(), n);
    os.Downsample(x.data(), down.data(), n);
    os.Reset();
    const std::vector<float> zeros(n * factor, 0.0f);
    os.Upsample(zeros.data(), up.data(), n);
    os.Downsample(zeros.data(), down.data(), n);
    EXPECT_EQ(PeakAbs(up), 0.0f);
    EXPECT_EQ(PeakAbs(down), 0.0f);

    // Decimating on an object that also interpolates gives what a fresh object gives.
    Oversampler both = GetParam().Make(), onlyDown = GetParam().Make();
    std::vector<float> d1(n), d2(n), scratch(n * factor);
    // The same input is repeated for four blocks without a reset, so the state carried from block
    // to block is compared too.
    for (int block = 0; block < 4; ++block) {
        both.Upsample(x.data(), scratch.data(), n);
        both.Downsample(x.data(), d1.data(), n);
        onlyDown.Downsample(x.data(), d2.data(), n);
        EXPECT_EQ(d1, d2);
    }
}

TEST_P(OversamplerByDesign, ConversionsDoNotAllocate) {
    Oversampler os = GetParam().Make();
    const uint32_t n = 64, factor = os.GetFactor();
    std::vector<float> in(n * factor, 0.5f), out(n * factor);
    // Starts after the vectors exist, so that only the two conversions are counted.
    test::ScopedAllocationCounter counter;
    os.Upsample(in.data(), out.data(), n);
    os.Downsample(in.data(), out.data(), n);
    EXPECT_EQ(counter.Stop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllDesigns, OversamplerByDesign,
                         ::testing::Values(Build{2, false}, Build{4, false}, Build{6, false}, Build{8, false},
                                           Build{16, false}, Build{32, false}, Build{2, true}, Build{4, true},
                                           Build{6, true}, Build{8, true}));

class ImageRejection : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ImageRejection, UpsamplingSuppressesTheFirstImage) {
    Oversampler os(GetParam(), 0, 64);
    const uint32_t factor = os.GetFactor();
    const double rate = 48000.0, f = 2000.0;
    const uint32_t n = 8192;
    const auto x = Sine(n, f, rate);
    std::vector<float> up(n * factor);
    os.Upsample(x.data(), up.data(), n);
    // The skip is scaled because up runs at the higher rate. With f = 2000 the image lies at 46000
    // Hz, which is below the output Nyquist of 48000 Hz even for factor 2.
    const size_t skip = 2048 * factor;
    // Zero stuffing mirrors the tone around the input rate: rate - f is the first image.
    const double image = ToneMagnitude(up.data() + skip, up.size() - skip, rate * factor, rate - f);
    EXPECT_LT(Db(image), -79.0);
}

INSTANTIATE_TEST_SUITE_P(OversamplingTable, ImageRejection, ::testing::Values(2u, 4u, 6u, 8u, 16u, 32u));

TEST(Oversampler, DecimationRejectsToneAboveTheLowerNyquist) {
    const uint32_t factor = 4;
    Oversampler os(factor, 0, 64);
    const double highRate = 192000.0, lowRate = highRate / factor;
    // 1.2 x the lower Nyquist: it would alias to lowRate - f.
    const double f = 1.2 * lowRate / 2.0;
    const uint32_t n = 8192;
    const auto x = Sine(n * factor, f, highRate);
    std::vector<float> down(n);
    os.Downsample(x.data(), down.data(), n);
    const size_t skip = 2048;
    // f is 28800 Hz, above the lower Nyquist of 24000 Hz, so what leaks through the filter folds
    // to 48000 - 28800 = 19200 Hz, and that is where the output is measured.
    EXPECT_LT(Db(ToneMagnitude(down.data() + skip, n - skip, lowRate, lowRate - f)), -79.0);
}

// Factors without a design give silence; the factor itself is kept (limited to 32).
class UnlistedFactor : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UnlistedFactor, GivesSilenceInBothDirections) {
    Oversampler os(GetParam(), 0, 64);
    const uint32_t factor = os.GetFactor();
    EXPECT_EQ(factor, GetParam());
    const uint32_t n = 64;
    const auto x = Sine(n * factor, 1000.0, 48000.0);
    // The 7.0 fill shows that silence is really written and the outputs are not just left alone.
    std::vector<float> up(n * factor, 7.0f), down(n, 7.0f);
    os.Upsample(x.data(), up.data(), n);
    os.Downsample(x.data(), down.data(), n);
    EXPECT_EQ(PeakAbs(up), 0.0f);
    EXPECT_EQ(PeakAbs(down), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Factors, UnlistedFactor, ::testing::Values(1u, 3u, 5u, 12u, 31u));

TEST(Oversampler, FactorAboveThirtyTwoIsReducedToThirtyTwo) {
    // An exact match with a plain factor of 32 shows that the reduced factor also gets the same
    // filter, not just the same number.
    Oversampler big(100, 0, 64), reference(32, 0, 64);
    EXPECT_EQ(big.GetFactor(), 32u);
    EXPECT_EQ(big.GetSections(), 8u);
    const uint32_t n = 16;
    const auto x = Sine(n, 1000.0, 48000.0);
    std::vector<float> a(n * 32), b(n * 32);
    big.Upsample(x.data(), a.data(), n);
    reference.Upsample(x.data(), b.data(), n);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace Quillon::dsp
