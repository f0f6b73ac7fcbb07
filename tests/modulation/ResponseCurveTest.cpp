// Response curves (the four-point breakpoint curve): a table of evaluations over
// straight, exponential and S-shaped segments with their tension extremes, the
// output mapping, point preparation, the feedback records, the construction
// defaults, and the shared unit harness.
#include "modulation/FunctionTool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/UnitHarness.h"

namespace Quillon::dsp {
namespace {

using Curve = FunctionTool<4, false>;
using Setting = std::pair<uint32_t, float>;  // id, plain value

constexpr uint32_t kLast = Curve::kLastActivePointIndex;
constexpr uint32_t kBipolar = Curve::kBipolar;
constexpr uint32_t kScale = Curve::kScale;
constexpr uint32_t kMode = Curve::kTensionMode;
constexpr uint32_t X(uint32_t point) { return Curve::PointXId(point); }
constexpr uint32_t Y(uint32_t point) { return Curve::PointYId(point); }
constexpr uint32_t T(uint32_t segment) { return Curve::TensionId(segment); }

void Apply(Curve& c, const std::vector<Setting>& settings) {
    for (const auto& [id, value] : settings)
        c.SetParameterPlain(id, value);
    c.UpdateParameters(ProcessContext{});
    c.SetAllParametersChanged(false);
}

// Points (0, 0) and (1, 1), one straight segment.
std::vector<Setting> Line(std::vector<Setting> extra = {}) {
    std::vector<Setting> s = {{kLast, 1}, {X(0), 0}, {Y(0), 0}, {X(1), 1}, {Y(1), 1}, {T(0), 0}};
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
}

struct CurveCase {
    const char* name;
    std::vector<Setting> settings;
    float x;
    float expected;
    float position;
    float next;
    float tolerance = 1e-5f;
};

class ResponseCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(ResponseCurve, Evaluate) {
    const CurveCase& c = GetParam();
    Curve curve("Velo_Curve");
    curve.Init(44, 44100.0f);
    Apply(curve, c.settings);
    EXPECT_NEAR(curve.Evaluate(c.x), c.expected, c.tolerance);
    EXPECT_NEAR(curve.GetParameterValue(Curve::kFeedbackPositionInSegment), c.position, 1e-5f);
    EXPECT_EQ(curve.GetParameterValue(Curve::kFeedbackNextPoint), c.next);
}

// expm1(w s) / expm1(w): the exponential shape at s.
float Exp(float w, float s) { return std::expm1(w * s) / std::expm1(w); }

const CurveCase kCases[] = {
    // Construction defaults: (0, 0), (0, 0), (1, 0) with tensions at -1000.
    {"DefaultsReadZero", {}, 0.3f, 0.0f, 0.3f, 2},
    {"DefaultsReadZeroAtTheTop", {}, 1.0f, 0.0f, 1.0f, 2},
    // One active point: a constant, position 1, next point 0.
    {"OnePointIsConstant", {{kLast, 0}, {Y(0), 0.7f}}, 0.2f, 0.7f, 1.0f, 0},
    {"StraightLine", Line(), 0.25f, 0.25f, 0.25f, 1},
    {"NegativeScaleInverts", Line({{kScale, -1}}), 0.25f, 0.75f, 0.25f, 1},
    {"NegativeHalfScale", Line({{kScale, -0.5f}}), 0.25f, 0.375f, 0.25f, 1},
    {"BipolarCentres", Line({{kBipolar, 1}}), 0.25f, -0.5f, 0.25f, 1},
    {"BipolarHalfScale", Line({{kBipolar, 1}, {kScale, 0.5f}}), 1.0f, 0.5f, 1.0f, 1},
    {"BelowZeroReadsAsZero", Line(), -0.5f, 0.0f, 0.0f, 1},
    {"AtOrBeyondTheLastPoint", Line(), 1.5f, 1.0f, 1.0f, 1},
    // The last point sits at X = 1 whatever its record says; a straight segment
    // runs over those prepared positions like a shaped one.
    {"LastPointPulledToOne", Line({{X(1), 0.5f}}), 0.25f, 0.25f, 0.25f, 1},
    {"LastPointPulledToOneNearTheEnd", Line({{X(1), 0.5f}}), 0.9f, 0.9f, 0.9f, 1},
    {"LastPointPulledToOneAtTheEnd", Line({{X(1), 0.5f}}), 1.0f, 1.0f, 1.0f, 1},
    // Exponential mode.
    {"ExpTensionHoldsAtTop", Line({{T(0), 1000}}), 0.99f, 0.0f, 0.99f, 1},
    {"ExpTensionJumpsAtBottom", Line({{T(0), -1000}}), 0.01f, 1.0f, 0.01f, 1},
    {"ExpTensionJustBelowTop", Line({{T(0), 999}}), 0.5f, 0.0f, 0.5f, 1},
    {"ExpNegativeRisesFast", Line({{T(0), -5}}), 0.5f, Exp(-5, 0.5f), 0.5f, 1},
    {"ExpPositiveStartsSlow", Line({{T(0), 5}}), 0.5f, 1.0f - Exp(-5, 0.5f), 0.5f, 1},
    {"ExpFallingSegment", {{kLast, 1}, {Y(0), 1}, {Y(1), 0}, {T(0), -5}}, 0.5f, 1.0f - Exp(-5, 0.5f), 0.5f, 1},
    {"ExpNearlyStraight", Line({{T(0), 0.00009f}}), 0.3f, 0.3f, 0.3f, 1},
    // S-shaped mode: a raised cosine at tension 0, sharpened by |tension|.
    {"SMidpoint", Line({{kMode, 1}}), 0.5f, 0.5f, 0.5f, 1, 2e-4f},
    {"SQuarter", Line({{kMode, 1}}), 0.25f, 0.14645f, 0.25f, 1, 2e-4f},
    {"SQuarterTensionMinusOne", Line({{kMode, 1}, {T(0), -1}}), 0.25f, 0.2557f, 0.25f, 1, 2e-4f},
    {"STensionTopHolds", Line({{kMode, 1}, {T(0), 1000}}), 0.9f, 0.0f, 0.9f, 1, 1e-4f},
    {"STensionBottomJumps", Line({{kMode, 1}, {T(0), -1000}}), 0.1f, 1.0f, 0.1f, 1, 1e-4f},
    {"SEnd", Line({{kMode, 1}}), 0.9999f, 1.0f, 0.9999f, 1, 2e-4f},
    // Any other mode value reads 0.
    {"UnknownModeReadsZero", Line({{kMode, 2}}), 0.5f, 0.0f, 0.5f, 1},
    // Two points at the same X: the zero-width segment is skipped and an input
    // exactly there takes the later point's segment.
    {"SharedXTakesTheLaterSegment",
     {{kLast, 3}, {X(1), 0.5f}, {Y(1), 0.2f}, {X(2), 0.5f}, {Y(2), 0.8f}, {Y(3), 1}, {T(0), 0}, {T(1), 0}, {T(2), 0}},
     0.5f,
     0.8f,
     0.0f,
     3},
    {"SharedXBefore",
     {{kLast, 3}, {X(1), 0.5f}, {Y(1), 0.2f}, {X(2), 0.5f}, {Y(2), 0.8f}, {Y(3), 1}, {T(0), 0}, {T(1), 0}, {T(2), 0}},
     0.25f,
     0.1f,
     0.5f,
     1},
    // X records out of order are made non-decreasing.
    {"OutOfOrderX",
     {{kLast, 3}, {X(1), 0.6f}, {Y(1), 0.5f}, {X(2), 0.4f}, {Y(2), 0.8f}, {Y(3), 1}, {T(0), 0}, {T(1), 0}, {T(2), 0}},
     0.8f,
     0.9f,
     0.5f,
     3},
};

INSTANTIATE_TEST_SUITE_P(Table, ResponseCurve, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CurveCase>& info) { return std::string(info.param.name); });

TEST(ResponseCurveTables, PreparedPoints) {
    Curve curve("AT_Curve");
    curve.Init(44, 44100.0f);  // every record counts as changed once
    Apply(curve, {});
    EXPECT_EQ(curve.GetLastIndex(), 2u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(curve.GetPointY(i), 0.0f);
    EXPECT_EQ(curve.GetPointX(0), 0.0f);
    EXPECT_EQ(curve.GetPointX(1), 0.0f);
    EXPECT_EQ(curve.GetPointX(2), 1.0f);

    Apply(curve, {{kLast, 3}, {X(0), 0.3f}, {X(1), 0.6f}, {X(2), 0.4f}, {X(3), 0.2f}});
    EXPECT_EQ(curve.GetPointX(0), 0.0f) << "the first point sits at 0";
    EXPECT_EQ(curve.GetPointX(1), 0.6f);
    EXPECT_EQ(curve.GetPointX(2), 0.6f) << "made non-decreasing";
    EXPECT_EQ(curve.GetPointX(3), 1.0f) << "the last active point sits at 1";
    EXPECT_EQ(curve.GetInverseWidth(1), 0.0f) << "a zero width has no slope";
}

// A straight segment agrees with a barely curved one: the straight line runs
// over the prepared positions, not over the raw records.
TEST(ResponseCurveTables, StraightAndShapedSegmentsAgree) {
    for (const float rawLastX : {1.0f, 0.5f}) {
        Curve straight("S"), curved("C");
        Apply(straight, Line({{X(1), rawLastX}}));
        Apply(curved, Line({{X(1), rawLastX}, {T(0), 0.0002f}}));
        for (float x = 0.0f; x <= 1.0f; x += 0.05f)
            EXPECT_NEAR(straight.Evaluate(x), curved.Evaluate(x), 1e-3f) << "x " << x;
    }
}

// The curves a fresh processor holds read a constant: velocity through
// "Velo_Curve" is 0 and inverted velocity 1 for every note until a preset sets
// the curve (kept as built: see the class comment).
TEST(ResponseCurveTables, FreshVelocityCurveIsConstantUntilSet) {
    Curve velocity("Velo_Curve");
    velocity.Init(44, 44100.0f);
    velocity.UpdateParameters(ProcessContext{});
    for (int v = 1; v <= 127; v += 7) {
        const float source = velocity.Evaluate(float(v) / 127.0f);
        EXPECT_EQ(source, 0.0f);
        EXPECT_EQ(1.0f - source, 1.0f);
    }
    Apply(velocity, Line());
    for (int v = 1; v <= 127; v += 7)
        EXPECT_NEAR(velocity.Evaluate(float(v) / 127.0f), float(v) / 127.0f, 1e-6f);
}

TEST(ResponseCurveTables, EvaluationMarksNothingChanged) {
    Curve curve("MW_Curve");
    Apply(curve, Line());
    curve.Evaluate(0.3f);
    EXPECT_FALSE(curve.AnyParameterChanged()) << "feedback writes are plain values, not changes";
    EXPECT_EQ(curve.GetParameterValue(Curve::kFeedbackPositionInSegment), 0.3f);
    curve.SetParameterPlain(Y(1), 0.5f);
    EXPECT_TRUE(curve.AnyParameterChanged());
    curve.UpdateParameters(ProcessContext{});
    EXPECT_NEAR(curve.Evaluate(1.0f), 0.5f, 1e-6f);
}

TEST(ResponseCurveTables, ParameterLayout) {
    Curve curve("KBD_Curve");
    EXPECT_EQ(curve.GetNumParameters(), 26u);
    EXPECT_EQ(curve.GetNumInputs(), 0u);
    EXPECT_EQ(curve.GetNumOutputs(), 0u);
    const std::pair<uint32_t, const char*> names[] = {{0, "LastActivePointIndex"},
                                                      {1, "RandomAmount"},
                                                      {2, "Bipolar"},
                                                      {3, "Scale"},
                                                      {4, "FeedbackNextPoint"},
                                                      {5, "FeedbackPositionInSegment"},
                                                      {6, "TensionMode"},
                                                      {7, "PointX1"},
                                                      {10, "PointX4"},
                                                      {11, "PointY1"},
                                                      {14, "PointY4"},
                                                      {15, "Tension1"},
                                                      {17, "Tension3"},
                                                      {18, "RandomX1"},
                                                      {22, "RandomY1"},
                                                      {25, "RandomY4"}};
    for (const auto& [id, name] : names)
        EXPECT_EQ(curve.params[id].GetName(), name) << "id " << id;
    EXPECT_EQ(curve.GetParameterValue(kLast), 2.0f);
    EXPECT_EQ(curve.GetParameterValue(kScale), 1.0f);
    EXPECT_EQ(curve.GetParameterValue(T(0)), -1000.0f);
    EXPECT_EQ(curve.GetParameter(T(0)), 0.0f);
}

}  // namespace
}  // namespace Quillon::dsp

// ---------------------------------------------------------------- shared harness

namespace {

using Curve = Quillon::dsp::FunctionTool<4, false>;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// A curve is passive; the harness drives it as its callers do: one update per
// block, then an evaluation per sample of the input (a ramp from -0.2 to 1.2,
// or full-scale noise in the extremes test).
struct ResponseCurveHarness {
    using Unit = Curve;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Velo_Curve"); }
    static std::vector<HarnessSetting> Settings() {
        return {{Curve::kLastActivePointIndex, 0.99f},
                {Curve::PointXId(1), 0.3f},
                {Curve::PointYId(1), 0.8f},
                {Curve::PointXId(2), 0.6f},
                {Curve::PointYId(2), 0.4f},
                {Curve::PointYId(3), 1.0f},
                {Curve::TensionId(0), 0.5f},
                {Curve::TensionId(1), 0.3f},
                {Curve::TensionId(2), 0.7f}};
    }
    static constexpr uint32_t kInputs = 1, kOutputs = 1, kAudioInputs = 1;
    static bool FillInput(InputBlock& b) {
        for (uint32_t i = 0; i < b.frames; ++i) {
            const double t = double((b.firstFrame + i) % 1000) / 1000.0;
            b.data[i] = float(1.4 * t - 0.2);
        }
        return true;
    }
    static bool RunBlock(Unit& u, const Quillon::dsp::ProcessContext& c) {
        Quillon::dsp::ProcessContext none = c;
        none.numInputs = 0;
        none.numOutputs = 0;
        const bool result = u.RunBlock(none);
        for (uint32_t i = 0; i < c.numFrames; ++i)
            c.outputs[0][i] = u.Evaluate(c.inputs[0][i]);
        return result;
    }
};

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(ResponseCurve, UnitHarness, ::testing::Types<ResponseCurveHarness>);
}  // namespace Quillon::test
