/*
 * Runs audio modules on small sample blocks and checks how a cloner, two channel adapters, a
 * pass-through module and a peak meter route channels, parameters and levels. ProbeModule serves
 * as the instrument: it counts its runs and keeps the channel pointers it was handed, so routing
 * is checked by comparing addresses with those of the block. Each test builds a module, calls Init
 * with a block size and sample rate, then sends a Block through RunBlock, Process or
 * ProcessVoices. Inputs and frame counts are changed in place between runs, so later checks depend
 * on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/framework/DigitalPPMN.h"
#include "dsp/framework/EmptyModule.h"
#include "dsp/framework/ModuleAdapters.h"
#include "dsp/framework/ModuleCloner.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"
#include "tests/support/AllocationCounter.h"

using namespace Quillon;
using engine::ClonerMode;
using engine::ModuleCloner;
using test::Block;
using test::ProbeModule;

namespace {

// A voice module of 3 inputs and 2 outputs with one mapped parameter.
class Voice : public ProbeModule {
public:
    explicit Voice(const std::string& name) : ProbeModule(name, 3, 2, 1) {
        // The base constructor has already made parameter 0, so this one gets index 1. A
        // parameterChanged entry is pushed with it to keep the two arrays the same length.
        params.emplace_back("Cutoff", 4, false, 20.0f, 20000.0f, 5.0f, 0.0f);
        parameterChanged.push_back(0);
        params[1].StorePlain(1000.0f);
    }
};

template <uint32_t Mode>
using Voices = ModuleCloner<Voice, 16, Mode, 0>;

// Clone k writes k + 1 into its outputs.
template <class C>
void Number(C& c) {
    // Counting from 1 gives each copy its own mark, distinct from the -1 that outputs are filled
    // with beforehand.
    for (uint32_t k = 0; k < 16; ++k)
        c.GetClone(k).value = float(k + 1);
}

// A cloner setup with the number of channel groups it should declare, one group being 3 inputs and
// 2 outputs.
struct GroupCase {
    const char* label;
    uint32_t mode;
    bool poly;
    uint32_t groups;
};

class ClonerGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ClonerGroupTest, EachCopyRunsOnItsGroup) {
    const GroupCase& gc = GetParam();
    // Generic because the two cloner modes are different types that share the same checks.
    auto run = [&](auto& cloner) {
        EXPECT_EQ(cloner.numInputs, 3 * gc.groups);
        EXPECT_EQ(cloner.numOutputs, 2 * gc.groups);
        Number(cloner);
        cloner.Init(32, 48000.0f);
        Block b(3 * gc.groups, 2 * gc.groups, 32);
        // The -1 fill shows which outputs were left alone: in switchable poly mode group 16 must
        // still hold it after the run.
        for (auto& o : b.out)
            std::fill(o.begin(), o.end(), -1.0f);
        ASSERT_TRUE(cloner.RunBlock(b.ctx));
        for (uint32_t g = 0; g < gc.groups; ++g) {
            // Poly: group g is copy g's; mono: only group 16, by copy 0.
            const float expected = gc.poly ? (g < 16 ? float(g + 1) : -1.0f) : (g == 16 ? 1.0f : -1.0f);
            for (uint32_t ch = 0; ch < 2; ++ch)
                EXPECT_EQ(b.out[2 * g + ch][31], expected) << gc.label << " group " << g;
        }
        const uint32_t runs = gc.poly ? 16 : 1;
        uint32_t processed = 0;
        for (uint32_t k = 0; k < 16; ++k)
            processed += uint32_t(cloner.GetClone(k).processed);
        EXPECT_EQ(processed, runs);
        // Group g starts at input 3 * g, so copy 5 reads from input 15, while in mono copy 0 reads
        // from input 3 * 16 = 48.
        if (gc.poly)
            EXPECT_EQ(cloner.GetClone(5).seenInputs[0], b.in[15].data());
        else
            EXPECT_EQ(cloner.GetClone(0).seenInputs[0], b.in[48].data());

        // One group fewer: nothing runs.
        Block small(3 * (gc.groups - 1), 2 * (gc.groups - 1), 32);
        // The run counters accumulate, so an unchanged total proves that no copy ran on the short
        // block.
        EXPECT_FALSE(cloner.Process(small.ctx));
        processed = 0;
        for (uint32_t k = 0; k < 16; ++k)
            processed += uint32_t(cloner.GetClone(k).processed);
        EXPECT_EQ(processed, runs);
    };
    // The mode is a template argument, so the runtime value has to pick between two
    // instantiations.
    if (gc.mode == 0) {
        Voices<0> c("", "Voice");
        run(c);
    } else {
        Voices<ClonerMode::PolyOrMono> c("", "Voice");
        c.SetPoly(gc.poly);
        run(c);
    }
}

// The switchable cloner declares 17 groups in either setting, 16 for the copies and one for mono,
// which makes 51 inputs and 34 outputs.
INSTANTIATE_TEST_SUITE_P(Modes, ClonerGroupTest,
                         ::testing::Values(GroupCase{"poly_only", 0, true, 16},
                                           GroupCase{"switchable_poly", 1, true, 17},
                                           GroupCase{"switchable_mono", 1, false, 17}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ModuleCloner, SharedParametersReachEveryCopy) {
    Voices<0> c("Env", "Amp");
    // The two parameters are counted once, not once per copy.
    EXPECT_EQ(c.GetNumParameters(), 2u);
    EXPECT_EQ(test::NameOf(c, 1), "Env_Amp_Cutoff");
    // The mirror starts as copy 0's records: mapping, range and default.
    EXPECT_FLOAT_EQ(c.GetParameterRecord(1)->GetValue(), 1000.0f);
    EXPECT_NEAR(c.GetParameter(1), c.GetClone(0).GetParameter(1), 1e-6f);

    EXPECT_TRUE(c.SetParameter(1, 0.5f));
    EXPECT_TRUE(c.IsParameterChanged(1));
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(c.GetClone(k).GetParameter(1), 0.5f);
        EXPECT_EQ(c.GetClone(k).parameterChanged[1], 1);
    }
    // A plain value is in the parameter's own range, here 20 to 20000, unlike the normalized 0.5
    // above.
    EXPECT_TRUE(c.SetParameterPlain(1, 440.0f));
    EXPECT_FLOAT_EQ(c.GetClone(15).GetParameterValue(1), 440.0f);
    EXPECT_NEAR(c.GetParameter(1), c.GetClone(15).GetParameter(1), 1e-6f);
    // NaN is refused, whereas the out-of-range 7 below is accepted and clamped to 1. Index 2 is
    // refused because no such parameter exists yet.
    EXPECT_FALSE(c.SetParameter(1, NAN));
    EXPECT_TRUE(c.SetParameter(0, 7.0f));
    EXPECT_EQ(c.GetClone(3).GetParameter(0), 1.0f);
    EXPECT_EQ(c.GetParameter(0), 1.0f);
    EXPECT_FALSE(c.SetParameter(2, 0.5f));
    EXPECT_EQ(c.GetParameter(2), 0.0f);

    EXPECT_TRUE(c.RedefineParameter(1, 1, false, 0.0f, 10.0f, 0, 0));
    EXPECT_EQ(c.GetClone(7).GetParameterRecord(1)->GetKind(), 1);
    EXPECT_EQ(c.GetParameterRecord(1)->GetKind(), 1);

    // The cloner's own parameter follows the two shared ones at index 2, and its name takes the
    // "Env" prefix without "Amp".
    c.AddParameters({dsp::ModuleParam("Own")});
    EXPECT_EQ(test::NameOf(c, 2), "Env_Own");
    EXPECT_TRUE(c.SetParameter(2, 0.3f));
    EXPECT_FLOAT_EQ(c.GetParameter(2), 0.3f);
}

TEST(ModuleCloner, ProcessVoicesRunsOnlyTheListedCopies) {
    Voices<0> c("", "Voice");
    Number(c);
    c.Init(16, 48000.0f);
    Block b(48, 32, 16);
    // Voice 99 is beyond the 16 copies: it is skipped and the call still succeeds.
    const uint32_t voices[] = {3, 9, 99};
    c.SetParameter(0, 0.2f);
    EXPECT_TRUE(c.ProcessVoices(b.ctx, 3, voices));
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(c.GetClone(k).processed, (k == 3 || k == 9) ? 1 : 0) << k;
    // Output position follows the voice number, not its place in the list: voice 9 writes 10 to
    // output 18.
    EXPECT_EQ(b.out[2 * 9][0], 10.0f);
    EXPECT_FALSE(c.IsParameterChanged(0));
    EXPECT_EQ(c.refreshAllParameters, 0);
}

TEST(ModuleCloner, BlockPathAllocatesNothing) {
    Voices<ClonerMode::PolyOrMono> c("", "Voice");
    c.Init(32, 48000.0f);
    Block b(51, 34, 32);
    // Counting starts after construction, Init and the block's own buffers, so it covers just the
    // mode switches, parameter changes and runs.
    test::ScopedAllocationCounter counter;
    for (int i = 0; i < 50; ++i) {
        c.SetPoly(i % 2 == 0);
        c.SetParameter(1, float(i) / 50.0f);
        c.RunBlock(b.ctx);
    }
    EXPECT_EQ(counter.Stop(), 0u);
}

TEST(ModuleAdapters, IOSubsetNarrowsChannels) {
    engine::IOSubset<ProbeModule, 1, 2> m("Sub", 3u, 4u, 0u);
    m.Init(8, 48000.0f);
    Block b(3, 2, 8);
    ASSERT_TRUE(m.RunBlock(b.ctx));
    // The inner module gets 1 input but still 4 output entries; those past the second are null, so
    // it has to check them before writing.
    EXPECT_EQ(m.lastInputs, 1u);
    EXPECT_EQ(m.lastOutputs, 4u);
    EXPECT_EQ(m.seenOutputs[0], b.out[0].data());
    EXPECT_EQ(m.seenOutputs[1], b.out[1].data());
    EXPECT_EQ(m.seenOutputs[2], nullptr);
    EXPECT_EQ(m.seenOutputs[3], nullptr);
    // Declared as a two-output module, it still hands M all four entries.
    m.numOutputs = 2;
    ASSERT_TRUE(m.RunBlock(b.ctx));
    EXPECT_EQ(m.lastOutputs, 4u);
    EXPECT_EQ(m.seenOutputs[1], b.out[1].data());
    EXPECT_EQ(m.seenOutputs[2], nullptr);
}

TEST(ModuleAdapters, IgnoreInputsHidesListedPositions) {
    engine::IgnoreInputs<ProbeModule, 2, 3> m("Ign", 6u, 1u, 0u);
    m.numInputs = 8;
    m.Init(8, 48000.0f);
    Block b(8, 1, 8);
    ASSERT_TRUE(m.RunBlock(b.ctx));
    ASSERT_EQ(m.lastInputs, 6u);
    // With positions 2 and 3 hidden, the later inputs move down by two, so the module's input 2 is
    // the block's input 4.
    const uint32_t expected[] = {0, 1, 4, 5, 6, 7};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(m.seenInputs[i], b.in[expected[i]].data()) << i;
}

TEST(EmptyModule, CopiesStereoInputToOutput) {
    engine::EmptyModule m;
    m.Init(8, 48000.0f);
    Block b(2, 2, 8, 0.3f);
    // Gives channel 1 a sample of its own, and the comparison below is exact for every sample.
    b.in[1][5] = -0.7f;
    ASSERT_TRUE(m.RunBlock(b.ctx));
    EXPECT_EQ(b.out, b.in);
}

class MeterTest : public ::testing::TestWithParam<float> {};

TEST_P(MeterTest, FallsTwentyDecibelsIn1700ms) {
    const float rate = GetParam();
    dsp::DigitalPPMN<1> meter("Meter");
    EXPECT_EQ(test::NameOf(meter, 0), "Meter_Level");
    meter.Init(64, rate);
    Block b(1, 0, 64);
    // On the last frame no decay has happened yet, so the reading is exactly 1 and the timed fall
    // starts with the next block.
    b.in[0][63] = 1.0f;  // full-scale impulse at the block's end
    meter.RunBlock(b.ctx);
    EXPECT_EQ(meter.GetParameter(0), 1.0f);
    b.in[0][63] = 0.0f;
    // At 44100 Hz this is 74970 samples, or 1171 blocks of 64 and a rest of 26, which runTo covers
    // with one shortened block.
    const uint32_t samples = uint32_t(std::lround(rate * 1.7f));
    uint32_t done = 0;
    auto runTo = [&](uint32_t target) {
        while (done + 64 <= target) {
            meter.RunBlock(b.ctx);
            done += 64;
        }
        if (done < target) {
            b.ctx.numFrames = target - done;
            meter.RunBlock(b.ctx);
            b.ctx.numFrames = 64;
            done = target;
        }
    };
    runTo(samples);
    EXPECT_NEAR(meter.GetParameter(0), 0.1f, 0.001f);
    // Another 1.7 s takes off a further 20 dB, from 0.1 to 0.01, so the fall is linear in
    // decibels.
    runTo(2 * samples);
    EXPECT_NEAR(meter.GetParameter(0), 0.01f, 0.0002f);
}

INSTANTIATE_TEST_SUITE_P(Rates, MeterTest, ::testing::Values(44100.0f, 48000.0f, 192000.0f));

TEST(DigitalPPMN, ReportsClampedLevelsAndResets) {
    dsp::DigitalPPMN<2> meter("DigitalPPM");
    EXPECT_EQ(test::NameOf(meter, 1), "DigitalPPM_Level1");
    meter.Init(8, 48000.0f);
    Block b(2, 0, 8);
    // A negative peak registers by magnitude, giving level 2 and a parameter clamped to 1.
    b.in[1][2] = -2.0f;
    b.in[0][4] = 0.5f;
    meter.RunBlock(b.ctx);
    EXPECT_NEAR(meter.GetLevel(1), 2.0f, 1e-3f);  // internal level is not clamped
    EXPECT_EQ(meter.GetParameter(1), 1.0f);
    // The 0.5 peak is at frame 4 of 8, so three frames of decay leave it slightly below 0.5.
    EXPECT_LT(meter.GetParameter(0), 0.5f);
    EXPECT_GT(meter.GetParameter(0), 0.49f);
    const float before = meter.GetParameter(0);
    // An empty block must leave the reading as it was.
    b.ctx.numFrames = 0;
    meter.RunBlock(b.ctx);
    EXPECT_EQ(meter.GetParameter(0), before);
    // Without the reset, eight silent frames would barely lower the levels, and channel 1 would
    // still read 1.
    meter.Reset(false);
    b.ctx.numFrames = 8;
    b.in[0].assign(8, 0.0f);
    b.in[1].assign(8, 0.0f);
    meter.RunBlock(b.ctx);
    EXPECT_EQ(meter.GetParameter(0), 0.0f);
    EXPECT_EQ(meter.GetParameter(1), 0.0f);
}

}  // namespace
