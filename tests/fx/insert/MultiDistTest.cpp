// The multi-type distortion: its seventeen curves as one property table
// (antiderivatives against integrals of the curves, symmetry, the landmark
// values), the anti-aliased and four-wide forms, the make-up table (clamped
// to its ends), alias energy against the plain curve at the base rate, and the
// module's guards: blocks of 0 frames, positions outside the curve list, the
// feedback path's presence, switching anti-aliasing on mid-stream; the module
// through the unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/framework/ModuleAdapters.h"
#include "fx/insert/MultiDist.h"
#include "fx/insert/MultiDistCurves.h"
#include "tests/fx/insert/UnitRunner.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::MultiDist;
namespace md = dsp::multidist;
constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;

Signal Sine(double frequency, float amplitude) {
    return [=](uint64_t i) {
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / kRate));
    };
}

// Mean of curve id over [a, b] by the midpoint rule in double precision.
double MeanOfCurve(uint32_t id, double a, double b) {
    constexpr int kPoints = 4000;
    double sum = 0.0;
    for (int k = 0; k < kPoints; ++k)
        sum += double(md::Curve(id, float(a + (b - a) * (k + 0.5) / kPoints)));
    return sum / kPoints;
}

bool IsOdd(uint32_t id) { return id != 4 && id != 5 && id != 7; }

TEST(MultiDistCurves, PropertiesOfEveryCurve) {
    for (uint32_t id = 0; id < md::kNumCurves; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(md::Curve(id, 0.0f), 0.0f);
        // F' = f: the difference of F over each short interval is the
        // integral of f there. Intervals cover -3..3 without gaps, so a jump
        // of F at a piece boundary shows too (a discontinuous F misses the
        // integral by the jump). Curve 7 is checked further out as well.
        double worst = 0.0;
        constexpr double kWidth = 0.0125;
        for (double a = -3.0; a < 3.0; a += kWidth) {
            const double dF = double(md::Antiderivative(id, float(a + kWidth))) - double(md::Antiderivative(id, float(a)));
            worst = std::max(worst, std::fabs(dF / kWidth - MeanOfCurve(id, a, a + kWidth)));
        }
        EXPECT_LT(worst, 2e-3);
        // Odd curves are odd; 4, 5 and 7 are not.
        bool odd = true;
        for (float x = 0.013f; x < 3.0f; x += 0.0371f)
            odd = odd && std::fabs(md::Curve(id, -x) + md::Curve(id, x)) < 1e-6f;
        EXPECT_EQ(odd, IsOdd(id));
        // The anti-aliased form of a constant is the curve, and a step
        // between two inputs is the curve's mean between them.
        for (const float x : {-2.3f, -0.61f, -0.2f, 0.07f, 0.33f, 0.9f, 1.7f}) {
            md::AntialiasState s{x, md::Antiderivative(id, x)};
            EXPECT_NEAR(md::ShapeAntialiasedSample(id, x, s), md::Curve(id, x), 1e-6f) << x;
            const float y = md::ShapeAntialiasedSample(id, x + 0.25f, s);
            EXPECT_NEAR(y, MeanOfCurve(id, x, x + 0.25), 2e-4) << x;
            EXPECT_EQ(s.xPrev, x + 0.25f);
        }
    }
    // Curve 7 far out (the arches on the negative side, the triangle on the
    // positive one) and its clamp at +-124.75.
    for (const double a : {-40.0, -7.3, 5.1, 60.2}) {
        const double dF = double(md::Antiderivative(7, float(a + 0.05))) - double(md::Antiderivative(7, float(a)));
        EXPECT_NEAR(dF / 0.05, MeanOfCurve(7, a, a + 0.05), 5e-3) << a;
    }
    md::AntialiasState s{};
    EXPECT_TRUE(std::isfinite(md::ShapeAntialiasedSample(7, 1e6f, s)));
    EXPECT_EQ(s.xPrev, 124.75f);
}

TEST(MultiDistCurves, LandmarkValues) {
    // Curve 0: slope 3.703 at 0, limits +-1.1982393.
    EXPECT_NEAR(md::Curve(0, 1e-6f) / 1e-6f, 3.703f, 1e-3f);
    EXPECT_NEAR(md::Curve(0, 1e7f), 1.1982393f, 1e-5f);
    EXPECT_NEAR(md::Curve(0, -1e7f), -1.1982393f, 1e-5f);
    // Curve 8: 0 below 0.0330905, steps of 0.0625, 1 from 0.97058825 on.
    EXPECT_EQ(md::Curve(8, 0.0330f), 0.0f);
    EXPECT_EQ(md::Curve(8, 0.0331f), 0.0625f);
    EXPECT_EQ(md::Curve(8, -0.0331f), -0.0625f);
    EXPECT_EQ(md::Curve(8, 0.9705f), 0.9375f);
    EXPECT_EQ(md::Curve(8, 0.97058825f), 1.0f);
    EXPECT_EQ(md::Curve(8, 5.0f), 1.0f);
    for (float a = 0.0f; a < 1.0f; a += 0.0037f)
        EXPECT_EQ(std::fmod(md::Curve(8, a), 0.0625f), 0.0f) << a;
    // In the saturated range F = a - 0.50185543.
    EXPECT_NEAR(md::Antiderivative(8, 1.5f), 1.5f - 0.50185543f, 1e-5f);
    // Curve 15 jumps from +1 to -1 at 0.25 + 0.5 m.
    for (const float at : {-0.75f, -0.25f, 0.25f, 0.75f, 1.25f}) {
        EXPECT_NEAR(md::Curve(15, at - 1e-4f), 1.0f, 1e-3f) << at;
        EXPECT_NEAR(md::Curve(15, at + 1e-4f), -1.0f, 1e-3f) << at;
    }
    // 13 and 14 return -sign(x) beyond 0.75; 2 is a hard clipper.
    EXPECT_EQ(md::Curve(13, 3.0f), -1.0f);
    EXPECT_EQ(md::Curve(14, -3.0f), 1.0f);
    EXPECT_NEAR(md::Curve(14, 0.125f), std::sin(std::numbers::pi / 4), 1e-6);
    EXPECT_EQ(md::Curve(2, 0.3f), 0.6f);
    EXPECT_EQ(md::Curve(2, 7.0f), 1.0f);
    // Curve 3's anti-aliased form below -1 gives -1, as above 1 gives 1.
    md::AntialiasState s{-5.0f, md::Antiderivative(3, -5.0f)};
    EXPECT_NEAR(md::ShapeAntialiasedSample(3, -6.0f, s), -1.0f, 1e-5f);
    // The segment primitive: its ends, a straight line, steps and the mean.
    EXPECT_EQ(dsp::ExpSegment(0.0f, 0.0f, 1.0f, 1.0f, 0.25f, 0.0f), 0.25f);
    EXPECT_NEAR(dsp::ExpSegment(0.0f, 0.0f, 1.0f, 1.0f, 1.0f, -4.0f), 1.0f, 1e-6f);
    EXPECT_GT(dsp::ExpSegment(0.0f, 0.0f, 1.0f, 1.0f, 0.1f, -4.0f), 0.3f);  // steep start
    EXPECT_LT(dsp::ExpSegment(0.0f, 0.0f, 1.0f, 1.0f, 0.1f, 4.0f), 0.03f);  // steep end
    EXPECT_EQ(dsp::ExpSegment(0.0f, 2.0f, 1.0f, 3.0f, 0.5f, 1000.0f), 2.0f);
    EXPECT_EQ(dsp::ExpSegment(0.0f, 2.0f, 1.0f, 3.0f, 0.5f, -1000.0f), 3.0f);
    EXPECT_EQ(dsp::ExpSegment(0.5f, 2.0f, 0.5f, 3.0f, 0.5f, 1.0f), 2.5f);
    // No curve beyond id 16.
    float x[3] = {0.5f, -2.0f, 9.0f};
    md::ShapePlain(17, x, 3);
    EXPECT_EQ(x[2], 9.0f);
    EXPECT_EQ(md::Antiderivative(17, 1.0f), 0.0f);
}

TEST(MultiDistCurves, FourWideFormsEqualTheScalarForms) {
    std::vector<float> input;
    for (float v = -3.0f; v <= 3.0f; v += 0.00173f)
        input.push_back(v);
    input.resize(input.size() / 4 * 4 + 3);  // and a scalar tail
    for (uint32_t id = 0; id < md::kNumCurves; ++id) {
        SCOPED_TRACE(id);
        std::vector<float> scalar = input, sse = input, lanes = input;
        md::ShapePlainScalar(id, scalar.data(), uint32_t(scalar.size()));
        EXPECT_EQ(md::ShapeFourWide<simd::SseOps>(id, sse.data(), uint32_t(sse.size())), md::HasFourWideForm(id));
        EXPECT_EQ(md::ShapeFourWide<simd::ScalarOps>(id, lanes.data(), uint32_t(lanes.size())),
                  md::HasFourWideForm(id));
        if (!md::HasFourWideForm(id))
            continue;
        for (size_t i = 0; i < input.size(); ++i) {
            ASSERT_NEAR(sse[i], scalar[i], 1e-6f) << input[i];
            ASSERT_NEAR(lanes[i], scalar[i], 1e-6f) << input[i];
        }
    }
}

TEST(MultiDistCurves, CompensationTableAndItsEnds) {
    EXPECT_NEAR(md::AutoCompensationDb(0, 0.0f), -5.53056f, 1e-5f);
    EXPECT_NEAR(md::AutoCompensationDb(0, 1.5f), 0.5f * (-5.53056f - 7.179176f), 1e-5f);
    EXPECT_NEAR(md::AutoCompensationDb(16, -27.0f), 26.0f, 1e-5f);
    // Drives past +60 dB (staging reaches 108 dB) read the last entry, below
    // -60 dB the first; NaN stays finite; no curve gives 0 dB.
    for (const float db : {60.0f, 62.9f, 63.0f, 64.0f, 108.0f, 1e9f, INFINITY})
        EXPECT_NEAR(md::AutoCompensationDb(0, db), -17.115818f, 1e-5f) << db;
    EXPECT_NEAR(md::AutoCompensationDb(15, -200.0f), 47.656727f, 1e-5f);
    EXPECT_TRUE(std::isfinite(md::AutoCompensationDb(3, NAN)));
    EXPECT_EQ(md::AutoCompensationDb(17, 0.0f), 0.0f);
    EXPECT_EQ(MultiDist::AutoCompensationDb(0, 0.0f), md::AutoCompensationDb(0, 0.0f));
}

// The module with every curve listed (position = curve id), both channels.
std::unique_ptr<MultiDist> MakeMultiDist(uint32_t curve, float driveDb, bool antialiased, bool oversampled) {
    auto m = std::make_unique<MultiDist>("MultiDist");
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < md::kNumCurves; ++k)
        ids.push_back(k);
    m->SetTypeIds(ids);
    m->SetParameterPlain(MultiDist::kDistType, float(curve));
    m->SetParameterPlain(MultiDist::kDrive, driveDb);
    m->SetParameter(MultiDist::kConfAntiAl, antialiased ? 1.0f : 0.0f);
    m->SetParameter(MultiDist::kConfUpsamp, oversampled ? 1.0f : 0.0f);
    return m;
}

std::vector<std::vector<float>> Render(dsp::Module& m, Signal in, uint64_t frames, uint32_t inputs = 6,
                                       uint32_t outputs = 4) {
    m.Init(kBlock, float(kRate));
    UnitRunner run(m, inputs, outputs, kBlock);
    run.Feed(0, in);
    run.Feed(1, in);
    run.Render(frames);
    return run.rendered;
}

TEST(MultiDist, AntiAliasedAtTwiceTheRateAliasesAtLeastTwentyDecibelsLess) {
    for (const float amplitude : {0.25f, 0.9f}) {
        SCOPED_TRACE(amplitude);
        const auto alias = [&](bool antialiased, bool oversampled) {
            auto m = MakeMultiDist(2, 24.0f, antialiased, oversampled);
            const auto out = Render(*m, Sine(5000.0, amplitude), 14400)[0];
            return AliasEnergyDb(std::vector<float>(out.end() - 4800, out.end()), kRate);
        };
        const double plain = alias(false, false), smooth = alias(true, true);
        EXPECT_LT(smooth, plain - 20.0) << smooth << " vs " << plain;
    }
}

TEST(MultiDist, GainsMakeUpAndCurveChoice) {
    // A slow sine through the hard clipper at 0 dB drive: f(x) = 2x below 0.5,
    // times the make-up of curve 2 at 0 dB (-5.631022 dB) and the output gain.
    const auto level = [](uint32_t curve, bool autoComp, float outDb, float position = -1.0f) {
        auto m = MakeMultiDist(curve, 0.0f, false, false);
        m->SetParameter(MultiDist::kAutoComp, autoComp ? 1.0f : 0.0f);
        m->SetParameterPlain(MultiDist::kOutputGain, outDb);
        if (position >= 0.0f) {
            m->SetTypeIds({2});
            m->SetParameterPlain(MultiDist::kDistType, position);
        }
        const auto out = Render(*m, Sine(100.0, 0.25f), 9600)[0];
        return PeakAbs(std::vector<float>(out.end() - 4800, out.end()));
    };
    EXPECT_NEAR(level(2, false, 0.0f), 0.5f, 1e-3f);
    EXPECT_NEAR(level(2, false, -6.0f), 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-3f);
    EXPECT_NEAR(level(2, true, 0.0f), 0.5f * std::pow(10.0f, -5.631022f / 20.0f), 1e-3f);
    // A position outside the list selects no curve: the driven signal passes
    // unshaped, with 0 dB make-up.
    EXPECT_NEAR(level(2, true, 0.0f, 4.0f), 0.25f, 1e-3f);
}

TEST(MultiDist, ZeroFrameBlockDoesItsParameterWorkAndTouchesNoFrame) {
    auto m = MakeMultiDist(0, 24.0f, false, true);
    m->SetParameter(MultiDist::kAutoComp, 1.0f);
    m->Init(kBlock, float(kRate));
    UnitRunner run(*m, 6, 4, kBlock);
    run.Feed(0, Sine(440.0, 0.5f));
    run.Feed(1, Sine(440.0, 0.5f));
    run.Render(256);
    m->SetParameterPlain(MultiDist::kDistType, 5.0f);
    for (auto& o : run.out)
        std::fill(o.begin(), o.end(), 7.0f);
    run.RenderBlock(0);
    EXPECT_EQ(m->GetCurveId(), 5u);
    for (auto& o : run.out)
        for (const float v : o)
            ASSERT_EQ(v, 7.0f);
    EXPECT_TRUE(std::isfinite(m->GetMakeUpGain()));
    run.Render(256);
    EXPECT_TRUE(AllFinite(run.rendered[0]));
}

// Full drive and +60 dB of input staging (108 dB in all) with make-up on:
// the table lookup stays within the table and the output finite.
TEST(MultiDist, FullStagingStaysFinite) {
    auto m = MakeMultiDist(1, 60.0f, true, true);
    m->SetParameterPlain(MultiDist::kConfGainStagingIn, 60.0f);
    m->SetParameter(MultiDist::kAutoComp, 1.0f);
    const auto out = Render(*m, Sine(440.0, 0.9f), 4096)[0];
    EXPECT_TRUE(AllFinite(out));
    EXPECT_NEAR(20.0f * std::log10(m->GetMakeUpGain()), -15.841675f, 1e-3f);
}

// The feedback path needs both sends and both returns: inside the selector's
// adapter (two outputs) it stays off even with returns present.
TEST(MultiDist, FeedbackRunsOnlyWithSendsAndReturnsPresent) {
    const auto render = [](bool feedback, bool returns, bool adapter) {
        std::unique_ptr<MultiDist> m;
        if (adapter)
            m = std::make_unique<engine::IOSubset<MultiDist, 6u, 2u>>("MultiDist");
        else
            m = std::make_unique<MultiDist>("MultiDist");
        m->SetTypeIds({0, 1, 2});
        m->SetParameterPlain(MultiDist::kDistType, 1.0f);
        m->SetParameterPlain(MultiDist::kDrive, 6.0f);
        m->SetParameter(MultiDist::kConfFeedbackOn, feedback ? 1.0f : 0.0f);
        m->Init(kBlock, float(kRate));
        UnitRunner run(*m, 6, adapter ? 2 : 4, kBlock);
        run.Feed(0, Sine(300.0, 0.3f));
        run.Feed(1, Sine(300.0, 0.3f));
        if (returns) {
            run.Feed(MultiDist::kInReturnLeft, Sine(777.0, 0.3f));
            run.Feed(MultiDist::kInReturnRight, Sine(777.0, 0.3f));
        }
        run.Render(2048);
        return run.rendered;
    };
    const auto off = render(false, true, false);
    EXPECT_EQ(render(true, false, false)[0], off[0]);
    EXPECT_EQ(render(true, true, true)[0], off[0]);
    const auto on = render(true, true, false);
    EXPECT_NE(on[0], off[0]);
    // The send is the shaped signal before the gains (make-up on: it differs
    // from the output).
    EXPECT_GT(PeakAbs(on[2]), 0.1f);
    EXPECT_NE(on[2], on[0]);
}

// Switching anti-aliasing on mid-stream starts from the last shaper input: no
// sample jumps further than the steady signal does.
TEST(MultiDist, SwitchingAntiAliasingOnGivesNoSpike) {
    for (const bool oversampled : {false, true}) {
        SCOPED_TRACE(oversampled);
        auto m = MakeMultiDist(0, 12.0f, false, oversampled);
        m->Init(kBlock, float(kRate));
        UnitRunner run(*m, 6, 4, kBlock);
        run.Feed(0, Sine(200.0, 0.5f));
        run.Feed(1, Sine(200.0, 0.5f));
        run.Render(4800);
        const float steady = MaxStep(run.rendered[0].data() + 2400, 2400);
        m->SetParameter(MultiDist::kConfAntiAl, 1.0f);
        run.Render(960);
        const auto& r = run.rendered[0];
        EXPECT_LT(MaxStep(r.data() + 4790, 200), 1.5f * steady);
        EXPECT_EQ(m->GetAntialiasState(0).FPrev,
                  md::Antiderivative(m->GetCurveId(), m->GetAntialiasState(0).xPrev));
    }
}

TEST(MultiDist, MonoLeavesTheSecondOutputAlone) {
    auto m = MakeMultiDist(1, 6.0f, false, true);
    m->SetParameter(MultiDist::kStereo, 0.0f);
    m->Init(kBlock, float(kRate));
    UnitRunner run(*m, 6, 4, kBlock);
    run.Feed(0, Sine(300.0, 0.3f));
    run.Feed(1, Sine(300.0, 0.3f));
    std::fill(run.out[1].begin(), run.out[1].end(), 3.0f);
    run.Render(256);
    EXPECT_GT(PeakAbs(run.rendered[0]), 0.1f);
    for (const float v : run.rendered[1])
        ASSERT_EQ(v, 3.0f);
}

struct MultiDistHarness {
    using Unit = MultiDist;
    static std::unique_ptr<Unit> Make() {
        auto m = MakeMultiDist(0, 0.0f, true, true);
        m->RedefineParameter(MultiDist::kDrive, 1, false, 0.0f, 48.0f, 1.0f, 0.5f);
        return m;
    }
    static std::vector<HarnessSetting> Settings() {
        return {{MultiDist::kDrive, 0.5f}, {MultiDist::kDistType, 7.0f / 16.0f}, {MultiDist::kAutoComp, 1.0f}};
    }
    static std::vector<HarnessJump> Jumps() { return {{MultiDist::kOutputGain, 0.0f, 0.5f}}; }
    static constexpr float kMaxJumpStep = 0.5f;
};
struct PlainMultiDistHarness : MultiDistHarness {
    static std::vector<HarnessSetting> Settings() {
        return {{MultiDist::kDrive, 0.25f}, {MultiDist::kDistType, 14.0f / 16.0f}, {MultiDist::kConfAntiAl, 0.0f},
                {MultiDist::kConfUpsamp, 0.0f}};
    }
};
using MultiDistHarnesses = ::testing::Types<MultiDistHarness, PlainMultiDistHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(MultiDist, UnitHarness, MultiDistHarnesses);

}  // namespace
}  // namespace Quillon::test
