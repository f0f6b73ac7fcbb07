// Waveform shapers: the band-limited free-running forms against the written
// member formulas for every increment range and both increment sources, the
// naive forms, widths at and beyond their limits, missing inputs, and frame
// counts the four-lane paths do not divide.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "synth/PolyBlepKernels.h"
#include "synth/PolyBlepSaw.h"
#include "synth/PolyBlepSine.h"
#include "synth/PolyBlepSquare.h"
#include "synth/PolyBlepTriangle.h"
#include "tests/synth/PolyBlepTestRig.h"

namespace Quillon::dsp {
namespace {

using polyblep::kNoEvent;
using polyblep::PolyBlampResidual;
using polyblep::PolyBlepResidual;
using test::RunOnce;
using Signals = std::vector<std::vector<float>>;

enum class Wave { kSaw, kPulse, kTriangle, kSine };

// Ids shared by all four: 0 "on", 1 "HSSlave", 2 "HSPhase0", 3 "AAOn";
// then saw and sine 4 "FMOn", pulse and triangle 4 "PulseWidth", 5 "PWMOn",
// 6 "FMOn".
std::unique_ptr<Module> Make(Wave wave, bool aa, float width = 0.3f, bool fm = false, bool slave = false) {
    std::unique_ptr<Module> m;
    uint32_t fmId = 4;
    switch (wave) {
    case Wave::kSaw: m = std::make_unique<PolyBlepSaw>("PolyBlepSaw"); break;
    case Wave::kSine: m = std::make_unique<PolyBlepSine>("PolyBlepSine"); break;
    case Wave::kPulse: m = std::make_unique<PolyBlepSquare>("PolyBlepSquare"); break;
    case Wave::kTriangle: m = std::make_unique<PolyBlepTriangle>("PolyBlepTriangle"); break;
    }
    if (wave == Wave::kPulse || wave == Wave::kTriangle) {
        m->SetParameterPlain(4, width);
        fmId = 6;
    }
    m->SetParameter(0, 1.0f);
    m->SetParameter(1, slave ? 1.0f : 0.0f);
    m->SetParameter(3, aa ? 1.0f : 0.0f);
    m->SetParameter(fmId, fm ? 1.0f : 0.0f);
    m->Init(64, 48000.0f);
    return m;
}

float WrapRef(float x) { return x - std::floor(x); }

float Naive(Wave wave, float phi, float w) {
    switch (wave) {
    case Wave::kSaw: return 2.0f * phi - 1.0f;
    case Wave::kPulse: return phi < w ? 1.0f : -1.0f;
    case Wave::kTriangle: return phi < w ? 2.0f * phi / w - 1.0f : (1.0f + w - 2.0f * phi) / (1.0f - w);
    case Wave::kSine: return std::sin(6.2831853f * phi);
    }
    return 0.0f;
}

// The members' written-out free-running forms.
float Written(Wave wave, float phi, float i, float w) {
    const float a = std::fabs(i);
    const float v = Naive(wave, phi, w);
    if (a == 0.0f)
        return v;
    auto p = [&](float d) { return d < 2.0f * a ? PolyBlepResidual(d / a) : 0.0f; };
    auto t = [&](float d) { return d < 2.0f * a ? PolyBlampResidual(d / a) : 0.0f; };
    const float pe = WrapRef(phi - w);
    switch (wave) {
    case Wave::kSaw: return v + p(1.0f - phi) - p(phi);
    case Wave::kPulse: return v - p(pe) - p(1.0f - phi) + p(1.0f - pe) + p(phi);
    case Wave::kTriangle: return v - a / (w * (1.0f - w)) * (t(1.0f - pe) + t(pe) - t(1.0f - phi) - t(phi));
    case Wave::kSine: return v;
    }
    return v;
}

// Phases over the cycle plus the neighbourhoods of the wrap and the width.
std::vector<float> Phases(float w) {
    std::vector<float> p;
    for (int k = 0; k < 64; ++k)
        p.push_back(float(k) / 64.0f);
    for (float d : {1e-4f, 3e-3f, 0.02f, 0.1f}) {
        p.push_back(d);
        p.push_back(1.0f - d);
        p.push_back(WrapRef(w - d));
        p.push_back(WrapRef(w + d));
    }
    p.push_back(w);
    while (p.size() % 4 != 0)
        p.push_back(0.5f);
    return p;
}

Signals FreeInputs(const std::vector<float>& phase, float inc) {
    const size_t n = phase.size();
    return {phase, std::vector<float>(n, inc), std::vector<float>(n, 0.0f), std::vector<float>(n, kNoEvent),
            std::vector<float>(n, kNoEvent)};
}

struct FormulaCase {
    std::string name;
    Wave wave;
    float width;
};

void PrintTo(const FormulaCase& c, std::ostream* os) { *os << c.name; }

class FreeRunningForm : public ::testing::TestWithParam<FormulaCase> {};

// Small increments (one residual per event), large ones (both sides of an
// event within reach of one frame), negative ones (the mirror image) and the
// per-frame increments of FM all give the written forms.
TEST_P(FreeRunningForm, MatchesTheWrittenFormula) {
    const FormulaCase c = GetParam();
    const auto phases = Phases(c.width);
    const uint32_t n = uint32_t(phases.size());
    for (const bool fm : {false, true}) {
        for (const float inc : {0.001f, 0.01f, 0.2f, 0.25f, 0.3f, 0.6f, 0.9f, -0.01f, -0.3f, -0.9f}) {
            SCOPED_TRACE(::testing::Message() << "increment " << inc << (fm ? ", per frame" : ""));
            auto m = Make(c.wave, true, c.width, fm);
            const auto out = RunOnce(*m, FreeInputs(phases, inc), 1, n)[0];
            for (uint32_t k = 0; k < n; ++k)
                ASSERT_NEAR(out[k], Written(c.wave, phases[k], inc, c.width), 2e-5f) << "phase " << phases[k];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapers, FreeRunningForm,
    ::testing::Values(FormulaCase{"saw", Wave::kSaw, 0.5f}, FormulaCase{"pulse", Wave::kPulse, 0.3f},
                      FormulaCase{"pulse_narrow", Wave::kPulse, 0.01f}, FormulaCase{"triangle", Wave::kTriangle, 0.3f},
                      FormulaCase{"triangle_steep", Wave::kTriangle, 0.97f}, FormulaCase{"sine", Wave::kSine, 0.5f}),
    [](const auto& info) { return info.param.name; });

// "AAOn" off: the plain waveform, even in slave mode with resets reported
// (the generator's phase already holds them); "on" off: silence.
TEST(PolyBlepShapers, NaiveFormsAndSilence) {
    const std::vector<float> phases{0.0f, 0.1f, 0.29f, 0.3f, 0.31f, 0.5f, 0.75f, 0.999f};
    const Signals synced{phases,
                         std::vector<float>(8, 0.01f),
                         {0, 1, 0, 0, 0, 1, 0, 0},
                         {0.5f, 9, 9, 9, 0.5f, 9, 9, 9},
                         {9, 0.5f, 1.5f, 9, 9, 0.5f, 1.5f, 9}};
    for (const Wave wave : {Wave::kSaw, Wave::kPulse, Wave::kTriangle, Wave::kSine}) {
        SCOPED_TRACE(int(wave));
        auto naive = Make(wave, false, 0.3f, false, true);
        const auto out = RunOnce(*naive, synced, 1, 8)[0];
        for (size_t k = 0; k < 8; ++k)
            EXPECT_NEAR(out[k], Naive(wave, phases[k], 0.3f), 2e-6f) << phases[k];
        naive->SetParameter(0, 0.0f);
        const auto silent = RunOnce(*naive, synced, 1, 8)[0];
        for (float v : silent)
            EXPECT_EQ(v, 0.0f);
    }
}

// A zero increment freezes the phase: no own-event terms (the block's for a
// constant increment, the frame's with FM), so the frame is naive.
TEST(PolyBlepShapers, ZeroIncrementGivesTheNaiveValue) {
    const std::vector<float> phases{0.0f, 0.001f, 0.3f, 0.9999f};
    for (const Wave wave : {Wave::kSaw, Wave::kPulse, Wave::kTriangle}) {
        SCOPED_TRACE(int(wave));
        auto constant = Make(wave, true);
        const auto a = RunOnce(*constant, FreeInputs(phases, 0.0f), 1, 4)[0];
        auto perFrame = Make(wave, true, 0.3f, true);
        auto in = FreeInputs(phases, 0.0f);
        in[1] = {0.0f, 0.0f, 0.01f, 0.0f};
        const auto b = RunOnce(*perFrame, in, 1, 4)[0];
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(a[k], Naive(wave, phases[k], 0.3f));
            if (k != 2) {
                EXPECT_FLOAT_EQ(b[k], Naive(wave, phases[k], 0.3f));
            }
        }
    }
}

// In slave mode without events the output is the free-running one, limited
// to [-1, 1].
TEST(PolyBlepShapers, SlaveWithoutEventsIsTheClampedFreeForm) {
    const auto phases = Phases(0.3f);
    const uint32_t n = uint32_t(phases.size());
    for (const Wave wave : {Wave::kSaw, Wave::kPulse, Wave::kTriangle}) {
        for (const float inc : {0.01f, 0.4f, -0.2f}) {
            auto free = Make(wave, true);
            auto slave = Make(wave, true, 0.3f, false, true);
            const auto a = RunOnce(*free, FreeInputs(phases, inc), 1, n)[0];
            const auto b = RunOnce(*slave, FreeInputs(phases, inc), 1, n)[0];
            for (uint32_t k = 0; k < n; ++k)
                ASSERT_FLOAT_EQ(b[k], std::fmax(-1.0f, std::fmin(1.0f, a[k]))) << int(wave) << " " << inc;
        }
    }
}

// Widths: the pulse clamps its width to [0, 1] (per frame with PWM); the
// triangle wraps a PWM width into [0, 1), and keeps both the parameter and
// the input within [0.001, 0.999], so 0 and 1 give finite slopes.
TEST(PolyBlepShapers, WidthsAtAndBeyondTheirLimits) {
    const auto phases = Phases(0.5f);
    const uint32_t n = uint32_t(phases.size());
    auto pwm = [&](Wave wave, float width, bool aa) {
        auto m = Make(wave, aa);
        m->SetParameter(5, 1.0f);  // "PWMOn"
        auto in = FreeInputs(phases, 0.01f);
        in.push_back(std::vector<float>(n, width));
        return RunOnce(*m, in, 1, n)[0];
    };
    // The wrap and edge residuals coincide and cancel, to float rounding.
    for (float v : pwm(Wave::kPulse, -0.5f, true))
        EXPECT_NEAR(v, -1.0f, 1e-5f);
    for (float v : pwm(Wave::kPulse, 1.5f, true))
        EXPECT_NEAR(v, 1.0f, 1e-5f);
    const auto wrapped = pwm(Wave::kTriangle, 1.25f, false);
    for (uint32_t k = 0; k < n; ++k)
        EXPECT_NEAR(wrapped[k], Naive(Wave::kTriangle, phases[k], 0.25f), 1e-5f);

    for (const auto& [limit, inside] : {std::pair{0.0f, 0.001f}, std::pair{1.0f, 0.999f}}) {
        auto atLimit = Make(Wave::kTriangle, true, limit);
        auto inner = Make(Wave::kTriangle, true, inside);
        const auto a = RunOnce(*atLimit, FreeInputs(phases, 0.01f), 1, n)[0];
        const auto b = RunOnce(*inner, FreeInputs(phases, 0.01f), 1, n)[0];
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_TRUE(std::isfinite(a[k]));
            ASSERT_FLOAT_EQ(a[k], b[k]);
        }
    }
}

// Missing channels: no phase gives silence, no increment the naive form, a
// slave without its event inputs the free-running form.
TEST(PolyBlepShapers, MissingInputs) {
    const auto phases = Phases(0.3f);
    const uint32_t n = uint32_t(phases.size());
    for (const Wave wave : {Wave::kSaw, Wave::kPulse, Wave::kTriangle, Wave::kSine}) {
        SCOPED_TRACE(int(wave));
        auto m = Make(wave, true, 0.3f, false, true);
        const auto silent = RunOnce(*m, {}, 1, n)[0];
        for (float v : silent)
            EXPECT_EQ(v, 0.0f);
        const auto naive = RunOnce(*m, {phases}, 1, n)[0];
        const auto free = RunOnce(*m, {phases, std::vector<float>(n, 0.01f)}, 1, n)[0];
        for (uint32_t k = 0; k < n; ++k) {
            EXPECT_NEAR(naive[k], Naive(wave, phases[k], 0.3f), 2e-6f);
            EXPECT_NEAR(free[k], std::fmax(-1.0f, std::fmin(1.0f, Written(wave, phases[k], 0.01f, 0.3f))), 2e-5f);
        }
    }
}

// A unit run before Init (no buffers yet) renders silence.
TEST(PolyBlepShapers, RunBeforeInitIsSilent) {
    PolyBlepSaw saw("PolyBlepSaw");
    PolyBlepSine sine("PolyBlepSine");
    for (Module* m : {static_cast<Module*>(&saw), static_cast<Module*>(&sine)}) {
        m->SetParameter(0, 1.0f);
        m->SetParameter(1, 1.0f);
        m->SetParameter(3, 1.0f);
        const auto out = RunOnce(*m, FreeInputs({0.1f, 0.2f, 0.3f, 0.4f}, 0.1f), 1, 4)[0];
        for (float v : out)
            EXPECT_EQ(v, 0.0f);
    }
}

// The sine has no discontinuity of its own: "AAOn" or "HSSlave" alone leave
// it the plain sine; only both smooth the resets.
TEST(PolyBlepShapers, SineSmoothsResetsOnlyWithSlaveAndAntiAliasing) {
    const std::vector<float> phases{0.243f, 0.003f, 0.013f, 0.5f};
    const Signals in{phases, std::vector<float>(4, 0.01f), {0, 1, 0, 0}, {0.7f, 9, 9, 9}, {9, 0.3f, 1.3f, 9}};
    for (const auto& [aa, slave] : {std::pair{true, false}, std::pair{false, true}}) {
        auto m = Make(Wave::kSine, aa, 0.5f, false, slave);
        const auto out = RunOnce(*m, in, 1, 4)[0];
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(out[k], Naive(Wave::kSine, phases[k], 0.5f), 2e-6f);
    }
    auto both = Make(Wave::kSine, true, 0.5f, false, true);
    EXPECT_GT(std::fabs(RunOnce(*both, in, 1, 4)[0][0] - Naive(Wave::kSine, 0.243f, 0.5f)), 0.1f);
}

// Any frame count and blocks longer than DoInit's: a synced stream rendered
// in uneven pieces by a unit set up for 8 frames equals the stream rendered
// in whole blocks.
TEST(PolyBlepShapers, UnevenAndOversizedBlocksRenderTheSameStream) {
    for (const Wave wave : {Wave::kSaw, Wave::kPulse, Wave::kTriangle, Wave::kSine}) {
        SCOPED_TRACE(int(wave));
        auto reference = Make(wave, true, 0.3f, false, true);
        test::OscillatorRig rig(*reference, 48000.0f, 48);
        rig.Init(true);
        const auto whole = rig.Render(
            48 * 40, [](size_t) { return 1733.0f; }, [](size_t) { return 611.0f; });

        auto pieces = Make(wave, true, 0.3f, false, true);
        pieces->Init(8, 48000.0f);
        std::vector<float> joined;
        const uint32_t sizes[] = {13, 40, 7, 1, 64, 3, 100, 4};
        for (size_t start = 0, s = 0; start < whole.size(); ++s) {
            const uint32_t len = uint32_t(std::min<size_t>(sizes[s % std::size(sizes)], whole.size() - start));
            Signals in;
            for (uint32_t ch = 0; ch < 5; ++ch) {
                const auto& g = rig.generatorOutput(ch);
                in.emplace_back(g.begin() + long(start), g.begin() + long(start + len));
            }
            const auto out = RunOnce(*pieces, in, 1, len)[0];
            joined.insert(joined.end(), out.begin(), out.end());
            start += len;
        }
        ASSERT_EQ(joined.size(), whole.size());
        for (size_t k = 0; k < whole.size(); ++k)
            ASSERT_NEAR(joined[k], whole[k], 1e-6f) << k;
    }
}

}  // namespace
}  // namespace Quillon::dsp
