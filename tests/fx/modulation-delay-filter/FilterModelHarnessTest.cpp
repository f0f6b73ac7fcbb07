// The voice filter's models through the shared unit harness, set up as the
// voice filter installs them, with their modulation inputs present and marked.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/framework/ModuleCloner.h"
#include "tests/fx/modulation-delay-filter/FilterModelSetup.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

// Inputs beyond the audio pair: marked modulation inputs holding 0 (random
// values in the extremes test), and a signal input (FM source or keyboard)
// carrying a slow sine.
bool FillModelInput(InputBlock& b, uint32_t signalInput) {
    if (b.channel < 2) {
        const double f = b.channel == 0 ? 110.0 : 165.0;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * f * double(b.firstFrame + i) / b.sampleRate));
        return true;
    }
    *b.marker = 1.23456f;
    if (b.channel == signalInput) {
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * 3.0 * double(b.firstFrame + i) / b.sampleRate));
    } else {
        std::fill(b.data, b.data + b.frames, 0.0f);
    }
    return true;
}

struct SemHarness {
    using Unit = dsp::SemMultiModeFilter;
    static std::unique_ptr<Unit> Make() { return MakeSem(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kCutoff, 0.6f}, {Unit::kResonance, 0.5f}, {Unit::kMultiMode, 0.2f}, {Unit::kFMAmount, 0.05f}};
    }
    static bool FillInput(InputBlock& b) { return FillModelInput(b, Unit::kFMSourceInput); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kCutoff, 0.2f, 0.9f},         {Unit::kCutoff, 0.9f, 0.1f},
                {Unit::kResonance, 0.0f, 1.0f},      {Unit::kMultiMode, 0.0f, 1.0f},
                {Unit::kBandPassSwitch, 0.0f, 1.0f}, {Unit::kFMIsAudioRate, 1.0f, 0.0f}};
    }
    // The resonance and the FM pitch take a random offset once per block, so
    // other block boundaries draw other offsets (0.01 of resonance at most):
    // split renderings differ by about 7e-4 of the peak.
    static constexpr float kTolerance = 2e-3f;
    // The cutoff glides with a 0.2 ms time constant (an analog filter's speed):
    // a seven-octave jump with resonance 0.5 rings once at the new cutoff, up to
    // 0.15 per sample at 44.1 kHz on the 0.5 test sine, with no discontinuity.
    static constexpr float kMaxJumpStep = 0.2f;
};

// The state-variable model as the layer runs it beside other voices: its
// channel loop left pending by Process and run through the lanes (one filter:
// the group repeats its channels).
struct SemLanesHarness : SemHarness {
    static bool RunBlock(Unit& unit, const dsp::ProcessContext& c) {
        unit.SetDeferChannels(true);
        const bool result = unit.RunBlock(c);
        unit.SetDeferChannels(false);
        Unit* const filters[1] = {&unit};
        Unit::RunPending(filters, 1);
        return result;
    }
};

struct SurgeonHarness {
    using Unit = dsp::SurgeonFilter;
    static std::unique_ptr<Unit> Make() { return MakeSurgeon(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kFreq, 0.5f}, {Unit::kStereo, 1.0f}, {Unit::kWidth, 0.5f}, {Unit::kFMAmount, 0.05f}};
    }
    static bool FillInput(InputBlock& b) { return FillModelInput(b, Unit::kFMSourceInput); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kMode, 0.0f, 0.5f},
                {Unit::kMode, 0.5f, 1.0f},
                {Unit::kFreq, 0.3f, 0.6f},
                {Unit::kWidth, 0.0f, 1.0f}};
    }
    // The frequency follows the first sample of the FM source once per block
    // and steps once per block: split renderings differ by about 3e-3.
    static constexpr float kTolerance = 6e-3f;
};

struct CombHarness {
    using Unit = dsp::CombFilter;
    static std::unique_ptr<Unit> Make() { return MakeComb(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kFreq, 0.5f},       {Unit::kGain, 0.8f},        {Unit::kStereo, 1.0f},
                {Unit::kFilterType, 0.5f}, {Unit::kAllPassFreq, 0.3f}, {Unit::kKbdAmount, 0.1f}};
    }
    static bool FillInput(InputBlock& b) { return FillModelInput(b, Unit::kKeyboardInput); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kFilterType, 0.0f, 0.7f},
                {Unit::kFilterType, 0.7f, 0.3f},
                {Unit::kGain, 0.0f, 1.0f},
                {Unit::kFreq, 0.2f, 0.8f},
                {Unit::kDampingFreq, 0.0f, 1.0f}};
    }
};

struct FormantHarness {
    using Unit = dsp::FormantFilter;
    static std::unique_ptr<Unit> Make() { return MakeFormant(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kFreqShift, 0.5f}, {Unit::kQ, 0.5f}, {Unit::kBlend, 0.3f}, {Unit::kStereo, 1.0f}};
    }
    static bool FillInput(InputBlock& b) { return FillModelInput(b, Unit::kNumInputs); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kVowel, 0.0f, 1.0f},
                {Unit::kSinger, 0.0f, 1.0f},
                {Unit::kFreqShift, 0.2f, 0.8f},
                {Unit::kQ, 0.0f, 1.0f},
                {Unit::kBlend, 1.0f, 0.0f}};
    }
};

struct PhaserHarness {
    using Unit = dsp::PhaserFilter;
    static std::unique_ptr<Unit> Make() { return MakePhaser(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kStereo, 1.0f}, {Unit::kFreq, 0.5f}, {Unit::kFeedback, 0.5f}, {Unit::kFMAmount, 0.05f}};
    }
    static bool FillInput(InputBlock& b) { return FillModelInput(b, Unit::kFMSourceInput); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kFreq, 0.4f, 0.6f}, {Unit::kFreq, 0.6f, 0.4f}, {Unit::kFeedback, 0.0f, 1.0f}};
    }
    // The corner follows the first sample of the FM source once per block.
    static constexpr float kTolerance = 5e-3f;
    // The coefficient is held for a block and glides by block (a 1 ms one-pole
    // sampled at block boundaries), so a jump over several octaves moves the
    // all-pass phase at a block boundary (0.39 on the 0.5 test sine for 0.2 to
    // 0.9 at 44.1 kHz); the jumps listed here are a few octaves wide.
};

// The phaser filter as the voice filter runs it: 16 voice copies, each with
// its six inputs (audio pair, three marked modulation inputs, FM source).
struct PhaserVoicesHarness {
    using Unit = engine::ModuleCloner<dsp::PhaserFilter, 16>;
    static std::unique_ptr<Unit> Make() {
        auto m = std::make_unique<Unit>("PhaserFilter");
        m->RedefineParameter(dsp::PhaserFilter::kFeedback, kLinearMapping, false, 0.0f, 0.975f, 0.0f, 0.5f);
        m->SetParameterStepCount(dsp::PhaserFilter::kNPoles, 3u, 4.0f, 2.0f);
        return m;
    }
    static std::vector<HarnessSetting> Settings() { return PhaserHarness::Settings(); }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        InputBlock local = b;
        local.channel = b.channel % dsp::PhaserFilter::kNumInputs;
        return FillModelInput(local, dsp::PhaserFilter::kFMSourceInput);
    }
    static std::vector<HarnessJump> Jumps() { return PhaserHarness::Jumps(); }
    static constexpr float kTolerance = PhaserHarness::kTolerance;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(SemMultiModeFilter, UnitHarness, ::testing::Types<SemHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(SemMultiModeFilterLanes, UnitHarness, ::testing::Types<SemLanesHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(SurgeonFilter, UnitHarness, ::testing::Types<SurgeonHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(CombFilter, UnitHarness, ::testing::Types<CombHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(FormantFilter, UnitHarness, ::testing::Types<FormantHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(PhaserFilter, UnitHarness, ::testing::Types<PhaserHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(PhaserFilterVoices, UnitHarness, ::testing::Types<PhaserVoicesHarness>);

}  // namespace Quillon::test
