// The post filter's impulse, DC, Nyquist and magnitude response at its design
// points, its switching, and the shared unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "synth/PolyBlepPostFilter.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::PolyBlepPostFilter;

// Runs the filter over x into y (of x's size; y may be x) in blocks of `block`.
void Filter(PolyBlepPostFilter& f, const std::vector<float>& x, std::vector<float>& y, uint32_t block) {
    for (size_t start = 0; start < x.size(); start += block) {
        const auto n = uint32_t(std::min<size_t>(block, x.size() - start));
        const float* in[1] = {x.data() + start};
        float* out[1] = {y.data() + start};
        dsp::ProcessContext c;
        c.inputs = in;
        c.numInputs = 1;
        c.outputs = out;
        c.numOutputs = 1;
        c.numFrames = n;
        f.RunBlock(c);
    }
}

// Runs the filter in place over x in blocks of `block`.
void Filter(PolyBlepPostFilter& f, std::vector<float>& x, uint32_t block = 48) { Filter(f, x, x, block); }

PolyBlepPostFilter MakeOn() {
    PolyBlepPostFilter f("PolyBlepPostFilter");
    f.SetParameter(PolyBlepPostFilter::kOn, 1.0f);
    f.Init(48, 48000.0f);
    return f;
}

TEST(PolyBlepPostFilter, ImpulseGivesTheTapsWithTheLargestFourSamplesLate) {
    for (const uint32_t block : {4u, 8u, 48u}) {
        auto f = MakeOn();
        std::vector<float> x(24, 0.0f);
        x[0] = 1.0f;
        Filter(f, x, block);
        for (uint32_t k = 0; k < PolyBlepPostFilter::kTaps; ++k)
            EXPECT_FLOAT_EQ(x[k], PolyBlepPostFilter::kCoefficients[k]) << "tap " << k << ", block " << block;
        for (size_t k = PolyBlepPostFilter::kTaps; k < x.size(); ++k)
            EXPECT_EQ(x[k], 0.0f);
        EXPECT_EQ(std::max_element(x.begin(), x.end()) - x.begin(), 4);
    }
}

TEST(PolyBlepPostFilter, ConstantSettlesToItselfAndAlternatingToTheSumOfAbsoluteTaps) {
    auto f = MakeOn();
    std::vector<float> dc(64, 0.75f);
    Filter(f, dc);
    for (size_t i = 8; i < dc.size(); ++i)
        EXPECT_NEAR(dc[i], 0.75f, 1e-6f);

    auto g = MakeOn();
    std::vector<float> nyquist(64);
    for (size_t i = 0; i < nyquist.size(); ++i)
        nyquist[i] = i % 2 ? -1.0f : 1.0f;
    Filter(g, nyquist);
    float absSum = 0.0f;
    for (float h : PolyBlepPostFilter::kCoefficients)
        absSum += std::fabs(h);
    EXPECT_NEAR(absSum, 4.54f, 0.01f);
    for (size_t i = 8; i < nyquist.size(); ++i)
        EXPECT_NEAR(std::fabs(nyquist[i]), absSum, 1e-5f) << i;
}

struct DesignPoint {
    double fraction;  // of the sample rate
    double db;
};

class PostFilterResponse : public ::testing::TestWithParam<DesignPoint> {};

TEST_P(PostFilterResponse, SteadySineGainMatchesTheDesign) {
    const DesignPoint p = GetParam();
    constexpr double kRate = 48000.0;
    auto f = MakeOn();
    std::vector<float> x(8192);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.25 * std::sin(2.0 * std::numbers::pi * p.fraction * double(i)));
    const std::vector<float> dry = x;
    Filter(f, x);
    // Below 0.5 measure the tone after the start; at 0.5 the sine samples are 0,
    // so the alternating test above covers Nyquist.
    const double in = ToneMagnitude(dry.data() + 64, 4096, kRate, p.fraction * kRate);
    const double out = ToneMagnitude(x.data() + 64, 4096, kRate, p.fraction * kRate);
    EXPECT_NEAR(20.0 * std::log10(out / in), p.db, 0.15);
}

INSTANTIATE_TEST_SUITE_P(DesignPoints, PostFilterResponse,
                         ::testing::Values(DesignPoint{0.05, 0.1}, DesignPoint{0.1, 0.5}, DesignPoint{0.2, 2.9},
                                           DesignPoint{0.3, 6.9}, DesignPoint{0.4, 11.3}, DesignPoint{0.45, 12.7}));

TEST(PolyBlepPostFilter, OffCopiesAndSwitchingOnForgetsThePast) {
    PolyBlepPostFilter f("PolyBlepPostFilter");
    f.Init(48, 48000.0f);
    std::vector<float> x(48, 0.5f);
    Filter(f, x);
    for (float v : x)
        EXPECT_EQ(v, 0.5f);
    // On after a block of 0.5 while off: the past counts as zeros, so the first
    // outputs are the running sums of the taps times 0.5, not 0.5.
    f.SetParameter(PolyBlepPostFilter::kOn, 1.0f);
    std::vector<float> y(16, 0.5f);
    Filter(f, y);
    float partial = 0.0f;
    for (uint32_t k = 0; k < 8; ++k) {
        partial += PolyBlepPostFilter::kCoefficients[k];
        EXPECT_NEAR(y[k], 0.5f * partial, 1e-6f) << k;
    }
    EXPECT_NEAR(y[8], 0.5f, 1e-6f);
}

// In place and into a separate buffer give the same output for every block
// length, also those that end with frames after the last group of four.
TEST(PolyBlepPostFilter, InPlaceEqualsSeparateBuffersForAnyBlockLength) {
    for (uint32_t block = 1; block <= 20; ++block) {
        SCOPED_TRACE(block);
        std::vector<float> input(3 * size_t(block));
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = std::sin(0.7f * float(i)) + 0.3f * std::cos(2.9f * float(i));
        PolyBlepPostFilter inPlace = MakeOn();
        std::vector<float> a = input;
        Filter(inPlace, a, block);
        PolyBlepPostFilter separate = MakeOn();
        std::vector<float> b(input.size());
        Filter(separate, input, b, block);
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(a[i], b[i]) << "sample " << i;
    }
}

struct PostFilterHarness {
    using Unit = PolyBlepPostFilter;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("PolyBlepPostFilter"); }
    static std::vector<HarnessSetting> Settings() { return {{Unit::kOn, 1.0f}}; }
    static constexpr uint32_t kInputs = 1, kOutputs = 1, kAudioInputs = 1;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(PolyBlepPostFilter, UnitHarness, ::testing::Types<PostFilterHarness>);

}  // namespace Quillon::test
