// Modulation matrix evaluation: the weighted sums through the remap curve,
// per voice and once for the mono destinations, the incremental requests,
// voices, focus voice, display values and mono sources.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "modulation/FastExp.h"
#include "tests/modulation/MatrixTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/UnitHarness.h"

namespace {

using namespace Quillon::test;
using Quillon::dsp::FastExp2;
using Quillon::dsp::FastExp2Lanes;

TEST(FastExp, ExactAtZeroAndCloseToTheLibraryElsewhere) {
    EXPECT_EQ(FastExp2(0.0f), 1.0f);
    float worst = 0.0f;
    for (float p = -40.0f; p <= 40.0f; p += 0.01f) {
        const float exact = std::exp2(p);
        worst = std::fmax(worst, std::fabs(FastExp2(p) - exact) / exact);
    }
    EXPECT_LT(worst, 1e-4f);
    // Safe form: out-of-range and NaN exponents stay finite and positive.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (const float p : {-1e30f, -200.0f, 130.0f, 1e30f, kNaN, std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(std::isfinite(FastExp2(p))) << p;
        EXPECT_GE(FastExp2(p), 0.0f) << p;
    }
}

// The four-lane exponential equals the scalar one bit for bit, on the scalar
// back end and on the native (SSE) one.
template <class O>
class FastExpLanes : public ::testing::Test {};
#if defined(__SSE2__)
using BackEnds = ::testing::Types<Quillon::simd::ScalarOps, Quillon::simd::SseOps>;
#else
using BackEnds = ::testing::Types<Quillon::simd::ScalarOps>;
#endif
TYPED_TEST_SUITE(FastExpLanes, BackEnds);

TYPED_TEST(FastExpLanes, EqualTheScalarFunction) {
    using O = TypeParam;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> inputs = {0.0f,   -0.0f,  1.0f,  -1.0f, 0.5f,     -0.5f,     -126.0f, -126.5f, 127.0f,
                                 127.9f, -1e30f, 1e30f, kNaN,  28.8539f, -28.8539f, 1e-8f,   -1e-8f};
    for (float p = -130.0f; p <= 130.0f; p += 0.0137f)
        inputs.push_back(p);
    while (inputs.size() % 4)
        inputs.push_back(0.25f);
    for (size_t i = 0; i < inputs.size(); i += 4) {
        float lanes[4];
        O::Store(lanes, FastExp2Lanes<O>(O::Load(&inputs[i])));
        for (size_t l = 0; l < 4; ++l) {
            const float scalar = FastExp2(inputs[i + l]);
            EXPECT_EQ(std::bit_cast<uint32_t>(lanes[l]), std::bit_cast<uint32_t>(scalar)) << inputs[i + l];
        }
    }
}

// One route from a per-voice source (3, velocity) into a per-voice
// destination (45), evaluated for voice 0.
struct RouteCase {
    float amount;
    float curve;
    float source;
    float expected;
    float tolerance;
};

class MatrixRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(MatrixRoute, ValueIsAmountTimesRemappedSource) {
    const RouteCase& c = GetParam();
    Matrix m;
    m.SetFocusVoice(0);
    m.ActivateVoice(0);
    m.SetParameterPlain(AmountId(3, 45), c.amount);
    m.SetParameterPlain(CurveId(3, 45), c.curve);
    SetVoiceSource(m, 0, 3, c.source);
    RunMatrixBlock(m);
    EXPECT_NEAR(VoiceValue(m, 0, 45), c.expected, c.tolerance);
    EXPECT_EQ(m.GetDisplayValue(45), VoiceValue(m, 0, 45));
}

// remap(x) = (e^(k x) - 1) / (e^k - 1); the fast exponential is good to
// about 1e-4 relative.
INSTANTIATE_TEST_SUITE_P(
    Curves, MatrixRoute,
    ::testing::Values(RouteCase{0.5f, 0.0f, 0.8f, 0.4f, 1e-7f},
                      // 0.5 x (e^2 - 1) / (e^4 - 1) = 0.5 x 0.1192
                      RouteCase{0.5f, 4.0f, 0.5f, 0.0596f, 1e-4f}, RouteCase{1.0f, 6.0f, 1.0f, 1.0f, 1e-6f},
                      RouteCase{-0.7f, 20.0f, 1.0f, -0.7f, 1e-6f}, RouteCase{1.0f, -4.0f, 1.0f, 1.0f, 1e-4f},
                      RouteCase{1.0f, 6.0f, 0.0f, 0.0f, 0.0f}, RouteCase{1.0f, -20.0f, 0.0f, 0.0f, 0.0f},
                      // A bipolar source below 0 is not mirrored.
                      RouteCase{1.0f, 6.0f, -1.0f, -0.00248f, 2e-5f}, RouteCase{1.0f, -4.0f, -1.0f, -54.6f, 0.02f},
                      RouteCase{-1.0f, 0.0f, 0.3f, -0.3f, 1e-7f}, RouteCase{0.0f, 8.0f, 0.9f, 0.0f, 0.0f}));

TEST(MatrixEvaluation, ActivationSwitchesAtOneHalf) {
    const struct {
        float activation;
        float expected;
    } cases[] = {{0.0f, 0.0f}, {0.49f, 0.0f}, {0.5f, 0.0f}, {0.5001f, 0.6f}, {1.0f, 0.6f}};
    for (const auto& c : cases) {
        Matrix m;
        m.SetFocusVoice(0);
        m.ActivateVoice(0);
        SetVoiceSource(m, 0, 3, 0.75f);
        m.SetParameterPlain(AmountId(3, 45), 0.8f);
        m.SetParameter(ActivationId(3, 45), c.activation);
        RunMatrixBlock(m);
        EXPECT_NEAR(VoiceValue(m, 0, 45), c.expected, 1e-6f) << c.activation;
        EXPECT_EQ(VoiceMarker(m, 0, 45), c.expected != 0.0f ? Matrix::kMarker : 0.0f) << c.activation;
    }
}

TEST(MatrixEvaluation, SumsEverySourceAndCancels) {
    Matrix m;
    m.SetFocusVoice(0);
    m.ActivateVoice(0);
    SetVoiceSource(m, 0, 1, 0.4f);
    SetVoiceSource(m, 0, 2, 0.4f);
    m.SetParameterPlain(AmountId(1, 30), 1.0f);
    m.SetParameterPlain(AmountId(2, 30), -1.0f);
    RunMatrixBlock(m);
    EXPECT_EQ(VoiceValue(m, 0, 30), 0.0f);
    // Every one of the 30 sources into one destination, with a curve each.
    Matrix all;
    all.SetFocusVoice(0);
    all.ActivateVoice(0);
    double expected = 0.0;
    for (uint32_t s = 0; s < Matrix::kNumSources; ++s) {
        const float x = 0.03f * float(s);
        const float k = float(s % 5) - 2.0f;  // -2..2, 0 straight
        const float a = 0.5f - 0.03f * float(s);
        all.SetParameterPlain(AmountId(s, 100), a);
        all.SetParameterPlain(CurveId(s, 100), k);
        if (all.IsSourceMono(s))
            SetMonoSource(all, s, x);
        else
            SetVoiceSource(all, 0, s, x);
        expected += double(a) * (k == 0.0f ? x : std::expm1(double(k) * x) / std::expm1(double(k)));
    }
    RunMatrixBlock(all);
    EXPECT_NEAR(VoiceValue(all, 0, 100), expected, 2e-4);
    // A destination nothing feeds is exactly 0 and carries no marker.
    EXPECT_EQ(VoiceValue(all, 0, 101), 0.0f);
    EXPECT_EQ(VoiceMarker(all, 0, 101), 0.0f);
}

// A fixture with four active voices, focus on voice 2, and the routes the
// tests below look at.
class MatrixVoices : public ::testing::Test {
protected:
    static constexpr uint32_t kVoiceDestination = 45;  // layer A filter cutoff, per voice
    static constexpr uint32_t kMonoDestination = 150;  // a master effect control, mono
    void SetUp() override {
        m.SetFocusVoice(2);
        for (uint32_t v = 0; v < 4; ++v)
            m.ActivateVoice(v);
        m.SetParameterPlain(AmountId(3, kVoiceDestination), 0.5f);  // velocity, per voice
        m.SetParameterPlain(AmountId(3, kMonoDestination), 1.0f);
        m.SetParameterPlain(AmountId(17, kVoiceDestination), 0.25f);  // a macro, mono source
        SetMonoSource(m, 17, 0.8f);
        for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
            SetVoiceSource(m, v, 3, 0.1f * float(v + 1));
        RunMatrixBlock(m);
    }
    Matrix m;
};

TEST_F(MatrixVoices, VoicesReadTheirOwnSourcesAndTheSharedOnes) {
    for (uint32_t v = 0; v < 4; ++v)
        EXPECT_NEAR(VoiceValue(m, v, kVoiceDestination), 0.5f * 0.1f * float(v + 1) + 0.25f * 0.8f, 1e-6f) << v;
    // Inactive voices are not evaluated.
    EXPECT_EQ(VoiceValue(m, 4, kVoiceDestination), 0.0f);
    // The mono destination follows the focus voice's per-voice source.
    EXPECT_NEAR(MonoValue(m, kMonoDestination), 0.3f, 1e-6f);
    EXPECT_NEAR(m.GetDisplayValue(kVoiceDestination), VoiceValue(m, 2, kVoiceDestination), 0.0f);
    EXPECT_EQ(m.GetDisplayValue(kMonoDestination), MonoValue(m, kMonoDestination));
    m.SetFocusVoice(0);
    EXPECT_NEAR(MonoValue(m, kMonoDestination), 0.1f, 1e-6f);
    EXPECT_EQ(m.GetDisplayValue(kVoiceDestination), VoiceValue(m, 0, kVoiceDestination));
}

TEST_F(MatrixVoices, MonoDestinationsAreNeverWrittenIntoVoiceBuffers) {
    // A sentinel in every voice buffer of every mono destination must survive
    // every operation that evaluates.
    constexpr float kSentinel = 777.0f;
    const auto mono = m.GetMonoDestinations();
    auto fill = [&] {
        mono.ForEach([&](uint32_t d) {
            for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
                m.GetVoiceDestinationBuffer(v, d).data[0] = kSentinel;
        });
    };
    auto untouched = [&] {
        bool ok = true;
        mono.ForEach([&](uint32_t d) {
            for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
                ok = ok && m.GetVoiceDestinationBuffer(v, d).data[0] == kSentinel;
        });
        return ok;
    };
    for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
        mono.ForEach([&](uint32_t d) { m.SetParameterPlain(AmountId(s, d), 0.01f * float(s + 1)); });
    fill();
    RunMatrixBlock(m);
    EXPECT_TRUE(untouched()) << "Process";
    RunMatrixBlock(m, 40);  // a new frame count recomputes everything
    EXPECT_TRUE(untouched()) << "all destinations";
    m.ActivateVoice(9);
    EXPECT_TRUE(untouched()) << "ActivateVoice";
    m.DeactivateVoice(9);
    EXPECT_TRUE(untouched()) << "DeactivateVoice";
    m.SetFocusVoice(3);
    EXPECT_TRUE(untouched()) << "SetFocusVoice";
    m.ComputeVoiceDestinations(1, decltype(mono)::All(), 1);
    EXPECT_TRUE(untouched()) << "ComputeVoiceDestinations";
    m.Init(64, 48000.0f);
    EXPECT_TRUE(untouched()) << "Init";
    EXPECT_NE(MonoValue(m, kMonoDestination), 0.0f);
}

TEST_F(MatrixVoices, OnlyDirtyOrChangedInputsAreRecomputedUntilTheFrameCountChanges) {
    const float before = VoiceValue(m, 0, kVoiceDestination);
    // Written without telling the matrix: the next block keeps the value.
    SetVoiceSource(m, 0, 3, 0.9f);
    RunMatrixBlock(m);
    EXPECT_EQ(VoiceValue(m, 0, kVoiceDestination), before);
    // A changed frame count recomputes every destination.
    RunMatrixBlock(m, 36);
    EXPECT_NEAR(VoiceValue(m, 0, kVoiceDestination), 0.5f * 0.9f + 0.2f, 1e-6f);
    // A source marked changed is picked up in the next block.
    SetVoiceSource(m, 1, 3, 0.0f);
    m.MarkSourceChanged(3);
    RunMatrixBlock(m, 36);
    EXPECT_NEAR(VoiceValue(m, 1, kVoiceDestination), 0.2f, 1e-6f);
    // Sources that change every block (the modulators) need no mark.
    m.SetParameterPlain(AmountId(5, 70), 1.0f);
    RunMatrixBlock(m, 36);
    SetVoiceSource(m, 2, 5, 0.33f);
    RunMatrixBlock(m, 36);
    EXPECT_NEAR(VoiceValue(m, 2, 70), 0.33f, 1e-7f);
}

TEST_F(MatrixVoices, DeactivatedVoicesAreZeroedButKeepTheirMarkers) {
    SetVoiceSource(m, 1, 5, 0.5f);
    m.DeactivateVoice(1);
    EXPECT_EQ(m.GetVoiceSourceBuffer(1, 3).data[0], 0.0f);
    EXPECT_EQ(m.GetVoiceSourceBuffer(1, 5).data[0], 0.0f);
    EXPECT_EQ(VoiceValue(m, 1, kVoiceDestination), 0.0f);
    EXPECT_EQ(VoiceMarker(m, 1, kVoiceDestination), Matrix::kMarker);
    EXPECT_EQ(m.GetMonoSourceBuffer(17).data[0], 0.8f);  // shared values stay
    // Not evaluated while inactive; evaluated at once when active again.
    SetVoiceSource(m, 1, 3, 0.6f);
    m.MarkSourceChanged(3);
    RunMatrixBlock(m);
    EXPECT_EQ(VoiceValue(m, 1, kVoiceDestination), 0.0f);
    m.ActivateVoice(1);
    EXPECT_NEAR(VoiceValue(m, 1, kVoiceDestination), 0.5f * 0.6f + 0.2f, 1e-6f);
}

TEST_F(MatrixVoices, WithoutFocusVoiceTheDisplayReadsTheMonoSources) {
    SetMonoSource(m, 3, 0.7f);
    m.SetFocusVoice(Matrix::kNoFocusVoice);
    EXPECT_NEAR(m.GetDisplayValue(kVoiceDestination), 0.5f * 0.7f + 0.2f, 1e-6f);
    EXPECT_NEAR(MonoValue(m, kMonoDestination), 0.7f, 1e-6f);
    // Voices still read their own values.
    EXPECT_NEAR(VoiceValue(m, 0, kVoiceDestination), 0.5f * 0.1f + 0.2f, 1e-6f);
}

TEST_F(MatrixVoices, WithNoActiveVoiceMonoDestinationsAndDisplayStillUpdate) {
    for (uint32_t v = 0; v < 4; ++v)
        m.DeactivateVoice(v);
    SetVoiceSource(m, 2, 3, 0.45f);
    m.MarkSourceChanged(3);
    RunMatrixBlock(m);
    EXPECT_NEAR(MonoValue(m, kMonoDestination), 0.45f, 1e-6f);
    EXPECT_EQ(m.GetDisplayValue(kMonoDestination), MonoValue(m, kMonoDestination));
}

TEST_F(MatrixVoices, MonoSourcesAreSharedByEveryVoice) {
    SetMonoSource(m, 3, 0.6f);
    m.SetSourceMono(3, true, false);
    RunMatrixBlock(m);  // the switch marks the source changed
    for (uint32_t v = 0; v < 4; ++v)
        EXPECT_NEAR(VoiceValue(m, v, kVoiceDestination), 0.5f * 0.6f + 0.2f, 1e-6f) << v;
    // Back to per voice, the mono value cleared when it became mono again.
    m.SetSourceMono(3, false, false);
    RunMatrixBlock(m);
    EXPECT_NEAR(VoiceValue(m, 3, kVoiceDestination), 0.5f * 0.4f + 0.2f, 1e-6f);
    m.SetSourceMono(3, true, true);
    EXPECT_EQ(m.GetMonoSourceBuffer(3).data[0], 0.0f);
    RunMatrixBlock(m);
    EXPECT_NEAR(VoiceValue(m, 3, kVoiceDestination), 0.2f, 1e-6f);
}

TEST_F(MatrixVoices, DestinationsMovedBetweenMonoAndPerVoiceAreRecomputed) {
    m.SetDestinationsMono(Matrix::DestinationSet::Range(kVoiceDestination, kVoiceDestination), true);
    EXPECT_TRUE(m.GetDirtyDestinations().Test(kVoiceDestination));
    RunMatrixBlock(m);
    EXPECT_NEAR(MonoValue(m, kVoiceDestination), 0.5f * 0.3f + 0.2f, 1e-6f);
    m.SetDestinationsMono(Matrix::DestinationSet::Range(kVoiceDestination, kVoiceDestination), false);
    SetVoiceSource(m, 0, 3, 0.9f);
    RunMatrixBlock(m);
    EXPECT_NEAR(VoiceValue(m, 0, kVoiceDestination), 0.5f * 0.9f + 0.2f, 1e-6f);
    // Moving a destination to where it already is marks nothing.
    RunMatrixBlock(m);
    m.SetDestinationsMono(Matrix::DestinationSet::Range(kMonoDestination, kMonoDestination), true);
    EXPECT_TRUE(m.GetDirtyDestinations().Empty());
}

// The voices evaluated four at a time equal the voice-by-voice evaluation
// exactly, for any number of active voices.
TEST_F(MatrixVoices, GroupedVoicesEqualVoiceByVoice) {
    for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
        for (uint32_t d : {14u, 45u, 57u, 70u, 99u})
            if ((s + d) % 3 != 0) {
                m.SetParameterPlain(AmountId(s, d), 0.9f - 0.06f * float(s));
                m.SetParameterPlain(CurveId(s, d), float(int(s % 9) - 4) * 2.5f);
            }
    for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
        for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
            SetVoiceSource(m, v, s, std::sin(0.7f * float(s) + 1.3f * float(v)));
    for (const uint32_t active : {1u, 3u, 5u, 7u, 16u}) {
        for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
            v < active ? m.ActivateVoice(v) : m.DeactivateVoice(v);
        for (uint32_t v = 0; v < active; ++v)
            for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
                SetVoiceSource(m, v, s, std::sin(0.7f * float(s) + 1.3f * float(v)));
        m.ComputeDestinations(Matrix::DestinationSet::All(), 44);
        std::vector<float> grouped;
        for (uint32_t v = 0; v < active; ++v)
            for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d)
                grouped.push_back(VoiceValue(m, v, d));
        size_t k = 0;
        for (uint32_t v = 0; v < active; ++v) {
            m.ComputeVoiceDestinations(v, Matrix::DestinationSet::All(), 44);
            for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d, ++k)
                ASSERT_EQ(std::bit_cast<uint32_t>(VoiceValue(m, v, d)), std::bit_cast<uint32_t>(grouped[k]))
                    << active << " voices, voice " << v << ", destination " << d;
        }
    }
}

TEST_F(MatrixVoices, TheAudioPathAllocatesNothing) {
    ScopedAllocationCounter counter;
    for (int block = 0; block < 4; ++block) {
        m.SetParameter(AmountId(7, 60), 0.25f * float(block));
        m.SetParameterPlain(CurveId(7, 60), float(block));
        m.SetParameterPlain(ActivationId(7, 60), float(block % 2));
        m.MarkSourceChanged(3);
        RunMatrixBlock(m, 44 - 4 * uint32_t(block));
        m.ActivateVoice(8);
        m.SetFocusVoice(8);
        m.SetSourceMono(2, block % 2 == 0, true);
        m.DeactivateVoice(8);
        m.SetFocusVoice(0);
        m.ComputeDestinations(Matrix::DestinationSet::All(), 44);
    }
    EXPECT_EQ(counter.Stop(), 0u);
}

// The shared unit harness on the matrix: the outputs are the evaluated
// values of one per-voice and one mono destination, held over the block.
struct MatrixHarness {
    using Unit = Matrix;
    static constexpr uint32_t kInputs = 0, kOutputs = 2;
    static constexpr uint32_t kVoiceDestination = 57, kMonoDestination = 160;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static std::vector<HarnessSetting> Settings() {
        // Amounts 0.3 .. 0.9 and curves around the knob centre.
        std::vector<HarnessSetting> s;
        for (uint32_t src : {1u, 3u, 5u, 17u, 26u}) {
            s.push_back({AmountId(src, kVoiceDestination), 0.65f + 0.05f * float(src % 5)});
            s.push_back({CurveId(src, kVoiceDestination), 0.4f + 0.04f * float(src % 5)});
            s.push_back({AmountId(src, kMonoDestination), 0.2f});
        }
        return s;
    }
    static void Start(Unit& m) {
        m.SetFocusVoice(0);
        for (uint32_t v = 0; v < 3; ++v)
            m.ActivateVoice(v);
        for (uint32_t s = 0; s < Matrix::kNumSources; ++s) {
            SetMonoSource(m, s, -0.9f + 0.06f * float(s));
            for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
                SetVoiceSource(m, v, s, 0.9f - 0.05f * float(s) - 0.01f * float(v));
        }
    }
    static bool RunBlock(Unit& m, const Quillon::dsp::ProcessContext& c) {
        Quillon::dsp::ProcessContext matrixContext = c;
        matrixContext.numInputs = matrixContext.numOutputs = 0;
        matrixContext.inputs = nullptr;
        matrixContext.outputs = nullptr;
        const bool result = m.RunBlock(matrixContext);
        for (uint32_t i = 0; i < c.numFrames; ++i) {
            c.outputs[0][i] = VoiceValue(m, 0, kVoiceDestination);
            c.outputs[1][i] = MonoValue(m, kMonoDestination);
        }
        return result;
    }
    static std::vector<uint32_t> ExtremeParameters() {
        std::vector<uint32_t> ids;
        for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
            for (uint32_t d : {kVoiceDestination, kMonoDestination})
                for (uint32_t id : {AmountId(s, d), ActivationId(s, d), CurveId(s, d)})
                    ids.push_back(id);
        return ids;
    }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Matrix, UnitHarness, ::testing::Types<MatrixHarness>);

}  // namespace
