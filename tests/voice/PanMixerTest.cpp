/*
 * Checks a two-part stereo mixer through a table of settled levels, tests of pan glides and the
 * stereo flag, a sixteen-copy cloner, and the shared unit harness fed by a traits struct. The
 * rendering tests set their starting parameters before Init, pass constant inputs to RunUnit and
 * read the returned left and right buffers, so the last sample shows the settled level and earlier
 * ones show a glide. Inputs keep one order: part 1 left and right, part 2 left and right, two
 * gains, two pan modulations. Successive renders on one mixer continue its glide.
 */
#include "voice/PanMixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/voice/VoiceTestRig.h"

namespace Quillon::Processor {
namespace {

using test::Absent;
using test::Constant;
using test::RigChannel;
using test::RigOptions;
using test::RunUnit;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

struct PanMixerHarness {
    using Unit = PanMixer;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static std::vector<test::HarnessSetting> Settings() {
        // The pans differ and just part 2 is switched to stereo, so both the mono and the stereo
        // path contribute and swapping the parts would change the output.
        return {{PanMixer::kPart1Pan, 0.3f}, {PanMixer::kPart2Pan, 0.8f}, {PanMixer::kPart2Stereo, 1.0f}};
    }
    static constexpr uint32_t kAudioInputs = 4;
    static bool FillInput(test::InputBlock& b) {
        if (b.channel < 4) {
            // The four audio channels get 110, 220, 330 and 440 Hz, so mixed-up channels give a
            // different signal. The phase comes from firstFrame + i, which keeps the sine
            // continuous across calls however the frames are cut into blocks.
            const float hz = 110.0f * float(b.channel + 1);
            for (uint32_t i = 0; i < b.frames; ++i)
                b.data[i] = 0.5f * std::sin(2.0f * 3.14159265f * hz * float(b.firstFrame + i) / b.sampleRate);
            return true;
        }
        if (b.channel < 6) {
            std::fill(b.data, b.data + b.frames, b.channel == 4 ? 1.0f : 0.5f);
            return true;
        }
        // Part 1's pan modulated by a constant; part 2's absent.
        if (b.channel == PanMixer::kInPart1PanModulation) {
            std::fill(b.data, b.data + b.frames, 0.1f);
            *b.marker = 1.23456f;
            return true;
        }
        return false;
    }
    static std::vector<test::HarnessJump> Jumps() {
        return {{PanMixer::kPart1Pan, 0.0f, 1.0f}, {PanMixer::kPart2Pan, 1.0f, 0.0f}, {PanMixer::kPanLink, 0.0f, 1.0f}};
    }
};

// Steady output for constant part signals: L1 = 1, R1 = 0.25, L2 = 0.5,
// R2 = -0.5, gains g1 = 1, g2 = 0.5.
struct PanCase {
    // Becomes part of the generated test name, so it must be unique in the table and hold no
    // spaces or punctuation.
    std::string name;
    bool configured;  // false: a fresh mixer, no parameter ever set
    // Normalised: 0 is hard left, 0.5 the centre, 1 hard right. With link set, pan2 no longer
    // decides where part 2 settles.
    float pan1, pan2;
    bool link, stereo1, stereo2;
    float modulation1;  // NaN: input 6 absent
    float left, right;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PanCase's namespace;
// without it a failure would dump the struct's raw bytes.
void PrintTo(const PanCase& c, std::ostream* os) { *os << c.name; }

class PanMixerLaw : public ::testing::TestWithParam<PanCase> {};

// After the gains, part 1 carries 1 and 0.25 and part 2 carries 0.25 and -0.25. The negative right
// channel makes a mono part, which sends its left signal to both sides, easy to tell from a stereo
// one.
constexpr float kL1 = 1.0f, kR1 = 0.25f, kL2 = 0.5f, kR2 = -0.5f, kG1 = 1.0f, kG2 = 0.5f;

// Renders 4800 frames, 100 ms at 48 kHz, and compares just the last samples. The length matters
// for the linked rows, where part 2 has to glide away from its own pan first.
TEST_P(PanMixerLaw, PlacesThePartsByTheLinearLaw) {
    const PanCase c = GetParam();
    PanMixer mixer;
    if (c.configured) {
        mixer.SetParameter(PanMixer::kPart1Pan, c.pan1);
        mixer.SetParameter(PanMixer::kPart2Pan, c.pan2);
        mixer.SetParameter(PanMixer::kPanLink, c.link ? 1.0f : 0.0f);
        mixer.SetParameter(PanMixer::kPart1Stereo, c.stereo1 ? 1.0f : 0.0f);
        mixer.SetParameter(PanMixer::kPart2Stereo, c.stereo2 ? 1.0f : 0.0f);
    }
    mixer.Init(kBlock, kRate);
    const size_t n = 4800;
    const RigChannel mod = std::isnan(c.modulation1) ? Absent() : Constant(n, c.modulation1, 1.23456f);
    const auto y = RunUnit(mixer,
                           {Constant(n, kL1), Constant(n, kR1), Constant(n, kL2), Constant(n, kR2), Constant(n, kG1),
                            Constant(n, kG2), mod, Absent()},
                           RigOptions());
    EXPECT_NEAR(y[0].back(), c.left, 1e-5f);
    EXPECT_NEAR(y[1].back(), c.right, 1e-5f);
}

// NaN marks a missing input, which keeps it distinct from a connected modulation of 0. It never
// compares equal to itself, hence the isnan test.
constexpr float kNone = NAN;

// Expected left is 2 * (g1 * L1 * (1 - p1) + g2 * L2 * (1 - p2)); right uses p in place of 1 - p,
// and R in place of L for a stereo part. For MonoAndStereoPartsMixed, left is 2 * (0.75 + 0.25 *
// 0.25) = 1.625 and right is 2 * (0.25 - 0.25 * 0.75) = 0.125.
INSTANTIATE_TEST_SUITE_P(
    Table, PanMixerLaw,
    ::testing::Values(
        // Defaults are 0: both parts hard left at twice their level.
        PanCase{"FreshMixerIsHardLeftAtTwice", false, 0, 0, false, false, false, kNone, 2 * (kL1 + kG2 * kL2), 0},
        PanCase{"CentredMonoPartsPassAtUnityOnBothSides", true, 0.5f, 0.5f, false, false, false, kNone, kL1 + kG2* kL2,
                kL1 + kG2* kL2},
        PanCase{"MonoPartsHardRight", true, 1, 1, false, false, false, kNone, 0, 2 * (kL1 + kG2 * kL2)},
        PanCase{"CentredStereoPartsAreBalanced", true, 0.5f, 0.5f, false, true, true, kNone, kL1 + kG2* kL2,
                kR1 + kG2* kR2},
        PanCase{"StereoPartHardLeftDropsItsRightChannel", true, 0, 0.5f, false, true, true, kNone, 2 * kL1 + kG2* kL2,
                kG2* kR2},
        PanCase{"StereoPartHardRightDropsItsLeftChannel", true, 1, 0.5f, false, true, true, kNone, kG2* kL2,
                2 * kR1 + kG2* kR2},
        PanCase{"MonoAndStereoPartsMixed", true, 0.25f, 0.75f, false, false, true, kNone,
                2 * (kL1 * 0.75f + kG2 * kL2 * 0.25f), 2 * (kL1 * 0.25f + kG2 * kR2 * 0.75f)},
        PanCase{"PanLinkMakesPartTwoFollowPartOne", true, 1, 0, true, false, false, kNone, 0, 2 * (kL1 + kG2 * kL2)},
        PanCase{"ModulationIsAddedToTheNormalisedPan", true, 0.25f, 0.5f, false, false, false, 0.5f,
                2 * (kL1 * 0.25f + kG2 * kL2 * 0.5f), 2 * (kL1 * 0.75f + kG2 * kL2 * 0.5f)},
        PanCase{"LinkedPartTwoFollowsTheModulatedPan", true, 0.25f, 0.0f, true, false, false, 0.75f, 0,
                2 * (kL1 + kG2 * kL2)}),
    [](const ::testing::TestParamInfo<PanCase>& i) { return i.param.name; });

// Linking changes part 2's target but not its starting point: Init leaves it at pan 0, and the
// glide then carries it to part 1's pan of 1. Both part 2 channels are 1, so left reads 2 * (1 -
// pan) and right 2 * pan.
TEST(PanMixer, AfterAResetALinkedPartStartsAtItsOwnPanAndGlidesToPartOnes) {
    PanMixer mixer;
    mixer.SetParameter(PanMixer::kPart1Pan, 1.0f);
    mixer.SetParameter(PanMixer::kPart2Pan, 0.0f);
    mixer.SetParameter(PanMixer::kPanLink, 1.0f);
    mixer.Init(kBlock, kRate);
    // Part 1 silent: the output is part 2 alone.
    const size_t n = 960;
    const auto y = RunUnit(mixer,
                           {Constant(n, 0.0f), Constant(n, 0.0f), Constant(n, 1.0f), Constant(n, 1.0f),
                            Constant(n, 1.0f), Constant(n, 1.0f), Absent(), Absent()},
                           RigOptions());
    EXPECT_GT(y[0][0], 1.9f) << "starts hard left, at part 2's own pan";
    // 10 ms: e^-5 of the way left.
    EXPECT_LT(y[0][480], 2.0f * std::exp(-5.0f) * 1.05f);
    // At 20 ms the glide has e^-10 of its way left, about 2 * 0.000045 = 0.00009, just inside the
    // tolerance. A shorter render would fail here.
    EXPECT_NEAR(y[1].back(), 2.0f, 1e-4f);
}

TEST(PanMixer, StereoOutputLastsUntilBothPansSitExactlyInTheCentre) {
    PanMixer mixer;
    mixer.SetParameter(PanMixer::kPart1Pan, 0.2f);
    mixer.SetParameter(PanMixer::kPart2Pan, 0.5f);
    mixer.Init(kBlock, kRate);
    const size_t n = kBlock;
    // Renders one 1 ms block on the captured mixer and drops the output, since the glide's state
    // is all that matters here.
    auto block = [&] {
        RunUnit(mixer,
                {Constant(n, 1.0f), Constant(n, 1.0f), Constant(n, 1.0f), Constant(n, 1.0f), Constant(n, 1.0f),
                 Constant(n, 1.0f), Absent(), Absent()},
                RigOptions());
    };
    block();
    EXPECT_TRUE(mixer.IsStereoOutput());
    mixer.SetParameter(PanMixer::kPart1Pan, 0.5f);
    block();
    EXPECT_TRUE(mixer.IsStereoOutput()) << "still gliding back";
    // The exact comparison needs a smoother that lands on its target instead of approaching it
    // forever. The cap of 200 blocks, 200 ms, turns a glide that never lands into a failure below
    // rather than an endless loop.
    for (int b = 0; b < 200 && mixer.GetSmoothedPan(0) != 0.5f; ++b)
        block();
    EXPECT_EQ(mixer.GetSmoothedPan(0), 0.5f);
    EXPECT_FALSE(mixer.IsStereoOutput());
    // The stereo flag counts at once, with no block rendered in between, even though both pans are
    // still centred.
    mixer.SetParameter(PanMixer::kPart2Stereo, 1.0f);
    EXPECT_TRUE(mixer.IsStereoOutput());
}

// Part 1 is mono and centred, so its left signal alone gives 1 on both sides and its absent right
// input doesn't matter. Part 2 lacks both signal and gain and must add nothing. The input list
// also stops before the two modulation inputs.
TEST(PanMixer, APartWithoutItsSignalOrGainIsSilent) {
    PanMixer mixer;
    mixer.SetParameter(PanMixer::kPart1Pan, 0.5f);
    mixer.SetParameter(PanMixer::kPart2Pan, 0.5f);
    mixer.Init(kBlock, kRate);
    const size_t n = 96;
    RigOptions o;
    o.fill = 9.0f;
    const auto y = RunUnit(mixer, {Constant(n, 1.0f), Absent(), Absent(), Absent(), Constant(n, 1.0f), Absent()}, o);
    EXPECT_FLOAT_EQ(y[0].back(), 1.0f);
    EXPECT_FLOAT_EQ(y[1].back(), 1.0f);
}

// The totals are sixteen copies of 8 inputs and 2 outputs, while the five parameters are shared
// and counted once. Both setters must reach each copy, and the plain one must also update the
// cloner's own record.
TEST(PanMixers, TheLayersClonerIsNamedFilterAndReachesEveryCopy) {
    PanMixers mixers("Filter");
    EXPECT_EQ(mixers.GetNumInputs(), 128u);
    EXPECT_EQ(mixers.GetNumOutputs(), 32u);
    ASSERT_EQ(mixers.GetNumParameters(), 5u);
    const char* names[] = {"Filter_Part1Pan", "Filter_Part2Pan", "Filter_PanLink", "Filter_Part1Stereo",
                           "Filter_Part2Stereo"};
    for (uint32_t id = 0; id < 5; ++id)
        EXPECT_EQ(test::ParameterName(mixers, id), names[id]);
    mixers.Init(kBlock, kRate);
    mixers.SetParameter(PanMixer::kPart2Stereo, 1.0f);
    mixers.SetParameterPlain(PanMixer::kPart1Pan, 0.75f);
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(mixers.GetClone(k).GetParameterValue(PanMixer::kPart2Stereo), 1.0f);
        EXPECT_EQ(mixers.GetClone(k).GetParameterValue(PanMixer::kPart1Pan), 0.75f);
    }
    EXPECT_EQ(mixers.GetParameterRecord(PanMixer::kPart1Pan)->GetValue(), 0.75f);
}

}  // namespace
}  // namespace Quillon::Processor

namespace Quillon::test {
// The macro has to stand in the namespace that holds UnitHarness. The harness struct sits in an
// unnamed namespace but can still be named here, within the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(PanMixer, UnitHarness, ::testing::Types<Processor::PanMixerHarness>);
}  // namespace Quillon::test
