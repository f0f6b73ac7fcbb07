// The shared residuals, the phase wrap and the naive sine, on both lane back
// ends (scalar reference and SSE2) and in their scalar forms.
#include "synth/PolyBlepKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Quillon::dsp::polyblep {
namespace {

template <class O>
float Lane0(typename O::V v) {
    alignas(16) float out[4];
    O::Store(out, v);
    return out[0];
}

template <class O>
class LaneKernels : public ::testing::Test {};

#if defined(__SSE2__)
using BackEnds = ::testing::Types<simd::ScalarOps, simd::SseOps>;
#else
using BackEnds = ::testing::Types<simd::ScalarOps>;
#endif
TYPED_TEST_SUITE(LaneKernels, BackEnds);

// Lane forms agree with the scalar forms everywhere the shapers use them.
TYPED_TEST(LaneKernels, ResidualsMatchTheScalarForms) {
    using O = TypeParam;
    for (int k = 0; k <= 200; ++k) {
        const float x = 0.01f * float(k);
        EXPECT_FLOAT_EQ(Lane0<O>(PolyBlepResidual<O>(O::Set1(x))), PolyBlepResidual(x)) << x;
        EXPECT_FLOAT_EQ(Lane0<O>(PolyBlampResidual<O>(O::Set1(x))), PolyBlampResidual(x)) << x;
    }
}

TYPED_TEST(LaneKernels, WrapStaysBelowOne) {
    using O = TypeParam;
    struct Case {
        float x, expected;
    };
    const Case cases[] = {{0.25f, 0.25f},   {1.75f, 0.75f},      {-0.25f, 0.75f},      {3.0f, 0.0f},
                          {-2.0f, 0.0f},    {-1e-9f, kBelowOne}, {-1e-30f, kBelowOne}, {1e7f, 0.0f},
                          {0.999f, 0.999f}, {-0.999f, 0.001f}};
    for (const Case& c : cases) {
        const float lane = Lane0<O>(Wrap<O>(O::Set1(c.x)));
        EXPECT_NEAR(lane, c.expected, 1e-6f) << c.x;
        EXPECT_LT(lane, 1.0f) << c.x;
        EXPECT_GE(lane, 0.0f) << c.x;
        EXPECT_FLOAT_EQ(Wrap(c.x), lane) << c.x;
    }
    EXPECT_LT(Lane0<O>(Wrap<O>(O::Set1(NAN))), 1.0f);
    EXPECT_LT(Wrap(NAN), 1.0f);
}

TYPED_TEST(LaneKernels, NaiveSineFollowsTheSineOverACycle) {
    using O = TypeParam;
    float worst = 0.0f;
    for (int k = -1000; k <= 2000; ++k) {
        const float phase = float(k) / 1000.0f;  // one cycle back to two ahead
        const float y = Lane0<O>(NaiveSine<O>(O::Set1(phase)));
        worst = std::fmax(worst, std::fabs(y - float(std::sin(2.0 * std::numbers::pi * double(phase)))));
    }
    EXPECT_LT(worst, 2e-6f);
}

// Reference values of the residuals, and their relation: T is
// 0.496670336 plus the integral of P, and both fade to 0 at two samples.
TEST(PolyBlepResidual, ReferenceValuesAndIntegralRelation) {
    EXPECT_FLOAT_EQ(PolyBlepResidual(0.0f), -1.0f);
    EXPECT_NEAR(PolyBlepResidual(1.0f), -0.10570f, 1e-5f);
    EXPECT_NEAR(PolyBlepResidual(2.0f), 0.0f, 2e-4f);
    EXPECT_FLOAT_EQ(PolyBlampResidual(0.0f), 0.496670336f);
    EXPECT_NEAR(PolyBlampResidual(1.0f), 0.02353f, 1e-5f);
    EXPECT_NEAR(PolyBlampResidual(2.0f), 0.0f, 2e-4f);
    double integral = 0.0;
    const int steps = 20000;
    for (int k = 0; k < steps; ++k) {
        const float x0 = 2.0f * float(k) / steps, x1 = 2.0f * float(k + 1) / steps;
        integral += 0.5 * (PolyBlepResidual(x0) + PolyBlepResidual(x1)) * (x1 - x0);
        if ((k + 1) % 2000 == 0) {
            EXPECT_NEAR(PolyBlampResidual(x1), 0.496670336 + integral, 1e-5) << x1;
        }
    }
    // The residual rises monotonically from -1 to 0: the band-limited step it
    // makes never overshoots.
    for (int k = 1; k <= 200; ++k)
        EXPECT_GE(PolyBlepResidual(0.01f * float(k)), PolyBlepResidual(0.01f * float(k - 1)) - 1e-6f) << k;
}

}  // namespace
}  // namespace Quillon::dsp::polyblep
