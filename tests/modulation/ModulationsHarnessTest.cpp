// The modulation section through the shared unit harness. The section has no
// channels of its own; its audio-rate product is the amplifier envelopes'
// per-voice signal, which the harness reads here: voice 0's "Synth1_VCAEnv"
// and "MultiSample1_VCAEnv" after each ProcessVoices, with a note started
// after Init and after every Reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "modulation/Modulations.h"
#include "tests/support/UnitHarness.h"

namespace {

using Quillon::dsp::DADSR;
using Quillon::Processor::ADSREnvelope;
using Quillon::Processor::ModulationMatrix;
using Quillon::Processor::Modulations;
using Quillon::test::HarnessJump;
using Quillon::test::HarnessSetting;

constexpr uint32_t Synth1(uint32_t local) { return Modulations::kFirstEnvelopeId + local; }
constexpr uint32_t MultiSample1(uint32_t local) {
    return Modulations::kFirstEnvelopeId + Modulations::kMultiSample1VCAEnv * Modulations::kEnvelopeIds + local;
}
// Knob position of an envelope time (x^4 over min..20 s).
float TimeKnob(float seconds, float min) { return float(std::pow((seconds - min) / (20.0f - min), 0.25f)); }

struct SectionHarness {
    using Unit = Modulations;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static constexpr uint32_t kInputs = 0;
    static constexpr uint32_t kOutputs = 2;
    static std::vector<HarnessSetting> Settings() {
        return {{Synth1(ADSREnvelope::kAttack), TimeKnob(0.01f, 0.0f)},
                {Synth1(ADSREnvelope::kDecay), TimeKnob(0.02f, 0.001f)},
                {Synth1(DADSR::kSustain), 0.5f},
                {Synth1(ADSREnvelope::kRelease), TimeKnob(0.02f, 0.001f)},
                {MultiSample1(ADSREnvelope::kDecay), TimeKnob(0.05f, 0.001f)},
                {MultiSample1(DADSR::kSustain), 0.3f}};
    }
    static void Start(Unit& u) { u.StartVoice(0, 60, 100, 1, false); }
    static bool RunBlock(Unit& u, const Quillon::dsp::ProcessContext& c) {
        static const uint32_t voices[] = {0};
        u.RefreshCurveTables();
        const bool result = u.ProcessVoices(c, voices, 1);
        const float* a = u.GetEnvelopeBuffer(Modulations::kSynth1VCAEnv, 0);
        const float* b = u.GetEnvelopeBuffer(Modulations::kMultiSample1VCAEnv, 0);
        std::copy(a, a + c.numFrames, c.outputs[0]);
        std::copy(b, b + c.numFrames, c.outputs[1]);
        return result;
    }
    static std::vector<HarnessJump> Jumps() { return {{Synth1(DADSR::kSustain), 0.2f, 0.9f}}; }
    // The two amplifier envelopes' user parameters, the section's own and the
    // matrix pairs that reach the envelopes (LFO1 and velocity to attack and
    // time multiplier).
    static std::vector<uint32_t> ExtremeParameters() {
        std::vector<uint32_t> ids;
        for (uint32_t local = 0; local < Modulations::kEnvelopeIds; ++local)
            for (const uint32_t id : {Synth1(local), MultiSample1(local)})
                if (!Modulations::IsEngineDrivenParameter(id))
                    ids.push_back(id);
        for (uint32_t id = Modulations::kFirstOwnId; id < Modulations::kNumParameters; ++id)
            ids.push_back(id);
        for (const uint32_t d : {88u, 92u, 100u, 104u})
            for (const uint32_t s : {5u, 27u})
                ids.push_back(Modulations::kFirstMatrixId + ModulationMatrix::PairIndex(s, d));
        return ids;
    }
};

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(ModulationSection, UnitHarness, ::testing::Types<SectionHarness>);
}  // namespace Quillon::test
