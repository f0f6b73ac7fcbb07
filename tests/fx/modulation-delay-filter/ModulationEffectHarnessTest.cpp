// The chorus, the flanger, the ensemble chorus and the bucket-brigade flanger
// through the shared unit harness, with seeds injected and their modulation
// inputs present and marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "fx/modulation-delay-filter/Chorus.h"
#include "fx/modulation-delay-filter/Flanger.h"
#include "fx/modulation-delay-filter/FlangerBelLite.h"
#include "fx/modulation-delay-filter/Juno6Chorus.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

// Audio on 0 and 1; every further input a marked modulation input holding 0
// (random values in the extremes test, which the harness supplies itself).
bool FillEffectInput(InputBlock& b) {
    if (b.channel < 2) {
        const double f = b.channel == 0 ? 110.0 : 165.0;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * f * double(b.firstFrame + i) / b.sampleRate));
        return true;
    }
    *b.marker = 1.0f;
    std::fill(b.data, b.data + b.frames, 0.0f);
    return true;
}

struct ChorusHarness {
    using Unit = dsp::Chorus;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Chorus", 11u); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kVoices, 1.0f}, {Unit::kFeedback, 0.5f}, {Unit::kStereoMode, 1.0f}, {Unit::kLPFOn, 1.0f},
                {Unit::kLPFfc, 0.5f},  {Unit::kHPFOn, 1.0f},    {Unit::kHPFfc, 0.01f}};
    }
    static bool FillInput(InputBlock& b) { return FillEffectInput(b); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kDryWet, 0.0f, 1.0f}, {Unit::kDelay, 0.1f, 0.9f}, {Unit::kDepth, 0.0f, 1.0f},
                {Unit::kFeedback, 0.0f, 1.0f}, {Unit::kVoices, 0.0f, 1.0f}, {Unit::kLFOShape, 0.0f, 1.0f}};
    }
    // The oscillators compute one value per block and are interpolated over
    // it, so other block boundaries trace a slightly different sweep: split
    // renderings differ by a few thousandths of the peak.
    static constexpr float kTolerance = 2e-2f;
};

struct FlangerHarness {
    using Unit = dsp::Flanger;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Flanger", 12u); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kMinDelay, 0.5f},           {Unit::kDepthFlanger, 0.5f},       {dsp::Chorus::kFeedback, 0.8f},
                {dsp::Chorus::kDryWet, 0.5f},      {dsp::Chorus::kLPFfc, 0.5f},       {dsp::Chorus::kStereoMode, 1.0f}};
    }
    static bool FillInput(InputBlock& b) { return FillEffectInput(b); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kMinDelay, 0.0f, 1.0f}, {Unit::kDepthFlanger, 0.0f, 1.0f}, {dsp::Chorus::kDryWet, 0.0f, 1.0f}};
    }
    static constexpr float kTolerance = 2e-2f;  // control-rate sweep, as the chorus
};

struct EnsembleHarness {
    using Unit = dsp::Juno6Chorus;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(true, 512u, 13u); }
    static std::vector<HarnessSetting> Settings() { return {{Unit::kWetMixKnobOn, 1.0f}, {Unit::kWetMix, 0.5f}}; }
    static bool FillInput(InputBlock& b) { return FillEffectInput(b); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kWetMix, 0.0f, 1.0f}, {Unit::kModeSelector, 0.0f, 0.9f}, {Unit::kWetMixKnobOn, 0.0f, 1.0f}};
    }
    // Mode switches move the clock range at once: the delay jumps and the
    // held read-out steps with it, by up to about 0.2 on the -6 dB test sine.
    static constexpr float kMaxJumpStep = 0.3f;
};

struct VintageFlangerHarness {
    using Unit = dsp::FlangerBelLite;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("FlangerBelLite", 14u); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kMixWet, 0.7f}, {Unit::kRegen, 0.6f}, {Unit::kAutoDepth, 0.6f}, {Unit::kManualRange, 0.3f}};
    }
    static bool FillInput(InputBlock& b) { return FillEffectInput(b); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kMixWet, 0.0f, 1.0f}, {Unit::kManualRange, 0.0f, 1.0f}, {Unit::kStereoInputMix, 0.0f, 1.0f}};
    }
};

using Units = ::testing::Types<ChorusHarness, FlangerHarness, EnsembleHarness, VintageFlangerHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(ModulationEffects, UnitHarness, Units);

}  // namespace
}  // namespace Quillon::test
