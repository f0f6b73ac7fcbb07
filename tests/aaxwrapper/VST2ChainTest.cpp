// The whole chain with the instrument's VST2 plug-in: the stand-in AAX host
// runs the wrapper bundle built for "vst", which finds "Tessel ZANDRA.vst"
// beside it and plays it. Pitch and level are compared with what the
// command-line host renders from the same preset; a state taken from the
// plug-in and given back to a fresh instance plays the same.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"
#include "tools/aaxhost/host/HostBundle.h"
#include "tools/aaxhost/host/HostInstance.h"
#include "tools/hostcommon/PresetFile.h"

namespace Quillon::test {
namespace {

using aaxhost::HostInstance;

constexpr float kRate = 48000.0f;

class VST2Chain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bundle_ = new aaxhost::HostBundle();
        testing::internal::CaptureStdout();
        if (bundle_->Load(TZ_AAX_VST_BUNDLE_SO))
            bundle_->Describe();
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        delete bundle_;
        bundle_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(bundle_->Effect(), nullptr) << bundle_->Error(); }

    static AAXWrapper_Parameters& Wrapper(HostInstance& instance) {
        return *static_cast<AAXWrapper_Parameters*>(instance.Effect());
    }
    static std::string Preset() { return std::string(TZ_PRESET_DIR) + "/saw.tzp"; }

    std::unique_ptr<HostInstance> Instance(int32_t maxFrames) {
        aaxhost::InstanceSettings settings;
        settings.sampleRate = kRate;
        settings.maxFrames = maxFrames;
        testing::internal::CaptureStdout();
        auto instance = std::make_unique<HostInstance>(*bundle_->Effect(), settings);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(instance->Ok()) << instance->Error();
        if (!instance->Ok())
            return nullptr;
        EXPECT_NE(Wrapper(*instance).GetFakeHost(), nullptr) << "VST2 plug-in found and accepted";
        if (!Wrapper(*instance).GetFakeHost())
            return nullptr;
        return instance;
    }

    // An instance with the saw preset set through its AAX parameters, found by name.
    std::unique_ptr<HostInstance> SawInstance(int32_t maxFrames) {
        auto instance = Instance(maxFrames);
        if (!instance)
            return nullptr;
        std::map<std::string, std::string> idOfName;
        int32_t count = 0;
        instance->Effect()->GetNumberOfParameters(&count);
        for (int32_t i = 0; i < count; ++i) {
            char id[32] = {}, name[256] = {};
            instance->Effect()->GetParameterIDFromIndex(i, id, int32_t(sizeof id));
            instance->Effect()->GetParameterName(id, name, int32_t(sizeof name));
            idOfName.emplace(name, id);
        }
        std::vector<tzhost::Setting> settings;
        std::string error;
        EXPECT_TRUE(tzhost::ReadPresetFile(Preset(), settings, error)) << error;
        for (const tzhost::Setting& s : settings) {
            const auto found = idOfName.find(s.name);
            EXPECT_NE(found, idOfName.end()) << s.name;
            if (found != idOfName.end() && !s.isBytes) {
                EXPECT_EQ(instance->SetParameter(found->second, s.value), AAX_SUCCESS) << s.name;
            }
        }
        return instance;
    }

    static std::vector<float> RenderNote(HostInstance& instance, int32_t frames, int32_t total, uint8_t key) {
        std::vector<float> left;
        left.reserve(size_t(total));
        HostInstance* order[] = {&instance};
        for (int32_t done = 0; done < total; done += frames) {
            const int32_t n = std::min(frames, total - done);
            std::vector<AAX_CMidiPacket> packets;
            if (done == 0)
                packets.push_back(AAX_CMidiPacket{0, 3, {0x90, key, 100, 0}, false});
            instance.PrepareCycle(n, packets.data(), uint32_t(packets.size()));
            for (int32_t c = 0; c < instance.OutputChannels(); ++c)
                std::fill(instance.Output(c), instance.Output(c) + n, 0.0f);
            aaxhost::RunCycle(instance.ProcessProc(), order, 1);
            instance.FinishCycle();
            left.insert(left.end(), instance.Output(0), instance.Output(0) + n);
        }
        return left;
    }

    static std::vector<float> ReferenceRender(uint8_t key, double seconds) {
        TempFolder folder;
        const std::string notes =
            folder.Write("notes.txt", "0 " + std::to_string(seconds) + " " + std::to_string(int(key)) + " 100\n");
        const HostRun run = RunTzhost({"--quiet", "--rate", "48000", "--preset", Preset(), "--notes", notes,
                                       "--seconds", std::to_string(seconds), "--out", folder / "ref.wav"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const WavData wav = ParseWav(ReadFile(folder / "ref.wav"));
        EXPECT_TRUE(wav.ok) << wav.error;
        std::vector<float> left;
        for (size_t i = 0; wav.ok && i < wav.Frames(); ++i)
            left.push_back(wav.samples[i * wav.channels]);
        return left;
    }

    static double Frequency(const std::vector<float>& x, size_t from, size_t to) {
        return ZeroCrossingFrequency(x.data() + from, to - from, kRate);
    }
    static float Level(const std::vector<float>& x, size_t from, size_t to) {
        return RmsDb(x.data() + from, to - from);
    }

    static aaxhost::HostBundle* bundle_;
};

aaxhost::HostBundle* VST2Chain::bundle_ = nullptr;

TEST_F(VST2Chain, SawPlaysAtPitchAndAtTheCommandLineHostsLevel) {
    const int32_t total = int32_t(0.5 * kRate);
    const size_t from = size_t(0.1 * kRate), to = size_t(0.45 * kRate);
    struct Note {
        uint8_t key;
        double hz;
    };
    for (const Note note : {Note{69, 440.0}, Note{60, 261.6256}}) {
        const std::vector<float> reference = ReferenceRender(note.key, 0.5);
        ASSERT_GE(reference.size(), to);
        // 1024 frames: the adapter hands the plug-in pieces of at most 256.
        for (const int32_t frames : {64, 1024}) {
            auto instance = SawInstance(frames);
            ASSERT_NE(instance, nullptr);
            const std::vector<float> out = RenderNote(*instance, frames, total, note.key);
            ASSERT_TRUE(AllFinite(out));
            EXPECT_NEAR(Frequency(out, from, to), note.hz, note.hz * 0.0015)
                << "key " << int(note.key) << ", " << frames << " frames";
            EXPECT_NEAR(Level(out, from, to), Level(reference, from, to), 0.1) << frames << " frames";
        }
    }
}

TEST_F(VST2Chain, AStateTakenFromThePlugInPlaysTheSameInAFreshInstance) {
    constexpr int32_t kFrames = 512;
    const int32_t total = int32_t(0.5 * kRate);
    const size_t from = size_t(0.1 * kRate), to = size_t(0.45 * kRate);
    auto saw = SawInstance(kFrames);
    ASSERT_NE(saw, nullptr);
    IFakeHost* source = Wrapper(*saw).GetFakeHost();
    int size = 0;
    source->GetState(&size, nullptr);
    ASSERT_GT(size, 60) << "the plug-in's chunk after the 60-byte header room";
    std::vector<char> state(static_cast<size_t>(size));
    source->GetState(&size, state.data());
    ASSERT_EQ(std::string(state.data(), 4), "TZV3");

    auto fresh = Instance(kFrames);
    ASSERT_NE(fresh, nullptr);
    Wrapper(*fresh).GetFakeHost()->SetState(size, state.data());
    const std::vector<float> expected = RenderNote(*saw, kFrames, total, 69);
    const std::vector<float> restored = RenderNote(*fresh, kFrames, total, 69);
    ASSERT_TRUE(AllFinite(restored));
    EXPECT_NEAR(Frequency(restored, from, to), 440.0, 440.0 * 0.0015);
    EXPECT_NEAR(Level(restored, from, to), Level(expected, from, to), 0.1);

    // A chunk shorter than its header changes nothing.
    auto refused = Instance(kFrames);
    ASSERT_NE(refused, nullptr);
    testing::internal::CaptureStdout();
    Wrapper(*refused).GetFakeHost()->SetState(59, state.data());
    testing::internal::GetCapturedStdout();
    const std::vector<float> untouched = RenderNote(*refused, kFrames, total, 69);
    ASSERT_TRUE(AllFinite(untouched));
    EXPECT_GT(std::abs(Level(untouched, from, to) - Level(expected, from, to)), 0.1f)
        << "the default sound, not the saved one";
}

TEST_F(VST2Chain, EditorAutomationMovesTheAAXParameterAndResizesTheView) {
    auto instance = Instance(512);
    ASSERT_NE(instance, nullptr);
    auto* host = dynamic_cast<CFakeHostVST2*>(Wrapper(*instance).GetFakeHost());
    ASSERT_NE(host, nullptr);
    int32_t count = 0;
    instance->Effect()->GetNumberOfParameters(&count);
    std::string volumeId;
    for (int32_t i = 0; i < count && volumeId.empty(); ++i) {
        char id[32] = {}, name[256] = {};
        instance->Effect()->GetParameterIDFromIndex(i, id, int32_t(sizeof id));
        instance->Effect()->GetParameterName(id, name, int32_t(sizeof name));
        if (std::string(name) == "MasterVolume")
            volumeId = id;
    }
    ASSERT_FALSE(volumeId.empty());
    testing::internal::CaptureStdout();
    host->CreateGUI(&instance->ViewContainer());
    AEffect* effect = host->GetEffect();
    const auto hook = [&](char c, char d, VstIntPtr value, float opt) {
        return effect->dispatcher(effect, effVendorSpecific, VstMakeId('T', 'Z', c, d), value, nullptr, opt);
    };
    EXPECT_EQ(hook('e', 'd', std::stol(volumeId), 0.3f), 1);
    EXPECT_EQ(hook('r', 's', 640, 480.0f), 1);
    host->DeleteGUI();
    testing::internal::GetCapturedStdout();
    double value = 0.0;
    ASSERT_EQ(instance->Effect()->GetParameterNormalizedValue(volumeId.c_str(), &value), AAX_SUCCESS);
    EXPECT_NEAR(value, 0.3, 1e-6);
    const std::vector<AAX_Point> sizes = instance->ViewContainer().Sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back().horz, 640.0f);
    EXPECT_EQ(sizes.back().vert, 480.0f);
}

}  // namespace
}  // namespace Quillon::test
