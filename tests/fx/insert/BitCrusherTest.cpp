// The bit crusher: the identity case, rate reduction in both modes at 44.1 and
// 48 kHz, the dead zone, the 1.5-bit levels, jitter bounds, the fast
// logarithms and power against libm, the feedback path's guards, fresh against
// saved-and-restored; and the module through the shared unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <vector>

#include "fx/insert/BitCrusher.h"
#include "fx/insert/FXVariant.h"
#include "tests/fx/insert/UnitRunner.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::BitCrusher;

constexpr uint32_t kSeed = 4242u;

Signal Sine(double frequency, double rate, float amplitude) {
    return [=](uint64_t i) {
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
    };
}

// A crusher set for plain measurements: "Wet" 1, 0 dB input gain, no filter,
// no companding, no jitter.
std::unique_ptr<BitCrusher> MakeCrusher() {
    auto c = std::make_unique<BitCrusher>("BitCrusher", kSeed);
    c->SetParameter(BitCrusher::kWet, 1.0f);
    return c;
}

TEST(BitCrusher, FullRateSixteenBitsHoldModeIsTheQuantizedDcBlockedInput) {
    constexpr float kRate = 44100.0f;
    auto crusher = MakeCrusher();
    crusher->SetParameterPlain(BitCrusher::kConfDownSample, 1.0f);
    crusher->SetParameter(BitCrusher::kFrequency, 1.0f);  // 44100 Hz: a new sample every frame
    crusher->SetParameterPlain(BitCrusher::kMode, 1.0f);
    EXPECT_EQ(crusher->GetParameterValue(BitCrusher::kBitdepth), 16.0f);  // fresh: normalised 0 is 16 bits
    crusher->Init(64, kRate);
    UnitRunner run(*crusher, BitCrusher::kNumInputs, BitCrusher::kNumOutputs, 64);
    const Signal in = Sine(441.0, kRate, 0.5f);
    run.Feed(0, in);
    run.Feed(1, in);
    run.Render(4410);
    const std::vector<float>& out = run.rendered[0];
    EXPECT_EQ(out[0], 0.0f);  // the held value after a reset
    // The DC blocker (5 Hz) in double precision as the reference.
    const double b = kRate / (kRate + 31.415928), a = (31.415928 - kRate) / (kRate + 31.415928);
    double s = 0.0;
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double u = b * in(i);
        const double h = s + u;
        s = -(a * h + u);
        if (i == 0)
            continue;
        // Within half a 16-bit step of the blocked input, and on a step centre.
        worst = std::max(worst, std::fabs(out[i] - h));
        const double steps = (double(out[i]) * 32768.0 - 0.5);
        EXPECT_NEAR(steps, std::round(steps), 1e-3) << i;
    }
    EXPECT_LE(worst, 1.0 / 65536.0 + 1e-6);
}

// Frames at which a new reduced sample starts: hold mode changes its value,
// ramp mode changes its slope.
uint32_t CountNewSamples(const std::vector<float>& y, bool hold, size_t from) {
    uint32_t count = 0;
    for (size_t i = from; i < y.size(); ++i) {
        if (hold ? y[i] != y[i - 1] : std::fabs((y[i] - y[i - 1]) - (y[i - 1] - y[i - 2])) > 2e-4f)
            ++count;
    }
    return count;
}

TEST(BitCrusher, DownsampleTwoHoldsOrRampsAtTheReferenceRateAndKeepsTheFractionAt48k) {
    for (const float rate : {44100.0f, 48000.0f}) {
        for (const bool hold : {true, false}) {
            SCOPED_TRACE(::testing::Message() << rate << (hold ? " hold" : " ramp"));
            auto crusher = MakeCrusher();
            // "Downsample" 2: e^(3n) - 1 = (e^3 - 1) / 79.
            crusher->SetParameter(BitCrusher::kDownsample, float(std::log1p((std::exp(3.0) - 1.0) / 79.0) / 3.0));
            crusher->SetParameterPlain(BitCrusher::kMode, hold ? 1.0f : 0.0f);
            crusher->Init(64, rate);
            UnitRunner run(*crusher, BitCrusher::kNumInputs, BitCrusher::kNumOutputs, 64);
            run.Feed(0, Sine(1000.0, rate, 0.8f));
            run.Render(9600);
            const std::vector<float>& y = run.rendered[0];
            const double period = 2.0 * rate / 44100.0;
            EXPECT_NEAR(crusher->GetPeriod(0), period, 1e-3);
            // Ramp mode: near the sine's zero crossings a slope change can hide in the
            // quantization, so a share of the new samples may go uncounted.
            const double expected = double(y.size() - 16) / period;
            EXPECT_NEAR(double(CountNewSamples(y, hold, 16)), expected, hold ? 4.0 : 0.015 * expected);
            if (hold && rate == 44100.0f) {
                for (size_t i = 2; i + 1 < y.size(); i += 2)
                    ASSERT_EQ(y[i], y[i + 1]) << i;  // every value twice
            }
        }
    }
}

TEST(BitCrusher, DeadZoneGivesExactZerosAndFifteenTenthsOfABitGiveFiveLevels) {
    const auto render = [](float bitsNormalised, float amplitude) {
        auto crusher = MakeCrusher();
        crusher->SetParameter(BitCrusher::kBitdepth, bitsNormalised);
        crusher->Init(64, 48000.0f);
        UnitRunner run(*crusher, BitCrusher::kNumInputs, BitCrusher::kNumOutputs, 64);
        run.Feed(0, Sine(300.0, 48000.0, amplitude));
        run.Render(4800);
        return run.rendered[0];
    };
    // 8 bits (normalised 8/14.5 of the way down from 16): |y| < 2^-8 is 0.
    const float eightBits = 8.0f / 14.5f;
    for (float v : render(eightBits, 0.0035f))
        ASSERT_EQ(v, 0.0f);
    EXPECT_GT(PeakAbs(render(eightBits, 0.02f)), 0.0f);
    EXPECT_GT(PeakAbs(render(0.0f, 0.0035f)), 0.0f);  // 16 bits: the dead zone is 2^-16

    // 1.5 bits: step 2 / 2^1.5; levels +-0.354 and +-1.06 clamped to +-1.
    std::set<float> levels;
    for (float v : render(1.0f, 0.95f))
        levels.insert(v);
    const float half = 1.0f / std::exp2(1.5f);
    for (float v : levels) {
        const bool known = v == 0.0f || std::fabs(std::fabs(v) - half) < 1e-6f || std::fabs(v) == 1.0f;
        EXPECT_TRUE(known) << v;
    }
    EXPECT_EQ(levels.size(), 5u);
}

TEST(BitCrusher, JitterStaysWithinItsBoundsInBothModes) {
    constexpr float kRate = 48000.0f;
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        auto crusher = MakeCrusher();
        crusher->SetParameter(BitCrusher::kJitter, 1.0f);  // 100
        crusher->SetParameterPlain(BitCrusher::kJitterMode, float(mode));
        crusher->SetParameterPlain(BitCrusher::kJitterRate, 1000.0f);
        crusher->SetParameter(BitCrusher::kDownsample, 0.5f);
        crusher->Init(64, kRate);
        UnitRunner run(*crusher, BitCrusher::kNumInputs, BitCrusher::kNumOutputs, 64);
        run.Feed(0, Sine(200.0, kRate, 0.5f));
        const float target = crusher->GetParameterValue(BitCrusher::kDownsample);
        const float base = kRate / (44100.0f / target);
        std::set<float> seen;
        int lengthened = 0;
        for (int b = 0; b < 400; ++b) {
            run.RenderBlock(64);
            const float p = crusher->GetPeriod(0);
            seen.insert(p);
            if (mode == 0) {
                const float rate = 44100.0f / target;
                EXPECT_LE(std::fabs(crusher->GetJitterOffset()), 0.5f * rate * 1.0001f);
                EXPECT_NEAR(p, kRate / (rate + crusher->GetJitterOffset()), 1e-3f * p);
            } else if (p != base) {
                // A lengthened block: 1.1..2.3 times the period.
                ++lengthened;
                EXPECT_GE(p, 1.1f * base * 0.9999f);
                EXPECT_LE(p, 2.3f * base * 1.0001f);
            }
        }
        EXPECT_GT(seen.size(), 20u);  // it is redrawn
        if (mode == 1) {
            EXPECT_NEAR(lengthened / 400.0, 0.9, 0.06);  // 0.9 J percent of the blocks
        }
        EXPECT_TRUE(AllFinite(run.rendered[0]));
    }
}

TEST(BitCrusher, FastLogarithmsAndPowerFollowTheLibrary) {
    double worstA = 0.0, worstB = 0.0, worstPow = 0.0;
    for (double x = 1.0; x < 300.0; x *= 1.0137) {
        worstA = std::max(worstA, std::fabs(dsp::crusher::FastLog2(float(x)) - std::log2(x)));
        worstB = std::max(worstB, std::fabs(dsp::crusher::FastLog2Cubic(float(x)) - std::log2(x)));
    }
    for (double d = -20.0; d < 9.0; d += 0.0131)
        worstPow = std::max(worstPow, std::fabs(dsp::crusher::FastPow2(float(d)) / std::exp2(d) - 1.0));
    EXPECT_LT(worstA, 2e-4);
    EXPECT_LT(worstB, 1e-2);
    EXPECT_LT(worstPow, 1e-3);
    EXPECT_EQ(dsp::crusher::FastPow2(-127.0f), 0.0f);
    // Companding on the way in and out brings a value back near itself.
    const float mu = 255.0f;
    for (float y : {0.01f, 0.1f, 0.5f, 0.9f}) {
        const float c = dsp::crusher::FastLog2(1.0f + mu * y) / dsp::crusher::FastLog2(1.0f + mu);
        const float e = (dsp::crusher::FastPow2(c * dsp::crusher::FastLog2Cubic(1.0f + mu)) - 1.0f) / mu;
        EXPECT_NEAR(e, y, 0.02f * y) << y;
    }
}

// The feedback path needs its sends and its returns: with the sends or the
// returns absent "ConfFeedbackOn" changes nothing.
TEST(BitCrusher, FeedbackRunsOnlyWithSendsAndReturnsPresent) {
    const auto render = [](bool feedback, bool sends, bool returns) {
        auto crusher = MakeCrusher();
        crusher->SetParameter(BitCrusher::kConfFeedbackOn, feedback ? 1.0f : 0.0f);
        crusher->Init(64, 48000.0f);
        UnitRunner run(*crusher, BitCrusher::kNumInputs, BitCrusher::kNumOutputs, 64);
        run.Feed(0, Sine(300.0, 48000.0, 0.3f));
        run.Feed(1, Sine(300.0, 48000.0, 0.3f));
        if (returns) {
            run.Feed(BitCrusher::kInReturnLeft, Sine(1234.0, 48000.0, 0.3f));
            run.Feed(BitCrusher::kInReturnRight, Sine(1234.0, 48000.0, 0.3f));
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
    EXPECT_GT(PeakAbs(on[2]), 0.1f);  // the send carries the crushed signal
    EXPECT_EQ(PeakAbs(off[2]), 0.0f);

    // Inside the insert slot the adapter passes two outputs: the path stays off
    // even with the switch on and the slot's inputs 8 and 9 present.
    using Processor::FXVariant;
    const auto slotRender = [](bool feedback) {
        FXVariant slot("InsertFx1", 99u);
        slot.SetParameter(FXVariant::kModuleType, (5.0f + 0.5f) / 17.0f);
        slot.SetParameter(FXVariant::kDryWet, 1.0f);
        slot.SetParameter(FXVariant::kFirstId[FXVariant::kBitCrusher] + BitCrusher::kConfFeedbackOn,
                          feedback ? 1.0f : 0.0f);
        slot.Init(64, 48000.0f);
        UnitRunner run(slot, FXVariant::kNumSlotInputs, 2, 64);
        for (uint32_t c = 0; c < FXVariant::kNumSlotInputs; ++c)
            if (c != 2)
                run.Feed(c, Sine(300.0 + c, 48000.0, 0.3f));
        run.Render(2048);
        return run.rendered[0];
    };
    EXPECT_EQ(slotRender(true), slotRender(false));
}

// Every record read back and written again gives the same crusher: the same
// plain values and the same output as a fresh one.
TEST(BitCrusher, FreshEqualsSavedAndRestored) {
    BitCrusher fresh("BitCrusher", kSeed);
    BitCrusher restored("BitCrusher", kSeed);
    for (uint32_t id = 0; id < BitCrusher::kNumParams; ++id)
        restored.SetParameter(id, fresh.GetParameter(id));
    for (uint32_t id = 0; id < BitCrusher::kNumParams; ++id)
        EXPECT_EQ(restored.GetParameterValue(id), fresh.GetParameterValue(id)) << id;
    fresh.SetParameter(BitCrusher::kWet, 1.0f);
    restored.SetParameter(BitCrusher::kWet, 1.0f);
    const auto render = [](BitCrusher& c) {
        c.Init(64, 48000.0f);
        UnitRunner run(c, BitCrusher::kNumInputs, BitCrusher::kNumOutputs, 64);
        run.Feed(0, Sine(300.0, 48000.0, 0.5f));
        run.Render(1024);
        return run.rendered[0];
    };
    EXPECT_EQ(render(fresh), render(restored));

    // The same for the insert slot's crusher (re-ranged by the slot).
    using Processor::FXVariant;
    FXVariant slot("InsertFx1", 5u), copy("InsertFx1", 5u);
    const uint32_t first = FXVariant::kFirstId[FXVariant::kBitCrusher];
    EXPECT_EQ(slot.GetParameterRecord(first + BitCrusher::kBitdepth)->GetValue(), 16.0f);
    for (uint32_t id = first; id < first + BitCrusher::kNumParams; ++id)
        copy.SetParameter(id, slot.GetParameter(id));
    for (uint32_t id = first; id < first + BitCrusher::kNumParams; ++id)
        EXPECT_EQ(copy.GetParameterRecord(id)->GetValue(), slot.GetParameterRecord(id)->GetValue()) << id;
}

struct BitCrusherHarness {
    using Unit = BitCrusher;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("BitCrusher", kSeed); }
    static std::vector<HarnessSetting> Settings() {
        return {{BitCrusher::kWet, 1.0f},
                {BitCrusher::kBitdepth, 0.6f},
                {BitCrusher::kDownsample, 0.3f},
                {BitCrusher::kConfAliasing, 1.0f},
                {BitCrusher::kAliasing, 0.3f}};
    }
    // A crushed signal steps by design: the bound is that of a hold of one
    // full-scale-ish sample, not a click test of the quantizer.
    static std::vector<HarnessJump> Jumps() { return {{BitCrusher::kWet, 0.0f, 1.0f}}; }
    static constexpr float kMaxJumpStep = 0.5f;
};
INSTANTIATE_TYPED_TEST_SUITE_P(BitCrusher, UnitHarness, ::testing::Types<BitCrusherHarness>);

}  // namespace
}  // namespace Quillon::test
