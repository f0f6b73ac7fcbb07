/*
 * Exercises the voice fade-out with a constant input of 1, so that each output sample reads
 * directly as the fade gain. A test sets up a fader, starts the kill by setting "State" to 1,
 * either before the run or in a callback between blocks, and lets RunUnit push the signal through.
 * It then compares the ramp's shape with the state the fader reports. The last test covers the
 * cloned variant, where one set of parameters serves 16 copies, and the harness adds the suite
 * shared with other units.
 */
#include "voice/VoiceKiller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/voice/VoiceTestRig.h"

namespace Quillon::engine {
namespace {

using test::Constant;
using test::RigOptions;
using test::RunUnit;

// Handed to the typed suite at the end as a type, not an object, hence the static members.
struct VoiceKillerHarness {
    using Unit = VoiceKiller;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("VoiceKiller"); }
    // A kill from pass: the 6 ms ramp must not click.
    static std::vector<test::HarnessJump> Jumps() { return {{VoiceKiller::kState, 0.0f, 0.5f}}; }
};

// The 6 ms fade in the processor's blocks at every supported rate: the gain
// falls by 1 / (0.006 rate) per sample from the kill, the voice is silent
// from then on, and "State" turns 2 at the end of the block in which the
// ramp reached 0.
struct FadeCase {
    float rate;
    uint32_t blocksToKilled;  // blocks from the kill up to and including the one that ends at "State" 2
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FadeCase; otherwise failures print the raw bytes.
void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class VoiceKillerFade : public ::testing::TestWithParam<FadeCase> {};

TEST_P(VoiceKillerFade, FadesOutIn6msAndReportsKilled) {
    const FadeCase c = GetParam();
    const uint32_t block = test::HarnessBlockSize(c.rate);
    VoiceKiller fader("VoiceKiller");
    fader.Init(block, c.rate);
    const size_t total = size_t(block) * 12;
    const uint32_t killBlock = 2;
    // -1 is no state the test expects, so an entry that was never written fails the comparison
    // below.
    std::vector<float> stateAfter(12, -1.0f);
    RigOptions o;
    o.blockSize = block;
    o.beforeBlock = [&](uint32_t b, size_t) {
        // The callback runs before block b, so the state read here is the one block b - 1 left
        // behind. The last block has no callback after it, which is why its state is read after
        // the run.
        if (b > 0)
            stateAfter[b - 1] = fader.GetState();
        if (b == killBlock)
            fader.SetParameterPlain(VoiceKiller::kState, 1.0f);
    };
    const auto y = RunUnit(fader, {Constant(total, 1.0f), Constant(total, 1.0f)}, o);
    stateAfter[11] = fader.GetState();

    const size_t kill = size_t(killBlock) * block;
    for (size_t i = 0; i < kill; ++i)
        ASSERT_EQ(y[0][i], 1.0f) << "pass before the kill";
    // Linear fall of one step per sample, starting one step below 1.
    const double step = 1.0 / (0.006 * c.rate);
    EXPECT_NEAR(y[0][kill], 1.0 - step, 1e-6);
    EXPECT_NEAR(y[0][kill + 100] - y[0][kill + 101], step, 1e-6);
    size_t zero = kill;
    // Stops at the first exact 0; the bound keeps a ramp that never lands from reading past the
    // end.
    while (zero < total && y[0][zero] != 0.0f)
        ++zero;
    ASSERT_LT(zero, total);
    // The ramp lands on 0 after 0.006 x rate samples (one more when the float
    // step rounds below 1 / n).
    EXPECT_GE(double(zero - kill + 1), 0.006 * c.rate - 1e-3);
    // At 44100 Hz, 0.006 x rate is 264.6, so the ramp may take 265 or 266 samples.
    EXPECT_LE(double(zero - kill + 1), std::ceil(0.006 * c.rate) + 1.0);
    EXPECT_TRUE(test::IsSilent(y[0].data() + zero, total - zero));
    EXPECT_TRUE(test::IsSilent(y[1].data() + zero, total - zero));

    const auto zeroBlock = uint32_t(zero / block);
    for (uint32_t b = killBlock; b < 12; ++b)
        EXPECT_EQ(stateAfter[b], b < zeroBlock ? 1.0f : 2.0f) << "after block " << b;
    EXPECT_EQ(zeroBlock - killBlock + 1, c.blocksToKilled);
}

// With 44-sample blocks at 44100 Hz the 265th sample of the ramp falls in the seventh block; at
// 48000 Hz the 288 samples fill exactly six blocks of 48.
INSTANTIATE_TEST_SUITE_P(Rates, VoiceKillerFade,
                         ::testing::Values(FadeCase{44100.0f, 7}, FadeCase{48000.0f, 6}, FadeCase{96000.0f, 6},
                                           FadeCase{192000.0f, 6}, FadeCase{384000.0f, 6}));

constexpr float kRate = 44100.0f;
// The fade of about 265 samples spans just over six of these blocks, so runs of 10 or 20 blocks
// outlast it.
constexpr uint32_t kBlock = 44;

TEST(VoiceKiller, WithStereoOffOnlyTheFirstChannelIsFadedAndSilenced) {
    VoiceKiller fader("VoiceKiller");
    fader.SetParameterPlain(VoiceKiller::kStereo, 0.0f);
    fader.Init(kBlock, kRate);
    fader.SetParameterPlain(VoiceKiller::kState, 1.0f);
    RigOptions o;
    o.blockSize = kBlock;
    // The outputs share the input buffers, so a second channel the fader leaves untouched still
    // reads 1.
    o.inPlace = true;
    const size_t total = 20 * kBlock;
    const auto y = RunUnit(fader, {Constant(total, 1.0f), Constant(total, 1.0f)}, o);
    EXPECT_EQ(fader.GetState(), 2.0f);
    EXPECT_EQ(y[0].back(), 0.0f);
    for (float v : y[1])
        ASSERT_EQ(v, 1.0f);
}

TEST(VoiceKiller, AKillDuringAFadeDoesNotRestartIt) {
    VoiceKiller fader("VoiceKiller");
    fader.Init(kBlock, kRate);
    fader.SetParameterPlain(VoiceKiller::kState, 1.0f);
    RigOptions o;
    o.blockSize = kBlock;
    o.beforeBlock = [&](uint32_t b, size_t) {
        // Block 3 starts 132 samples into the fade, at a gain of about 0.5. A restart from 1 would
        // still finish within the 440 samples, so only the step check below can reveal it, as a
        // jump of about 0.5.
        if (b == 3)
            fader.SetParameterPlain(VoiceKiller::kState, 1.0f);
    };
    const size_t total = 10 * kBlock;
    const auto y = RunUnit(fader, {Constant(total, 1.0f), Constant(total, 1.0f)}, o);
    const float step = 1.0f / (0.006f * kRate);
    EXPECT_LE(test::MaxStep(y[0].data(), y[0].size()), step * 1.001f);
    EXPECT_EQ(fader.GetState(), 2.0f);
}

TEST(VoiceKiller, ALegatoRestartKeepsFadingAndANewNoteStartsInPass) {
    for (const bool legato : {true, false}) {
        SCOPED_TRACE(legato ? "legato" : "new note");
        VoiceKiller fader("VoiceKiller");
        fader.Init(kBlock, kRate);
        fader.SetParameterPlain(VoiceKiller::kState, 1.0f);
        RigOptions o;
        o.blockSize = kBlock;
        o.beforeBlock = [&](uint32_t b, size_t) {
            // By block 2 the gain has fallen to about 0.67, so both cases interrupt a running
            // fade. The legato case does nothing here and must simply finish.
            if (b == 2 && !legato) {
                // What the processor does at a non-legato voice start.
                fader.DoReset(false);
                fader.resetPending = 1;
            }
        };
        const size_t total = 10 * kBlock;
        const auto y = RunUnit(fader, {Constant(total, 1.0f), Constant(total, 1.0f)}, o);
        if (legato) {
            EXPECT_EQ(fader.GetState(), 2.0f);
            EXPECT_EQ(y[0].back(), 0.0f);
        } else {
            EXPECT_EQ(fader.GetState(), 0.0f);
            EXPECT_EQ(y[0].back(), 1.0f);
            EXPECT_EQ(fader.GetFadeGain(), 1.0f) << "the fade is armed from full level";
        }
    }
}

TEST(VoiceKillers, TheLayersClonerReachesEveryCopy) {
    VoiceKillers faders("", "VoiceKiller");
    EXPECT_EQ(faders.GetNumInputs(), 32u);
    EXPECT_EQ(faders.GetNumOutputs(), 32u);
    // The count stays at 2 however many copies there are; it is asserted because the ids are used
    // next.
    ASSERT_EQ(faders.GetNumParameters(), 2u);
    EXPECT_EQ(test::ParameterName(faders, VoiceKiller::kState), "VoiceKiller_State");
    EXPECT_EQ(test::ParameterName(faders, VoiceKiller::kStereo), "VoiceKiller_Stereo");
    EXPECT_EQ(faders.GetParameter(VoiceKiller::kStereo), 1.0f);
    faders.Init(kBlock, kRate);
    faders.SetParameterPlain(VoiceKiller::kStereo, 0.0f);
    // One write to the cloner must show up in each copy, 16 copies of two channels making up the
    // 32 inputs.
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(faders.GetClone(k).GetParameterValue(VoiceKiller::kStereo), 0.0f);
}

}  // namespace
}  // namespace Quillon::engine

namespace Quillon::test {
// The suite has to be instantiated in the namespace that registered it, so this sits outside the
// engine namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(VoiceKiller, UnitHarness, ::testing::Types<engine::VoiceKillerHarness>);
}  // namespace Quillon::test
