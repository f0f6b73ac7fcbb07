// The waveshaper and the wavefolder: transfer curves from slow ramps, make-up
// laws and tables (clamped beyond the table), folds, the third harmonic at
// three drives, alias energy against naive curves at the base rate, the
// feedback path's guards, blocks of 0 frames; both through the unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "fx/insert/DistortionTools.h"
#include "fx/insert/TubeScreamer808.h"
#include "fx/insert/Wavefolder.h"
#include "fx/insert/Waveshaper.h"
#include "tests/fx/insert/UnitRunner.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::Wavefolder;
using dsp::Waveshaper;
constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;

Signal Sine(double frequency, float amplitude) {
    return [=](uint64_t i) {
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / kRate));
    };
}

// The models as the distortion selector sets them: drive in dB, "Wet" 1, both
// channels.
std::unique_ptr<Waveshaper> MakeShaper(float driveDb) {
    auto s = std::make_unique<Waveshaper>("Waveshaper");
    s->SetParameter(Waveshaper::kWet, 1.0f);
    s->SetParameter(Waveshaper::kStereo, 1.0f);
    s->SetParameterPlain(Waveshaper::kDrive, driveDb);
    return s;
}
std::unique_ptr<Wavefolder> MakeFolder(float driveDb, bool sine) {
    auto f = std::make_unique<Wavefolder>("Wavefolder");
    f->SetParameter(Wavefolder::kWet, 1.0f);
    f->SetParameter(Wavefolder::kStereo, 1.0f);
    f->SetParameter(Wavefolder::kType, sine ? 0.0f : 1.0f);
    f->SetParameterPlain(Wavefolder::kDrive, driveDb);
    return f;
}

std::vector<float> Render(dsp::Module& m, Signal in, uint64_t frames) {
    m.Init(kBlock, float(kRate));
    UnitRunner run(m, m.GetNumInputs(), m.GetNumOutputs(), kBlock);
    run.Feed(0, in);
    run.Feed(1, in);
    run.Render(frames);
    return run.rendered[0];
}

TEST(WaveshaperAndFolder, SlowRampsTraceTheirTransferCurves) {
    // -3..3 over two seconds.
    const Signal ramp = [](uint64_t i) { return -3.0f + 6.0f * float(i) / float(2.0 * kRate); };
    const auto triangle = [](float x) {
        const float k = std::floor(0.5f * x + 0.5f);
        return std::fmod(k, 2.0f) != 0.0f ? 2.0f * k - x : x - 2.0f * k;
    };
    const struct {
        const char* what;
        std::function<std::unique_ptr<dsp::Module>()> make;
        std::function<float(float)> curve;
    } cases[] = {
        {"cubic clipper", [] { return MakeShaper(0.0f); }, dsp::distortion::CubicClip},
        {"sine folder", [] { return MakeFolder(0.0f, true); },
         [](float x) { return std::sin(float(std::numbers::pi / 2) * x); }},
        {"triangle folder", [] { return MakeFolder(0.0f, false); }, triangle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = c.make();
        const std::vector<float> out = Render(*m, ramp, uint64_t(2 * kRate));
        double worst = 0.0;
        // The oversampling filters delay by a few samples: compare against the
        // ramp a little earlier, away from the folds' corners.
        for (size_t i = 200; i < out.size(); ++i) {
            const float x = ramp(i - 3);
            if (std::fabs(x - std::round(x)) < 0.01f)
                continue;
            worst = std::max(worst, double(std::fabs(out[i] - c.curve(x))));
        }
        EXPECT_LT(worst, 0.01);
    }
}

TEST(WaveshaperAndFolder, MakeUpLawsTablesAndFolds) {
    EXPECT_NEAR(Waveshaper::MakeUpGain(1.0f), 0.713, 0.001);
    EXPECT_NEAR(20.0 * std::log10(Waveshaper::MakeUpGain(dsp::distortion::DbToGain(24.0f))), -12.36, 0.01);
    EXPECT_NEAR(20.0 * std::log10(Waveshaper::MakeUpGain(dsp::distortion::DbToGain(48.0f))), -13.25, 0.01);
    using namespace dsp::folder;
    EXPECT_NEAR(MakeUpGain(kSineMakeUpDb, 0.0f), std::pow(10.0, -3.29832 / 20.0), 1e-5);
    EXPECT_FLOAT_EQ(MakeUpGain(kTriangleMakeUpDb, 0.0f), 1.0f);
    EXPECT_NEAR(20.0 * std::log10(MakeUpGain(kSineMakeUpDb, 1.5f)), -3.29832 + 0.5 * (-5.5241 + 3.29832), 1e-4);
    // Beyond the table (ConfGainStagingIn reaches +60 dB): the last entry.
    for (const float db : {63.0f, 64.0f, 108.0f, 1e9f, INFINITY})
        EXPECT_NEAR(20.0 * std::log10(MakeUpGain(kTriangleMakeUpDb, db)), 1.35192, 1e-4) << db;
    EXPECT_NEAR(20.0 * std::log10(MakeUpGain(kSineMakeUpDb, -80.0f)), 53.754, 1e-3);
    EXPECT_TRUE(std::isfinite(MakeUpGain(kSineMakeUpDb, NAN)));

    const struct {
        float x, folded;
    } folds[] = {{0.5f, 0.5f}, {1.5f, 0.5f}, {2.5f, -0.5f}, {3.0f, -1.0f}, {-1.5f, -0.5f}, {-3.0f, 1.0f}};
    for (const auto& f : folds) {
        EXPECT_FLOAT_EQ(TriangleFold(f.x), f.folded) << f.x;
        EXPECT_FLOAT_EQ(TriangleFoldAntialiased(f.x, f.x), f.folded) << f.x;  // midpoint form
    }
    // The antiderivative's mean over an interval is the folder's mean there.
    EXPECT_NEAR(TriangleFoldAntialiased(0.5f, 1.5f), 0.75f, 1e-6f);
    EXPECT_NEAR(TriangleFoldAntialiased(-2.0f, 2.0f), 0.0f, 1e-6f);
}

// The make-up lookup past its table through the module: full drive with
// "ConfGainStagingIn" +60 dB and "AutoComp" on stays finite.
TEST(WaveshaperAndFolder, FolderAtFullStagingStaysFinite) {
    for (const bool sine : {true, false}) {
        auto f = MakeFolder(48.0f, sine);
        f->SetParameter(Wavefolder::kConfGainStagingIn, 1.0f);
        f->SetParameter(Wavefolder::kAutoComp, 1.0f);
        const std::vector<float> out = Render(*f, Sine(440.0, 0.9f), 4096);
        EXPECT_TRUE(AllFinite(out));
        EXPECT_GT(PeakAbs(out), 0.0f);
    }
}

// Third harmonic against the fundamental for a 1 kHz sine at 0.5, against the
// ideal curve's (a dense double-precision Fourier sum).
double IdealThirdDb(const std::function<double(double)>& curve, double amplitude) {
    double h1 = 0.0, h3 = 0.0;
    constexpr int kPoints = 1 << 16;
    for (int i = 0; i < kPoints; ++i) {
        const double ph = 2.0 * std::numbers::pi * i / kPoints;
        const double y = curve(amplitude * std::sin(ph));
        h1 += y * std::sin(ph);
        h3 += y * std::sin(3.0 * ph);
    }
    return 20.0 * std::log10(std::fabs(h3) / std::fabs(h1));
}

TEST(WaveshaperAndFolder, ThirdHarmonicAtZeroTwentyFourAndFortyEightDecibels) {
    const auto clip = [](double x) { return x > 1 ? 1.0 : (x < -1 ? -1.0 : 1.5 * x - 0.5 * x * x * x); };
    const auto sineFold = [](double x) { return std::sin(std::numbers::pi / 2 * x); };
    for (const float db : {0.0f, 24.0f, 48.0f}) {
        SCOPED_TRACE(db);
        const double g = std::pow(10.0, db / 20.0);
        const auto measured = [&](dsp::Module& m) {
            const std::vector<float> out = Render(m, Sine(1000.0, 0.5f), 9600);
            const std::vector<float> tail(out.end() - 4800, out.end());
            return ToneDb(tail, kRate, 3000.0) - ToneDb(tail, kRate, 1000.0);
        };
        auto shaper = MakeShaper(db);
        EXPECT_NEAR(measured(*shaper), IdealThirdDb(clip, 0.5 * g), 1.0);
        // The sine folder sees g^(5/4) x. At 48 dB that is +-500: the folded
        // spectrum reaches far past the oversampled band and its aliases land
        // on every 1 kHz bin, 3 kHz included, so only its level is bounded.
        auto folder = MakeFolder(db, true);
        if (db < 40.0f) {
            EXPECT_NEAR(measured(*folder), IdealThirdDb(sineFold, 0.5 * std::pow(g, 1.25)), 1.0);
        } else {
            const std::vector<float> out = Render(*folder, Sine(1000.0, 0.5f), 9600);
            EXPECT_LT(ToneDb(std::vector<float>(out.end() - 4800, out.end()), kRate, 3000.0), 0.0);
        }
    }
}

double AliasEnergyDb(const std::vector<float>& x) { return test::AliasEnergyDb(x, kRate); }

TEST(WaveshaperAndFolder, AliasesAtLeastTwentyDecibelsBelowNaiveCurves) {
    constexpr float kDb = 24.0f;
    const float g = std::pow(10.0f, kDb / 20.0f);
    const float r = std::pow(g, 0.25f);
    for (const float amplitude : {0.25f, 1.0f}) {
        SCOPED_TRACE(amplitude);
        const Signal in = Sine(5000.0, amplitude);
        const auto naive = [&](const std::function<float(float)>& curve, float pre, float post) {
            std::vector<float> y(4800);
            for (size_t i = 0; i < y.size(); ++i)
                y[i] = post * curve(pre * in(9600 + i));
            return AliasEnergyDb(y);
        };
        const auto model = [&](dsp::Module& m) {
            const std::vector<float> out = Render(m, in, 14400);
            return AliasEnergyDb(std::vector<float>(out.end() - 4800, out.end()));
        };
        auto shaper = MakeShaper(kDb);
        const double shaperAlias = model(*shaper);
        const double naiveClip = naive(dsp::distortion::CubicClip, g, 1.0f);
        EXPECT_LT(shaperAlias, naiveClip - 20.0) << shaperAlias << " vs " << naiveClip;
        auto folder = MakeFolder(kDb, false);
        const double folderAlias = model(*folder);
        const double naiveFold = naive(dsp::folder::TriangleFold, g * r, 1.0f / r);
        EXPECT_LT(folderAlias, naiveFold - 20.0) << folderAlias << " vs " << naiveFold;
    }
}

// Feedback sends and returns must all be present: with the sends or the
// returns absent (as inside the distortion selector's adapter) the switch
// changes nothing.
TEST(WaveshaperAndFolder, FolderFeedbackRunsOnlyWithSendsAndReturnsPresent) {
    const auto render = [](bool feedback, bool sends, bool returns) {
        auto f = MakeFolder(6.0f, false);
        f->SetParameter(Wavefolder::kConfFeedbackOn, feedback ? 1.0f : 0.0f);
        f->Init(kBlock, float(kRate));
        UnitRunner run(*f, Wavefolder::kNumInputs, Wavefolder::kNumOutputs, kBlock);
        run.Feed(0, Sine(300.0, 0.3f));
        run.Feed(1, Sine(300.0, 0.3f));
        if (returns) {
            run.Feed(Wavefolder::kInReturnLeft, Sine(777.0, 0.3f));
            run.Feed(Wavefolder::kInReturnRight, Sine(777.0, 0.3f));
        }
        if (!sends) {
            run.DropOutput(2);
            run.DropOutput(3);
        }
        run.Render(2048);
        return run.rendered;
    };
    const auto off = render(false, true, true);
    EXPECT_EQ(render(true, false, true)[0], off[0]);
    EXPECT_EQ(render(true, true, false)[0], off[0]);
    const auto on = render(true, true, true);
    EXPECT_NE(on[0], off[0]);
    EXPECT_GT(PeakAbs(on[2]), 0.1f);
}

// A block of 0 frames (hosts send them) touches no frame and leaves the
// following blocks as they would have been; table over the four units.
TEST(WaveshaperAndFolder, ZeroFrameBlocksTouchNothing) {
    const struct {
        const char* what;
        std::function<std::unique_ptr<dsp::Module>()> make;
    } units[] = {
        {"waveshaper", [] { return MakeShaper(12.0f); }},
        {"sine folder", [] { return MakeFolder(12.0f, true); }},
        {"triangle folder, make-up on",
         [] {
             auto f = MakeFolder(12.0f, false);
             f->SetParameter(Wavefolder::kAutoComp, 1.0f);
             return f;
         }},
        {"overdrive",
         [] {
             auto t = std::make_unique<dsp::TubeScreamer808>("TS808");
             t->SetParameter(dsp::TubeScreamer808::kDryWet, 1.0f);
             t->SetParameter(dsp::TubeScreamer808::kLevel, 1.0f);
             return t;
         }},
    };
    for (const auto& u : units) {
        SCOPED_TRACE(u.what);
        auto plain = u.make();
        auto withEmpty = u.make();
        plain->Init(kBlock, float(kRate));
        withEmpty->Init(kBlock, float(kRate));
        UnitRunner a(*plain, plain->GetNumInputs(), plain->GetNumOutputs(), kBlock);
        UnitRunner b(*withEmpty, withEmpty->GetNumInputs(), withEmpty->GetNumOutputs(), kBlock);
        for (UnitRunner* r : {&a, &b}) {
            r->Feed(0, Sine(440.0, 0.5f));
            r->Feed(1, Sine(440.0, 0.5f));
        }
        // Sentinels in the outputs: a block of 0 frames must leave them.
        for (auto& o : b.out)
            std::fill(o.begin(), o.end(), 7.0f);
        b.RenderBlock(0);
        for (auto& o : b.out)
            for (float v : o)
                ASSERT_EQ(v, 7.0f);
        a.Render(1024);
        b.Render(1024);
        EXPECT_EQ(a.rendered[0], b.rendered[0]);
        EXPECT_TRUE(AllFinite(b.rendered[0]));
    }
}

struct WaveshaperHarness {
    using Unit = Waveshaper;
    static std::unique_ptr<Unit> Make() {
        auto s = std::make_unique<Unit>("Waveshaper");
        s->RedefineParameter(Waveshaper::kDrive, 1, false, 0.0f, 48.0f, 1.0f, 0.5f);
        s->RedefineParameter(Waveshaper::kOutGain, 1, false, -24.0f, 3.0f, 1.0f, 0.5f);
        return s;
    }
    static std::vector<HarnessSetting> Settings() {
        return {{Waveshaper::kWet, 1.0f}, {Waveshaper::kStereo, 1.0f}, {Waveshaper::kDrive, 0.25f},
                {Waveshaper::kOutGain, 24.0f / 27.0f}, {Waveshaper::kAutoComp, 1.0f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{Waveshaper::kWet, 1.0f, 0.0f}, {Waveshaper::kOutGain, 0.0f, 1.0f}};
    }
};
struct WavefolderHarness {
    using Unit = Wavefolder;
    static std::unique_ptr<Unit> Make() {
        auto f = std::make_unique<Unit>("Wavefolder");
        f->RedefineParameter(Wavefolder::kDrive, 1, false, 0.0f, 48.0f, 1.0f, 0.5f);
        f->RedefineParameter(Wavefolder::kOutputGain, 1, false, -24.0f, 3.0f, 1.0f, 0.5f);
        return f;
    }
    static std::vector<HarnessSetting> Settings() {
        return {{Wavefolder::kWet, 1.0f}, {Wavefolder::kStereo, 1.0f}, {Wavefolder::kDrive, 0.25f},
                {Wavefolder::kOutputGain, 24.0f / 27.0f}, {Wavefolder::kType, 1.0f}};
    }
    // The folded signal moves fast by nature: the bound catches a jump in
    // the gains, not the folds.
    static std::vector<HarnessJump> Jumps() { return {{Wavefolder::kWet, 1.0f, 0.0f}}; }
    static constexpr float kMaxJumpStep = 0.5f;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Waveshaper, UnitHarness, ::testing::Types<WaveshaperHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(Wavefolder, UnitHarness, ::testing::Types<WavefolderHarness>);

}  // namespace
}  // namespace Quillon::test
