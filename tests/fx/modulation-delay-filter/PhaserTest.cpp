// The phaser insert effect: through the shared unit harness, its notches, level
// compensation, sweep, stereo offset, state rules and mono handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "fx/modulation-delay-filter/Phaser.h"
#include "fx/modulation-delay-filter/PhaserShared.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/fx/modulation-delay-filter/FilterModelSetup.h"
#include "tests/fx/modulation-delay-filter/PhaserNotches.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::LFO;
using dsp::Phaser;

struct PhaserHarness {
    using Unit = Phaser;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Phaser>(7u); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kGain, 1.0f}, {Unit::kFreq, 0.5f}, {Unit::kNPoles, 0.6f}, {Unit::kFeedback, 0.5f},
                {Unit::kLFOAmount, 0.5f}, {Unit::kStereo, 0.5f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kFreq, 0.2f, 0.9f}, {Unit::kGain, 0.0f, 1.0f}, {Unit::kFeedback, 0.0f, 1.0f},
                {Unit::kLFOAmount, 0.0f, 1.0f}};
    }
    // The sweep advances once per block, so other block boundaries sample the
    // oscillator at other points.
    static constexpr float kTolerance = 5e-3f;
};

constexpr float kRate = 48000.0f;
const uint32_t kBlock = ProcessorBlockSize(kRate);

std::unique_ptr<Phaser> MakeStatic(float freq, float stages, float feedback = 0.0f) {
    auto m = std::make_unique<Phaser>(7u);
    m->SetParameterPlain(Phaser::kGain, 1.0f);
    m->SetParameterPlain(Phaser::kFreq, freq);
    m->SetParameterPlain(Phaser::kNPoles, stages);
    m->SetParameterPlain(Phaser::kFeedback, feedback);
    return m;
}

// "Gain" 1, feedback 0: N/2 notches at the chain's odd multiples of pi, within
// 1 % and at least 30 dB deep (the compensation 1.05925 leaves a residue of
// 0.0296, -30.6 dB).
TEST(Phaser, NotchesSitWhereTheChainPhaseIsAnOddMultipleOfPi) {
    for (float rate : {44100.0f, 192000.0f}) {
        for (uint32_t stages = 2; stages <= 12; stages += 2) {
            auto m = MakeStatic(1000.0f, float(stages));
            const uint32_t block = ProcessorBlockSize(rate);
            m->Init(block, rate);
            FilterModelRig rig(*m, Phaser::kNumInputs, block);
            ExpectNotches(ImpulseResponse(rig, rate), rate, 1000.0, stages, 30.0);
        }
    }
}

// At DC the chain passes its input, so "Gain" 1 gives (x T / (1 - g) + x) / 2
// with the compensation T of feedback g.
TEST(Phaser, CompensationFollowsTheFeedbackTable) {
    struct Case {
        float feedback, compensation;
    };
    for (const Case& c : {Case{0.0f, 1.05925f}, Case{0.455f, 0.986235f}, Case{0.99f, 0.2873f}}) {
        auto m = MakeStatic(2000.0f, 2.0f, c.feedback);
        m->Init(kBlock, kRate);
        FilterModelRig rig(*m, Phaser::kNumInputs, kBlock);
        const std::vector<float> x(Frames(1.0, kRate), 0.01f);
        const auto y = rig.Run(x, x);
        const float expected = 0.5f * (0.01f * c.compensation / (1.0f - c.feedback) + 0.01f);
        EXPECT_NEAR(y[0].back(), expected, 2e-3f * expected) << "feedback " << c.feedback;
        EXPECT_NEAR(y[1].back(), expected, 2e-3f * expected) << "feedback " << c.feedback;
    }
}

TEST(Phaser, TopCornerAt44100GivesASmallNegativeCoefficient) {
    auto m = MakeStatic(15000.0f, 2.0f);
    m->Init(ProcessorBlockSize(44100.0f), 44100.0f);
    EXPECT_NEAR(m->GetStaticCoefficient(), -0.0331f, 1e-4f);
}

// "Gain" 0 passes the input unchanged.
TEST(Phaser, ZeroGainPassesTheInput) {
    auto m = MakeStatic(1000.0f, 12.0f, 0.7f);
    m->SetParameterPlain(Phaser::kGain, 0.0f);
    m->Init(kBlock, kRate);
    FilterModelRig rig(*m, Phaser::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.05, kRate), 440.0, kRate, 0.5);
    const auto y = rig.Run(x, x);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[0][i], x[i], 1e-6f) << i;
}

double CornerOf(double c, double rate) { return 2.0 * rate * (1.0 - c) / (1.0 + c) / (2.0 * 3.14159265358979); }

struct Sweep {
    std::vector<double> left, right;  // corner frequency per block
};

Sweep RecordSweep(Phaser& m, float rate, double seconds) {
    const uint32_t block = ProcessorBlockSize(rate);
    m.Init(block, rate);
    FilterModelRig rig(m, Phaser::kNumInputs, block);
    Sweep s;
    rig.afterBlock = [&](size_t) {
        s.left.push_back(CornerOf(m.GetChannelCoefficient(0), rate));
        s.right.push_back(CornerOf(m.GetChannelCoefficient(1), rate));
    };
    const auto x = Sine(Frames(seconds, rate), 440.0, rate, 0.5);
    rig.Run(x, x);
    return s;
}

// The sweep spans normalised "Freq" +- half the mapped "LFOAmount", through
// the "Freq" mapping; "Stereo" 180 with a triangle moves the channels in
// opposite directions.
TEST(Phaser, SweepSpansTheDepthAndStereoOpposesTheChannels) {
    Phaser m(7u);
    m.SetParameterPlain(Phaser::kGain, 1.0f);
    m.SetParameter(Phaser::kFreq, 0.5f);
    m.SetParameterPlain(Phaser::kLFOAmount, 0.4f);
    m.SetParameterPlain(Phaser::kStereo, 180.0f);
    m.SetParameterPlain(Phaser::kLFOWaveform, 1.0f);
    m.SetParameterPlain(LFO::kRateUnSynced, 1.0f);
    const Sweep s = RecordSweep(m, kRate, 2.0);
    dsp::ModuleParam& freq = *m.GetParameterRecord(Phaser::kFreq);
    const double low = freq.NormalizedToPlain(0.5f - 0.2f), high = freq.NormalizedToPlain(0.5f + 0.2f);
    for (const auto* ch : {&s.left, &s.right}) {
        const auto [lo, hi] = std::minmax_element(ch->begin(), ch->end());
        EXPECT_NEAR(*lo, low, 0.02 * low);
        EXPECT_NEAR(*hi, high, 0.02 * high);
    }
    // Opposite directions: the log-frequency deviations are anti-correlated.
    double ml = 0, mr = 0;
    for (size_t i = 0; i < s.left.size(); ++i) {
        ml += std::log(s.left[i]);
        mr += std::log(s.right[i]);
    }
    ml /= double(s.left.size());
    mr /= double(s.right.size());
    double lr = 0, ll = 0, rr = 0;
    for (size_t i = 0; i < s.left.size(); ++i) {
        const double a = std::log(s.left[i]) - ml, b = std::log(s.right[i]) - mr;
        lr += a * b;
        ll += a * a;
        rr += b * b;
    }
    EXPECT_LT(lr / std::sqrt(ll * rr), -0.95);
}

// Without depth or direct modulation both channels sit on the static corner,
// and the oscillator is not advanced.
TEST(Phaser, NoDepthKeepsTheStaticCorner) {
    auto m = MakeStatic(700.0f, 4.0f);
    m->SetParameterPlain(Phaser::kStereo, 90.0f);
    const Sweep s = RecordSweep(*m, kRate, 0.3);
    for (size_t i = 0; i < s.left.size(); ++i) {
        ASSERT_NEAR(s.left[i], 700.0, 0.5);
        ASSERT_NEAR(s.right[i], 700.0, 0.5);
    }
}

// A change of "NPoles" clears the chain: silence in gives silence out at once.
TEST(Phaser, StageCountChangeClearsTheState) {
    auto m = MakeStatic(500.0f, 4.0f, 0.9f);
    m->Init(kBlock, kRate);
    FilterModelRig rig(*m, Phaser::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.05, kRate), 300.0, kRate, 0.5);
    rig.Run(x, x);
    m->SetParameterPlain(Phaser::kNPoles, 12.0f);
    const std::vector<float> silence(kBlock, 0.0f);
    const auto y = rig.Run(silence, silence);
    EXPECT_TRUE(IsSilent(y[0].data(), y[0].size()));
    EXPECT_TRUE(IsSilent(y[1].data(), y[1].size()));
    EXPECT_EQ(m->GetStageCount(), 12u);
}

// Without input 1 (null or beyond the count) or output 1, only the left
// channel is processed; output 1 keeps what the caller put there.
TEST(Phaser, MonoContextProcessesTheLeftChannelOnly) {
    auto m = MakeStatic(1000.0f, 6.0f, 0.5f);
    m->SetParameterPlain(Phaser::kLFOAmount, 0.5f);
    m->Init(kBlock, kRate);
    FilterModelRig rig(*m, Phaser::kNumInputs, kBlock);
    rig.Remove(1);
    const auto x = Sine(Frames(0.05, kRate), 440.0, kRate, 0.5);
    const auto y = rig.Run(x, x, {}, -9.0f);
    EXPECT_GT(PeakAbs(y[0]), 0.1f);
    EXPECT_TRUE(AllFinite(y[0]));
    for (float v : y[1])
        ASSERT_EQ(v, -9.0f);

    dsp::AlignedFloatVector in(kBlock, 0.25f), out(kBlock, 0.0f);
    const float* ins[1] = {in.data()};
    float* outs[1] = {out.data()};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.numInputs = 1;
    c.outputs = outs;
    c.numOutputs = 1;
    c.numFrames = kBlock;
    for (int b = 0; b < 10; ++b)
        ASSERT_TRUE(m->RunBlock(c));
    EXPECT_TRUE(AllFinite(out.data(), out.size()));
    EXPECT_GT(PeakAbs(out.data(), out.size()), 0.1f);
}

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Phaser, UnitHarness, ::testing::Types<PhaserHarness>);

}  // namespace Quillon::test
