// The processor's block as a host drives it through the library boundary, the
// way the command-line host does: a note-on reaches the parts at 440 Hz x
// "Master Tune" for note 69, and "MasterVolume" at its bottom silences the
// output exactly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/support/ModulationFlatNames.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;

constexpr float kRate = 48000.0f;
// Blocks after which every tree value the engine changed reads back (the
// adapter republishes 64 of the 20059 tree ids per block).
constexpr int kBlocksForEveryTreeValue = 320;
// "MasterVolume" at 0 dB and at -6 dB, normalised (exponential knob over
// -70..12 dB, curve -2).
constexpr float kZeroDecibels = 0.669950545f;
constexpr float kMinusSixDecibels = 0.56141619f;

class KestrionHost : public LibraryTest {
protected:
    void SetUp() override {
        processor = MakeProcessor();
        ASSERT_NE(processor, nullptr);
        processor->Init(nullptr);
        processor->SetSampleRate(kRate);
        frames = uint32_t(processor->GetBlockSize(kRate));
        for (auto& c : channels)
            c.assign(frames, 0.0f);
        outputs[0] = channels[0].data();
        outputs[1] = channels[1].data();
        data.outputs = outputs;
        data.numOutputs = 2;
        data.numFrames = frames;
        data.tempo = 120.0f;
        data.processMode = ProcessData::kProcessModeOffline;
    }

    uint32_t Id(const std::string& name) {
        if (ids.empty()) {
            for (uint32_t id = 0; id < processor->GetParameterCount(); ++id) {
                ParamInfo info{};
                if (processor->GetParameterInfo(id, &info))
                    ids[info.name] = id;
            }
        }
        const auto it = ids.find(name);
        EXPECT_NE(it, ids.end()) << name;
        return it == ids.end() ? 0 : it->second;
    }
    void Set(const std::string& name, float normalised) { processor->SetParameter(Id(name), normalised); }
    float Get(const std::string& name) {
        float v = -1.0f;
        processor->GetParameter(Id(name), &v);
        return v;
    }
    void Process() {
        processor->Process(&data);
        processor->ClearEvents();
    }
    // A sounding first synth part in layer B: one saw at the note's pitch, its
    // levels and the layer's at 0 dB, centred.
    void SoundingSaw() {
        for (const auto& [name, value] : std::vector<std::pair<std::string, float>>{
                 {"Synth1_Volume", kZeroDecibels},
                 {"LayerB_Part1Volume", 1.0f},
                 {"LayerB_Filter_Part1Pan", 0.5f},
                 {"Synth1_Engine_Coarse", 0.5f},
                 {"Synth1_Engine_Fine", 0.5f},
                 {"Synth1_Engine_KeyTrack", 1.0f},
                 {"Synth1_Engine_VA3Osc_Osc1Wave", 0.75f},
                 {"Synth1_Engine_VA3Osc_Osc1Range", 0.5f},
                 {"Synth1_Engine_VA3Osc_Unison_On", 0.0f},  // one copy: no beating
                 {"VST3_PitchBend", 0.5f},                  // no bend: 220 Hz, whole cycles in 50 blocks
                 {"Synth1_VCAEnv_ADSR_Sustain", 1.0f},
             })
            Set(name, value);
    }

    Quillon::test::ProcessorPtr processor;
    std::map<std::string, uint32_t> ids;
    uint32_t frames = 0;
    std::vector<float> channels[2];
    float* outputs[2] = {};
    ProcessData data{};
};

// A looped 440 Hz sine rooted at note 57 in both multi-sample parts: note 69
// plays it an octave up, at 880 Hz x "Master Tune", apart from anything else
// note 69 plays.
TEST_F(KestrionHost, NoteSixtyNineReachesThePartsAt440TimesMasterTune) {
    char pattern[] = "/tmp/tzhostXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    {
        std::string data;
        for (uint32_t i = 0; i < 4800; ++i) {  // 44 whole periods at 48 kHz
            const auto v = int16_t(std::lround(16000.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / 48000.0)));
            data.push_back(char(uint16_t(v) & 0xFF));
            data.push_back(char(uint16_t(v) >> 8));
        }
        std::string wav = "RIFF";
        const auto put = [&wav](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                wav.push_back(char((v >> (8 * i)) & 0xFF));
        };
        put(uint32_t(36 + data.size()), 4);
        wav += "WAVEfmt ";
        put(16, 4), put(1, 2), put(1, 2), put(48000, 4), put(96000, 4), put(2, 2), put(16, 2);
        wav += "data";
        put(uint32_t(data.size()), 4);
        std::ofstream(folder + "/tone.wav", std::ios::binary) << wav + data;
        std::ofstream(folder + "/tone.sfz") << "<region> sample=tone.wav lokey=0 hikey=127 pitch_keycenter=57 "
                                               "loop_mode=loop_continuous loop_start=0 loop_end=4799\n";
    }
    const std::string path = folder + "/tone.sfz";
    for (const uint32_t id : {20124u, 20126u}) {  // "MultiSample1_Mic1_FilePath", "MultiSample2_Mic1_FilePath"
        uint32_t size = uint32_t(path.size());
        ASSERT_TRUE(processor->SetParameterBlob(id, path.data(), &size));
    }
    for (int i = 0; i < 10000 && processor->IsBusy(); ++i) {
        processor->DoIdleWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(processor->IsBusy());
    // Both parts audible at 0 dB, centred, held at full level.
    for (const auto& [name, value] : std::vector<std::pair<std::string, float>>{
             {"MultiSample1_Volume", kZeroDecibels},
             {"MultiSample2_Volume", kZeroDecibels},
             {"LayerA_Part1Volume", 1.0f},
             {"LayerA_Part2Volume", 1.0f},
             {"LayerA_Filter_Part1Pan", 0.5f},
             {"LayerA_Filter_Part2Pan", 0.5f},
             {"MultiSample1_VCAEnv_ADSR_Sustain", 1.0f},
             {"MultiSample2_VCAEnv_ADSR_Sustain", 1.0f},
             {"LayerA_Volume", kZeroDecibels},
             {"LayerA_Tuning", 0.5f},  // no layer transposition
             {"MasterVolume", kZeroDecibels},
         })
        Set(name, value);

    const struct {
        float tune;  // normalised: factor 10/11 + tune x 2/11
        double hz;
    } cases[] = {{0.5f, 440.0}, {0.0f, 400.0}, {1.0f, 480.0}, {0.75f, 460.0}};
    for (const auto& c : cases) {
        Set("Master Tune", c.tune);
        Set("VST3_PitchBend", 0.5f);  // centred
        Set("Polyphony", 1.0f);       // sixteen voices
        for (int b = 0; b < 50; ++b)  // past the bend's 40 ms ramp
            Process();
        const uint8_t on[3] = {0x90, 69, 100};
        processor->AddMidiEvent(on);
        Process();
        std::vector<float> left;
        for (int b = 0; b < 200; ++b) {
            Process();
            if (b >= 50)
                left.insert(left.end(), channels[0].begin(), channels[0].end());
        }
        const double at = Quillon::test::ToneMagnitude(left.data(), left.size(), kRate, 2.0 * c.hz);
        const double beside = Quillon::test::ToneMagnitude(left.data(), left.size(), kRate, 2.0 * c.hz * 1.03);
        EXPECT_GT(at, 10.0 * beside) << c.tune;
        EXPECT_GT(at, 1e-3) << c.tune;
        const uint8_t off[3] = {0x80, 69, 0};
        processor->AddMidiEvent(off);
        for (int b = 0; b < 5; ++b)
            Process();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The multi-sample part's records at their ids with their defaults
// (normalised); an id past the engine's is not one of its records.
TEST_F(KestrionHost, MultiSamplePartRecords) {
    const struct {
        uint32_t id;
        const char* name;
        float normalised;
    } cases[] = {
        {18719, "MultiSample1_Engine_SFZVoicePlayer_BipolarFilter_Position", 0.5f},  // plain 0
        {18721, "MultiSample1_Engine_SFZVoicePlayer_BipolarFilter_Stereo", 1.0f},
        {18727, "MultiSample1_Engine_SFZVoicePlayer_FilterCutoff", 1.0f},
        {18750, "MultiSample1_Engine_SFZVoicePlayer_Layer1_Volume", kZeroDecibels},
        {18754, "MultiSample1_Engine_SFZVoicePlayer_NbActiveLayers", 0.0f},  // plain 1
        {18756, "MultiSample1_Engine_SFZVoicePlayer_LayerMixOn", 1.0f},
        {18761, "MultiSample1_KeyboardOffset", 0.0f},
        {18762, "MultiSample1_CoarseInternal", 0.5f},
        {18763, "MultiSample1_TuningMode", 0.0f},
        {18764, "MultiSample1_LayerTuning", 0.5f},
    };
    for (const auto& c : cases) {
        ParamInfo info{};
        ASSERT_TRUE(processor->GetParameterInfo(c.id, &info)) << c.id;
        EXPECT_STREQ(info.name, c.name);
        float v = -1.0f;
        ASSERT_TRUE(processor->GetParameter(c.id, &v));
        EXPECT_NEAR(v, c.normalised, 1e-6f) << c.name;
    }
}

TEST_F(KestrionHost, MasterVolumeAtItsBottomIsExactSilence) {
    SoundingSaw();
    Set("MasterVolume", 0.0f);
    const uint8_t on[3] = {0x90, 57, 100};
    processor->AddMidiEvent(on);
    for (int b = 0; b < 100; ++b) {
        Process();
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(channels[0][i], 0.0f) << "block " << b;
            ASSERT_EQ(channels[1][i], 0.0f) << "block " << b;
        }
    }
    // The level as the RMS of 50 blocks (a band-limited saw's sample peak
    // moves with where the samples fall on its edge).
    const auto levelAt = [this](float normalised) {
        Set("MasterVolume", normalised);
        double sum = 0.0;
        uint32_t count = 0;
        for (int b = 0; b < 100; ++b) {
            Process();
            EXPECT_TRUE(Quillon::test::AllFinite(channels[0].data(), frames));
            if (b < 50)  // the 10 ms gain ramp is long done after these
                continue;
            for (uint32_t i = 0; i < frames; ++i)
                sum += double(channels[0][i]) * channels[0][i];
            count += frames;
        }
        return float(std::sqrt(sum / count));
    };
    const float full = levelAt(kZeroDecibels);
    const float half = levelAt(kMinusSixDecibels);
    EXPECT_GT(full, 0.1f) << "the saw sounds";
    EXPECT_NEAR(half / full, 0.5f, 0.01f);
}

// With the editor shown and a preset load ended, the master and layer
// meters read back through the boundary as the blocks move them: within a
// few blocks of a note, and falling after it ends. A load ends with
// "PresetLoading" going from 1 to 0, or with a lone 0 from a shell that only
// says the load is over.
TEST_F(KestrionHost, MetersReadBackAsTheBlocksMoveThem) {
    for (const bool lone : {false, true}) {
        SCOPED_TRACE(lone ? "a lone PresetLoading 0" : "PresetLoading 1 then 0");
        SetUp();
        ids.clear();
        data.processMode = 0;  // a real-time host: meters run
        SoundingSaw();
        Set("MasterVolume", kZeroDecibels);
        Set("GUI Visible", 1.0f);
        if (!lone) {
            Set("PresetLoading", 1.0f);
            Process();
        }
        Set("PresetLoading", 0.0f);
        Process();
        const uint8_t on[3] = {0x90, 57, 100};
        processor->AddMidiEvent(on);
        for (int b = 0; b < 3; ++b)
            Process();
        const char* meters[] = {"MasterVuL_Level", "MasterVuR_Level", "LayerB_VuL_Level", "LayerB_VuR_Level"};
        std::map<std::string, float> sounding;
        for (const char* meter : meters) {
            sounding[meter] = Get(meter);
            EXPECT_GT(sounding[meter], 0.0f) << meter << " three blocks into the note";
        }
        EXPECT_EQ(Get("LayerA_VuL_Level"), 0.0f) << "layer A plays nothing";
        const uint8_t off[3] = {0x80, 57, 0};
        processor->AddMidiEvent(off);
        for (int b = 0; b < 50; ++b)
            Process();
        for (const char* meter : meters)
            EXPECT_LT(Get(meter), sounding[meter]) << meter << " 50 blocks after the note";
    }
}

// The modulation section's names at their flat ids: its modulators, curves
// and own parameters, and the matrix's three blocks.
TEST_F(KestrionHost, ModulationNamesAtTheirIds) {
    const auto check = [this](const Quillon::test::FlatName& n) {
        ParamInfo info{};
        ASSERT_TRUE(processor->GetParameterInfo(n.flatId, &info)) << n.flatId;
        EXPECT_STREQ(info.name, n.name) << "flat id " << n.flatId;
    };
    for (const auto& n : Quillon::test::kSectionFlatNames)
        check(n);
    for (const auto& n : Quillon::test::kMatrixFlatNames)
        check(n);
}

// Vibrato (source 26 in the names) reaches the four parts' fine pitch with
// +1 and tremolo (27) their levels with -1; the processor's switches, off by
// default, leave every pair switched off until one is turned on.
TEST_F(KestrionHost, DefaultVibratoAndTremoloRouting) {
    Process();
    for (const char* fine : {"Dst15", "Dst23", "Dst31", "Dst39"}) {
        EXPECT_EQ(Get(std::string("Modulations_") + fine + "_Src26_Amount"), 1.0f) << fine;
        EXPECT_EQ(Get(std::string("Modulations_") + fine + "_Src26_Activated"), 0.0f) << fine;
    }
    for (const char* level : {"Dst17", "Dst25", "Dst37", "Dst45"}) {
        EXPECT_EQ(Get(std::string("Modulations_") + level + "_Src27_Amount"), 0.0f) << level;  // -1
        EXPECT_EQ(Get(std::string("Modulations_") + level + "_Src27_Activated"), 0.0f) << level;
    }
    // Layer B's first slot holds "Synth1" (fine pitch destination 30).
    Set("Vibrato_OnB1", 1.0f);
    for (int b = 0; b < kBlocksForEveryTreeValue; ++b)
        Process();
    EXPECT_EQ(Get("Modulations_Dst31_Src26_Activated"), 1.0f);
    EXPECT_EQ(Get("Modulations_Dst15_Src26_Activated"), 0.0f);
}

// A host write to a record the engine drives (an amplifier envelope's gate)
// is ignored; the record stays readable and keeps the engine's value.
TEST_F(KestrionHost, EngineDrivenRecordsIgnoreHostWrites) {
    Set("Synth1_VCAEnv_GateIn", 1.0f);
    for (int b = 0; b < kBlocksForEveryTreeValue; ++b)
        Process();
    EXPECT_EQ(Get("Synth1_VCAEnv_GateIn"), 0.0f);
    Set("Synth1_VCAEnv_Attack", 0.5f);
    EXPECT_EQ(Get("Synth1_VCAEnv_Attack"), 0.5f) << "a user record next to it takes the write";
}

}  // namespace
