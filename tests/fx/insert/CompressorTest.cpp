// The compressor and its dynamics frame: the frame's gain multiply and
// parameter bindings; the compressor's measured static curve, ballistics,
// level smoothing, linked and unlinked detection, gain floor, look-ahead,
// meter, dry pass-through, make-up, side chain; and the module through the
// shared unit harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "fx/insert/Compressor.h"
#include "tests/fx/insert/InsertTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::Compressor;
using dsp::DynamicsTools;
using C = Compressor;
constexpr uint32_t kLinearKind = 1;

// ---------------------------------------------------------------- the frame

// A dynamics module whose hook writes a gain of 0.5 into both outputs and
// whose parameter 1 is bound to the level smoother's attack.
class HalfGain final : public dsp::DynamicsModuleInterface<DynamicsTools::SmootherAR, DynamicsTools::SmootherAR> {
public:
    HalfGain() : DynamicsModuleInterface("Half", 2, 2, {dsp::ModuleParam("TimeMs", 1, false, 0.0f, 100.0f, 0.5f, 0.5f)}) {
        ConnectParameter(1, &HalfGain::levelSmoother_, &DynamicsTools::SmootherAR::SetAttack, &HalfGain::bindingRate_);
    }
    int applied = 0;
    float lastAttack = -1.0f;

protected:
    void DoInitDynamics(uint32_t, float rate) override { bindingRate_ = rate; }
    void DoResetDynamics(bool) override {}
    bool UpdateDynamicsParameters(const dsp::ProcessContext&) override { return true; }
    bool ProcessDynamics(const dsp::ProcessContext& c) override {
        for (uint32_t ch = 0; ch < 2; ++ch)
            std::fill(c.outputs[ch], c.outputs[ch] + c.numFrames, 0.5f);
        if (GetLevelSmoother().attack != lastAttack) {
            ++applied;
            lastAttack = GetLevelSmoother().attack;
        }
        return true;
    }
};

TEST(DynamicsFrame, GainMultiplyFollowsOnlyComputeGainAndBindingsApplyOnChange) {
    HalfGain m;
    SlotBlock io(2, 16, 0.8f, -0.4f);
    m.SetParameterPlain(1, 10.0f);
    m.Init(16, 48000.0f);
    m.SetParameter(0, 0.0f);
    ASSERT_TRUE(m.RunBlock(io.ctx));
    EXPECT_FLOAT_EQ(io.out0[3], 0.4f);
    EXPECT_FLOAT_EQ(io.out1[3], -0.2f);
    EXPECT_NEAR(m.GetLevelSmoother().attack, 1.0f - std::exp(-1.0f / 480.0f), 1e-6f);  // about 0.002081

    m.SetParameter(0, 1.0f);
    ASSERT_TRUE(m.RunBlock(io.ctx));
    EXPECT_EQ(io.out0[3], 0.5f);
    EXPECT_EQ(io.out1[3], 0.5f);

    // Unchanged, the binding is not applied again; a new value and a new
    // Init (with its rate) are.
    m.RunBlock(io.ctx);
    EXPECT_EQ(m.applied, 1);
    m.SetParameterPlain(1, 0.0f);
    m.RunBlock(io.ctx);
    EXPECT_EQ(m.GetLevelSmoother().attack, 1.0f);
    m.SetParameterPlain(1, 10.0f);
    m.Init(16, 96000.0f);
    m.RunBlock(io.ctx);
    EXPECT_NEAR(m.GetLevelSmoother().attack, 1.0f - std::exp(-1.0f / 960.0f), 1e-6f);

    // A copy calls its own smoother.
    HalfGain copy(m);
    copy.SetParameterPlain(1, 0.0f);
    copy.RunBlock(io.ctx);
    EXPECT_EQ(copy.GetLevelSmoother().attack, 1.0f);
    EXPECT_LT(m.GetLevelSmoother().attack, 0.01f);
}

TEST(DynamicsFrame, SmootherStepsByDirectionAndHoldsOnEqualInput) {
    DynamicsTools::SmootherAR s;
    s.SetAttack(10.0f, 48000.0f);
    s.SetRelease(0.0f, 48000.0f);
    EXPECT_NEAR(s.attack, 0.002081f, 1e-6f);
    EXPECT_EQ(s.release, 1.0f);
    EXPECT_NEAR(s.Step(0, 1.0f), 0.002081f, 1e-6f);
    const float held = s.state[0];
    EXPECT_EQ(s.Step(0, held), held);
    EXPECT_EQ(s.Step(0, 0.0f), 0.0f);
    EXPECT_EQ(s.state[1], 0.0f);
}

// ---------------------------------------------------------- the compressor

// One compressor with wet 1, unity output gain and settable everything else;
// parameters are set before Init so every smoother starts settled.
struct Rig {
    explicit Rig(float rate = 48000.0f, uint32_t block = 64) : rate(rate), block(block), io(C::kNumInputs, block) {
        // The insert's threshold range, so thresholds above 0 dB exist.
        c.RedefineParameter(C::kThreshold, kLinearKind, false, -60.0f, 20.0f, 0.5f, 0.5f);
        Plain(C::kWet, 1.0f);
        Plain(C::kOutputGain, 0.0f);
        Plain(C::kAttack, 0.01f);
        Plain(C::kRelease, 2000.0f);
    }
    void Plain(uint32_t id, float v) { c.SetParameterPlain(id, v); }
    float Value(uint32_t id) { return c.GetParameterRecord(id)->GetValue(); }
    // Renders `frames` frames of f(t) (left) and g(t) (right), appending to
    // outL/outR; t counts from the first frame ever rendered.
    template <class F, class G>
    void Render(uint32_t frames, F f, G g) {
        for (uint32_t done = 0; done < frames; done += block) {
            for (uint32_t i = 0; i < block; ++i) {
                io.in0[i] = f(t + i);
                io.in1[i] = g(t + i);
            }
            ASSERT_TRUE(c.RunBlock(io.ctx));
            inL.insert(inL.end(), io.in0.begin(), io.in0.end());
            inR.insert(inR.end(), io.in1.begin(), io.in1.end());
            outL.insert(outL.end(), io.out0.begin(), io.out0.end());
            outR.insert(outR.end(), io.out1.begin(), io.out1.end());
            t += block;
        }
    }
    // Gain in dB of the last `frames` rendered frames of a channel.
    double GainDb(uint32_t frames, bool right = false) const {
        const auto& in = right ? inR : inL;
        const auto& out = right ? outR : outL;
        const size_t from = in.size() - frames;
        return 20.0 * std::log10(double(Rms(out.data() + from, frames)) / double(Rms(in.data() + from, frames)));
    }
    float rate;
    uint32_t block;
    Compressor c{"Compressor"};
    SlotBlock io;
    uint64_t t = 0;
    std::vector<float> inL, inR, outL, outR;
};

std::function<float(uint64_t)> Sine(double db, double f, float rate) {
    const double a = std::pow(10.0, db / 20.0);
    return [=](uint64_t t) { return float(a * std::sin(2.0 * std::numbers::pi * f * double(t) / rate)); };
}
std::function<float(uint64_t)> Dc(double db) {
    const auto a = float(std::pow(10.0, db / 20.0));
    return [=](uint64_t) { return a; };
}

// Textbook soft-knee curve: the reduction in dB (>= 0).
double Reduction(double level, double t, double ratio, double w) {
    const double slope = 1.0 - 1.0 / ratio;  // ratio infinite: 1
    const double over = level - t;
    if (2.0 * over <= -w)
        return 0.0;
    if (2.0 * over >= w)
        return w == 0.0 && over == 0.0 ? 0.0 : over * slope;
    return slope * (over + w / 2.0) * (over + w / 2.0) / (2.0 * w);
}

TEST(Compressor, StaticCurveFromSettledSines) {
    const float ratios[] = {1.0f, 4.0f, 100.0f, INFINITY};
    for (const float threshold : {-40.0f, 10.0f})
        for (const float knee : {0.0f, 10.0f})
            for (const float ratio : ratios) {
                for (int level = -60; level <= 20; level += 5) {
                    Rig rig;
                    rig.Plain(C::kThreshold, threshold);
                    rig.Plain(C::kKneeWidth, knee);
                    if (std::isinf(ratio))
                        rig.Plain(C::kRatioInfinite, 1.0f);
                    else
                        rig.Plain(C::kRatio, ratio);
                    rig.c.Init(rig.block, rig.rate);
                    const double r = std::isinf(ratio) ? INFINITY : rig.Value(C::kRatio);
                    const auto sine = Sine(level, 997.0, rig.rate);
                    rig.Render(4800, sine, sine);
                    EXPECT_NEAR(-rig.GainDb(2400), Reduction(level, rig.Value(C::kThreshold), r, knee), 0.1)
                        << "T " << threshold << " W " << knee << " R " << ratio << " level " << level;
                }
            }
}

TEST(Compressor, SoftKneeIsContinuousAtItsEdges) {
    for (const float k : {-0.75f, -1.0f, -0.01f})
        for (const float w : {10.0f, 20.0f, 0.5f}) {
            const float t = -20.0f;
            for (const float edge : {t - w / 2, t + w / 2}) {
                EXPECT_NEAR(C::GainComputer(edge - 1e-4f, t, k, w), C::GainComputer(edge + 1e-4f, t, k, w), 5e-4f);
            }
        }
}

TEST(Compressor, MakeupGivesBackPartOfTheReductionAtZeroDbAndNeverCuts) {
    const struct {
        float threshold, knee, expectedDb;
    } cases[] = {
        {-20.0f, 0.0f, 0.70711f * 20.0f * 0.75f},
        {-2.0f, 10.0f, 0.70711f * 0.75f * 7.0f * 7.0f / 20.0f},  // 0 dB inside the knee
        {10.0f, 0.0f, 0.0f},   // 0 dB below the threshold: no make-up, and no cut
        {20.0f, 10.0f, 0.0f},  // below the knee
        {3.0f, 10.0f, 0.70711f * 0.75f * 2.0f * 2.0f / 20.0f},
    };
    for (const auto& k : cases) {
        Rig rig;
        rig.Plain(C::kThreshold, k.threshold);
        rig.Plain(C::kKneeWidth, k.knee);
        rig.Plain(C::kRatio, 4.0f);
        rig.Plain(C::kMakeup, 1.0f);
        rig.c.Init(rig.block, rig.rate);
        // A level far below any knee: only the make-up acts.
        const auto quiet = Sine(-70.0, 997.0, rig.rate);
        rig.Render(4800, quiet, quiet);
        EXPECT_NEAR(rig.GainDb(2400), k.expectedDb, 0.05) << k.threshold << " " << k.knee;
    }
}

// Samples after a step until the applied reduction has covered 63 % of its
// way, against the coefficient rule's time constant.
TEST(Compressor, AttackAndReleaseTimesFollowTheCoefficientRule) {
    for (const float rate : {48000.0f, 192000.0f})
        for (const float ms : {1.0f, 10.0f, 100.0f})
            for (const bool attack : {true, false}) {
                Rig rig(rate, 256);
                rig.Plain(C::kThreshold, -40.0f);
                rig.Plain(C::kRatioInfinite, 1.0f);
                rig.Plain(C::kAttack, attack ? ms : 0.01f);
                rig.Plain(C::kRelease, attack ? 1.0f : ms);
                rig.c.Init(rig.block, rate);
                const float time = rig.Value(attack ? C::kAttack : C::kRelease);
                // Settle at -40 dB (no reduction) or -20 dB (20 dB), then step 20 dB.
                const auto before = Dc(attack ? -40.0 : -20.0), after = Dc(attack ? -20.0 : -40.0);
                const uint32_t settle = rig.block * 8 + (attack ? 0 : uint32_t(rate * 0.1f));
                const auto step = uint64_t(settle);
                const auto x = [&](uint64_t t) { return t < step ? before(t) : after(t); };
                rig.Render(settle + uint32_t(rate * ms * 0.003f) + rig.block, x, x);
                const double a = 1.0 - std::exp(-1.0 / (double(time) * 0.001 * rate));
                const double expected = std::log(1.0 - 0.63) / std::log(1.0 - a);
                uint64_t j = step;
                for (; j < rig.outL.size(); ++j) {
                    const double reduction = -20.0 * std::log10(double(rig.outL[j]) / double(rig.inL[j]));
                    if (attack ? reduction >= 0.63 * 20.0 : reduction <= 0.37 * 20.0)
                        break;
                }
                // The step reaches the gain smoother on its first sample.
                EXPECT_NEAR(double(j - step + 1), expected, expected * 0.05)
                    << rate << " Hz " << ms << " ms " << (attack ? "attack" : "release");
            }
}

// The output gain glides once per block with a 0.05 s time constant, also
// when the host sends blocks shorter than the block size (64 here): e^-2.4 of
// a change is left after 1152 frames (24 ms) and e^-5.07 after 2432, whatever
// the blocks' lengths.
TEST(Compressor, GainGlideKeepsItsTimeWithShortBlocks) {
    for (const uint32_t frames : {64u, 16u, 4u}) {
        SCOPED_TRACE(frames);
        Rig rig(48000.0f, frames);
        rig.Plain(C::kRatio, 1.0f);  // nothing is compressed
        rig.c.Init(64, rig.rate);
        const auto dc = Dc(-6.0);
        rig.Render(640, dc, dc);
        ASSERT_NEAR(rig.outL.back() / rig.inL.back(), 1.0f, 1e-6f);
        rig.Plain(C::kOutputGain, -20.0f);
        for (const uint32_t glided : {1152u, 2432u}) {
            rig.Render(glided - uint32_t(rig.outL.size() - 640), dc, dc);
            const double left = std::exp(-5.0 * glided / 2400.0);
            EXPECT_NEAR(rig.outL.back() / rig.inL.back(), 0.1 + 0.9 * left, 0.02 * left) << glided << " frames";
        }
    }
}

TEST(Compressor, LevelSmootherSlowsTheDetectedLevel) {
    Rig rig;
    rig.Plain(C::kThreshold, -40.0f);
    rig.Plain(C::kRatioInfinite, 1.0f);
    rig.Plain(C::kLevelMeasureSmoothAR, 1.0f);
    rig.Plain(C::kLevelMeasureAtMs, 10.0f);
    rig.c.Init(rig.block, rig.rate);
    const auto x = [](uint64_t t) { return t < 640 ? 1e-3f : 1.0f; };
    rig.Render(640 + 960, x, x);
    // One time constant (480 samples) after the step the smoothed level is
    // 1e-3 + 0.632 (1 - 1e-3), about -3.98 dB: 36 dB over the threshold.
    const double a = 1.0 - std::exp(-1.0 / 480.0);
    const double level = 1.0 - (1.0 - 1e-3) * std::pow(1.0 - a, 480.0);
    const double gain = 20.0 * std::log10(double(rig.outL[640 + 479]));
    EXPECT_NEAR(-gain, 20.0 * std::log10(level) + 40.0, 0.1);
}

TEST(Compressor, LinkedDetectionReducesBothChannelsByTheLouderOne) {
    for (const bool linked : {true, false}) {
        Rig rig;
        rig.Plain(C::kThreshold, -40.0f);
        rig.Plain(C::kRatio, 4.0f);
        rig.Plain(C::kStereoMode, linked ? 1.0f : 0.0f);
        rig.c.Init(rig.block, rig.rate);
        rig.Render(9600, Sine(-10.0, 997.0, rig.rate), Sine(-30.0, 661.0, rig.rate));
        EXPECT_NEAR(rig.GainDb(4800), -22.5, 0.1) << linked;
        EXPECT_NEAR(rig.GainDb(4800, true), linked ? -22.5 : -7.5, 0.1) << linked;
    }
}

TEST(Compressor, GainFloorLimitsTheAppliedReductionButNotTheMeter) {
    Rig rig;
    rig.Plain(C::kThreshold, -40.0f);
    rig.Plain(C::kRatioInfinite, 1.0f);
    rig.Plain(C::kGRLimitEnable, 1.0f);
    rig.Plain(C::kGRLimit, -6.0f);
    rig.c.Init(rig.block, rig.rate);
    const auto loud = Sine(0.0, 997.0, rig.rate);
    rig.Render(4800, loud, loud);
    EXPECT_NEAR(rig.GainDb(2400), -6.0, 0.05);
    EXPECT_NEAR(rig.c.GetParameter(C::kOutGainReduction), C::MeterValue(40.0f), 0.01f);
    EXPECT_GT(rig.c.GetParameter(C::kOutGainReduction), C::MeterValue(6.0f) + 0.2f);
}

TEST(Compressor, LookaheadDelaysByItsLengthAndPreFadesADropLinearly) {
    for (const float rate : {48000.0f, 96000.0f}) {
        Rig rig(rate, 64);
        // Attack 0: the gain drops within one sample.
        rig.c.RedefineParameter(C::kAttack, kLinearKind, false, 0.0f, 1000.0f, 0.5f, 0.5f);
        rig.Plain(C::kAttack, 0.0f);
        rig.Plain(C::kThreshold, -40.0f);
        rig.Plain(C::kRatioInfinite, 1.0f);
        rig.Plain(C::kLookaheadEnable, 1.0f);
        rig.Plain(C::kLookaheadTimeMs, 2.0f);
        rig.c.Init(rig.block, rate);
        const auto l = uint32_t(rig.Value(C::kLookaheadTimeMs) * 0.001f * rate);
        ASSERT_GT(l, 10u);
        const uint64_t step = 1000;
        const auto x = [&](uint64_t t) { return t < step ? 1e-3f * float(1 + t % 7) : 1.0f; };
        rig.Render(2048, x, x);
        EXPECT_EQ(rig.c.GetExtraLatency(), l);
        for (uint32_t j = 0; j < l; ++j)
            ASSERT_EQ(rig.outL[j], 0.0f) << j;
        // Below the threshold: the input, delayed by exactly L.
        for (uint64_t j = l; j < step; ++j)
            ASSERT_EQ(rig.outL[j], rig.inL[j - l]) << j;
        // The drop to -40 dB is faded in over the L samples before it.
        const double g1 = 0.01;
        for (uint32_t k = 0; k <= l; ++k) {
            const uint64_t j = step - l + k;  // input frame
            const double gain = double(rig.outL[j + l]) / double(rig.inL[j]);
            EXPECT_NEAR(gain, 1.0 + (g1 - 1.0) * double(k) / double(l), 2e-4) << k;
        }
        // Switching look-ahead off removes the delay.
        rig.Plain(C::kLookaheadEnable, 0.0f);
        rig.Render(64, x, x);
        EXPECT_EQ(rig.c.GetExtraLatency(), 0u);
        EXPECT_NEAR(rig.outL.back(), 0.01f, 1e-4f);
    }
}

TEST(Compressor, MeterReadsTheReduction) {
    for (const float over : {0.0f, 20.0f, 60.0f}) {
        Rig rig;
        rig.Plain(C::kThreshold, -60.0f);
        rig.Plain(C::kRatioInfinite, 1.0f);
        rig.c.Init(rig.block, rig.rate);
        const auto x = Dc(-60.0 + over - (over == 0.0f ? 0.5 : 0.0));
        rig.Render(4800, x, x);
        const float expected = over == 0.0f ? 0.0f : over == 20.0f ? 0.52052f : 1.0f;
        EXPECT_NEAR(rig.c.GetParameter(C::kOutGainReduction), expected, 0.005f) << over;
        rig.c.Reset(true);
        EXPECT_EQ(rig.c.GetParameter(C::kOutGainReduction), 0.0f);
    }
}

TEST(Compressor, WetZeroPassesTheInputBitExactlyWhileTheMeterFollows) {
    Rig rig;
    rig.Plain(C::kWet, 0.0f);
    rig.Plain(C::kThreshold, -40.0f);
    rig.Plain(C::kRatioInfinite, 1.0f);
    rig.Plain(C::kInputGain, 12.0f);
    rig.Plain(C::kOutputGain, -20.0f);
    rig.c.Init(rig.block, rig.rate);
    rig.Render(2048, Sine(0.0, 997.0, rig.rate), Sine(-6.0, 661.0, rig.rate));
    EXPECT_EQ(rig.outL, rig.inL);
    EXPECT_EQ(rig.outR, rig.inR);
    EXPECT_GT(rig.c.GetParameter(C::kOutGainReduction), 0.9f);
}

// "ConfOnlyComputeGain" off must not multiply the finished audio by the input
// again: a quiet signal below the threshold passes unchanged either way.
TEST(Compressor, OnlyComputeGainOffDoesNotSquareTheSignal) {
    Rig rig;
    rig.Plain(C::kThreshold, -10.0f);
    rig.Plain(C::kRatio, 4.0f);
    rig.c.SetParameter(C::kConfOnlyComputeGain, 0.0f);
    rig.c.Init(rig.block, rig.rate);
    const auto x = Sine(-20.0, 997.0, rig.rate);
    rig.Render(960, x, x);
    EXPECT_NEAR(rig.GainDb(480), 0.0, 1e-4);
    EXPECT_EQ(rig.c.GetParameter(C::kConfOnlyComputeGain), 0.0f);
}

TEST(Compressor, SideChainDetectsFromItsInputsAndFromTheAudioWhenTheyAreAbsent) {
    const auto loud = Sine(-10.0, 997.0, 48000.0f);
    const auto run = [&](bool sideChain, uint32_t inputs, const float* scLevel) {
        Rig rig;
        rig.Plain(C::kThreshold, -40.0f);
        rig.Plain(C::kRatio, 4.0f);
        rig.Plain(C::kSideChain, sideChain ? 1.0f : 0.0f);
        rig.io.ctx.numInputs = inputs;
        dsp::AlignedFloatVector sc(rig.block, scLevel ? *scLevel : 0.0f);
        if (scLevel && inputs > C::kInSideChainRight)
            rig.io.ins[C::kInSideChainLeft] = rig.io.ins[C::kInSideChainRight] = sc.data();
        rig.c.Init(rig.block, rig.rate);
        rig.Render(4800, loud, loud);
        EXPECT_TRUE(AllFinite(rig.outL));
        return rig.GainDb(2400);
    };
    const double off = run(false, 9, nullptr);
    EXPECT_NEAR(off, -22.5, 0.1);
    EXPECT_EQ(run(true, 9, nullptr), off);  // the layer's null side chain
    EXPECT_EQ(run(true, 5, nullptr), off);  // a context without those inputs
    const float quiet = 1e-3f, hot = 1.0f;
    EXPECT_NEAR(run(true, 9, &quiet), 0.0, 1e-3);
    EXPECT_NEAR(run(true, 9, &hot), -30.0, 0.1);
}

TEST(Compressor, MonoWritesOnlyTheLeftOutput) {
    Rig rig;
    rig.Plain(C::kConfStereo, 0.0f);
    rig.c.Init(rig.block, rig.rate);
    std::fill(rig.io.out1.begin(), rig.io.out1.end(), 7.0f);
    rig.Render(64, Dc(-6.0), Dc(-6.0));
    EXPECT_EQ(rig.outR.back(), 7.0f);
    EXPECT_NEAR(rig.outL.back(), std::pow(10.0f, -6.0f / 20.0f), 1e-5f);
}

struct CompressorHarness {
    using Unit = Compressor;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Compressor"); }
    static std::vector<HarnessSetting> Settings() {
        return {{C::kWet, 0.8f},          {C::kOutputGain, 0.5f},     {C::kThreshold, 0.8f},
                {C::kRatio, 0.3f},        {C::kKneeWidth, 0.3f},      {C::kMakeup, 1.0f},
                {C::kAttack, 0.4f},       {C::kRelease, 0.4f},        {C::kLookaheadEnable, 1.0f},
                {C::kLookaheadTimeMs, 0.5f}, {C::kLevelMeasureSmoothAR, 1.0f}, {C::kStereoMode, 1.0f}};
    }
    static std::vector<HarnessJump> Jumps() { return {{C::kWet, 0.8f, 0.0f}, {C::kThreshold, 0.8f, 0.2f}}; }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Compressor, UnitHarness, ::testing::Types<CompressorHarness>);

}  // namespace
}  // namespace Quillon::test
