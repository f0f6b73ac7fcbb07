// Model switching of the voice filter: the running-model rule, the sequential
// fade on a change of "ModuleType", bypass with and without its cross-fade,
// the share of the 27 inputs each model reads, and no clicks on any switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "voice/layer/VCF.h"

namespace Quillon::test {
namespace {

using Processor::FilterVariant;
using Processor::VCF;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;       // the processor's block at 48 kHz
constexpr size_t kChangeFade = 1200;  // 25 ms at 48 kHz
constexpr size_t kBypassFade = 2400;  // 50 ms

// The phaser model with feedback 0 passes a constant input at its level
// compensation, 1.05925; with the cutoff at 20 kHz its all-pass stages settle
// on a constant within a few samples of a (soft) reset.
constexpr float kPhaserDcGain = 1.05925f;
constexpr size_t kPhaserSettle = 16;

// A voice filter at 0 dB whose comb (type 1, gain 0) passes its input through
// exactly and whose phaser passes a constant at kPhaserDcGain, so a fade shows
// as output / input.
void SetUpPassThroughModels(VCF& vcf) {
    vcf.SetParameterPlain(VCF::kVolume, 0.0f);
    vcf.SetParameterPlain(FilterVariant::Ids::kCutoff, 20000.0f);
    vcf.SetParameterPlain(FilterVariant::kCombFirst + dsp::CombFilter::kFilterType, 1.0f);
    vcf.SetParameterPlain(FilterVariant::kCombFirst + dsp::CombFilter::kGain, 0.0f);
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 3.0f);
}

std::vector<float> Constant(size_t n, float v) { return std::vector<float>(n, v); }

// "FadeOnModuleChange" off: the new model is heard in the very block whose
// update saw the change; a model left and selected again continues from a
// soft reset (the comb's lines are clear), not from its old state.
TEST(FilterSwitching, ImmediateSwitchStartsTheNewModelFromASoftReset) {
    VCF vcf;
    vcf.SetParameterPlain(VCF::kVolume, 0.0f);
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 3.0f);
    vcf.SetParameterPlain(FilterVariant::kCombFirst + dsp::CombFilter::kGain, 0.9f);
    vcf.SetParameterPlain(FilterVariant::Ids::kCombFreqInternal, 200.0f);  // 240-sample loop
    vcf.SetParameterPlain(FilterVariant::Ids::kCutoff, 20000.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.1, kRate), 440.0, kRate, 0.5);
    rig.Run(x, x);  // the comb rings
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 4.0f);
    auto y = rig.Run(Constant(kBlock, 0.25f), Constant(kBlock, 0.25f));
    EXPECT_EQ(vcf.Variant().GetRunningModel(), 4u);
    // The phaser already in the switching block, with nothing of the comb's ringing.
    for (size_t i = kPhaserSettle; i < kBlock; ++i)
        ASSERT_NEAR(y[0][i], 0.25f * kPhaserDcGain, 1e-5f) << i;
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 3.0f);
    y = rig.Run(Constant(240, 0.25f), Constant(240, 0.25f));
    EXPECT_EQ(vcf.Variant().GetRunningModel(), 3u);
    // Nothing of the old ringing: for one loop length the comb adds nothing to
    // the constant input (its level compensation at gain 0.9 is 0.42375).
    for (size_t i = 0; i < 236; ++i)
        ASSERT_NEAR(y[0][i], 0.25f * 0.42375f, 1e-4f) << i;
}

// "FadeOnModuleChange" on: the old model fades out over 1200 samples at
// 48 kHz and runs alone meanwhile; it is left in the block where the fade
// reaches 0; the new one then fades in over the next 1200 samples.
TEST(FilterSwitching, FadeRunsTheOldModelOutThenTheNewOneIn) {
    VCF vcf;
    SetUpPassThroughModels(vcf);
    vcf.SetParameter(FilterVariant::Ids::kFadeOnModuleChange, 1.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    rig.Run(Constant(Frames(0.05, kRate), 0.5f), Constant(Frames(0.05, kRate), 0.5f));
    std::vector<uint64_t> running;
    rig.afterBlock = [&](size_t) { running.push_back(vcf.Variant().GetRunningModel()); };
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 4.0f);
    const auto y = rig.Run(Constant(3 * kChangeFade, 0.5f), Constant(3 * kChangeFade, 0.5f))[0];
    for (size_t i = 0; i < kChangeFade; ++i)
        ASSERT_NEAR(y[i], 0.5f * (1.0f - float(i + 1) / float(kChangeFade)), 1e-5f) << i;
    for (size_t i = kPhaserSettle; i < kChangeFade; ++i)
        ASSERT_NEAR(y[kChangeFade + i], 0.5f * kPhaserDcGain * float(i + 1) / float(kChangeFade), 1e-5f) << i;
    for (size_t i = 2 * kChangeFade; i < y.size(); ++i)
        ASSERT_NEAR(y[i], 0.5f * kPhaserDcGain, 1e-5f) << i;
    const size_t switchBlock = kChangeFade / kBlock - 1;  // the block that reaches 0
    for (size_t b = 0; b < running.size(); ++b)
        EXPECT_EQ(running[b], b < switchBlock ? 3u : 4u) << "block " << b;
}

// Several changes during one fade-out collapse into one: the model selected
// when the fade reaches 0 starts; the one selected in between never runs.
TEST(FilterSwitching, ChangesDuringAFadeOutCollapseIntoOne) {
    VCF vcf;
    SetUpPassThroughModels(vcf);
    vcf.SetParameter(FilterVariant::Ids::kFadeOnModuleChange, 1.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    rig.Run(Constant(Frames(0.05, kRate), 0.5f), Constant(Frames(0.05, kRate), 0.5f));
    std::vector<uint64_t> running;
    rig.afterBlock = [&](size_t) { running.push_back(vcf.Variant().GetRunningModel()); };
    rig.beforeBlock = [&](size_t start) {
        if (start == 0)
            vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 5.0f);
        if (start == 10 * kBlock)
            vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 4.0f);
    };
    const auto y = rig.Run(Constant(3 * kChangeFade, 0.5f), Constant(3 * kChangeFade, 0.5f))[0];
    EXPECT_EQ(std::count(running.begin(), running.end(), 5u), 0);
    EXPECT_EQ(running.back(), 4u);
    // One fade out and one fade in, as for a single change.
    for (size_t i = 0; i < 2 * kChangeFade; ++i) {
        if (i >= kChangeFade && i < kChangeFade + kPhaserSettle)
            continue;
        const float g = i < kChangeFade ? 1.0f - float(i + 1) / kChangeFade
                                        : kPhaserDcGain * float(i + 1 - kChangeFade) / kChangeFade;
        ASSERT_NEAR(y[i], 0.5f * g, 1e-5f) << i;
    }
}

// Switching "FadeOnModuleChange" off during a fade-out: the fade jumps to 1
// and the selected model runs in the same block.
TEST(FilterSwitching, FadeSwitchedOffDuringAFadeOutSwitchesAtOnce) {
    VCF vcf;
    SetUpPassThroughModels(vcf);
    vcf.SetParameter(FilterVariant::Ids::kFadeOnModuleChange, 1.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    rig.Run(Constant(Frames(0.05, kRate), 0.5f), Constant(Frames(0.05, kRate), 0.5f));
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, 4.0f);
    rig.Run(Constant(5 * kBlock, 0.5f), Constant(5 * kBlock, 0.5f));
    EXPECT_EQ(vcf.Variant().GetRunningModel(), 3u);
    vcf.SetParameter(FilterVariant::Ids::kFadeOnModuleChange, 0.0f);
    const auto y = rig.Run(Constant(kBlock, 0.5f), Constant(kBlock, 0.5f))[0];
    EXPECT_EQ(vcf.Variant().GetRunningModel(), 4u);
    for (size_t i = kPhaserSettle; i < kBlock; ++i)
        ASSERT_NEAR(y[i], 0.5f * kPhaserDcGain, 1e-5f) << i;
}

// The voice filter's hard bypass copies the input through at once (times the
// gain) and runs no model; switching it off restarts the model from a soft
// reset, at once without "CrossfadeOnBypass", and with it (after a reset made
// while bypassed) as a 50 ms cross-fade from the dry input to the model.
TEST(FilterSwitching, BypassOnAndOffWithAndWithoutCrossFade) {
    for (bool crossfade : {false, true}) {
        SCOPED_TRACE(crossfade ? "with cross-fade" : "without cross-fade");
        VCF vcf;
        vcf.SetParameterPlain(VCF::kVolume, 0.0f);
        vcf.SetParameterPlain(FilterVariant::Ids::kCutoff, 20.0f);  // the model all but silences 2 kHz
        vcf.SetParameter(FilterVariant::Ids::kCrossfadeOnBypass, crossfade ? 1.0f : 0.0f);
        vcf.Init(kBlock, kRate);
        FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
        const auto x = Sine(Frames(0.2, kRate), 2000.0, kRate, 0.5);
        const auto filtered = rig.Run(x, x)[0];
        EXPECT_LT(PeakAbs(filtered.data() + filtered.size() / 2, filtered.size() / 2), 0.001f);

        vcf.SetParameter(FilterVariant::Ids::kBypass, 1.0f);
        auto y = rig.Run(x, x);
        EXPECT_EQ(y[0], x) << "bypass copies from its first block";
        EXPECT_EQ(y[1], x);
        vcf.Reset(false);  // a new voice starts while bypassed
        rig.Run(x, x);

        vcf.SetParameter(FilterVariant::Ids::kBypass, 0.0f);
        y = rig.Run(x, x);
        const float steadyStep = MaxStep(x.data(), x.size());
        if (!crossfade) {
            EXPECT_LT(PeakAbs(y[0].data() + kBlock, y[0].size() - kBlock), 0.01f) << "the model at once";
        } else {
            EXPECT_LE(MaxStep(y[0].data(), y[0].size()), steadyStep * 1.05f) << "a cross-fade, no click";
            // Half-way through the fade half the dry signal is left.
            const size_t mid = kBypassFade / 2;
            EXPECT_NEAR(PeakAbs(y[0].data() + mid - 12, 24), 0.25f, 0.02f);
            EXPECT_LT(PeakAbs(y[0].data() + kBypassFade + kBlock, kBlock), 0.01f);
        }
    }
}

// The variant's own bypass with "CrossfadeOnBypass": on and off both fade
// over 50 ms between the model's output and the dry input, without a click;
// without the cross-fade they switch at once.
TEST(FilterSwitching, VariantBypassCrossFadesBothWays) {
    FilterVariant v;
    v.SetParameterPlain(FilterVariant::Ids::kCutoff, 20.0f);
    v.SetParameter(FilterVariant::Ids::kCrossfadeOnBypass, 1.0f);
    v.Init(kBlock, kRate);
    FilterModelRig rig(v, FilterVariant::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.2, kRate), 2000.0, kRate, 0.5);
    rig.Run(x, x);
    const float steadyStep = MaxStep(x.data(), x.size());
    v.SetParameter(FilterVariant::Ids::kBypass, 1.0f);
    auto y = rig.Run(x, x)[0];
    EXPECT_LE(MaxStep(y.data(), y.size()), steadyStep * 1.05f);
    EXPECT_NEAR(PeakAbs(y.data() + kBypassFade / 2 - 12, 24), 0.25f, 0.02f);
    EXPECT_NEAR(PeakAbs(y.data() + kBypassFade + kBlock, kBlock), 0.5f, 0.01f);
    v.SetParameter(FilterVariant::Ids::kBypass, 0.0f);
    y = rig.Run(x, x)[0];
    EXPECT_LE(MaxStep(y.data(), y.size()), steadyStep * 1.05f);
    EXPECT_LT(PeakAbs(y.data() + kBypassFade + kBlock, kBlock), 0.01f);

    // Without the cross-fade: silence ("CopyOnBypass" off) from the first block.
    v.SetParameter(FilterVariant::Ids::kCrossfadeOnBypass, 0.0f);
    v.SetParameter(FilterVariant::Ids::kCopyOnBypass, 0.0f);
    v.SetParameter(FilterVariant::Ids::kBypass, 1.0f);
    y = rig.Run(x, x)[0];
    EXPECT_EQ(PeakAbs(y), 0.0f);
}

// Every ordered pair of models, switched with "FadeOnModuleChange" on: the
// largest sample-to-sample step never exceeds the steady models' own.
class SwitchPair : public ::testing::TestWithParam<std::pair<int, int>> {};

VCF* ConfigureForClicks(VCF& vcf, int model) {
    vcf.SetParameterPlain(VCF::kVolume, 0.0f);
    vcf.SetParameterPlain(FilterVariant::Ids::kCutoff, 2000.0f);
    vcf.SetParameterPlain(FilterVariant::Ids::kResonance, 0.3f);
    vcf.SetParameterPlain(FilterVariant::Ids::kCombFreqInternal, 220.0f);
    vcf.SetParameterPlain(FilterVariant::kCombFirst + dsp::CombFilter::kGain, 0.6f);
    vcf.SetParameterPlain(FilterVariant::Ids::kFormantFreqShiftInternal, 1.0f);
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, float(model));
    return &vcf;
}

float SteadyStep(int model, const std::vector<float>& x) {
    VCF vcf;
    ConfigureForClicks(vcf, model);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    const auto y = rig.Run(x, x)[0];
    return MaxStep(y.data() + y.size() / 2, y.size() / 2);
}

TEST_P(SwitchPair, FadedSwitchHasNoClick) {
    const auto [from, to] = GetParam();
    const auto x = Sine(Frames(0.3, kRate), 220.0, kRate, 0.5);
    VCF vcf;
    ConfigureForClicks(vcf, from);
    vcf.SetParameter(FilterVariant::Ids::kFadeOnModuleChange, 1.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    rig.Run(x, x);
    vcf.SetParameterPlain(FilterVariant::Ids::kModuleType, float(to));
    const auto y = rig.Run(x, x);
    EXPECT_EQ(vcf.Variant().GetRunningModel(), uint64_t(to));
    const float bound = std::max(SteadyStep(from, x), SteadyStep(to, x)) * 1.1f + 1e-3f;
    EXPECT_LE(MaxStep(y[0].data(), y[0].size()), bound);
    EXPECT_LE(MaxStep(y[1].data(), y[1].size()), bound);
}

std::vector<std::pair<int, int>> AllPairs() {
    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b)
            if (a != b)
                pairs.emplace_back(a, b);
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(Models, SwitchPair, ::testing::ValuesIn(AllPairs()),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& i) {
                             return "From" + std::to_string(i.param.first) + "To" + std::to_string(i.param.second);
                         });

// Which of the variant's 27 inputs reach each model: a marked modulation on an
// input a model reads changes its output, on any other input nothing changes.
struct SliceCase {
    const char* name;
    uint32_t model;
    std::vector<std::pair<uint32_t, float>> settings;  // plain values by variant id
    std::vector<uint32_t> reads;                       // inputs with an audible effect
    std::vector<uint32_t> ignores;                     // inputs without one
};

class InputSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(InputSlices, EachModelReadsItsShare) {
    const SliceCase& c = GetParam();
    auto render = [&](int input) {
        FilterVariant v;
        v.SetParameterPlain(FilterVariant::Ids::kModuleType, float(c.model));
        v.SetParameterPlain(FilterVariant::Ids::kCutoff, 1000.0f);
        for (const auto& [id, value] : c.settings)
            v.SetParameterPlain(id, value);
        v.Init(kBlock, kRate);
        FilterModelRig rig(v, FilterVariant::kNumInputs, kBlock);
        if (input >= 0)
            rig.SetConstant(uint32_t(input), 0.3f);
        const auto x = Sine(Frames(0.05, kRate), 700.0, kRate, 0.3);
        return rig.Run(x, x)[0];
    };
    const auto base = render(-1);
    for (uint32_t in : c.reads)
        EXPECT_NE(render(int(in)), base) << "input " << in << " should reach the model";
    for (uint32_t in : c.ignores)
        EXPECT_EQ(render(int(in)), base) << "input " << in << " should not reach the model";
}

std::vector<uint32_t> Except(std::vector<uint32_t> keep) {
    std::vector<uint32_t> out;
    for (uint32_t i = 2; i < FilterVariant::kNumInputs; ++i)
        if (std::find(keep.begin(), keep.end(), i) == keep.end())
            out.push_back(i);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Models, InputSlices,
                         ::testing::Values(
                             // Cutoff (2), resonance (3), mode (5), FM source (6; "FMAmount" 0.2).
                             SliceCase{"SemMultiModeFilter", 0, {{5, 0.2f}}, {2, 3, 5, 6}, Except({2, 3, 4, 5, 6})},
                             // Cutoff (2), Q (3), FM source (8; "FMAmount" 0.2).
                             SliceCase{"MultiModeBiquad", 1, {{24, 0.2f}}, {2, 3, 8}, Except({2, 3, 7, 8, 9})},
                             // Frequency (2), notch width (10; "FilterMode" notch), FM source (12;
                             // "FMAmount" 0.2); 3 hidden.
                             SliceCase{"SurgeonFilter",
                                       2,
                                       {{FilterVariant::Ids::kFilterMode, 1.0f}, {30, 0.2f}},
                                       {2, 10, 12},
                                       Except({2, 10, 11, 12})},
                             // Frequency (13), gain (14), keyboard (16; "KbdAmount" 0.3), all-pass (18)
                             // and semitones (19) of the damped low-pass type in semitone mode; 2, 3 hidden.
                             SliceCase{"CombFilter",
                                       3,
                                       {{31, 2.0f},
                                        {33, 0.5f},
                                        {35, 0.3f},
                                        {38, 0.0f},
                                        {39, 1.0f},
                                        {FilterVariant::Ids::kCombFreqInternal, 500.0f}},
                                       {13, 14, 16, 18, 19},
                                       Except({13, 14, 15, 16, 17, 18, 19})},
                             // Shift (23), vowel (24), Q (25), blend (26); 2, 3 hidden.
                             SliceCase{"FormantFilter", 5, {{48, -20.0f}}, {23, 24, 25, 26}, Except({23, 24, 25, 26})}),
                         [](const ::testing::TestParamInfo<SliceCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace Quillon::test
