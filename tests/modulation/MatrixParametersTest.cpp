// Modulation matrix parameters: names, the amount / switch / curve setters,
// the assignment bookkeeping they drive, listeners and markers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "basictools/math/mapping/PotardMappingUtils.h"
#include "dsp/framework/Module.h"
#include "tests/modulation/MatrixTestSupport.h"
#include "tests/support/ModulationFlatNames.h"

namespace {

using namespace Quillon::test;
using Quillon::dsp::ModulationsListener;
using Quillon::dsp::Module;
using Quillon::dsp::ParameterNameSink;

std::string NameOf(Module& module, uint32_t id) {
    char buffer[128];
    ParameterNameSink sink(buffer, sizeof(buffer));
    module.GetParameterName(id, sink);
    return std::string(sink.View());
}

// Names in the processor's flat id space; the matrix is the section's child
// from flat id 1242 on.
void ExpectFlatNames(Module& module, uint32_t moduleFirstFlatId) {
    for (const FlatName& n : kMatrixFlatNames)
        EXPECT_EQ(NameOf(module, n.flatId - moduleFirstFlatId), n.name) << "flat id " << n.flatId;
}

TEST(MatrixParameters, NamesAtTheirFlatIds) {
    Matrix m;
    EXPECT_EQ(m.GetNumParameters(), 15480u);
    ExpectFlatNames(m, kMatrixFirstFlatId);
    // Beyond the three blocks: no name.
    EXPECT_EQ(NameOf(m, 15480), "");
    // An unnamed matrix leaves out the prefix and its "_".
    Matrix unnamed("");
    EXPECT_EQ(NameOf(unnamed, 10351), "Dst2_Src2_RemapCurve");
}

struct RecordingListener final : ModulationsListener {
    void OnModulationAssigned(uint32_t s, uint32_t d, bool assigned) override { calls.emplace_back(s, d, assigned); }
    std::vector<std::tuple<uint32_t, uint32_t, bool>> calls;
};

class MatrixAssignments : public ::testing::Test {
protected:
    void SetUp() override {
        m.AddListener(&first);
        m.AddListener(&second);
        m.AddListener(&first);  // registered once only
    }
    void ExpectCalls(std::vector<std::tuple<uint32_t, uint32_t, bool>> expected) {
        EXPECT_EQ(first.calls, expected);
        EXPECT_EQ(second.calls, expected);
        first.calls.clear();
        second.calls.clear();
    }
    Matrix m;
    RecordingListener first, second;
};

TEST_F(MatrixAssignments, AmountChangesTellListenersOnlyWhenThePairFlips) {
    // Normalised 0.75 on the linear -1..+1 mapping is +0.5.
    m.SetParameter(AmountId(6, 70), 0.75f);
    EXPECT_FLOAT_EQ(m.GetAmount(6, 70), 0.5f);
    EXPECT_TRUE(m.IsAssigned(6, 70));
    ExpectCalls({{6, 70, true}});
    m.SetParameter(AmountId(6, 70), 1.0f);
    EXPECT_FLOAT_EQ(m.GetAmount(6, 70), 1.0f);
    ExpectCalls({});
    m.SetParameter(AmountId(6, 70), 0.5f);  // the knob centre: 0
    EXPECT_FALSE(m.IsAssigned(6, 70));
    ExpectCalls({{6, 70, false}});
    EXPECT_TRUE(m.GetModulatedDestinations().Empty());
}

TEST_F(MatrixAssignments, SwitchingOffKeepsTheAmount) {
    m.SetParameterPlain(AmountId(3, 45), -0.25f);
    ExpectCalls({{3, 45, true}});
    m.SetParameter(ActivationId(3, 45), 0.5f);  // exactly 0.5 is off
    EXPECT_FALSE(m.IsActivated(3, 45));
    EXPECT_FALSE(m.IsAssigned(3, 45));
    EXPECT_EQ(m.GetEffectiveAmount(3, 45), 0.0f);
    EXPECT_FLOAT_EQ(m.GetParameterValue(AmountId(3, 45)), -0.25f);
    EXPECT_EQ(m.GetParameter(ActivationId(3, 45)), 0.0f);
    ExpectCalls({{3, 45, false}});
    m.SetParameter(ActivationId(3, 45), 0.0f);  // already off
    ExpectCalls({});
    m.SetParameter(ActivationId(3, 45), 0.51f);
    EXPECT_FLOAT_EQ(m.GetEffectiveAmount(3, 45), -0.25f);
    ExpectCalls({{3, 45, true}});
    // An amount set while the pair is off takes effect when it is on again.
    m.SetParameterPlain(ActivationId(3, 45), 0.0f);
    m.SetParameterPlain(AmountId(3, 45), 0.75f);
    EXPECT_EQ(m.GetEffectiveAmount(3, 45), 0.0f);
    m.SetParameterPlain(ActivationId(3, 45), 1.0f);
    EXPECT_FLOAT_EQ(m.GetEffectiveAmount(3, 45), 0.75f);
    ExpectCalls({{3, 45, false}, {3, 45, true}});
}

TEST_F(MatrixAssignments, CurvesNeverChangeAssignments) {
    m.SetParameterPlain(CurveId(9, 12), 5.0f);
    m.SetParameterPlain(AmountId(9, 12), 0.5f);
    m.SetParameterPlain(CurveId(9, 12), -5.0f);
    ExpectCalls({{9, 12, true}});
    EXPECT_TRUE(m.GetDirtyDestinations().Test(12));
}

TEST(MatrixParameters, SmallCurvesAreStoredStraight) {
    Matrix m;
    const struct {
        float set, stored;
    } cases[] = {{0.0005f, 0.0f}, {-0.001f, 0.0f}, {0.0011f, 0.0011f}, {-0.002f, -0.002f}, {19.5f, 19.5f}};
    for (const auto& c : cases) {
        m.SetParameterPlain(CurveId(0, 0), 7.0f);
        m.SetParameterPlain(CurveId(0, 0), c.set);
        EXPECT_EQ(m.GetCurve(0, 0), c.stored) << c.set;
    }
    m.SetParameterPlain(CurveId(0, 0), 0.0004f);
    EXPECT_FLOAT_EQ(m.GetParameter(CurveId(0, 0)), 0.5f);  // the knob centre
}

TEST(MatrixParameters, NormalisedValuesRoundTripThroughTheSectionsCurveMapping) {
    Matrix m;
    Quillon::MappingTools::PotardMappingVariant bipolar;
    // Bipolar exponential, curve 6, over -20..+20: fine resolution around 0.
    Quillon::MappingTools::CreatePotardMapping(bipolar, 5, -1, -20.0f, 20.0f, 6.0f, 0.0f);
    m.SetCurveMapping(bipolar);
    for (const float x : {0.0f, 0.1f, 0.3f, 0.5f, 0.62f, 0.9f, 1.0f}) {
        m.SetParameter(AmountId(4, 33), x);
        m.SetParameter(CurveId(4, 33), x);
        EXPECT_NEAR(m.GetParameter(AmountId(4, 33)), x, 1e-5f);
        // Curves within 0.001 of straight snap to the knob centre.
        if (std::fabs(m.GetCurve(4, 33)) > 0.0f)
            EXPECT_NEAR(m.GetParameter(CurveId(4, 33)), x, 1e-4f);
        else
            EXPECT_FLOAT_EQ(m.GetParameter(CurveId(4, 33)), 0.5f);
    }
    m.SetParameter(CurveId(4, 33), 1.0f);
    EXPECT_NEAR(m.GetCurve(4, 33), 20.0f, 1e-4f);
    m.SetParameter(CurveId(4, 33), 0.75f);  // 20 (e^3 - 1) / (e^6 - 1)
    EXPECT_NEAR(m.GetCurve(4, 33), 20.0f * std::expm1(3.0f) / std::expm1(6.0f), 1e-4f);
}

TEST(MatrixParameters, NewCurveMappingClampsStoredCurves) {
    Matrix m;
    m.SetParameterPlain(CurveId(2, 100), 35.0f);
    m.SetParameterPlain(CurveId(2, 101), -12.0f);
    RunMatrixBlock(m);  // takes the dirty marks
    Quillon::MappingTools::PotardMappingVariant narrow;
    Quillon::MappingTools::CreatePotardMapping(narrow, 1, -1, -10.0f, 10.0f, 0.0f, 0.0f);
    narrow.SetInverted(true);
    m.SetCurveMapping(narrow);
    EXPECT_FALSE(m.GetCurveMapping().IsInverted());
    EXPECT_EQ(m.GetCurve(2, 100), 10.0f);
    EXPECT_EQ(m.GetCurve(2, 101), -10.0f);
    EXPECT_TRUE(m.GetDirtyDestinations().Test(100));
    EXPECT_TRUE(m.GetDirtyDestinations().Test(101));
}

TEST(MatrixParameters, BadValuesAndIdsChangeNothing) {
    Matrix m;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    m.SetParameterPlain(AmountId(1, 1), 0.5f);
    m.SetParameterPlain(CurveId(1, 1), 3.0f);
    for (const uint32_t id : {AmountId(1, 1), ActivationId(1, 1), CurveId(1, 1)}) {
        EXPECT_FALSE(m.SetParameter(id, kNaN));
        EXPECT_FALSE(m.SetParameterPlain(id, kNaN));
        EXPECT_FALSE(m.SetParameterPlain(id, kInf));
        EXPECT_FALSE(m.SetParameterPlain(id, -kInf));
    }
    EXPECT_EQ(m.GetAmount(1, 1), 0.5f);
    EXPECT_TRUE(m.IsActivated(1, 1));
    EXPECT_EQ(m.GetCurve(1, 1), 3.0f);
    // Normalised values outside 0..1 clamp to the ends of the range.
    m.SetParameter(AmountId(1, 2), 7.0f);
    EXPECT_EQ(m.GetAmount(1, 2), 1.0f);
    m.SetParameter(AmountId(1, 2), -3.0f);
    EXPECT_EQ(m.GetAmount(1, 2), -1.0f);
    // Ids beyond the matrix: accepted, ignored, read as 0.
    EXPECT_TRUE(m.SetParameter(15480, 1.0f));
    EXPECT_TRUE(m.SetParameterPlain(99999, 1.0f));
    EXPECT_EQ(m.GetParameter(15480), 0.0f);
    EXPECT_EQ(m.GetParameterValue(15480), 0.0f);
}

TEST(MatrixParameters, PlainValuesByIdFollowTheBlocks) {
    Matrix m;
    m.SetParameterPlain(AmountId(29, 171), -0.75f);
    m.SetParameterPlain(ActivationId(29, 171), 0.0f);
    m.SetParameterPlain(CurveId(29, 171), -6.5f);
    EXPECT_EQ(m.GetParameterValue(AmountId(29, 171)), -0.75f);
    EXPECT_EQ(m.GetParameterValue(ActivationId(29, 171)), 0.0f);
    EXPECT_EQ(m.GetParameterValue(ActivationId(28, 171)), 1.0f);
    EXPECT_EQ(m.GetParameterValue(CurveId(29, 171)), -6.5f);
}

// Markers after Init: 1.23456 exactly for destinations some source feeds with
// a non-zero effective amount, 0 for every other, in every voice buffer and
// the mono buffer.
TEST(MatrixMarkers, MarkExactlyTheModulatedDestinations) {
    Matrix m;
    m.SetParameterPlain(AmountId(5, 70), 0.5f);     // per-voice destination
    m.SetParameterPlain(AmountId(26, 150), -1.0f);  // mono destination
    m.SetParameterPlain(AmountId(27, 92), 0.3f);
    m.SetParameterPlain(ActivationId(27, 92), 0.0f);  // switched off: unassigned
    m.SetParameterPlain(CurveId(8, 10), 4.0f);        // a curve alone assigns nothing
    m.Init(48, 48000.0f);
    for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d) {
        const float expected = (d == 70 || d == 150) ? Matrix::kMarker : 0.0f;
        for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
            ASSERT_EQ(VoiceMarker(m, v, d), expected) << "voice " << v << " destination " << d;
        ASSERT_EQ(MonoMarker(m, d), expected) << "destination " << d;
        ASSERT_EQ(m.IsParameterModulated(d), expected != 0.0f) << d;
    }
    // The marker of a destination whose last route goes away is cleared by
    // the next block.
    m.SetParameterPlain(AmountId(5, 70), 0.0f);
    RunMatrixBlock(m);
    EXPECT_EQ(VoiceMarker(m, 3, 70), 0.0f);
    EXPECT_EQ(MonoMarker(m, 70), 0.0f);
    EXPECT_FALSE(m.IsParameterModulated(70));
    EXPECT_EQ(MonoMarker(m, 150), Matrix::kMarker);
}

TEST(MatrixMarkers, BuffersKeepOneValuePerBlockWhateverTheBlockSize) {
    Matrix m;
    for (const uint32_t block : {4u, 44u, 45u, 1024u, 4096u}) {
        m.Init(block, 96000.0f);
        EXPECT_EQ(m.GetBufferLength(), 1u);
        EXPECT_EQ(m.GetVoiceSourceBuffer(15, 29).length, 1u);
        EXPECT_EQ(m.GetMonoDestinationBuffer(171).length, 1u);
        EXPECT_EQ(m.GetVoiceDestinationBuffer(15, 171).length, 1u);
    }
    // Layout: a destination's marker sits right before its sample, and
    // consecutive destinations are two floats apart.
    EXPECT_EQ(m.GetVoiceDestinationBuffer(0, 1).data - m.GetVoiceDestinationBuffer(0, 0).data, 2);
    EXPECT_EQ(m.GetVoiceDestinationBuffer(1, 0).data - m.GetVoiceDestinationBuffer(0, 171).data, 2);
    EXPECT_EQ(m.GetVoiceSourceBuffer(1, 0).data - m.GetVoiceSourceBuffer(0, 29).data, 1);
}

}  // namespace
