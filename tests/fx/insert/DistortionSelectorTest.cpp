// The distortion selector and the distortion container: the type table, the
// macros' reach into the four models, the input routing, the overdrive's
// -12 dB trim (bypassed too, whole groups of four frames), a model fade that
// runs one model per block, the container's dry/wet mix around its input
// gain, its filter and dark filter; the container through the unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "fx/insert/DistoContainer.h"
#include "tests/fx/insert/UnitRunner.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using Processor::DistoVariant;
using Container = Processor::DistoContainer<Processor::DistoDefaultFilterModes>;
constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;
// Selector ids of the models' parameters.
constexpr uint32_t kShaperDrive = 0, kShaperOutGain = 1, kOdDrive = 7, kOdLevel = 9, kFolderDrive = 15,
                   kFolderOutputGain = 16, kMultiDistType = 26, kMultiDrive = 27, kMultiOutputGain = 28;

Signal Sine(double frequency, float amplitude) {
    return [=](uint64_t i) {
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / kRate));
    };
}

float Plain(dsp::Module& m, uint32_t id) { return m.GetParameterRecord(id)->GetValue(); }

// "InternalDistoType" through the container's "Type": the model and the
// multi-type curve (types 0, 3 and 9 leave the curve as it was).
TEST(DistortionSelector, TypesPickTheModelAndTheCurve) {
    constexpr uint32_t kModel[16] = {1, 3, 3, 0, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 3};
    constexpr int kCurve[16] = {-1, 0, 1, -1, 2, 3, 4, 5, 6, -1, 7, 8, 9, 10, 11, 12};
    Container disto("Disto", "", "Filter", true);
    disto.Init(kBlock, float(kRate));
    UnitRunner run(disto, 8, 2, kBlock);
    run.Feed(0, Sine(440.0, 0.3f));
    run.Feed(1, Sine(440.0, 0.3f));
    DistoVariant& selector = disto.Selector();
    for (const uint32_t type : {13u, 0u, 3u, 9u, 1u, 15u, 2u, 4u, 5u, 6u, 7u, 8u, 10u, 11u, 12u, 14u}) {
        SCOPED_TRACE(type);
        const float curveBefore = Plain(selector, kMultiDistType);
        disto.SetParameterPlain(Container::kType, float(type));
        EXPECT_FLOAT_EQ(Plain(selector, DistoVariant::kInternalDistoType), float(type));
        run.Render(kBlock);
        EXPECT_FLOAT_EQ(Plain(selector, DistoVariant::kModuleTypeId), float(kModel[type]));
        EXPECT_EQ(selector.GetCurrent(), kModel[type]);
        EXPECT_FLOAT_EQ(Plain(selector, kMultiDistType), kCurve[type] >= 0 ? float(kCurve[type]) : curveBefore);
        if (kCurve[type] >= 0) {
            EXPECT_EQ(selector.Child<DistoVariant::kMultiDist>().GetCurveId(), uint32_t(kCurve[type]));
        }
    }
    EXPECT_TRUE(AllFinite(run.rendered[0]));
}

TEST(DistortionSelector, MacrosReachEveryModel) {
    DistoVariant selector("", true);
    selector.SetParameter(DistoVariant::kDrive, 0.5f);
    for (const uint32_t id : {kShaperDrive, kFolderDrive, kMultiDrive})
        EXPECT_FLOAT_EQ(Plain(selector, id), 24.0f) << id;
    EXPECT_FLOAT_EQ(Plain(selector, kOdDrive), 0.5f);
    selector.SetParameter(DistoVariant::kOutputGain, 1.0f);
    selector.SetParameter(DistoVariant::kOutputGain, 0.0f);
    for (const uint32_t id : {kShaperOutGain, kFolderOutputGain, kMultiOutputGain})
        EXPECT_FLOAT_EQ(Plain(selector, id), -24.0f) << id;
    EXPECT_FLOAT_EQ(Plain(selector, kOdLevel), 0.0f);
    selector.SetParameter(DistoVariant::kAutoGain, 1.0f);
    for (const uint32_t id : {5u, 21u, 29u})
        EXPECT_FLOAT_EQ(selector.GetParameter(id), 1.0f) << id;
    // Without the output-gain link the models keep their own levels.
    DistoVariant unlinked("", false);
    unlinked.SetParameter(DistoVariant::kOutputGain, 1.0f);
    EXPECT_FLOAT_EQ(Plain(unlinked, kMultiOutputGain), 0.0f);
    EXPECT_FLOAT_EQ(Plain(unlinked, kShaperOutGain), -24.0f);

    // "OutputGain" 0 silences the overdrive (its level 0).
    selector.Init(kBlock, float(kRate));
    UnitRunner run(selector, 8, 2, kBlock);
    run.Feed(0, Sine(440.0, 0.5f));
    run.Feed(1, Sine(440.0, 0.5f));
    run.Render(4800);
    EXPECT_EQ(selector.GetCurrent(), uint64_t(DistoVariant::kOverdrive));
    EXPECT_LT(PeakAbs(run.Tail(0, 2400)), 1e-6f);
}

TEST(DistortionSelector, EachModelGetsItsInputsAtItsOwnPositions) {
    std::vector<std::vector<float>> buffers(8, std::vector<float>(kBlock + 4, 0.0f));
    std::vector<const float*> ins(8);
    for (uint32_t i = 0; i < 8; ++i)
        ins[i] = buffers[i].data() + 4;
    std::vector<float> o0(kBlock), o1(kBlock);
    float* outs[2] = {o0.data(), o1.data()};
    dsp::ProcessContext ctx;
    ctx.inputs = ins.data();
    ctx.numInputs = 8;
    ctx.outputs = outs;
    ctx.numOutputs = 2;
    ctx.numFrames = kBlock;
    // routed index <- own input, -1 for an entry left null.
    const struct {
        uint32_t type;
        int expected[8];
    } cases[] = {
        {3, {0, 1, 2, 3, 5, -1, -1, -1}},   // waveshaper
        {0, {0, 1, 2, 3, 4, 5, -1, -1}},   // overdrive
        {9, {0, 1, 2, 3, -1, -1, 5, -1}},  // wavefolder
        {5, {0, 1, 3, -1, -1, 5, -1, -1}},  // multi-type
    };
    DistoVariant selector("", true);
    selector.Init(kBlock, float(kRate));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        selector.SetParameterPlain(DistoVariant::kInternalDistoType, float(c.type));
        selector.RunBlock(ctx);
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(selector.GetRoutedInputs()[k], c.expected[k] >= 0 ? ins[size_t(c.expected[k])] : nullptr)
                << k;
    }
}

// With the overdrive and "AutoGain" above 0.5 the output is 0.251189 times the
// overdrive's; bypassed too; a block of fewer than four frames is not cut.
TEST(DistortionSelector, OverdriveTrimWithAutoGain) {
    const auto render = [](float autoGain, bool bypass, uint32_t frames) {
        DistoVariant selector("", true);
        selector.SetParameter(DistoVariant::kOutputGain, 0.8f);
        selector.SetParameter(DistoVariant::kDrive, 0.6f);
        selector.SetParameter(DistoVariant::kAutoGain, autoGain);
        selector.SetParameter(DistoVariant::kBypassId, bypass ? 1.0f : 0.0f);
        selector.SetParameter(DistoVariant::kCopyOnBypassId, 1.0f);
        selector.Init(kBlock, float(kRate));
        UnitRunner run(selector, 8, 2, kBlock);
        run.Feed(0, Sine(440.0, 0.5f));
        run.Feed(1, Sine(440.0, 0.5f));
        run.Render(frames);
        return run;
    };
    const auto trimmed = render(0.6f, false, 4800).rendered[0];
    const auto full = render(0.4f, false, 4800).rendered[0];
    ASSERT_GT(PeakAbs(full), 0.05f);
    for (size_t i = 0; i < full.size(); ++i)
        ASSERT_NEAR(trimmed[i], 0.251189f * full[i], 1e-6f) << i;
    const auto bypassed = render(0.6f, true, 4800);
    for (size_t i = 0; i < bypassed.rendered[0].size(); ++i)
        ASSERT_NEAR(bypassed.rendered[0][i], 0.251189f * Sine(440.0, 0.5f)(i), 1e-6f) << i;
    // Three frames: copied as they are.
    const auto shortBlock = render(0.6f, true, 3);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(shortBlock.rendered[0][i], Sine(440.0, 0.5f)(i));
}

// A model change with "FadeOnModuleChange": the old model fades out over at
// most 25 ms with the routing left on it, the new one is not run meanwhile
// (it stays waiting for its first block), then starts from a soft reset.
TEST(DistortionSelector, ModelFadeRunsOneModelPerBlock) {
    DistoVariant selector("", true);
    selector.SetParameter(DistoVariant::kOutputGain, 1.0f);
    selector.SetParameter(DistoVariant::kDrive, 0.3f);
    selector.Init(kBlock, float(kRate));
    UnitRunner run(selector, 8, 2, kBlock);
    run.Feed(0, Sine(440.0, 0.5f));
    run.Feed(1, Sine(440.0, 0.5f));
    run.Render(4800);
    // The overdrive has run from the start; the waveshaper never has.
    selector.SetParameter(DistoVariant::kFadeOnModuleChangeId, 1.0f);
    auto& shaper = selector.Child<DistoVariant::kWaveshaper>();
    ASSERT_EQ(shaper.resetPending, 1);
    const float before = PeakAbs(run.Tail(0, 960));
    ASSERT_GT(before, 0.05f);
    selector.SetParameterPlain(DistoVariant::kInternalDistoType, 3.0f);  // the waveshaper
    // 25 ms at 48 kHz: 1200 frames, 18.75 blocks.
    uint32_t blocks = 0;
    while (selector.GetCurrent() == DistoVariant::kOverdrive && blocks < 40) {
        run.RenderBlock(kBlock);
        ++blocks;
        if (selector.GetCurrent() == DistoVariant::kOverdrive) {
            EXPECT_EQ(selector.RoutedModel(), uint32_t(DistoVariant::kOverdrive));
            EXPECT_EQ(shaper.resetPending, 1) << blocks;
        }
    }
    EXPECT_EQ(blocks, 19u);
    EXPECT_LT(std::fabs(run.rendered[0].back()), 0.02f * before);
    run.RenderBlock(kBlock);
    EXPECT_EQ(shaper.resetPending, 0);
    run.Render(2400);
    EXPECT_GT(PeakAbs(run.Tail(0, 960)), 0.05f);
}

// "DryWet" 0 returns the input however hot the chain runs; the input gain is
// undone after the mix, so +40 dB leaves the dry part exactly as it was and
// scales the wet part by 1/100.
TEST(DistortionContainer, DryPartLeavesAtTheInputLevel) {
    const auto render = [](float dryWet, float inGainDb) {
        auto disto = std::make_unique<Container>("Disto", "", "Filter", true);
        disto->SetParameterPlain(Container::kType, 1.0f);
        disto->SetParameter(DistoVariant::kDrive, 1.0f);
        disto->SetParameter(DistoVariant::kOutputGain, 1.0f);
        disto->SetParameter(Container::kDryWet, dryWet);
        disto->SetParameterPlain(Container::kInGainCompensated, inGainDb);
        disto->Init(kBlock, float(kRate));
        UnitRunner run(*disto, 8, 2, kBlock);
        run.Feed(0, Sine(440.0, 0.5f));
        run.Feed(1, Sine(440.0, 0.5f));
        run.Render(4800);
        return run.rendered[0];
    };
    const Signal in = Sine(440.0, 0.5f);
    for (const float db : {0.0f, 40.0f}) {
        const auto dry = render(0.0f, db);
        for (size_t i = 0; i < dry.size(); ++i)
            ASSERT_NEAR(dry[i], in(i), 1e-6f) << db << " dB, frame " << i;
    }
    // The wet part: the curve's output (at most 1.2 x +3 dB x make-up below
    // 0 dB) over 100.
    const auto half = render(0.5f, 40.0f);
    float wetPeak = 0.0f;
    for (size_t i = 2400; i < half.size(); ++i)
        wetPeak = std::max(wetPeak, std::fabs(half[i] - 0.5f * in(i)));
    EXPECT_GT(wetPeak, 1e-4f);
    EXPECT_LT(wetPeak, 0.5f * 1.2f * 1.42f / 100.0f);
}

// The filter in the chain (both routings) and the 6 kHz dark filter.
TEST(DistortionContainer, FilterAndDarkFilter) {
    const auto level = [](double frequency, bool filterOn, float routing, bool dark) {
        Container disto("Disto", "", "Filter", true);
        disto.SetParameterPlain(Container::kType, 3.0f);  // waveshaper, 0 dB drive
        disto.SetParameter(DistoVariant::kOutputGain, 24.0f / 27.0f);
        disto.SetParameter(Container::kDryWet, 1.0f);
        disto.SetParameter(Container::kFilterOnOff, filterOn ? 1.0f : 0.0f);
        disto.SetParameterPlain(Container::kFilterRouting, routing);
        disto.SetParameterPlain(Container::kFilterType, 0.0f);   // low-pass
        disto.SetParameterPlain(Container::kFilterSlope, 1.0f);  // two stages
        disto.SetParameterPlain(Container::kFilterDarkOn, dark ? 1.0f : 0.0f);
        disto.SetParameter(44 + dsp::MultiModeFilter::kFreq, 0.3f);
        disto.Init(kBlock, float(kRate));
        UnitRunner run(disto, 8, 2, kBlock);
        run.Feed(0, Sine(frequency, 0.05f));
        run.Feed(1, Sine(frequency, 0.05f));
        run.Render(9600);
        // The filter runs only while it is in the chain.
        EXPECT_EQ(disto.Filter().GetCurrentMode(),
                  uint32_t(filterOn ? dsp::MultiModeFilter::kLowPass24 : dsp::MultiModeFilter::kLowPass12));
        return ToneDb(run.Tail(0, 4800), kRate, frequency);
    };
    const double open = level(12000.0, false, 0.0f, false);
    EXPECT_LT(level(12000.0, true, 0.0f, false), open - 20.0);
    EXPECT_LT(level(12000.0, true, 1.0f, false), open - 20.0);
    // Dark: -3 dB near 6 kHz (Q 1: +0 dB there), well down at 15 kHz, flat low.
    EXPECT_LT(level(15000.0, false, 0.0f, true), level(15000.0, false, 0.0f, false) - 10.0);
    EXPECT_NEAR(level(500.0, false, 0.0f, true), level(500.0, false, 0.0f, false), 0.1);
}

// A block of 0 frames through the container, for each model: no frame is
// touched, and the type set before it is applied.
TEST(DistortionContainer, ZeroFrameBlockTouchesNoFrame) {
    for (const uint32_t type : {0u, 3u, 9u, 1u}) {
        SCOPED_TRACE(type);
        Container disto("Disto", "", "Filter", true);
        disto.SetParameter(Container::kDryWet, 1.0f);
        disto.SetParameter(Container::kFilterOnOff, 1.0f);
        disto.SetParameter(Container::kFilterDarkOn, 1.0f);
        disto.SetParameter(DistoVariant::kAutoGain, 1.0f);
        disto.Init(kBlock, float(kRate));
        UnitRunner run(disto, 8, 2, kBlock);
        run.Feed(0, Sine(440.0, 0.5f));
        run.Feed(1, Sine(440.0, 0.5f));
        run.Render(256);
        disto.SetParameterPlain(Container::kType, float(type));
        for (auto& o : run.out)
            std::fill(o.begin(), o.end(), 7.0f);
        run.RenderBlock(0);
        for (auto& o : run.out)
            for (const float v : o)
                ASSERT_EQ(v, 7.0f);
        EXPECT_FLOAT_EQ(Plain(disto.Selector(), DistoVariant::kModuleTypeId),
                        float(DistoVariant::ModelOfType(type)));
        run.Render(256);
        EXPECT_TRUE(AllFinite(run.rendered[0]));
    }
}

struct ContainerHarness {
    using Unit = Container;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Disto", "", "Filter", true); }
    static std::vector<HarnessSetting> Settings() {
        return {{Container::kType, 4.5f / 16.0f},
                {Container::kDryWet, 0.7f},
                {DistoVariant::kDrive, 0.4f},
                {DistoVariant::kOutputGain, 0.8f},
                {Container::kFilterOnOff, 1.0f},
                {Container::kFilterDarkOn, 1.0f}};
    }
    static std::vector<HarnessJump> Jumps() { return {{Container::kDryWet, 0.0f, 1.0f}}; }
    static constexpr float kMaxJumpStep = 0.5f;
};
INSTANTIATE_TYPED_TEST_SUITE_P(DistortionContainer, UnitHarness, ::testing::Types<ContainerHarness>);

}  // namespace
}  // namespace Quillon::test
