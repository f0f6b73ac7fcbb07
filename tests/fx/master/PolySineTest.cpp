// The plate reverb's single-precision sine and cosine against the library's.
#include <gtest/gtest.h>

#include <cmath>

#include "fx/master/PolySine.h"

namespace {

using Quillon::dsp::PolyCos;
using Quillon::dsp::PolySin;

TEST(PolySine, AgreesWithTheLibraryOverTwoTurnsBothWays) {
    double worstSin = 0.0, worstCos = 0.0;
    for (int i = -200000; i <= 200000; ++i) {
        const float x = float(i) * 6.2831855e-5f;  // -12.6 .. 12.6 rad
        // The library is given the same rounded float, widened to double, so rounding in x itself
        // does not count as error.
        worstSin = std::max(worstSin, std::fabs(double(PolySin(x)) - std::sin(double(x))));
        worstCos = std::max(worstCos, std::fabs(double(PolyCos(x)) - std::cos(double(x))));
    }
    EXPECT_LT(worstSin, 1e-6);
    EXPECT_LT(worstCos, 1e-6);
}

TEST(PolySine, QuarterTurnValuesAreExact) {
    // 1.5707964f lies just above pi/2, where the true cosine is about -4.4e-8; PolyCos has to
    // return exactly zero there all the same.
    EXPECT_EQ(PolyCos(1.5707964f), 0.0f);
    EXPECT_EQ(PolySin(0.0f), 0.0f);
    EXPECT_EQ(PolyCos(0.0f), 1.0f);
    EXPECT_EQ(PolySin(1.5707964f), 1.0f);
}

}  // namespace
