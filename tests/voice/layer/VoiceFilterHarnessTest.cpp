// The filter variant and the voice filter through the shared unit harness,
// with their modulation inputs present and marked, the FM sources and the
// keyboard signal carrying slow sines and the filter envelope held.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "tests/support/UnitHarness.h"
#include "voice/layer/VCF.h"

namespace Quillon::test {
namespace {

using Processor::FilterVariant;
using Processor::VCF;
using Ids = FilterVariant::Ids;

// Inputs the variant hands on as signals: the models' FM sources and the
// comb's keyboard signal.
bool IsSignalInput(uint32_t ch) { return ch == 6 || ch == 8 || ch == 12 || ch == 16 || ch == 22; }

bool FillVoiceFilterInput(InputBlock& b) {
    auto sine = [&](double f, float a) {
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = a * float(std::sin(2.0 * std::numbers::pi * f * double(b.firstFrame + i) / b.sampleRate));
    };
    if (b.channel < 2) {
        sine(b.channel == 0 ? 110.0 : 165.0, 0.5f);
        return true;
    }
    if (b.channel == VCF::kEnvelopeInput) {
        // A held envelope (it is read once per block, at the block's first
        // sample, so a moving one would make split blocks differ by design).
        std::fill(b.data, b.data + b.frames, 0.4f);
        return true;
    }
    *b.marker = 1.23456f;
    if (IsSignalInput(b.channel))
        sine(3.0, 0.5f);
    else
        std::fill(b.data, b.data + b.frames, 0.0f);
    return true;
}

float NormalisedVolume(float db) { return VCF().GetParameterRecord(VCF::kVolume)->PlainToNormalized(db); }

std::vector<HarnessJump> ModelChanges() {
    std::vector<HarnessJump> jumps;
    for (int to = 1; to < 6; ++to)
        jumps.push_back({Ids::kModuleType, 0.0f, float(to) / 5.0f});
    jumps.push_back({Ids::kModuleType, 1.0f, 0.4f});
    return jumps;
}

struct VoiceFilterHarness {
    using Unit = VCF;
    static std::unique_ptr<Unit> Make() { return std::make_unique<VCF>(); }
    static std::vector<HarnessSetting> Settings() {
        return {{VCF::kVolume, NormalisedVolume(0.0f)},
                {Ids::kCutoff, 0.6f},
                {Ids::kResonance, 0.3f},
                {VCF::kEnvelopeAmount, 0.75f},
                {Ids::kFadeOnModuleChange, 1.0f},
                {Ids::kCrossfadeOnBypass, 1.0f},
                {Ids::kCombFreqInternal, 0.5f},
                {FilterVariant::kCombFirst + dsp::CombFilter::kGain, 0.6f}};
    }
    static constexpr uint32_t kInputs = VCF::kNumInputs;
    static constexpr uint32_t kOutputs = 2;
    static bool FillInput(InputBlock& b) { return FillVoiceFilterInput(b); }
    static std::vector<HarnessJump> Jumps() {
        auto jumps = ModelChanges();
        jumps.push_back({VCF::kVolume, NormalisedVolume(0.0f), NormalisedVolume(-30.0f)});
        jumps.push_back({VCF::kVolume, 0.0f, NormalisedVolume(0.0f)});
        jumps.push_back({Ids::kFilterMode, 0.0f, 1.0f});
        jumps.push_back({Ids::kCutoff, 0.3f, 0.7f});
        return jumps;
    }
    // The state-variable model draws its resonance and FM jitter once per
    // block, so split renderings differ slightly (about 7e-4 of the peak).
    static constexpr float kTolerance = 2e-3f;
    // The state-variable model's cutoff glides in 0.2 ms (an analog filter's
    // speed): a jump rings once at the new cutoff, up to about 0.15 per sample
    // on the 0.5 test sine at 44.1 kHz, without a discontinuity.
    static constexpr float kMaxJumpStep = 0.2f;
};

struct FilterVariantHarness {
    using Unit = FilterVariant;
    static std::unique_ptr<Unit> Make() { return std::make_unique<FilterVariant>(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Ids::kCutoff, 0.6f},
                {Ids::kResonance, 0.3f},
                {Ids::kFadeOnModuleChange, 1.0f},
                {Ids::kCrossfadeOnBypass, 1.0f},
                {Ids::kCombFreqInternal, 0.5f}};
    }
    static constexpr uint32_t kInputs = FilterVariant::kNumInputs;
    static constexpr uint32_t kOutputs = 2;
    static bool FillInput(InputBlock& b) { return FillVoiceFilterInput(b); }
    static std::vector<HarnessJump> Jumps() {
        // Into bypass with the cross-fade. (Leaving it restarts the model from a
        // soft reset, meant for a model that did not run while bypassed: the
        // voice filter never runs the variant bypassed, and leaving bypass is
        // checked there.)
        auto jumps = ModelChanges();
        jumps.push_back({Ids::kBypass, 0.0f, 1.0f});
        return jumps;
    }
    static constexpr float kTolerance = 2e-3f;  // as for the voice filter
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(VoiceFilter, UnitHarness, ::testing::Types<VoiceFilterHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(FilterVariant, UnitHarness, ::testing::Types<FilterVariantHarness>);

}  // namespace Quillon::test
