// The synth parts as the plug-in shell sees them through the library
// boundary: the names of Synth1's ids (18823..19170) and Synth2's, the
// engine variant's tuning links, and the values after construction.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

constexpr uint32_t kSynth1 = 18823;
constexpr uint32_t kSynth2 = 19171;
// First id of each engine inside a part's engine variant.
constexpr uint32_t kVa = 0, kWt = 50, kGr = 95, kHa = 264;

TEST_F(LibraryTest, SynthPartNamesByLocalId) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t local;
        const char* name;  // after "Synth1_"
    } cases[] = {
        {0, "Engine_VA3Osc_Unison_Mode"},
        {7, "Engine_VA3Osc_Unison_PhaseControl"},
        {8, "Engine_VA3Osc_Freq"},
        {9, "Engine_VA3Osc_CoarseTune"},
        {25, "Engine_VA3Osc_Osc1Volume"},
        {49, "Engine_VA3Osc_ConfModOscOutOn"},
        {50, "Engine_WTOsc_Unison_Mode"},
        {58, "Engine_WTOsc_Freq"},
        {63, "Engine_WTOsc_FrameIndex"},
        {94, "Engine_WTOsc_RandomPhaseRange"},
        {95, "Engine_SampleGranularOsc_Unison_Mode"},
        {103, "Engine_SampleGranularOsc_GranularPhaseHelper_Mode"},
        {117, "Engine_SampleGranularOsc_Start"},
        {125, "Engine_SampleGranularOsc_Slot1_Transpose"},
        {263, "Engine_SampleGranularOsc_ConfModOscOutOn"},
        {264, "Engine_HarmonicOsc_HarmNb"},
        {318, "Engine_HarmonicOsc_ConfModOscOutOn"},
        {319, "Engine_ModuleType"},
        {320, "Engine_Bypass"},
        {323, "Engine_FadeOnModuleChange"},
        {324, "Engine_ModuleType_Internal"},
        {325, "Engine_Master Tune Factor"},
        {326, "Engine_Coarse"},
        {327, "Engine_LayerTuning"},
        {328, "Engine_CoarseInternal"},
        {329, "Engine_Fine"},
        {330, "Engine_KeyTrack"},
        {331, "Engine_Quantize"},
        {332, "Engine_Scale"},
        {333, "Engine_HarmonicOsc_ClusterWindow_Internal"},
        {334, "Engine_HarmonicOsc_ClusterSelect_Internal"},
        {335, "Engine_SampleGranularOsc_Slot1_RootNote_Internal"},
        {340, "Engine_SampleGranularOsc_Slot6_RootNote_Internal"},
        {341, "Engine_SampleGranularOsc_SizeMode_Internal"},
        {342, "EnginePresetLoading"},
        {343, "LayerTuning"},
        {344, "Volume"},
        {345, "VeloModAmount"},
        {346, "Velocity"},
        {347, "BypassInternal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameOf(*p, kSynth1 + c.local), std::string("Synth1_") + c.name) << kSynth1 + c.local;
        EXPECT_EQ(NameOf(*p, kSynth2 + c.local), std::string("Synth2_") + c.name) << kSynth2 + c.local;
    }
    // The ids the issue names, by their flat number.
    EXPECT_EQ(NameOf(*p, 18823), "Synth1_Engine_VA3Osc_Unison_Mode");
    EXPECT_EQ(NameOf(*p, 19142), "Synth1_Engine_ModuleType");
    EXPECT_EQ(NameOf(*p, 19148), "Synth1_Engine_Master Tune Factor");
    EXPECT_EQ(NameOf(*p, 19166), "Synth1_LayerTuning");
    EXPECT_EQ(NameOf(*p, 19167), "Synth1_Volume");
}

// Every id of the two parts falls in the block of its owner: the four engines'
// records, the variant's own, then the part's; the ids around a part belong to
// its neighbours.
TEST_F(LibraryTest, SynthPartIdBlocks) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t first;  // local id; the block ends where the next begins
        const char* prefix;
    } blocks[] = {
        {kVa, "Engine_VA3Osc_"},      {kWt, "Engine_WTOsc_"}, {kGr, "Engine_SampleGranularOsc_"},
        {kHa, "Engine_HarmonicOsc_"}, {319, "Engine_"},       {342, ""},
    };
    constexpr uint32_t kPartIds = 348;
    for (const auto& [part, owner] : {std::pair{kSynth1, "Synth1_"}, std::pair{kSynth2, "Synth2_"}}) {
        for (size_t b = 0; b < std::size(blocks); ++b) {
            const uint32_t end = b + 1 < std::size(blocks) ? blocks[b + 1].first : kPartIds;
            const std::string prefix = std::string(owner) + blocks[b].prefix;
            for (uint32_t local = blocks[b].first; local < end; ++local) {
                const std::string name = NameOf(*p, part + local);
                EXPECT_EQ(name.rfind(prefix, 0), 0u) << part + local << " " << name;
            }
        }
    }
    EXPECT_EQ(kSynth2, kSynth1 + kPartIds);
    EXPECT_NE(NameOf(*p, kSynth1 - 1).rfind("Synth1_", 0), 0u) << NameOf(*p, kSynth1 - 1);
    EXPECT_NE(NameOf(*p, kSynth2 + kPartIds).rfind("Synth2_", 0), 0u) << NameOf(*p, kSynth2 + kPartIds);
}

// Renders blocks of 48 frames at 48 kHz.
void RunBlocks(IProcessor_V9& p, int blocks) {
    std::vector<float> left(48), right(48);
    float* outs[2] = {left.data(), right.data()};
    for (int b = 0; b < blocks; ++b) {
        ProcessData data{};
        data.outputs = outs;
        data.numOutputs = 2;
        data.numFrames = 48;
        data.tempo = 120.0f;
        ASSERT_TRUE(p.Process(&data));
    }
}

// Each tuning control of a part's engine variant forwards its value to the
// four engines; the engines' records read it back, once the adapter has
// published the tree's values in force (all within 314 blocks).
TEST_F(LibraryTest, SynthPartTuningLinks) {
    const struct {
        uint32_t own;
        std::vector<uint32_t> linked;
    } links[] = {
        {325, {kVa + 45, kWt + 36, kGr + 137, kHa + 49}},  // "Master Tune Factor" -> "MasterTuneFactor"
        {329, {kVa + 12, kWt + 12, kGr + 28, kHa + 45}},   // "Fine" -> "FineTune" / "Fine"
        {330, {kVa + 46, kWt + 37, kGr + 164, kHa + 48}},  // "KeyTrack"
        {332, {kVa + 11, kWt + 11, kGr + 27, kHa + 47}},   // "Scale"
    };
    for (const uint32_t part : {kSynth1, kSynth2}) {
        for (const auto& l : links) {
            auto p = MakeProcessor();
            ASSERT_TRUE(p->Init(nullptr));
            ASSERT_TRUE(p->SetSampleRate(48000.0f));
            ASSERT_TRUE(p->SetParameter(part + l.own, 0.3f));
            EXPECT_FLOAT_EQ(ValueOf(*p, part + l.own), 0.3f);
            RunBlocks(*p, 320);
            for (const uint32_t t : l.linked)
                EXPECT_FLOAT_EQ(ValueOf(*p, part + t), 0.3f)
                    << NameOf(*p, part + l.own) << " -> " << NameOf(*p, part + t);
        }
    }
}

// Normalised values right after construction: coarse and fine tuning at the
// bottom of their ranges (-24 and -1 semitones) and key tracking off (a fresh
// part plays far below the key until a preset sets them), the master tuning
// factor at 1, every note of the scale allowed, and the engine settings the
// variant makes.
TEST_F(LibraryTest, SynthPartValuesAfterConstruction) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t local;
        float value;
    } cases[] = {
        {319, 0.0f},        // "ModuleType": the virtual-analog engine
        {324, 0.0f},        // "ModuleType_Internal"
        {325, 0.5f},        // "Master Tune Factor" 1.0
        {326, 0.0f},        // "Coarse" -24
        {327, 0.0f},        // "LayerTuning" -24
        {329, 0.0f},        // "Fine" -1
        {330, 0.0f},        // "KeyTrack" off
        {332, 1.0f},        // "Scale": all notes
        {343, 0.0f},        // the part's "LayerTuning"
        {kVa + 45, 0.5f},   // the engines' "MasterTuneFactor" 1.0
        {kHa + 49, 0.5f},   //
        {kVa + 11, 1.0f},   // the engines' "Scale": mask 4095
        {kGr + 27, 1.0f},   //
        {kVa + 25, 1.0f},   // "Osc1Volume" 0 dB
        {kVa + 26, 0.0f},   // "Osc2Volume" -70 dB
        {kWt + 21, 0.5f},   // "FreqCoeff" 1
        {kWt + 25, 0.0f},   // "Phase" 0
        {kGr + 150, 1.0f},  // "FXOn"
        {kHa + 53, 1.0f},   // "EnableEffect"
    };
    for (const uint32_t part : {kSynth1, kSynth2})
        for (const auto& c : cases)
            EXPECT_FLOAT_EQ(ValueOf(*p, part + c.local), c.value) << NameOf(*p, part + c.local);
}

}  // namespace
