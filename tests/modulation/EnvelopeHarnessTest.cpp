// Every envelope unit through the shared unit harness, at audio rate (the
// amplifier envelopes' mode). Control rate writes one value per block, so its
// output depends on where blocks start by design; its behaviour is tested in
// the units' own tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "modulation/ADSREnvelope.h"
#include "tests/support/UnitHarness.h"

namespace {

using Quillon::dsp::ADSR;
using Quillon::dsp::DADSR;
using Quillon::Processor::ADSREnvelope;
using Quillon::Processor::SwitchableEnvelopeCloner;
using Quillon::Processor::VoiceEnvelopeCloner;
using Quillon::test::HarnessJump;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// Marks the listed inputs as modulated with 0 (the per-sample stage path and
// the modulated reads run; the extremes test fills them with random values).
bool MarkModulation(InputBlock& b, std::initializer_list<uint32_t> channels) {
    if (std::find(channels.begin(), channels.end(), b.channel) == channels.end())
        return false;
    *b.marker = 1.23456f;
    std::fill(b.data, b.data + b.frames, 0.0f);
    return true;
}

// Stage times short enough that the envelope passes attack, decay and
// sustain within the harness's blocks, long enough that no step exceeds the
// jump bound (the steepest, the attack's start at curvature -20, is 0.045).
template <bool Modulated>
struct AdsrHarness {
    using Unit = ADSR;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("ADSR"); }
    static std::vector<HarnessSetting> Settings() {
        return {{ADSR::kAttack, 0.01f},
                {ADSR::kDecay, 0.02f},
                {ADSR::kSustain, 0.5f},
                {ADSR::kRelease, 0.02f},
                {ADSR::kControlRate, 0.0f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        return Modulated && MarkModulation(b, {ADSR::kAttack, ADSR::kDecay, ADSR::kSustain, ADSR::kRelease});
    }
    static void Start(Unit& u) { u.SetParameter(ADSR::kGateIn, 1.0f); }
    static std::vector<HarnessJump> Jumps() {
        return {{ADSR::kSustain, 0.2f, 0.9f}, {ADSR::kSustain, 0.9f, 0.1f}, {ADSR::kAttack, 0.01f, 0.05f}};
    }
};

struct DadsrHarness {
    using Unit = DADSR;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("ADSR"); }
    static std::vector<HarnessSetting> Settings() {
        // Scaling on, with time amounts at their centre (no offset) so the
        // stages keep their lengths; the level follows the velocity.
        return {{ADSR::kAttack, 0.01f},
                {ADSR::kDecay, 0.02f},
                {ADSR::kSustain, 0.5f},
                {ADSR::kRelease, 0.02f},
                {ADSR::kControlRate, 0.0f},
                {DADSR::kVelocityValue, 0.5f},
                {DADSR::kVelocityOn, 1.0f},
                {DADSR::kVelocityTimeAmount, 0.5f},
                {DADSR::kKeyboardOn, 1.0f},
                {DADSR::kKeyboardNote, 0.6f},
                {DADSR::kKeyboardTimeAmount, 0.5f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) { return MarkModulation(b, {ADSR::kSustain, DADSR::kScaleInput}); }
    static void Start(Unit& u) { u.SetParameter(DADSR::kDADSRGate, 1.0f); }
    static std::vector<HarnessJump> Jumps() {
        return {{ADSR::kSustain, 0.2f, 0.9f}, {DADSR::kScale, 1.0f, 0.3f}, {DADSR::kVelocityScaleAmount, 0.0f, 1.0f}};
    }
};

// The knob position of a time on the x^4 knobs.
float TimeKnob(float seconds, float min) { return float(std::pow((seconds - min) / (20.0f - min), 0.25f)); }

// Settings and drive shared by the envelope module and its two cloners (the
// cloners answer to the module's ids).
struct EnvelopeSettings {
    // The second output of every envelope (odd channels) holds the block's
    // first value for the matrix, one sample per block, so where it lands
    // depends on the block split by design; it goes to a scratch buffer here
    // and the harness checks the envelope signals. Its content is tested in
    // the module's own tests.
    template <class Unit>
    static bool RunBlock(Unit& unit, const Quillon::dsp::ProcessContext& c) {
        static std::array<float, 512> scratch{};  // a block at 384 kHz
        std::array<float*, 34> outputs{};         // 17 groups of 2 at most
        for (uint32_t k = 0; k < c.numOutputs && k < outputs.size(); ++k)
            outputs[k] = k % 2 ? scratch.data() : c.outputs[k];
        Quillon::dsp::ProcessContext sub = c;
        sub.outputs = outputs.data();
        return unit.RunBlock(sub);
    }
    static std::vector<HarnessSetting> Settings() {
        return {{ADSREnvelope::kCtrlRate, 0.0f},
                {ADSREnvelope::kAttack, TimeKnob(0.01f, 0.0f)},
                {ADSREnvelope::kDecay, TimeKnob(0.02f, 0.001f)},
                {DADSR::kSustain, 0.5f},
                {ADSREnvelope::kRelease, TimeKnob(0.02f, 0.001f)}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static std::vector<HarnessJump> Jumps() {
        return {{DADSR::kSustain, 0.2f, 0.9f},
                {DADSR::kScale, 1.0f, 0.3f},
                {ADSREnvelope::kTimeMultiplier, 0.5f, 1.0f},
                {ADSREnvelope::kReleaseMode, 0.0f, 1.0f}};
    }
};

struct EnvelopeHarness : EnvelopeSettings {
    using Unit = ADSREnvelope;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Synth1_VCAEnv"); }
    static bool FillInput(InputBlock& b) {
        using E = ADSREnvelope;
        return MarkModulation(
            b, {E::kAttackInput, E::kDecayInput, E::kSustainInput, E::kReleaseInput, E::kTimeMultiplierInput});
    }
    static void Start(Unit& u) { u.SetGate(true); }
};

template <class Cloner>
struct ClonerHarness : EnvelopeSettings {
    using Unit = Cloner;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Env"); }
    // Voice k's sustain input is modulated, the others absent.
    static bool FillInput(InputBlock& b) {
        return b.channel % ADSREnvelope::kNumInputs == ADSREnvelope::kSustainInput && MarkModulation(b, {b.channel});
    }
    static void Start(Unit& u) { u.SetParameter(ADSREnvelope::kGateIn, 1.0f); }
};

using EnvelopeUnits = ::testing::Types<AdsrHarness<false>, AdsrHarness<true>, DadsrHarness, EnvelopeHarness,
                                       ClonerHarness<VoiceEnvelopeCloner>, ClonerHarness<SwitchableEnvelopeCloner>>;

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(Envelopes, UnitHarness, EnvelopeUnits);
}  // namespace Quillon::test
