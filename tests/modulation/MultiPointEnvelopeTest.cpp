// Multi-point envelope: sustain, gate-off before the sustain point, release from
// the output at gate-off (also with a scaled output), loops with and without the
// end-gap hold, the idle and finished states, envelope mode off, the per-voice
// bank, and the shared unit harness.
#include "modulation/MultiPointEnvelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "tests/modulation/ModulatorRig.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::dsp {
namespace {

using test::ModulatorRig;
using Env = MultiPointEnvelope<64>;
using H = FunctionGenerator<64, false>::Helper;

// 48 frames at 48 kHz last 1 ms, and 10 Hz for 1 ms is 0.01 of a cycle. The block indices and
// expected values in the tests follow from this, so changing either constant means recomputing
// them.
constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// Control rate, 10 Hz: the phase advances 0.01 per block, so block b runs at
// phase b / 100 from the gate on.
struct Envelope {
    Envelope() : env(std::make_unique<Env>()) {
        env->SetParameterPlain(IGenerator::kControlRate, 1.0f);
        env->SetParameterPlain(IGenerator::kRateUnSynced, 10.0f);
    }
    // Give at least one point: size() is unsigned, so an empty list would wrap around in size() -
    // 1 instead of giving -1.
    void Points(const std::vector<std::pair<float, float>>& points) {
        env->SetParameterPlain(H::Id(H::kLastActivePointIndex), float(points.size() - 1));
        for (uint32_t i = 0; i < points.size(); ++i) {
            env->SetParameterPlain(H::PointXId(i), points[i].first);
            env->SetParameterPlain(H::PointYId(i), points[i].second);
            // n points bound n - 1 segments, so the last point gets no tension. Plain tension 0
            // makes each segment a straight line, which the expected values assume.
            if (i + 1 < points.size())
                env->SetParameterPlain(H::TensionId(i), 0.0f);
        }
    }
    void Init() { env->Init(kBlock, kRate); }
    // Takes effect between blocks: the next recorded block is the first one run with the new gate.
    void Gate(bool on) { env->SetParameter(IGenerator::kGateIn, on ? 1.0f : 0.0f); }
    // Appends one entry to each of the three histories, so the same index b means the same block
    // in all of them. Only the first sample of the block is kept as its output, while the gate and
    // hold states are read after the block has run.
    float Block() {
        rig.Run(*env, kBlock, kRate);
        out.push_back(rig.Out(0));
        gateOut.push_back(env->GetParameterValue(FunctionGenerator<64, false>::kGateOut));
        loopHolding.push_back(env->IsLoopHolding());
        return out.back();
    }
    void Blocks(uint32_t n) {
        for (uint32_t b = 0; b < n; ++b)
            Block();
    }
    std::unique_ptr<Env> env;
    // The rig's buffers start zeroed, marker included, so both inputs are present but unassigned
    // unless a test calls Modulate.
    ModulatorRig rig{2, 1, kBlock};
    std::vector<float> out, gateOut;
    std::vector<bool> loopHolding;
};

// Points (0, 0), (0.5, 1), (1, 0); the last one sits at 0.95 after the end gap.
const std::vector<std::pair<float, float>> kTriangle = {{0.0f, 0.0f}, {0.5f, 1.0f}, {1.0f, 0.0f}};

TEST(MultiPointEnvelope, ConstructionAndLayout) {
    Env env;
    EXPECT_EQ(env.GetNumParameters(), 351u);
    EXPECT_EQ(env.params[347].GetName(), "LoopOn");
    EXPECT_EQ(env.params[350].GetName(), "EnvMode");
    EXPECT_EQ(env.GetParameterValue(Env::kEnvMode), 1.0f);
    EXPECT_EQ(env.GetParameterValue(Env::kSustainPoint), 1.0f);
    EXPECT_EQ(env.GetParameterValue(IGenerator::kMode), 0.0f);
    env.Init(kBlock, kRate);
    // No block is run here, so the parameter update is called directly with a default context
    // before the state is queried.
    env.UpdateParameters(ProcessContext{});
    EXPECT_TRUE(env.IsEnvelopeActive());
    EXPECT_TRUE(env.IsFinished()) << "idle until the gate rises";
}

TEST(MultiPointEnvelope, SustainHoldsAndTheReleasePlaysTheRest) {
    Envelope e;
    e.Points(kTriangle);
    // Sustain points count from 1, so 2 is the peak at (0.5, 1), which is index 1 in the point
    // accessors.
    e.env->SetParameterPlain(Env::kSustainPoint, 2.0f);
    e.Init();
    // Two idle blocks shift everything after them: phase 0 falls on index 2, hence the "2 +" in
    // the indices below.
    e.Blocks(2);
    EXPECT_EQ(e.gateOut.back(), 0.0f) << "idle";
    EXPECT_EQ(e.env->GetPointX(2), 0.95f) << "end gap";
    e.Gate(true);
    e.Blocks(120);
    EXPECT_NEAR(e.out[2 + 20], 0.4f, 1e-4f) << "rising at phase 0.2";
    // Phase 0.5 is reached 50 blocks after the gate, so from index 52 on the output must stay on
    // the peak for the rest of the 120 blocks.
    for (size_t b = 2 + 50; b < e.out.size(); ++b) {
        EXPECT_FLOAT_EQ(e.out[b], 1.0f) << "holding, block " << b;
        EXPECT_EQ(e.gateOut[b], 1.0f);
    }
    EXPECT_EQ(e.env->GetParameterValue(H::Id(H::kFeedbackNextPoint)), 2.0f);
    // The position must stay at 0 while holding, although blocks keep running.
    EXPECT_EQ(e.env->GetParameterValue(H::Id(H::kFeedbackPositionInSegment)), 0.0f);
    e.Gate(false);
    e.Blocks(60);
    // From phase 0.5 down to 0 at 0.95, 0.45 of phase later.
    const size_t release = 122;
    // The release starts at 2 + 120 = 122, and its first block is already one step past the
    // sustain point: 1 - 0.01 / 0.45 = 0.978. Index release + 44 is the 45th step, 0.45 of phase,
    // which lands on the last point.
    EXPECT_NEAR(e.out[release], 1.0f - 0.01f / 0.45f, 1e-4f);
    EXPECT_NEAR(e.out[release + 22], 1.0f - 0.23f / 0.45f, 1e-4f);
    EXPECT_NEAR(e.out[release + 44], 0.0f, 1e-4f);
    EXPECT_EQ(e.gateOut[release + 44], 1.0f);
    EXPECT_EQ(e.gateOut[release + 45], 0.0f) << "finished once past the last point";
    EXPECT_EQ(e.out.back(), 0.0f);
}

TEST(MultiPointEnvelope, GateFallingBeforeTheSustainPointReleasesFromTheOutput) {
    for (const float scale : {1.0f, 0.5f, -0.5f}) {
        SCOPED_TRACE(::testing::Message() << "scale " << scale);
        Envelope e;
        e.Points(kTriangle);
        e.env->SetParameterPlain(Env::kSustainPoint, 2.0f);
        e.env->SetParameterPlain(H::Id(H::kScale), scale);
        e.Init();
        e.Gate(true);
        // Blocks 0 to 20 leave the last output at phase 0.20, well before the sustain point at
        // 0.5.
        e.Blocks(21);
        const float curve = 0.4f;  // at phase 0.2
        // A negative scale flips the curve and shifts it back up by its size: at -0.5, 0.4 becomes
        // -0.2 + 0.5 = 0.3. At 0.5 it is simply 0.2.
        const float atGateOff = scale >= 0.0f ? curve * scale : curve * scale - scale;
        EXPECT_NEAR(e.out.back(), atGateOff, 1e-4f);
        e.Gate(false);
        e.Blocks(50);
        EXPECT_TRUE(e.env->IsReleased());
        // The start must be 0.4 for every scale, since the release line is scaled again on its way
        // out. Storing the scaled output would apply the scale twice and make the output jump at
        // gate-off.
        EXPECT_NEAR(e.env->GetReleaseStart(), curve, 1e-5f) << "the output converted back to the curve";
        // The phase jumps to 0.5 and the line runs from 0.4 to 0 over 0.45.
        auto mapped = [&](float v) { return scale >= 0.0f ? v * scale : v * scale - scale; };
        EXPECT_NEAR(e.out[21], mapped(curve * (1.0f - 0.01f / 0.45f)), 1e-4f) << "continues, no jump";
        // For scale -0.5 the last point's 0 comes out as 0.5, so a finished release does not
        // always mean a silent output.
        EXPECT_NEAR(e.out[21 + 44], mapped(0.0f), 1e-4f) << "reaches the last point's value at its position";
        EXPECT_EQ(e.gateOut[21 + 44], 1.0f);
        EXPECT_EQ(e.gateOut[21 + 45], 0.0f);
    }
}

TEST(MultiPointEnvelope, LoopToTheEndGapPointHoldsBeforeEachJump) {
    Envelope e;
    // The last value, 0.35, differs from the first point's 0, so the hold and the jump back can be
    // told apart in the output.
    e.Points({{0.0f, 0.0f}, {0.5f, 1.0f}, {1.0f, 0.35f}});
    e.env->SetParameterPlain(Env::kLoopOn, 1.0f);
    e.env->SetParameterPlain(Env::kLoopStartPoint, 1.0f);
    e.env->SetParameterPlain(Env::kSustainPoint, 3.0f);
    e.Init();
    e.Gate(true);
    e.Blocks(400);
    // This index counts from 0, so 2 is the same point as sustain point 3.
    EXPECT_TRUE(e.env->IsPulledBackByEndGap(2));
    // Each pass: phases 0 .. 0.94 on the curve, then 0.05 of phase (5 blocks) at
    // the sustain value, then back to the first point.
    std::vector<size_t> holdStarts;
    // Collects the first block of each hold by looking for a change from not holding to holding.
    for (size_t b = 1; b < e.out.size(); ++b)
        if (e.loopHolding[b] && !e.loopHolding[b - 1])
            holdStarts.push_back(b);
    // An assertion that stops the test, since holdStarts[0] is read next.
    ASSERT_GE(holdStarts.size(), 3u);
    // Blocks 0 to 94 play the curve and 95 to 99 hold, so the jump lands on block 100 and a pass
    // takes 100 blocks.
    EXPECT_EQ(holdStarts[0], 95u);
    for (size_t i = 1; i < holdStarts.size(); ++i)
        EXPECT_EQ(holdStarts[i] - holdStarts[i - 1], 100u);
    for (const size_t start : holdStarts) {
        // The hold starting at block 395 is cut off by the end of the 400 recorded blocks;
        // checking it would read past the end of the vectors.
        if (start + 5 >= e.out.size())
            break;
        // Phase 0.94 is 0.44 into the 0.45 long fall from 1 to 0.35, giving about 0.364, just
        // above the held value.
        EXPECT_NEAR(e.out[start - 1], 1.0f - 0.65f * 0.44f / 0.45f, 1e-4f) << "on the curve at phase 0.94";
        for (size_t b = start; b < start + 5; ++b) {
            EXPECT_TRUE(e.loopHolding[b]) << "block " << b;
            EXPECT_EQ(e.out[b], 0.35f) << "block " << b;
        }
        EXPECT_FALSE(e.loopHolding[start + 5]);
        EXPECT_EQ(e.out[start + 5], 0.0f) << "back at the first point";
        EXPECT_NEAR(e.out[start + 6], 0.02f, 1e-4f);
    }
    EXPECT_EQ(e.gateOut.back(), 1.0f);
}

TEST(MultiPointEnvelope, LoopToAUserPointAt095JumpsWithoutHolding) {
    // The last point sits at 0.99, so nothing is pulled back; the sustain point
    // the user put at 0.95 is an ordinary loop end.
    Envelope e;
    e.Points({{0.0f, 0.0f}, {0.5f, 1.0f}, {0.95f, 0.6f}, {0.99f, 0.0f}});
    e.env->SetParameterPlain(Env::kLoopOn, 1.0f);
    e.env->SetParameterPlain(Env::kLoopStartPoint, 1.0f);
    e.env->SetParameterPlain(Env::kSustainPoint, 3.0f);
    e.Init();
    e.Gate(true);
    e.Blocks(400);
    EXPECT_FALSE(e.env->IsPulledBackByEndGap(2));
    std::vector<size_t> restarts;
    for (size_t b = 1; b < e.out.size(); ++b) {
        EXPECT_FALSE(e.loopHolding[b]) << "no hold at the sustain value, block " << b;
        // The first point is exactly 0 and the loop arrives there from about 0.61, so a zero after
        // a non-zero block marks a jump. The start at block 0 is not counted.
        if (e.out[b] == 0.0f && e.out[b - 1] != 0.0f)
            restarts.push_back(b);
    }
    ASSERT_GE(restarts.size(), 3u);
    for (size_t i = 1; i < restarts.size(); ++i)
        EXPECT_EQ(restarts[i] - restarts[i - 1], 95u);
}

TEST(MultiPointEnvelope, LoopStartAtTheSustainPointHoldsThere) {
    Envelope e;
    e.Points(kTriangle);
    e.env->SetParameterPlain(Env::kLoopOn, 1.0f);
    // Start and end are the same point, so the loop has no length and must act as a plain sustain.
    // The peak is reached at block 50; checking from 60 skips the rise.
    e.env->SetParameterPlain(Env::kLoopStartPoint, 2.0f);
    e.env->SetParameterPlain(Env::kSustainPoint, 2.0f);
    e.Init();
    e.Gate(true);
    e.Blocks(200);
    for (size_t b = 60; b < e.out.size(); ++b)
        EXPECT_FLOAT_EQ(e.out[b], 1.0f) << "block " << b;
    // The curve is evaluated at the sustain point, which reports its segment.
    EXPECT_EQ(e.env->GetParameterValue(H::Id(H::kFeedbackNextPoint)), 2.0f);
    EXPECT_EQ(e.env->GetParameterValue(H::Id(H::kFeedbackPositionInSegment)), 0.0f);
}

TEST(MultiPointEnvelope, SustainPointBeyondTheActivePointsHoldsAtZero) {
    Envelope e;
    // No point has the value 0, so the zeros expected from the very first block cannot come from
    // the curve.
    e.Points({{0.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, 0.8f}});
    e.env->SetParameterPlain(Env::kSustainPoint, 5.0f);
    e.Init();
    e.Gate(true);
    e.Blocks(30);
    for (size_t b = 0; b < e.out.size(); ++b)
        EXPECT_EQ(e.out[b], 0.0f) << "block " << b;
}

TEST(MultiPointEnvelope, LastSustainPointEndsTheEnvelopeWhenTheGateFalls) {
    Envelope e;
    e.env->SetParameterPlain(H::Id(H::kLastActivePointIndex), 63.0f);
    e.env->SetParameterPlain(H::PointXId(63), 1.0f);
    e.env->SetParameterPlain(H::PointYId(63), 1.0f);
    // The expected value treats the curve as one straight line from 0 up to the last of the 64
    // points, so the segment leading into that point gets tension 0.
    e.env->SetParameterPlain(H::TensionId(62), 0.0f);
    e.env->SetParameterPlain(Env::kSustainPoint, 64.0f);
    e.Init();
    e.Gate(true);
    e.Blocks(30);
    // The 30th block runs at phase 0.29, and the end gap puts the top of the line at 0.95: 0.29 /
    // 0.95 = 0.305.
    EXPECT_NEAR(e.out.back(), 0.29f / 0.95f, 1e-4f);
    // Nothing follows the last point, so there is no release to play and the envelope finishes at
    // once, though phase 0.29 is far from its sustain point.
    e.Gate(false);
    e.Blocks(5);
    EXPECT_TRUE(e.env->IsFinished());
    for (size_t b = 30; b < 35; ++b) {
        EXPECT_EQ(e.gateOut[b], 0.0f);
        // One block of the rise is 0.01 / 0.95 = 0.0105, so the tolerance admits one further step
        // but not two.
        EXPECT_NEAR(e.out[b], e.out[29], 0.011f) << "stays where it ended";
    }
}

TEST(MultiPointEnvelope, EnvelopeOffOrCyclingRunsAsTheFunctionGenerator) {
    for (const bool envModeOff : {true, false}) {
        SCOPED_TRACE(envModeOff ? "EnvMode 0" : "EnvMode 1, Mode 1");
        Envelope e;
        e.Points({{0.0f, 0.0f}, {0.5f, 1.0f}, {1.0f, 0.6f}});
        // Sustain point 2 would freeze the output at 1 from phase 0.5 on if the envelope were
        // active, so any movement after that shows it is ignored.
        e.env->SetParameterPlain(Env::kSustainPoint, 2.0f);
        if (envModeOff)
            e.env->SetParameterPlain(Env::kEnvMode, 0.0f);
        else
            e.env->SetParameterPlain(IGenerator::kMode, 1.0f);
        e.Init();
        e.Gate(true);
        e.Blocks(250);
        EXPECT_FALSE(e.env->IsEnvelopeActive());
        EXPECT_EQ(e.env->GetEndGap(), 0.0f);
        EXPECT_EQ(e.env->GetPointX(2), 1.0f);
        if (!envModeOff) {
            // Without the end gap a cycle is the full 100 blocks, so each block is compared with
            // the one a cycle later.
            for (size_t b = 20; b + 100 < e.out.size(); ++b)
                EXPECT_NEAR(e.out[b + 100], e.out[b], 1e-5f) << "cycles, no hold; block " << b;
            // Phase 0.8 is 0.6 of the way from the peak at 0.5 to the last point at 1, and the
            // fall is 0.4: 1 - 0.24 = 0.76.
            EXPECT_NEAR(e.out[80], 1.0f - 0.4f * 0.6f, 1e-4f);
        } else {
            EXPECT_TRUE(e.env->IsFinished()) << "one-shot function: one cycle";
            EXPECT_NEAR(e.out.back(), 0.6f, 1e-5f);
        }
    }
}

TEST(MultiPointEnvelope, ANewGateRestartsAFinishedEnvelope) {
    Envelope e;
    e.Points(kTriangle);
    e.env->SetParameterPlain(Env::kSustainPoint, 2.0f);
    e.Init();
    e.Gate(true);
    e.Blocks(20);
    e.Gate(false);
    // A release from before the sustain point takes 45 steps, so 60 blocks are enough to finish
    // it.
    e.Blocks(60);
    EXPECT_EQ(e.gateOut.back(), 0.0f);
    e.Gate(true);
    // Eleven blocks reach phase 0.10, and 0.1 / 0.5 = 0.2: the curve starts over from its first
    // point, not from where the earlier release began or ended.
    e.Blocks(11);
    EXPECT_EQ(e.gateOut.back(), 1.0f);
    EXPECT_FALSE(e.env->IsReleased());
    EXPECT_NEAR(e.out.back(), 0.2f, 1e-4f) << "rising again at phase 0.1";
}

// ---------------------------------------------------------------- per-voice bank

TEST(MultiPointEnvelopeBank, SharedParametersAndPerVoiceGates) {
    engine::MultiPointEnvelopeBank bank("Function1");
    EXPECT_EQ(bank.GetNumInputs(), 34u);
    EXPECT_EQ(bank.GetNumOutputs(), 17u);
    EXPECT_EQ(test::NameOfParameter(bank, Env::kSustainPoint), "Function1_MultiPointEnvelope_SustainPoint");
    // The valid ids are 0 to 350. The first id past them must be refused by both setters and read
    // as 0.
    EXPECT_FALSE(bank.SetParameter(351, 0.5f));
    EXPECT_FALSE(bank.SetParameterPlain(351, 0.5f));
    EXPECT_EQ(bank.GetParameter(351), 0.0f);

    bank.SetParameterPlain(IGenerator::kControlRate, 1.0f);
    bank.SetParameterPlain(IGenerator::kRateUnSynced, 10.0f);
    bank.SetParameterPlain(H::PointXId(1), 0.5f);
    bank.SetParameterPlain(H::PointYId(1), 1.0f);
    bank.SetParameterPlain(H::PointXId(2), 1.0f);
    bank.SetParameterPlain(H::TensionId(0), 0.0f);
    bank.SetParameterPlain(H::TensionId(1), 0.0f);
    bank.SetParameterPlain(Env::kSustainPoint, 2.0f);
    // A value set on the bank must reach the clones; voice 7 stands for the others.
    EXPECT_EQ(bank.GetClone(7).GetParameterValue(Env::kSustainPoint), 2.0f);
    bank.Init(kBlock, kRate);
    // Gates are set on the clones, not on the bank, so the even voices run while the odd ones stay
    // idle.
    for (uint32_t k = 0; k < 16; k += 2)
        bank.GetClone(k).SetParameter(IGenerator::kGateIn, 1.0f);
    ModulatorRig rig(34, 17, kBlock);
    for (int b = 0; b < 21; ++b)
        ASSERT_TRUE(rig.Run(bank, kBlock, kRate));
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_NEAR(rig.Out(k), k % 2 == 0 ? 0.4f : 0.0f, 1e-4f) << "voice " << k;

    // Clone 0 carries on rather than restarting: the 22nd block is phase 0.21, so 0.42 now appears
    // on output 16. The rig clears the outputs before each block, so the 0 on output 0 is not a
    // leftover.
    bank.SetPoly(false);
    ASSERT_TRUE(rig.Run(bank, kBlock, kRate));
    EXPECT_NEAR(rig.Out(16), 0.42f, 1e-4f) << "clone 0 on the mono group";
    EXPECT_EQ(rig.Out(0), 0.0f);
}

}  // namespace
}  // namespace Quillon::dsp

// ---------------------------------------------------------------- shared harness

namespace {

using Env = Quillon::dsp::MultiPointEnvelope<64>;
using H = Quillon::dsp::FunctionGenerator<64, false>::Helper;
using Quillon::dsp::IGenerator;
using Quillon::test::HarnessJump;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// Gate held, looping from the first point back to the third (the last, pulled
// back by the end gap, so each pass ends with the hold) at 1 Hz, slewed at
// 0.015 s per unit: the loop jump, the release and curve edits move the output
// by at most 1 / (0.015 x rate) per sample.
struct MultiPointEnvelopeHarness {
    using Unit = Env;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static std::vector<HarnessSetting> Settings() {
        // 2.5 / 64 is the middle of the third of 64 equal steps, which selects sustain point 3 and
        // last point index 2 without sitting on a rounding edge.
        return {{IGenerator::kRateUnSynced, 1.0f},
                {Env::kSmooth, 0.05f},
                {Env::kLoopOn, 1.0f},
                {Env::kSustainPoint, 2.5f / 64.0f},
                {H::Id(H::kLastActivePointIndex), 2.5f / 64.0f},
                {H::PointXId(1), 0.4f},
                {H::PointYId(1), 1.0f},
                {H::PointXId(2), 1.0f},
                {H::PointYId(2), 0.5f},
                {H::TensionId(0), 0.495f},
                {H::TensionId(1), 0.5f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    // Marks the input as assigned while its samples are all 0, so the modulation path is taken
    // without moving any parameter.
    static bool FillInput(InputBlock& b) {
        *b.marker = 1.23456f;
        std::fill(b.data, b.data + b.frames, 0.0f);
        return true;
    }
    // Without a gate the envelope stays idle and the jumps would have no running curve to disturb.
    static void Start(Unit& u) { u.SetParameter(IGenerator::kGateIn, 1.0f); }
    // The first three changes begin at values that Settings and Start have put in place. With the
    // slew limit, even a full jump from 1 to 0 moves the output by at most 1 / (0.015 x 48000),
    // about 0.0014 per sample, at 48 kHz.
    static std::vector<HarnessJump> Jumps() {
        return {{IGenerator::kGateIn, 1.0f, 0.0f},
                {Env::kLoopOn, 1.0f, 0.0f},
                {H::PointYId(1), 1.0f, 0.0f},
                {H::Id(H::kScale), 1.0f, 0.25f}};
    }
};

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(MultiPointEnvelope, UnitHarness, ::testing::Types<MultiPointEnvelopeHarness>);
}  // namespace Quillon::test
