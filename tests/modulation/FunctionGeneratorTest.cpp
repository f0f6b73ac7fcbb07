// Function generator: slew figures (audio and control rate, split blocks), the
// one-shot hold, "GateOut", the gate-off feedback, the restart value, the
// "Scale" input, observers, and the shared unit harness.
#include "modulation/FunctionGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/modulation/ModulatorRig.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::dsp {
namespace {

using test::ModulatorRig;
using Fg = FunctionGenerator<64, false>;
using H = Fg::Helper;

// Drives one generator through a rig of its own. The defaults make a block 48 frames at 48 kHz,
// that is 1 ms, so block counts in the tests read as milliseconds. The tests set parameters and
// points first, then call Init, then Run.
struct Gen {
    explicit Gen(float rate = 48000.0f, uint32_t block = 48) : fg(std::make_unique<Fg>()), rate_(rate), block_(block) {}
    // A separate init size lets a test set the generator up for one block size and then feed it
    // shorter blocks, as the 44 and 20 frame slew case does.
    void Init(uint32_t initBlock = 0) { fg->Init(initBlock ? initBlock : block_, rate_); }
    // Points (x, y) from point 0 on; the last one is the last active point.
    void Points(const std::vector<std::pair<float, float>>& points) {
        // The parameter holds an index, not a count, so three points give 2. The list must hold at
        // least one point, because the subtraction is unsigned.
        fg->SetParameterPlain(H::Id(H::kLastActivePointIndex), float(points.size() - 1));
        for (uint32_t i = 0; i < points.size(); ++i) {
            fg->SetParameterPlain(H::PointXId(i), points[i].first);
            fg->SetParameterPlain(H::PointYId(i), points[i].second);
            // A tension belongs to the segment between point i and the next, so three points have
            // tensions 0 and 1 and the last point has none. A value of 0 keeps the segment
            // straight.
            if (i + 1 < points.size())
                fg->SetParameterPlain(H::TensionId(i), 0.0f);
        }
    }
    // Returns the samples of this call alone, block after block, while the gate values pile up in
    // the member across calls. Passing 0 frames means the usual block length.
    std::vector<float> Run(uint32_t blocks, uint32_t frames = 0) {
        std::vector<float> v;
        const uint32_t n = frames ? frames : block_;
        for (uint32_t b = 0; b < blocks; ++b) {
            rig.Run(*fg, n, rate_);
            for (uint32_t i = 0; i < n; ++i)
                v.push_back(rig.Out(0, i));
            // Read after the block has run, so entry b tells what the generator reported for block
            // b, counted from construction.
            gate.push_back(fg->GetParameterValue(Fg::kGateOut));
        }
        return v;
    }
    std::unique_ptr<Fg> fg;
    ModulatorRig rig{2, 1, 512};
    std::vector<float> gate;
    float rate_;
    uint32_t block_;
};

// Pins the numeric ids. With 64 points the runs are X at 21 to 84, Y at 85 to 148, 63 tensions at
// 149 to 211 and the random offsets at 212 to 339; seven more end at 346, which gives 347. The
// names count from 1.
TEST(FunctionGenerator, ParameterLayout) {
    Fg fg;
    EXPECT_EQ(fg.GetNumParameters(), 347u);
    EXPECT_EQ(fg.GetName(), "MultiPointEnvelope");
    EXPECT_EQ(fg.GetNumInputs(), 2u);
    EXPECT_EQ(fg.GetNumOutputs(), 1u);
    const std::pair<uint32_t, const char*> names[] = {{14, "LastActivePointIndex"},
                                                      {17, "Scale"},
                                                      {21, "PointX1"},
                                                      {84, "PointX64"},
                                                      {85, "PointY1"},
                                                      {149, "Tension1"},
                                                      {211, "Tension63"},
                                                      {212, "RandomX1"},
                                                      {339, "RandomY64"},
                                                      {340, "CntrlSrc"},
                                                      {341, "OutputValue"},
                                                      {342, "Smooth"},
                                                      {343, "Destination"},
                                                      {344, "Amount"},
                                                      {345, "GateOut"},
                                                      {346, "ConfResetToLastAfterOneIsFinished"}};
    for (const auto& [id, name] : names)
        EXPECT_EQ(fg.params[id].GetName(), name) << "id " << id;
    EXPECT_EQ(fg.GetParameterValue(Fg::kConfResetToLastAfterOneIsFinished), 1.0f);
    EXPECT_NEAR(fg.GetParameterValue(Fg::kSmooth), 0.00001f, 1e-9f);
    // The record's default is -1; the restart at construction reports the output, 0.
    EXPECT_EQ(fg.GetParameterValue(Fg::kOutputValue), 0.0f);
    // Index 2 means that a fresh generator has three active points.
    EXPECT_EQ(fg.GetParameterValue(H::Id(H::kLastActivePointIndex)), 2.0f);
}

// One slew figure. The time for a jump of 1 is 0.3 x smooth x rate in frames, for example 0.3 x
// 0.5 x 48000 = 7200, and the step is the reciprocal, multiplied by the frames per block at
// control rate.
struct SlewCase {
    float rate;
    bool controlRate;
    // The size given to Init, while the next field is the number of frames really run per block.
    // They differ in the last case to show that the step follows the latter.
    uint32_t initBlock;
    uint32_t block;
    float smooth;
    double expectedStep;   // largest change per computed sample
    double samplesToJump;  // frames a jump of 1 takes (0: within the first sample)
};

class FunctionGeneratorSlew : public ::testing::TestWithParam<SlewCase> {};

// A flat curve at 0 jumps to 1: the output slews there at 1 / (0.3 "Smooth")
// per second, in steps of the computed samples.
TEST_P(FunctionGeneratorSlew, JumpOfOne) {
    const SlewCase& c = GetParam();
    Gen g(c.rate, c.block);
    g.fg->SetParameterPlain(IGenerator::kMode, 1.0f);
    g.fg->SetParameterPlain(IGenerator::kControlRate, c.controlRate ? 1.0f : 0.0f);
    g.fg->SetParameterPlain(Fg::kSmooth, c.smooth);
    // Both points share one height, so the curve has the same value at any phase and the rate
    // plays no part in the result.
    g.Points({{0.0f, 0.0f}, {1.0f, 0.0f}});
    g.Init(c.initBlock);
    // One block at the old level settles the output at 0 and gives the generator a real frame
    // count to work the slew step out from.
    g.Run(1);
    EXPECT_NEAR(g.fg->GetSlewStep(), c.expectedStep, c.expectedStep * 1e-4);
    // Moving both points together keeps the curve flat, so what the output does from here on is
    // the work of the slew alone.
    g.fg->SetParameterPlain(H::PointYId(0), 1.0f);
    g.fg->SetParameterPlain(H::PointYId(1), 1.0f);
    uint64_t frames = 0;
    // The block limit ends the loop even if the output stays below 1.
    for (uint32_t b = 0; b < 100000 && g.fg->GetOutput() < 1.0f; ++b) {
        g.Run(1);
        frames += g.block_;
    }
    // At 44 frames, 13230 / 44 is 300.7, so 301 blocks or 13244 frames are needed. At 20 frames it
    // is 661.5, so 662 blocks or 13240 frames. Both lie within one block above the exact time.
    if (c.controlRate) {
        // Whole blocks: the jump ends in the block that covers its time.
        EXPECT_LE(double(frames), c.samplesToJump + c.block);
        EXPECT_GE(double(frames), c.samplesToJump);
    } else {
        // The output reached 1 somewhere in the last block, so the count is the frames before that
        // block plus the position inside it. For 13230 samples that is 13200 + 29 + 1.
        const double firstFrame = double(frames - g.block_);
        const float* out = g.rig.OutBuffer(0);
        uint32_t k = 0;
        while (out[k] < 1.0f)
            ++k;
        // At the minimum smooth the step is larger than 1 and the jump is over on the first
        // sample, hence the floor of 1. The two samples of slack cover rounding in the accumulated
        // steps.
        EXPECT_NEAR(firstFrame + k + 1, std::max(c.samplesToJump, 1.0), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Figures, FunctionGeneratorSlew,
                         ::testing::Values(
                             // "Smooth" at its minimum: about 7.56 per sample at 44.1 kHz, so the output
                             // equals the curve on every sample.
                             SlewCase{44100.0f, false, 44, 44, 0.00001f, 1.0 / (44100.0 * 0.000003), 0.0},
                             // "Smooth" 1: a jump of 1 takes 0.3 s, 13230 samples at 44.1 kHz.
                             SlewCase{44100.0f, false, 44, 44, 1.0f, 1.0 / (44100.0 * 0.3), 13230.0},
                             SlewCase{48000.0f, false, 48, 48, 0.5f, 1.0 / (48000.0 * 0.15), 7200.0},
                             // Control rate, 44-frame blocks: 44 times the per-sample step per block.
                             SlewCase{44100.0f, true, 44, 44, 1.0f, 44.0 / (44100.0 * 0.3), 13230.0},
                             // Control rate with blocks shorter than the block size: the step follows
                             // the frames actually processed, so the jump takes the same 0.3 s.
                             SlewCase{44100.0f, true, 44, 20, 1.0f, 20.0 / (44100.0 * 0.3), 13230.0}));

// The rising segment moves by 1 / 288 = 0.0035 per sample and the falling one by 0.8 / 672 =
// 0.0012. Both exceed the tolerance of 0.001, so an output late by a single sample would fail.
TEST(FunctionGenerator, MinimumSmoothFollowsTheCurveEverySample) {
    Gen g;
    g.fg->SetParameterPlain(IGenerator::kMode, 1.0f);
    g.fg->SetParameterPlain(IGenerator::kRateUnSynced, 50.0f);
    g.Points({{0.0f, 0.0f}, {0.3f, 1.0f}, {1.0f, 0.2f}});
    g.Init();
    // 40 blocks are 1920 samples, two full cycles. The stride of 37 does not divide 960, so the
    // second cycle is probed at other phases than the first.
    const std::vector<float> v = g.Run(40);
    // Straight segments: 0 -> 1 over 0.3, 1 -> 0.2 over 0.7; 50 Hz = 960 samples a cycle.
    for (size_t k = 0; k < v.size(); k += 37) {
        const double phase = std::fmod(double(k) / 960.0, 1.0);
        const double expected = phase < 0.3 ? phase / 0.3 : 1.0 - 0.8 * (phase - 0.3) / 0.7;
        EXPECT_NEAR(v[k], expected, 1e-3) << "sample " << k;
    }
}

// The mode is left at its default, which this test relies on being the one-shot. The last point
// lies at 0.7, before the cycle's end, so the hold has to keep its value and not run on.
TEST(FunctionGenerator, OneShotHoldsTheLastPointAndClosesTheGate) {
    Gen g;
    g.fg->SetParameterPlain(IGenerator::kControlRate, 1.0f);
    g.fg->SetParameterPlain(IGenerator::kRateUnSynced, 100.0f);  // 10 blocks a cycle
    g.Points({{0.0f, 0.0f}, {0.5f, 1.0f}, {0.7f, 0.3f}});
    g.Init();
    g.fg->SetParameter(IGenerator::kGateIn, 1.0f);
    std::vector<float> out;
    for (int b = 0; b < 30; ++b) {
        g.Run(1);
        out.push_back(g.rig.Out(0));
    }
    EXPECT_EQ(g.gate[0], 0.0f) << "the block that begins the cycle";
    for (int b = 1; b < 10; ++b)
        EXPECT_EQ(g.gate[b], 1.0f) << "block " << b;
    // Block b starts at phase b / 10, so block 5 falls exactly on the middle point.
    EXPECT_NEAR(out[5], 1.0f, 1e-4f);
    // Block 10, where the cycle runs out, is left unchecked; from block 11 on both the closed gate
    // and the held value must be stable.
    for (int b = 11; b < 30; ++b) {
        EXPECT_EQ(g.gate[b], 0.0f) << "block " << b;
        EXPECT_NEAR(out[b], 0.3f, 1e-6f) << "block " << b;
    }
    EXPECT_TRUE(g.fg->IsFinished());
    // A new gate runs the cycle again.
    g.fg->SetParameter(IGenerator::kGateIn, 0.0f);
    // A block with the gate low lets the generator see the fall, so that the next 1 counts as a
    // rising edge.
    g.Run(1);
    g.fg->SetParameter(IGenerator::kGateIn, 1.0f);
    g.Run(3);
    EXPECT_FALSE(g.fg->IsFinished());
    // The first of the three blocks begins the cycle and reports 0, so the last one must show 1
    // again.
    EXPECT_EQ(g.gate.back(), 1.0f);
}

// 48000 / 250 is 192 frames, or 4 blocks, so the cycles start exactly on block edges. No points
// are set, since the gate depends on the phase and not on the curve.
TEST(FunctionGenerator, CyclingGateOutMarksBlocksThatBeginACycle) {
    Gen g;
    g.fg->SetParameterPlain(IGenerator::kMode, 1.0f);
    g.fg->SetParameterPlain(IGenerator::kControlRate, 1.0f);
    g.fg->SetParameterPlain(IGenerator::kRateUnSynced, 250.0f);  // 4 blocks a cycle
    g.Init();
    g.Run(16);
    for (size_t b = 0; b < g.gate.size(); ++b)
        EXPECT_EQ(g.gate[b], b % 4 == 0 ? 0.0f : 1.0f) << "block " << b;
}

TEST(FunctionGenerator, FallingGateClearsTheSegmentFeedback) {
    Gen g;
    g.fg->SetParameterPlain(IGenerator::kMode, 1.0f);
    g.fg->SetParameterPlain(IGenerator::kRateUnSynced, 10.0f);
    g.Points({{0.0f, 0.0f}, {0.5f, 1.0f}, {1.0f, 0.0f}});
    g.Init();
    g.fg->SetParameter(IGenerator::kGateIn, 1.0f);
    g.Run(130);  // 0.13 s: phase 0.3
    // Phase 0.3 in a segment from 0 to 0.5 is 0.3 / 0.5 = 0.6 of the way. The last computed sample
    // lies one step earlier, at about 0.5996, which the tolerance allows.
    EXPECT_NEAR(g.fg->GetParameterValue(H::Id(H::kFeedbackPositionInSegment)), 0.6f, 1e-3f);
    EXPECT_EQ(g.fg->GetParameterValue(H::Id(H::kFeedbackNextPoint)), 1.0f);
    g.fg->SetParameter(IGenerator::kGateIn, 0.0f);
    // Parameters are updated without rendering a block, so no new samples can write the feedback
    // again before it is read.
    g.fg->UpdateParameters(g.rig.Context(48));
    EXPECT_EQ(g.fg->GetParameterValue(H::Id(H::kFeedbackPositionInSegment)), 0.0f);
    EXPECT_EQ(g.fg->GetParameterValue(H::Id(H::kFeedbackNextPoint)), 0.0f);
}

// At smooth 1 the output moves by 1 / 14400 per sample, about 0.0033 per block. Climbing from 0 to
// 0.8 would take 240 blocks, so seeing 0.8 at once proves that the output was placed there.
TEST(FunctionGenerator, RestartStartsFromTheCurveAtPhaseZero) {
    Gen g;
    g.fg->SetParameterPlain(IGenerator::kMode, 1.0f);
    g.fg->SetParameterPlain(Fg::kSmooth, 1.0f);  // slow enough to see where the output starts
    g.Points({{0.0f, 0.0f}, {1.0f, 0.0f}});
    g.Init();
    g.Run(4);
    EXPECT_EQ(g.rig.Out(0), 0.0f);
    g.fg->SetParameterPlain(H::PointYId(0), 0.8f);
    g.fg->SetParameterPlain(H::PointYId(1), 0.8f);
    g.fg->Reset(true);
    g.Run(1);
    EXPECT_FLOAT_EQ(g.rig.Out(0), 0.8f) << "a reset takes the restart value from the current curve";
    EXPECT_FLOAT_EQ(g.fg->GetParameterValue(Fg::kOutputValue), 0.8f);
    // A gate restart goes back to the value of the last reset.
    g.fg->SetParameterPlain(H::PointYId(0), 0.1f);
    g.fg->SetParameterPlain(H::PointYId(1), 0.1f);
    // Ten blocks at that pace lower the output by about 0.033, enough to tell it apart from 0.8
    // but far from reaching 0.1.
    g.Run(10);
    EXPECT_LT(g.rig.Out(0), 0.8f);
    g.fg->SetParameter(IGenerator::kGateIn, 1.0f);
    g.Run(1);
    // The curve is at 0.1 by now, so 0.8 can come only from the stored restart value. The
    // tolerance leaves room for one slew step of 0.00007.
    EXPECT_NEAR(g.rig.Out(0), 0.8f, 1e-4f);
}

// The sum is formed on the normalised scale, where 0.75 maps to 2 x 0.75 - 1 = 0.5. Offsetting the
// plain value instead would give 0.75.
TEST(FunctionGenerator, ScaleInputAddsToTheKnob) {
    Gen g;
    g.fg->SetParameterPlain(IGenerator::kMode, 1.0f);
    g.Points({{0.0f, 1.0f}, {1.0f, 1.0f}});
    g.rig.Modulate(Fg::kScaleInput, -0.25f);  // normalised 1 - 0.25: plain 0.5
    g.Init();
    g.Run(2);
    EXPECT_FLOAT_EQ(g.rig.Out(0), 0.5f);
    // The same number without the modulation mark must be ignored, which brings back the full
    // level of the knob.
    g.rig.Unmodulated(Fg::kScaleInput, -0.25f);
    g.Run(2);
    EXPECT_FLOAT_EQ(g.rig.Out(0), 1.0f);
}

// Counts the notifications and keeps the latest one, so a test can check both how often it was
// told and with what.
struct CountingObserver final : ParameterObserver {
    void OnParameterChanged(uint32_t index, float normalised) override {
        ++calls;
        lastIndex = index;
        lastValue = normalised;
    }
    int calls = 0;
    uint32_t lastIndex = 0;
    float lastValue = 0.0f;
};

TEST(FunctionGenerator, ObserversHearEveryWrite) {
    // Declared outside the inner scope so that they outlive the generator; the checks after the
    // scope read what its destructor left in them.
    CountingObserver a, b;
    {
        Fg fg;
        fg.AddObserver(a);
        fg.AddObserver(b);
        EXPECT_EQ(a.subject, &fg);
        fg.SetParameter(H::PointYId(0), 0.5f);
        EXPECT_EQ(a.calls, 1);
        fg.SetParameter(H::PointYId(0), 0.5f);
        EXPECT_EQ(a.calls, 2) << "told whether the value changed or not";
        fg.SetParameterPlain(Fg::kSmooth, 1.0f);
        EXPECT_EQ(b.lastIndex, uint32_t(Fg::kSmooth));
        EXPECT_FLOAT_EQ(b.lastValue, 1.0f);
        const int before = a.calls;
        fg.Evaluate(0.5f);  // feedback writes are told too
        // One evaluation makes two feedback writes, and each is announced.
        EXPECT_EQ(a.calls, before + 2);
        EXPECT_EQ(b.calls, a.calls);
        fg.RemoveObserver(b);
        EXPECT_EQ(b.subject, nullptr);
        fg.SetParameter(H::PointYId(1), 0.2f);
        EXPECT_EQ(b.calls, a.calls - 1) << "a removed observer hears nothing";
        EXPECT_FALSE(fg.SetParameter(H::PointYId(1), NAN));
    }
    // This observer was never removed by hand, so the generator's destructor has to clear its
    // links; otherwise it would keep pointing at a dead object.
    EXPECT_EQ(a.subject, nullptr) << "detached when the generator goes";
    EXPECT_EQ(a.next, nullptr);
}

}  // namespace
}  // namespace Quillon::dsp

// ---------------------------------------------------------------- shared harness

namespace {

using Fg = Quillon::dsp::FunctionGenerator<64, false>;
using H = Fg::Helper;
using Quillon::dsp::IGenerator;
using Quillon::test::HarnessJump;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// Cycling at 1 Hz through four points with mixed tensions, slewed at 0.03 s per
// unit: curve edits, scale and range changes move the output by at most
// 1 / (0.03 x rate) per sample.
struct FunctionGeneratorHarness {
    using Unit = Fg;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    // The index is given on the normalised scale: 3.5 / 64 is the middle of step 3 of 64, which
    // makes point 3 the last of four and keeps clear of rounding at the step edges.
    static std::vector<HarnessSetting> Settings() {
        return {{IGenerator::kMode, 0.5f}, {IGenerator::kRateUnSynced, 1.0f},
                {Fg::kSmooth, 0.1f},       {H::Id(H::kLastActivePointIndex), 3.5f / 64.0f},
                {H::PointXId(1), 0.3f},    {H::PointYId(1), 0.9f},
                {H::PointXId(2), 0.7f},    {H::PointYId(2), 0.2f},
                {H::PointYId(3), 0.6f},    {H::TensionId(0), 0.5f},
                {H::TensionId(1), 0.502f}, {H::TensionId(2), 0.45f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    // Marks the inputs as modulated but fills them with 0, so the modulated path runs while the
    // values stay those of the settings.
    static bool FillInput(InputBlock& b) {
        *b.marker = 1.23456f;
        std::fill(b.data, b.data + b.frames, 0.0f);
        return true;
    }
    // Each entry is an id with a start and an end value. Where an id also appears in the settings,
    // the start repeats that setting. The last entry shrinks the curve to a single point while it
    // is running.
    static std::vector<HarnessJump> Jumps() {
        return {{H::Id(H::kScale), 1.0f, 0.0f},
                {H::Id(H::kBipolar), 0.0f, 1.0f},
                {H::PointYId(1), 0.9f, 0.0f},
                {H::Id(H::kTensionMode), 0.0f, 1.0f},
                {H::Id(H::kLastActivePointIndex), 3.5f / 64.0f, 0.0f}};
    }
};

}  // namespace

namespace Quillon::test {
// The instantiation has to stand in the namespace in which the typed suite was registered, which
// is why the file leaves the anonymous one first.
INSTANTIATE_TYPED_TEST_SUITE_P(FunctionGenerator, UnitHarness, ::testing::Types<FunctionGeneratorHarness>);
}  // namespace Quillon::test
