// The convolution reverb's master-bus wrapper: the mix law with its gains,
// mono and filters, the bypass that fades and then copies, the reduced-rate
// permission and the second build each Init queues; the wrapper and the whole
// bus through the shared unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fx/master/ConvoReverbWrapper.h"
#include "fx/master/MasterFXBus.h"
#include "tests/fx/master/ConvolutionReverbTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/support/WaitUntil.h"

namespace Quillon::test {
namespace {

using Wrapper = engine::ConvoReverbWrapper<false>;
using Filter = dsp::MultiModeFilterPresetVesperFilter;
constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// A wrapper whose reverb holds a one-tap response of gain 0.5 at lag 0, with
// "Stretch" at 1 (the response as written).
std::unique_ptr<Wrapper> MakeWrapper(const TempFolder& folder) {
    auto w = std::make_unique<Wrapper>("ConvoReverb");
    std::vector<float> tap(64, 0.0f);
    tap[0] = 0.5f;
    StorePath(w->Reverb(), WriteIr(folder, "tap.wav", {tap}, int(kRate)));
    w->SetParameterPlain(dsp::ConvolutionReverb::kStretch, 1.0f);
    return w;
}

std::vector<float> Sine(double amplitude, size_t n, double frequency = 1000.0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / double(kRate)));
    return x;
}

// out = sin(theta) * Gout * Reverb(filters(Gin * in)) + cos(theta) * in, at
// 1 kHz with the reverb a gain of 0.5: the amplitude of each output channel.
TEST(ConvoReverbWrapper, MixLawGainsMonoAndFilters) {
    const struct {
        const char* name;
        float dryWet, inputDb, outputDb;
        bool mono, filters;
        double left, right;  // expected amplitudes for inputs of 0.5 and 0.25
    } cases[] = {
        {"dry", 0.0f, 0.0f, 0.0f, false, false, 0.5, 0.25},
        {"wet", 1.0f, 0.0f, 0.0f, false, false, 0.25, 0.125},
        {"half, gains", 0.5f, 6.0f, -12.0f, false, false,
         std::sqrt(0.5) * (0.5 * std::pow(10.0, -6.0 / 20.0) + 1.0) * 0.5,
         std::sqrt(0.5) * (0.5 * std::pow(10.0, -6.0 / 20.0) + 1.0) * 0.25},
        {"mono", 1.0f, 0.0f, 0.0f, true, false, 0.1875, 0.1875},
        {"filters open", 1.0f, 0.0f, 0.0f, false, true, 0.25, 0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto w = MakeWrapper(folder);
        w->SetParameter(Wrapper::kDryWetInternal, c.dryWet);
        w->SetParameterPlain(Wrapper::kInputGain, c.inputDb);
        w->SetParameterPlain(Wrapper::kOutputGain, c.outputDb);
        w->SetParameterPlain(Wrapper::kMonoize, c.mono ? 1.0f : 0.0f);
        w->SetParameterPlain(Wrapper::kLPFOn, c.filters ? 1.0f : 0.0f);
        w->SetParameterPlain(Wrapper::kHPFOn, c.filters ? 1.0f : 0.0f);
        w->Init(kBlock, kRate);
        const size_t n = size_t(kRate) / 2;
        const Rendered r = Render(*w, kBlock, Sine(0.5, n), Sine(0.25, n));
        const size_t from = n / 2;
        const double left = ToneMagnitude(r.left.data() + from, n - from, kRate, 1000.0);
        const double right = ToneMagnitude(r.right.data() + from, n - from, kRate, 1000.0);
        EXPECT_NEAR(20.0 * std::log10(left / c.left), 0.0, 0.05);
        EXPECT_NEAR(20.0 * std::log10(right / c.right), 0.0, 0.05);
        if (c.dryWet == 0.0f) {
            const std::vector<float> in = Sine(0.5, n);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(r.left[i], in[i]) << i;
        }
        w->Terminate();
    }
}

// Bypass: the reverb share fades out within a few milliseconds, then the input
// is copied exactly.
TEST(ConvoReverbWrapper, BypassFadesThenCopies) {
    TempFolder folder;
    auto w = MakeWrapper(folder);
    w->SetParameter(Wrapper::kDryWetInternal, 1.0f);
    w->Init(kBlock, kRate);
    const size_t n = size_t(kRate) / 10;
    const std::vector<float> x = Sine(0.5, n);
    Render(*w, kBlock, x, x);
    w->SetParameter(Wrapper::kBypass, 1.0f);
    const Rendered r = Render(*w, kBlock, x, x);
    EXPECT_LT(MaxStep(r.left.data(), n), 0.1f);
    const size_t settled = size_t(0.02 * kRate);
    for (size_t i = settled; i < n; ++i)
        ASSERT_EQ(r.left[i], x[i]) << i;
    w->Terminate();
}

// An input filter the host switches to one channel ("Stereo" off) while it
// runs passes the right channel unfiltered to the reverb: the right output
// follows the right input, and falls silent with it. The filter's right
// output slice held the last block it wrote in stereo, and the reverb played
// that block again every block, a buzz at rate / block size.
TEST(ConvoReverbWrapper, AFilterSwitchedToOneChannelPassesTheRightChannel) {
    for (const uint32_t stereo :
         {Wrapper::kLowPassFirst + Filter::kStereo, Wrapper::kHighPassFirst + Filter::kStereo}) {
        TempFolder folder;
        auto w = MakeWrapper(folder);
        SCOPED_TRACE(stereo);
        w->SetParameter(Wrapper::kDryWetInternal, 1.0f);
        w->SetParameterPlain(Wrapper::kLPFOn, 1.0f);
        w->SetParameterPlain(Wrapper::kHPFOn, 1.0f);
        w->Init(kBlock, kRate);
        std::vector<float> noise(size_t(kRate) / 10);
        uint32_t state = 1;
        for (float& v : noise) {
            state = state * 1664525u + 1013904223u;
            v = float(state >> 8) / float(1u << 24) - 0.5f;
        }
        Render(*w, kBlock, noise, noise);

        w->SetParameterPlain(stereo, 0.0f);
        // The right tone (1.5 kHz) lies between the harmonics of a block
        // repeated at 1 kHz.
        const size_t n = size_t(kRate) / 4;
        const Rendered tone = Render(*w, kBlock, Sine(0.5, n), Sine(0.25, n, 1500.0));
        const size_t from = n / 2;
        const double right = ToneMagnitude(tone.right.data() + from, n - from, kRate, 1500.0);
        EXPECT_NEAR(20.0 * std::log10(right / 0.125), 0.0, 0.05) << "the right input at the reverb's gain";

        const Rendered quiet = Render(*w, kBlock, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f));
        const size_t settled = size_t(0.1 * kRate);  // the 30 Hz high-pass rings a while
        EXPECT_TRUE(AllFinite(quiet.right));
        EXPECT_LT(PeakAbs(quiet.right.data() + settled, n - settled), 1e-5f) << "silent input, silent right channel";
        EXPECT_LT(PeakAbs(quiet.left.data() + settled, n - settled), 1e-5f);
        w->Terminate();
    }
}

// A reduced internal rate is allowed up to 48 kHz and at even rates above;
// each Init builds the response once at once and once more on the worker.
TEST(ConvoReverbWrapper, ReducedRatePermissionAndTheSecondBuild) {
    const struct {
        float rate;
        uint32_t decimation;
    } cases[] = {{48000.0f, 0}, {96000.0f, 2}, {96001.0f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        TempFolder folder;
        auto w = MakeWrapper(folder);
        w->Init(HarnessBlockSize(c.rate), c.rate);
        EXPECT_EQ(w->Reverb().GetBuildReport().decimation, c.decimation);
        ASSERT_TRUE(WaitUntil([&] { return !w->Reverb().IsLoading(); }));
        EXPECT_EQ(w->Reverb().GetBuildReport().enginesBuilt, 2u);
        w->Terminate();
    }
}

// ------------------------------------------------------------------ harness

struct WrapperHarness {
    using Unit = Wrapper;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("ConvoReverb"); }
    static std::vector<HarnessSetting> Settings() { return {{Wrapper::kDryWetInternal, 0.5f}}; }
    static std::vector<HarnessJump> Jumps() {
        return {{Wrapper::kDryWetInternal, 0.0f, 1.0f},
                {Wrapper::kBypass, 0.0f, 1.0f},
                {Wrapper::kInputGain, 0.5f, 0.7f},
                {Wrapper::kOutputGain, 0.5f, 0.2f}};
    }
};

struct BusHarness {
    using Unit = Processor::MasterFXBus;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("MasterFX"); }
    static constexpr uint32_t kAudioInputs = 2;
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kFxEnable, 1.0f}, {166, 0.5f}, {169, 0.5f}, {Processor::MasterDelay::kBypass, 1.0f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kFxEnable, 1.0f, 0.0f}, {Unit::kFxEnable, 0.0f, 1.0f}, {169, 0.0f, 1.0f}, {166, 0.5f, 0.8f}};
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(ConvoReverbWrapper, UnitHarness, ::testing::Types<WrapperHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(MasterBus, UnitHarness, ::testing::Types<BusHarness>);

}  // namespace
}  // namespace Quillon::test
