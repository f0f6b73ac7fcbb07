// The modulation section inside the processor: the amplifier envelopes decide
// when voices end, every voice reads this block's modulation through its
// part's input table, a voice start writes every velocity source on its own,
// and the host boundary leaves the engine's own records alone.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/processor/KestrionTestRig.h"
#include "tests/processor/PresetFile.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using test::KestrionRig;
using P = ProcessorParams;

constexpr uint32_t EnvelopeId(uint32_t e, uint32_t local) {
    return Modulations::kFirstEnvelopeId + e * Modulations::kEnvelopeIds + local;
}
// Knob position of an envelope time (x^4 over 0.001..20 s).
float TimeKnob(float seconds) { return float(std::pow((seconds - 0.001f) / 19.999f, 0.25f)); }

// A voice lives on after its note-off for as long as the longest amplifier
// release of the parts that play it, and ends then.
TEST(ModulationSectionInProcessor, AmplifierReleaseDecidesWhenTheVoiceEnds) {
    for (const float release : {0.05f, 0.2f}) {
        SCOPED_TRACE(release);
        KestrionRig rig;
        rig.k->SetParameter(EnvelopeId(Modulations::kSynth1VCAEnv, ADSREnvelope::kRelease), TimeKnob(release));
        rig.NoteOn(60);
        rig.Run(20);
        ASSERT_EQ(rig.k->GetActiveVoices().Size(), 1u);
        const uint32_t v = rig.k->GetActiveVoices()[0];
        rig.NoteOff(60);
        int blocks = 0;
        while (!rig.k->GetActiveVoices().Empty() && blocks < 2000) {
            rig.Run();
            ++blocks;
        }
        const float expected = release * KestrionRig::kRate / KestrionRig::kBlock;  // blocks of the release
        EXPECT_GT(blocks, int(expected * 0.5f));
        EXPECT_LT(blocks, int(expected * 1.5f) + 3);
        EXPECT_TRUE(rig.k->GetModulations().IsEnvelopeFinished(Modulations::kSynth1VCAEnv, v));
    }
}

// The synth part's amplifiers read the amplitude envelope: a held saw plays
// at the envelope's sustain level (half the sustain, half the level) and
// its attack shapes the note's start.
TEST(ModulationSectionInProcessor, AmplitudeEnvelopeShapesThePartsLevel) {
    const auto heldLevel = [](float sustain, float attackSeconds, int fromBlock, int toBlock) {
        KestrionRig rig;
        test::ApplyPresetFile(*rig.k, "saw.tzp");
        const uint32_t first = rig.k->FirstChildId(Kestrion::kModulations);
        rig.k->SetParameter(first + EnvelopeId(Modulations::kSynth1VCAEnv, dsp::ADSR::kSustain), sustain);
        rig.k->SetParameter(first + EnvelopeId(Modulations::kSynth1VCAEnv, ADSREnvelope::kAttack),
                            float(std::pow(attackSeconds / 20.0f, 0.25f)));
        rig.NoteOn(69);
        std::vector<float> out;
        for (int b = 0; b < toBlock; ++b) {
            rig.Run();
            if (b >= fromBlock)
                out.insert(out.end(), rig.Left(), rig.Left() + KestrionRig::kBlock);
        }
        return test::Rms(out.data(), out.size());
    };
    const float full = heldLevel(1.0f, 0.0f, 100, 200);
    EXPECT_GT(full, 0.01f);  // the saw preset is levelled for sixteen voices: about -29 dB RMS
    EXPECT_NEAR(heldLevel(0.5f, 0.0f, 100, 200) / full, 0.5f, 0.01f);
    EXPECT_NEAR(heldLevel(0.25f, 0.0f, 100, 200) / full, 0.25f, 0.01f);
    // A 200 ms attack: a tenth of the way in, the level is still far below.
    EXPECT_LT(heldLevel(1.0f, 0.2f, 15, 25) / full, 0.2f);
}

// Every active voice reads this block's vibrato through its part's input
// table: the per-voice fine-pitch destination follows the LFO block by block.
TEST(ModulationSectionInProcessor, EveryVoiceReadsCurrentModulation) {
    KestrionRig rig;
    rig.Set(P::kPolyphony, 1.0f);  // sixteen voices
    for (const uint32_t s : {P::kVibratoOnA1, P::kVibratoOnA2, P::kVibratoOnB1, P::kVibratoOnB2})
        rig.Set(s, 1.0f);
    rig.k->SetParameter(Modulations::kLfoAmp, 1.0f);            // vibrato depth 0.4
    rig.k->SetParameter(dsp::IGenerator::kRateUnSynced, 0.6f);  // a few Hz
    rig.NoteOn(60);
    rig.NoteOn(64);
    rig.Run();
    ASSERT_EQ(rig.k->GetActiveVoices().Size(), 2u);
    // A synth part's table holds the engine inputs of each voice in turn; the
    // fine pitch destination feeds the fine input of each of the four engines.
    constexpr uint32_t kSynth1 = 2;
    const float* const* table = rig.k->GetPartInputTable(kSynth1);
    float lo = 1.0f, hi = -1.0f;
    for (int b = 0; b < 400; ++b) {
        rig.Run();
        const float vibrato = rig.k->GetModulations().GetVoiceSourceValue(0, Modulations::kVibratoSource);
        for (const uint32_t v : rig.k->GetActiveVoices()) {
            for (const uint32_t input : EngineVariant::kDestinationInputs[Kestrion::kFinePitchDestination]) {
                const float* fine = table[v * SynthEngine::kInputsPerVoice + input];
                ASSERT_NE(fine, nullptr) << "engine input " << input;
                ASSERT_EQ(fine[-1], ModulationMatrix::kMarker) << "the input counts as modulated";
                ASSERT_FLOAT_EQ(fine[0], vibrato) << "voice " << v << ", block " << b;
            }
        }
        lo = std::min(lo, vibrato);
        hi = std::max(hi, vibrato);
    }
    EXPECT_GT(hi - lo, 0.5f);
}

// A new voice gets its inverted velocity written even when its curved
// velocity equals what the voice's source held (0 after the voice was given
// up): no destination keeps a stale value.
TEST(ModulationSectionInProcessor, InvertedVelocityWrittenOnItsOwn) {
    KestrionRig rig;
    // A velocity curve that reads 0 everywhere (its second point at 0).
    const uint32_t curve = rig.k->GetModulations().FirstChildId(Modulations::kVeloCurve);
    rig.k->SetParameterPlain(curve + Modulations::Curve::PointYId(1), 0.0f);
    // Source 27 (1 - velocity) on layer A's cutoff.
    rig.k->GetModulations().SetMatrixParameter(Modulations::MatrixAmountIndex(45, 27), 1.0f);
    rig.Run();
    rig.NoteOn(60, 100);
    rig.Run(2);
    const uint32_t v = rig.k->GetActiveVoices()[0];
    Modulations& m = rig.k->GetModulations();
    EXPECT_EQ(m.GetVoiceSourceValue(v, 3), 0.0f);
    EXPECT_EQ(m.GetVoiceSourceValue(v, 27), 1.0f);
    EXPECT_FLOAT_EQ(m.GetVoiceDestinationBuffer(v, 45)[0], 1.0f);
}

// The ids the host boundary keeps the host away from (the boundary tests
// write them through the library).
TEST(ModulationSectionInProcessor, EngineDrivenIds) {
    KestrionRig rig;
    const Kestrion& k = *rig.k;
    EXPECT_TRUE(k.IsEngineDrivenParameter(EnvelopeId(Modulations::kSynth1VCAEnv, ADSREnvelope::kGateIn)));
    EXPECT_TRUE(k.IsEngineDrivenParameter(EnvelopeId(Modulations::kLayerBFilterEnv, ADSREnvelope::kOutState)));
    EXPECT_FALSE(k.IsEngineDrivenParameter(EnvelopeId(Modulations::kSynth1VCAEnv, ADSREnvelope::kAttack)));
    EXPECT_FALSE(k.IsEngineDrivenParameter(Kestrion::kFirstProcessorParameterId));
    EXPECT_FALSE(k.IsEngineDrivenParameter(Kestrion::kNumParameters));
}

}  // namespace
