// The synth parts in the processor: the reshaped engine parameters read as
// plain values at normalised 0 and 1 through the flat ids, the part's input
// table (engine inputs of every voice, then the amplifier inputs) filled from
// the modulation section's per-voice destinations, and the voice frequency
// reaching the engine a sounding voice switches to; and the multi-sample
// parts' input tables, whose destinations feed the voice players' inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "processor/Kestrion.h"
#include "synth/EngineVariant.h"
#include "tests/processor/KestrionTestRig.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using test::KestrionRig;

constexpr uint32_t kVa = 0, kWt = 50, kGr = 95, kHa = 264;

struct Row {
    uint32_t local;  // id within the part
    float atZero;
    float atOne;
};

// Plain values through the processor's flat ids after normalised 0 and 1.
TEST(SynthPart, ReshapedParametersReadAsPlainValuesAtTheEnds) {
    const Row rows[] = {
        {kVa + 2, 0, 100},
        {kVa + 9, -24, 24},
        {kVa + 13, 0, 1},
        {kVa + 14, 0, 1},
        {kVa + 16, -36, 36},
        {kVa + 22, 0.5f, 0.975f},
        {kVa + 25, -70, 0},
        {kVa + 29, -1, 1},
        {kVa + 31, -3.5f, 3.5f},
        {kVa + 41, -70, 0},
        {kVa + 44, 0, 1},
        {kVa + 45, 0, 2},
        {kWt + 2, 0, 100},
        {kWt + 9, -24, 24},
        {kWt + 21, 0.015625f, 64},
        {kWt + 22, 0, 1},
        {kWt + 30, 0, 6},
        {kWt + 34, -70, 0},
        {kWt + 35, -70, 0},
        {kGr + 2, 0, 100},
        {kGr + 10, 0.05f, 250},
        {kGr + 25, -24, 24},
        {kGr + 142, -70, 0},
        {kGr + 143, -70, 0},
        {kHa + 44, -24, 24},
        {kHa + 49, 0, 2},
        {EngineVariant::kCoarse, -24, 24},
        {EngineVariant::kFine, -1, 1},
        {EngineVariant::kMasterTuneFactor, 0, 2},
        {EngineVariant::kClusterWindowInternal, 1, 512},
        {SynthEngines::kLayerTuning, -24, 24},
    };
    KestrionRig rig;
    for (const uint32_t part : {Kestrion::kSynth1, Kestrion::kSynth2}) {
        const uint32_t first = rig.k->FirstChildId(part);
        for (const Row& r : rows) {
            rig.k->SetParameter(first + r.local, 0.0f);
            EXPECT_NEAR(rig.k->GetParameterValue(first + r.local), r.atZero, 1e-4f * (1 + std::fabs(r.atZero)))
                << r.local;
            rig.k->SetParameter(first + r.local, 1.0f);
            EXPECT_NEAR(rig.k->GetParameterValue(first + r.local), r.atOne, 1e-4f * (1 + std::fabs(r.atOne)))
                << r.local;
        }
    }
}

// "Coarse", "Fine" and the plain values of a fresh part.
TEST(SynthPart, TuningStartsAtTheBottomOfItsRange) {
    KestrionRig rig;
    const uint32_t first = rig.k->FirstChildId(Kestrion::kSynth1);
    EXPECT_EQ(rig.k->GetParameterValue(first + EngineVariant::kCoarse), -24.0f);
    EXPECT_EQ(rig.k->GetParameterValue(first + EngineVariant::kFine), -1.0f);
    EXPECT_EQ(rig.k->GetParameterValue(first + EngineVariant::kKeyTrack), 0.0f);
    EXPECT_EQ(rig.k->GetParameterValue(first + EngineVariant::kMasterTuneFactor), 1.0f);
    EXPECT_EQ(rig.k->GetParameterValue(first + kVa + 11), 4095.0f) << "every note of the scale";
}

// A synth part's input table: voice v's 113 engine inputs from v x 113, then
// four amplifier inputs per voice from 1808. The part's eight per-voice
// destinations: "Coarse", "Fine" and the five engine-dependent ones feed one
// input in each of the voice's four engines; the eighth is the amplifier's
// volume (its fourth input). The amplifier's third input is the voice's signal
// of the part's amplitude envelope. Nothing else of the table is connected.
TEST(SynthPart, InputTableCarriesThePartDestinationsWhereTheEnginesReadThem) {
    KestrionRig rig;
    const Modulations& mod = rig.k->GetModulations();
    // Per destination k, the inputs (of a voice's 113) it feeds.
    const std::vector<std::vector<uint32_t>> engineInputs = {
        {18, 25 + 0, 47 + 0, 81 + 29},   // "Coarse": "CoarseTune" / "Coarse"
        {0, 25 + 1, 47 + 1, 81 + 30},    // "Fine"
        {20, 25 + 16, 47 + 31, 81 + 0},  // unison detune, unison detune, "FMAmount", "HarmNb"
        {14, 25 + 12, 47 + 8, 81 + 8},   // "Osc2Volume", "FrameIndex", grain rate, "FM"
        {15, 25 + 5, 47 + 9, 81 + 4},    // "Osc3Volume", "FMAmount", grain size, "FormSection"
        {16, 25 + 9, 47 + 2, 81 + 6},    // "NoiseGain", "PDAmount", "Start", "FormAB"
        {2, 25 + 11, 47 + 14, 81 + 3},   // "FMGain", "FoldAmount", "EnvelopeParam", "OddEven"
    };
    for (uint32_t s = 0; s < 2; ++s) {
        const uint32_t part = 2 + s;
        const float* const* table = rig.k->GetPartInputTable(part);
        ASSERT_EQ(Kestrion::GetPartInputCount(part), 1872u);
        const uint32_t firstDestination = Kestrion::kFirstPartDestination[part];
        std::set<uint32_t> connected;
        for (uint32_t v = 0; v < 16; ++v) {
            for (uint32_t k = 0; k < engineInputs.size(); ++k) {
                const float* buffer = mod.GetVoiceDestinationBuffer(v, firstDestination + k);
                ASSERT_NE(buffer, nullptr);
                for (const uint32_t i : engineInputs[k]) {
                    EXPECT_EQ(table[113 * v + i], buffer) << "part " << part << " voice " << v << " destination " << k;
                    connected.insert(113 * v + i);
                }
            }
            EXPECT_EQ(table[1808 + 4 * v + 3], mod.GetVoiceDestinationBuffer(v, firstDestination + 7)) << v;
            connected.insert(1808 + 4 * v + 3);
            const uint32_t envelope = s == 0 ? Modulations::kSynth1VCAEnv : Modulations::kSynth2VCAEnv;
            EXPECT_EQ(table[1808 + 4 * v + 2], mod.GetEnvelopeBuffer(envelope, v)) << v;
            EXPECT_NE(table[1808 + 4 * v + 2], nullptr) << v;
            connected.insert(1808 + 4 * v + 2);
        }
        for (uint32_t i = 0; i < 1872; ++i) {
            if (!connected.count(i)) {
                EXPECT_EQ(table[i], nullptr) << "part " << part << " input " << i;
            }
        }
    }
}

// A multi-sample part's table holds each voice's nine voice-player inputs,
// then per voice four amplifier inputs. The part's eight destinations feed
// the player's "Coarse", "Fine" and "LayerMix" (inputs 0-2), the amplifier's
// volume (the fourth amplifier input), the player's "LayerTremoloRate" and
// "LayerTremoloDepth" (7, 8), the enhancers' width (5) and the tilt filter's
// position (6); its "FilterCutoff" and "FilterRes" (3, 4) have none. The
// amplifier's third input is the part's amplitude envelope.
TEST(MultiSamplePart, InputTableCarriesThePartDestinationsWhereThePlayersReadThem) {
    KestrionRig rig;
    const Modulations& mod = rig.k->GetModulations();
    constexpr int kAmplifierVolume = -1;
    const int playerInput[8] = {0, 1, 2, kAmplifierVolume, 7, 8, 5, 6};
    for (uint32_t part = 0; part < 2; ++part) {
        const float* const* table = rig.k->GetPartInputTable(part);
        ASSERT_EQ(Kestrion::GetPartInputCount(part), 208u);
        const uint32_t first = Kestrion::kFirstPartDestination[part];
        std::set<uint32_t> connected;
        for (uint32_t v = 0; v < 16; ++v) {
            const uint32_t amplifier = 144 + 4 * v;
            for (uint32_t d = 0; d < 8; ++d) {
                const float* buffer = mod.GetVoiceDestinationBuffer(v, first + d);
                ASSERT_NE(buffer, nullptr);
                const uint32_t input = playerInput[d] == kAmplifierVolume ? amplifier + 3 : 9 * v + playerInput[d];
                EXPECT_EQ(table[input], buffer) << "part " << part << " voice " << v << " destination " << d;
                connected.insert(input);
            }
            const uint32_t envelope = part == 0 ? Modulations::kMultiSample1VCAEnv : Modulations::kMultiSample2VCAEnv;
            EXPECT_EQ(table[amplifier + 2], mod.GetEnvelopeBuffer(envelope, v)) << v;
            connected.insert(amplifier + 2);
        }
        for (uint32_t i = 0; i < 208; ++i)
            if (!connected.count(i)) {
                EXPECT_EQ(table[i], nullptr) << "part " << part << " input " << i;
            }
    }
}

// The processor sends a voice's frequency only when it changes; a voice whose
// engine type changes while it sounds finds the note's frequency in the new
// engine.
TEST(SynthPart, EngineSwitchOfASoundingVoiceKeepsItsFrequency) {
    KestrionRig rig;
    rig.SetPlain(ProcessorParams::kMasterTune, 1.0f);
    rig.SetPlain(ProcessorParams::kPitchBend, 0.0f);
    const uint32_t first = rig.k->FirstChildId(Kestrion::kSynth1);
    rig.NoteOn(69);
    rig.Run(2);
    const int v = rig.VoiceOf(69);
    ASSERT_GE(v, 0);
    for (const uint32_t type : {EngineVariant::kTypeWavetable, EngineVariant::kTypeGranular,
                                EngineVariant::kTypeHarmonic, EngineVariant::kTypeVirtualAnalog}) {
        rig.k->SetParameterPlain(first + EngineVariant::kModuleTypeInternal, float(type));
        rig.Run(2);
        EngineVariant& voice = rig.k->GetSynthPart(0).GetEngine().GetVoice(uint32_t(v));
        for (const uint32_t freq : {kVa + 8u, kWt + 8u, kGr + 24u, kHa + 43u}) {
            float hz = 0.0f;
            voice.GetParameterValue(freq, &hz);
            EXPECT_NEAR(hz, 440.0f, 1e-3f) << "engine type " << type << ", id " << freq;
        }
    }
}

}  // namespace
