// The flat parameter space as the plug-in shell sees it through the library
// boundary: names at the sub-range boundaries and of the processor-level ids,
// the forwarding of linked processor-level parameters, and the values right
// after construction.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

constexpr uint32_t kFirstProcessorId = 20059;
constexpr uint32_t kTreeAndProcessorIds = 20204;

TEST_F(LibraryTest, NamesOfKnownIds) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t id;
        const char* name;
    } cases[] = {
        {16722, "Modwheel"},
        {16723, "Morph"},
        {16730, "Reverb"},
        {16769, "LayerAVCFPoly"},
        {16770, "LayerBVCFPoly"},
        {16783, "Glider_On"},
        {16784, "Glider_Time"},
        {16787, "Glider_Continuous_Tuning"},
        {16788, "Glider_StartFromLastTarget"},
        {17744, "LayerA_Volume"},
        {17749, "LayerA_FX_Enable"},
        {17751, "LayerA_Morph_Mode"},
        {18707, "LayerB_Volume"},
        {18712, "LayerB_FX_Enable"},
        {18714, "LayerB_Morph_Mode"},
        {18764, "MultiSample1_LayerTuning"},
        {18766, "MultiSample1_VeloModAmount"},
        {18768, "MultiSample1_BypassInternal"},
        {18820, "MultiSample2_VeloModAmount"},
        {18822, "MultiSample2_BypassInternal"},
        {19165, "Synth1_EnginePresetLoading"},
        {19166, "Synth1_LayerTuning"},
        {19167, "Synth1_Volume"},
        {19168, "Synth1_VeloModAmount"},
        {19169, "Synth1_Velocity"},
        {19170, "Synth1_BypassInternal"},
        {19516, "Synth2_VeloModAmount"},
        {19518, "Synth2_BypassInternal"},
        {19689, "MasterFX_FX_Enable"},
        {19731, "ArpSeq_ArpSeqMode"},
        {19738, "ArpSeq_Hold"},
        {20057, "MasterVuL_Level"},
        {20058, "MasterVuR_Level"},
        {20059, "VST3_PitchBend"},
        {20060, "VST3_CtrlModWheel"},
        {20064, "Panic"},
        {20065, "PresetLoading"},
        {20066, "GUI Visible"},
        {20067, "Synth_Master_Volume"},
        {20075, "VU_LevelRight"},
        {20076, "MPE_PitchBend_0"},
        {20079, "MPE_PitchBend_3"},
        {20088, "MPE_PitchBend_12"},
        {20091, "MPE_PitchBend_15"},
        {20092, "MPE_Aftertouch_0"},
        {20107, "MPE_Aftertouch_15"},
        {20108, "MPE_Brightness_0"},
        {20123, "MPE_Brightness_15"},
        {20124, "MultiSample1_Mic1_FilePath"},
        {20130, "Synth1_Engine_SampleFilePath1"},
        {20141, "Synth2_Engine_SampleFilePath6"},
        {20142, "MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath"},
        {20143, "LayerPartsRouting"},
        {20154, "Polyphony"},
        {20157, "Glider_Mode"},
        {20158, "Master Tune"},
        {20161, "MasterVolume"},
        {20180, "ArpSeq_On"},
        {20185, "FX_Enable"},
        {20192, "Multicore"},
        {20193, "Morph_Mode"},
        {20203, "AssignedDestinations"},
        {20204, "ToolTipUpdate"},
        {20205, "ToolTipText"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NameOf(*p, c.id), c.name) << "id " << c.id;
}

// Each layer's 963 ids: its pan mixers, voice filters, insert slots, voice
// faders and meters under the layer's name, then its eight own records
// (local ids 955..962), with their values after construction.
TEST_F(LibraryTest, LayerIdsNamesAndValues) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    constexpr uint32_t kLayerIds = 963;
    for (const uint32_t layer : {0u, 1u}) {
        const uint32_t base = 16789 + layer * kLayerIds;
        const std::string prefix = layer == 0 ? "LayerA_" : "LayerB_";
        SCOPED_TRACE(prefix);
        const struct {
            uint32_t local;
            const char* name;
        } names[] = {
            {0, "Filter_Part1Pan"},
            {1, "Filter_Part2Pan"},
            {2, "Filter_PanLink"},
            {3, "Filter_Part1Stereo"},
            {4, "Filter_Part2Stereo"},
            {73, "InsertFx1_EmptyModule_Dummy"},
            {73 + 425, "InsertFx1_ModuleType"},
            {73 + 430, "InsertFx1_Dry_Wet"},
            {73 + 439, "InsertFx2_EmptyModule_Dummy"},
            {73 + 439 + 429, "InsertFx2_FadeOnModuleChange"},
            {951, "VoiceKiller_State"},
            {952, "VoiceKiller_Stereo"},
            {953, "VuL_Level"},
            {954, "VuR_Level"},
            {955, "Volume"},
            {956, "Part1Volume"},
            {957, "Part2Volume"},
            {958, "FilterOn1"},
            {959, "FilterOn2"},
            {960, "FX_Enable"},
            {961, "Tuning"},
            {962, "Morph_Mode"},
        };
        for (const auto& n : names)
            EXPECT_EQ(NameOf(*p, base + n.local), prefix + n.name) << "id " << base + n.local;
        // "Volume" at 0 dB on its -70..12 dB knob; the part volumes, switches,
        // "Tuning" (-24) and "Morph_Mode" at their bottom; an insert slot's
        // "CopyOnBypass" on.
        EXPECT_NEAR(ValueOf(*p, base + 955), 0.669950545f, 1e-6f);
        for (const uint32_t local : {956u, 957u, 958u, 959u, 960u, 961u, 962u})
            EXPECT_EQ(ValueOf(*p, base + local), 0.0f) << NameOf(*p, base + local);
        EXPECT_EQ(ValueOf(*p, base + 73 + 427), 1.0f);
    }
    EXPECT_EQ(NameOf(*p, 16789), "LayerA_Filter_Part1Pan");
    EXPECT_EQ(NameOf(*p, 17740), "LayerA_VoiceKiller_State");
    EXPECT_EQ(NameOf(*p, 17742), "LayerA_VuL_Level");
    EXPECT_EQ(NameOf(*p, 17744), "LayerA_Volume");
}

// Every child's range starts and ends with its own prefix, and its neighbours
// carry another one, so no range is shifted by a single id.
TEST_F(LibraryTest, SubRangesCarryTheirOwnersNames) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t first;
        uint32_t last;
        std::string prefix;
    } ranges[] = {
        {16783, 16788, "Glider_"},       {16789, 17751, "LayerA_"},       {17752, 18714, "LayerB_"},
        {18715, 18768, "MultiSample1_"}, {18769, 18822, "MultiSample2_"}, {18823, 19170, "Synth1_"},
        {19171, 19518, "Synth2_"},       {19519, 19689, "MasterFX_"},     {19690, 19716, "ChordGenerator_"},
        {19717, 20056, "ArpSeq_"},       {20057, 20057, "MasterVuL_"},    {20058, 20058, "MasterVuR_"},
    };
    const auto startsWith = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
    for (const auto& r : ranges) {
        EXPECT_TRUE(startsWith(NameOf(*p, r.first), r.prefix)) << r.first << " " << NameOf(*p, r.first);
        EXPECT_TRUE(startsWith(NameOf(*p, r.last), r.prefix)) << r.last << " " << NameOf(*p, r.last);
        EXPECT_FALSE(startsWith(NameOf(*p, r.first - 1), r.prefix)) << r.first - 1;
        EXPECT_FALSE(startsWith(NameOf(*p, r.last + 1), r.prefix)) << r.last + 1;
    }
    // The modulation section has no name: nothing below 16783 carries a
    // module prefix of another child.
    for (uint32_t id = 0; id < 16783; id += 97)
        EXPECT_FALSE(startsWith(NameOf(*p, id), "Glider_")) << id;
}

// A normalised value written to a linked processor-level parameter is stored
// there and in each linked child parameter.
TEST_F(LibraryTest, LinkedParametersForwardTheirValues) {
    const struct {
        uint32_t id;
        std::vector<uint32_t> targets;
    } cases[] = {
        {20060, {16722}},                       // "VST3_CtrlModWheel" -> "Modwheel"
        {20061, {19738}},                       // "VST3_CtrlSustainOnOff" -> "ArpSeq_Hold"
        {20073, {16787}},                       // "MTS_Retuning_Mode" -> "Glider_Continuous_Tuning"
        {20159, {19168, 19516, 18766, 18820}},  // "VeloAmpAmount" -> the parts' "VeloModAmount"
        {20185, {17749, 18712, 19689}},         // "FX_Enable" -> layers and master bus
        {20186, {16769}},                       // "LayerA_Filter_Env_Poly" -> "LayerAVCFPoly"
        {20187, {16770}},                       // "LayerB_Filter_Env_Poly" -> "LayerBVCFPoly"
        {20193, {17751, 18714}},                // "Morph_Mode" -> the layers' "Morph_Mode"
    };
    for (const auto& c : cases) {
        auto p = MakeProcessor();
        ASSERT_TRUE(p->Init(nullptr));
        ASSERT_TRUE(p->SetParameter(c.id, 0.7f));
        EXPECT_FLOAT_EQ(ValueOf(*p, c.id), 0.7f) << NameOf(*p, c.id);
        for (const uint32_t t : c.targets)
            EXPECT_FLOAT_EQ(ValueOf(*p, t), 0.7f) << NameOf(*p, c.id) << " -> " << NameOf(*p, t);
    }
}

// Normalised values right after construction: "Synth_Master_Volume" at 0 dB
// (1), every per-channel pitch bend centred (0.5), every other processor-level
// parameter at 0; the glider on with continuous tuning.
TEST_F(LibraryTest, ValuesAfterConstruction) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const auto expected = [](uint32_t id) -> float {
        if (id == 20067)
            return 1.0f;
        if (id >= 20076 && id <= 20091)
            return 0.5f;
        return 0.0f;
    };
    for (uint32_t id = kFirstProcessorId; id < kTreeAndProcessorIds; ++id)
        EXPECT_EQ(ValueOf(*p, id), expected(id)) << NameOf(*p, id);

    const struct {
        uint32_t id;
        float value;
    } tree[] = {
        {16783, 1.0f},  // "Glider_On"
        {16784, 0.0f},  // "Glider_Time"
        {16785, 0.0f},  // "Glider_Speed"
        {16787, 1.0f},  // "Glider_Continuous_Tuning"
        {16788, 0.0f},  // "Glider_StartFromLastTarget"
        {19754, 0.0f},  // "ArpSeq_VelocityAmount"
        {19766, 0.125f},  // "ArpSeq_RandomizeRate": step 1 of 9
        {19767, 1.0f},    // "ArpSeq_RandomizeMode": step 1 of 2
    };
    for (const auto& c : tree)
        EXPECT_EQ(ValueOf(*p, c.id), c.value) << NameOf(*p, c.id);
}

// "Panic" and "PresetLoading" through the host interface keep the processor
// usable: values are stored, blocks still render silence.
TEST_F(LibraryTest, PanicAndPresetLoadingThroughTheInterface) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    ASSERT_TRUE(p->SetSampleRate(48000.0f));
    const struct {
        uint32_t id;
        float value;
    } writes[] = {{20064, 0.49f}, {20064, 0.5f}, {20064, 0.0f}, {20065, 1.0f}, {20065, 0.0f}};
    std::vector<float> left(48, 1.0f), right(48, 1.0f);
    float* outs[2] = {left.data(), right.data()};
    for (const auto& w : writes) {
        ASSERT_TRUE(p->SetParameter(w.id, w.value));
        EXPECT_FLOAT_EQ(ValueOf(*p, w.id), w.value);
        ProcessData data{};
        data.outputs = outs;
        data.numOutputs = 2;
        data.numFrames = 48;
        data.tempo = 120.0f;
        ASSERT_TRUE(p->Process(&data));
        for (float v : left)
            ASSERT_EQ(v, 0.0f);
    }
    void* packets = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(p->GetOutputPackets(&packets, &count)) << "the preset end reports sustain and mod wheel";
    const auto* values = static_cast<const OutputValuePacket*>(packets);
    std::set<uint32_t> reported;
    for (int32_t i = 0; i < count; ++i)
        reported.insert(values[i].id);
    for (uint32_t id = kFirstProcessorId; id < kTreeAndProcessorIds; ++id) {
        const std::string name = NameOf(*p, id);
        if (name == "VST3_CtrlSustainOnOff" || name == "VST3_CtrlModWheel") {
            EXPECT_EQ(reported.count(id), 1u) << name;
        }
    }
}

}  // namespace
