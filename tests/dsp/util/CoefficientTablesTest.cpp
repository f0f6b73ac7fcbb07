#include "dsp/util/CoefficientTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <set>

namespace Quillon::dsp {
namespace {

TEST(SharedConstants, MatchTheirDefinitions) {
    EXPECT_EQ(kJustBelowOne, std::nextafter(1.0f, 0.0f));
    EXPECT_LT(kJustBelowOne, 1.0f);
    EXPECT_EQ(kInvExpMinusOne6, float(1.0 / std::expm1(6.0)));
    EXPECT_EQ(kInvExpMinusOne1_5, float(1.0 / std::expm1(1.5)));
    const std::vector<float> noteValues{8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
    EXPECT_EQ(SyncedRateTable, noteValues);
}

TEST(DesignTables, HoldExactlyTheListedFactors) {
    std::set<uint32_t> over, resampling;
    for (const auto& [factor, design] : OversamplerDesigns)
        over.insert(factor);
    for (const auto& [factor, design] : ResamplingDesigns)
        resampling.insert(factor);
    EXPECT_EQ(over, (std::set<uint32_t>{2, 4, 6, 8, 16, 32}));
    EXPECT_EQ(resampling, (std::set<uint32_t>{2, 4, 6, 8}));
}

TEST(DesignTables, NullDesignIsSilent) {
    EXPECT_EQ(kNullOversamplerDesign.gain, 0.0f);
    EXPECT_EQ(kNullOversamplerDesign.sections, 1u);
    EXPECT_EQ(kNullOversamplerDesign.numerator, std::vector<float>{0.0f});
    EXPECT_EQ(kNullOversamplerDesign.denominator, (std::vector<float>{0.0f, 0.0f}));
}

// Magnitude of the cascade at normalised angular frequency w (radians/sample).
double Magnitude(const OversamplerDesign& d, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w);
    std::complex<double> h = d.gain;
    for (uint32_t k = 0; k < d.sections; ++k) {
        const double b1 = d.numerator[k], a1 = d.denominator[2 * k], a2 = d.denominator[2 * k + 1];
        h *= (1.0 + b1 * z1 + z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
    }
    return std::abs(h);
}

double Db(double x) { return 20.0 * std::log10(std::max(x, 1e-30)); }

// Design figures: the -3 dB point as a fraction of the lower rate's Nyquist
// frequency, and the attenuation that must hold from stopFrom (same unit) up to
// the higher rate's Nyquist.
struct DesignCase {
    bool resampling;
    uint32_t factor;
    uint32_t sections;
    float gain;
    double cutoff;     // -3 dB point, fraction of the lower Nyquist
    double stopFrom;   // start of the checked stop band, fraction of the lower Nyquist
    double minStopDb;  // attenuation required there
};

void PrintTo(const DesignCase& c, std::ostream* os) {
    *os << (c.resampling ? "resampling x" : "oversampling x") << c.factor;
}

class DesignResponse : public ::testing::TestWithParam<DesignCase> {};

TEST_P(DesignResponse, MatchesItsDesignFigures) {
    const DesignCase c = GetParam();
    const auto& table = c.resampling ? ResamplingDesigns : OversamplerDesigns;
    ASSERT_TRUE(table.count(c.factor));
    const OversamplerDesign& d = table.at(c.factor);
    ASSERT_EQ(d.sections, c.sections);
    ASSERT_EQ(d.numerator.size(), c.sections);
    ASSERT_EQ(d.denominator.size(), 2u * c.sections);
    EXPECT_EQ(d.gain, c.gain);

    double dc = d.gain;
    for (uint32_t k = 0; k < d.sections; ++k) {
        const double b1 = d.numerator[k], a1 = d.denominator[2 * k], a2 = d.denominator[2 * k + 1];
        dc *= (2.0 + b1) / (1.0 + a1 + a2);
        EXPECT_LE(std::abs(b1), 2.0) << "zeros of section " << k << " off the unit circle";
        if (c.resampling) {
            EXPECT_EQ(d.numerator[k], 2.0f);
        }
        // Stable: both poles inside the unit circle (Jury conditions for a 2nd-order denominator).
        EXPECT_LT(std::abs(a2), 1.0);
        EXPECT_LT(std::abs(a1), 1.0 + a2);
    }
    EXPECT_NEAR(dc, 1.0, 1e-5);

    const double lowerNyquist = std::numbers::pi / c.factor;
    // First frequency where the response falls below -3 dB; the figures are given
    // to two digits.
    double cutoff = 0.0;
    for (int i = 0; i <= 20000 && cutoff == 0.0; ++i) {
        const double x = 0.5 + 0.5 * i / 20000.0;
        if (Db(Magnitude(d, x * lowerNyquist)) < -3.0103)
            cutoff = x;
    }
    EXPECT_NEAR(cutoff, c.cutoff, 0.005);
    double worst = -300.0;
    for (int i = 0; i <= 4000; ++i) {
        const double w = c.stopFrom * lowerNyquist + (std::numbers::pi - c.stopFrom * lowerNyquist) * i / 4000.0;
        worst = std::max(worst, Db(Magnitude(d, w)));
    }
    EXPECT_LE(worst, -c.minStopDb);
}

INSTANTIATE_TEST_SUITE_P(Tables, DesignResponse,
                         ::testing::Values(DesignCase{false, 2, 8, 0.00307338731f, 0.94, 1.1, 79.5},
                                           DesignCase{false, 4, 8, 0.000114154296f, 0.87, 1.1, 83.0},
                                           DesignCase{false, 6, 8, 3.98157463e-05f, 0.86, 1.1, 83.0},
                                           DesignCase{false, 8, 8, 2.36545475e-05f, 0.86, 1.1, 83.0},
                                           DesignCase{false, 16, 8, 1.11843365e-05f, 0.85, 1.1, 83.0},
                                           DesignCase{false, 32, 8, 8.65107177e-06f, 0.85, 1.1, 83.0},
                                           // Resampling designs: attenuation checked at the lower Nyquist itself.
                                           DesignCase{true, 2, 2, 0.0433323681f, 0.95, 1.0, 7.0},
                                           DesignCase{true, 4, 4, 3.50362325e-06f, 0.92, 1.0, 18.5},
                                           DesignCase{true, 6, 4, 1.45374472e-07f, 0.92, 1.0, 18.5},
                                           DesignCase{true, 8, 4, 1.51177915e-08f, 0.92, 1.0, 18.5}));

}  // namespace
}  // namespace Quillon::dsp
