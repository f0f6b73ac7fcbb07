// The whole chain: the stand-in AAX host runs the built wrapper bundle, which
// finds the instrument's VST3 plug-in beside it and plays it. The saw preset is
// set through AAX parameters found by name; pitch and level are compared with
// what the command-line host renders from the same preset.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "aaxwrapper/src/vst3/CFakeHostVST3.h"
#include "tests/aaxwrapper/ChainFixture.h"
#include "tests/aaxwrapper/RecordingViewContainer.h"
#include "tools/vst3plugin/ViewTestHooks.h"

namespace Quillon::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMasterVolume = "20161";

// The wrapper bundle built for the instrument's VST3 plug-in.
class Chain : public ChainFixture<Chain> {
public:
    static const char* BundlePath() { return TZ_AAX_BUNDLE_SO; }

    // The saw preset's instance; the wrapper names the instrument's
    // parameters with the plug-in's own ids.
    static std::unique_ptr<HostInstance> SawInstance(int32_t maxFrames) {
        auto instance = ChainFixture::SawInstance(maxFrames);
        if (instance) {
            EXPECT_EQ(IdsByName(*instance)["MasterVolume"], kMasterVolume);
        }
        return instance;
    }

protected:
    void SetUp() override {
        ChainFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(fs::exists(fs::path(TZ_AAX_BUNDLE_SO).parent_path().parent_path().parent_path().parent_path() /
                               "Tessel ZANDRA.vst3"))
            << "the instrument's plug-in is built beside the wrapper";
    }
};

TEST_F(Chain, SawPlaysAtPitchAndAtTheCommandLineHostsLevelForEveryCycleLength) {
    ExpectSawAtPitchAndReferenceLevel({64, 512, 1024});
}

TEST_F(Chain, AutomationPitchBendAndModWheelReachThePlugIn) {
    constexpr int32_t kFrames = 512;
    auto instance = SawInstance(kFrames);
    ASSERT_NE(instance, nullptr);
    IFakeHost* host = Wrapper(*instance).GetFakeHost();
    ASSERT_NE(host, nullptr);
    constexpr int kVolumeCycle = 40, kBendCycle = 20, kWheelCycle = 10;
    float wheelBefore = -1.0f;
    std::string name;
    bool automatable = false;
    const std::vector<float> out = Render(*instance, kFrames, 42 * kFrames, [&](int cycle) {
        std::vector<AAX_CMidiPacket> packets = NoteAtStart(cycle, 69);
        if (cycle == kWheelCycle) {
            host->GetParameterInfo(20060, &name, &wheelBefore, &automatable);
            packets.push_back(AAX_CMidiPacket{300, 3, {0xB0, 1, 100, 0}, false});
        }
        if (cycle == kBendCycle)
            packets.push_back(AAX_CMidiPacket{0, 3, {0xE0, 0x7F, 0x7F, 0}, false});
        if (cycle == kVolumeCycle)
            instance->SetParameter(kMasterVolume, 0.0);
        return packets;
    });
    ASSERT_TRUE(AllFinite(out));

    // CC 1: the edit controller has the value after the next timer wake-up
    // (this plug-in's processing may also report it back on its own; that the
    // adapter tells the controller only then is shown with the fixture).
    EXPECT_EQ(name, "VST3_CtrlModWheel");
    EXPECT_EQ(wheelBefore, 0.0f);
    host->TimerWakeup();
    float wheel = -1.0f;
    host->GetParameterInfo(20060, &name, &wheel, &automatable);
    EXPECT_FLOAT_EQ(wheel, float(100.0 * double(1.0f / 127.0f)));

    // A full bend raises the pitch by the range: two semitones.
    const size_t bent = size_t(kBendCycle * kFrames);
    EXPECT_NEAR(Frequency(out, size_t(3 * kFrames), bent), 440.0, 440.0 * 0.0015);
    const double raised = 440.0 * std::pow(2.0, 2.0 / 12.0);
    EXPECT_NEAR(Frequency(out, bent + 2048, size_t(kVolumeCycle * kFrames)), raised, raised * 0.0015);

    // The master volume at its minimum is heard within the cycle it was set for.
    const size_t volume = size_t(kVolumeCycle * kFrames);
    const float before = Level(out, volume - kFrames, volume);
    const float after = Level(out, volume + kFrames / 2, volume + kFrames);
    EXPECT_LT(after, before - 20.0f) << before << " dB then " << after << " dB";
}

TEST_F(Chain, ThePlugInsEditorResizesTheContainerAndReportsMouseEvents) {
    auto instance = SawInstance(512);
    ASSERT_NE(instance, nullptr);
    auto* host = static_cast<CFakeHostVST3*>(Wrapper(*instance).GetFakeHost());
    ASSERT_NE(host, nullptr);
    RecordingViewContainer container;
    host->CreateGUI(&container);
    ASSERT_NE(host->GetView(), nullptr);
    float width = -1.0f, height = -1.0f;
    host->GetViewSize(&width, &height);
    EXPECT_EQ(width, 800.0f);
    EXPECT_EQ(height, 600.0f);

    void* obj = nullptr;
    ASSERT_EQ(host->GetView()->queryInterface(vst3plugin::IViewTestHooks::iid.data(), &obj), Steinberg::kResultOk);
    auto* hooks = static_cast<vst3plugin::IViewTestHooks*>(obj);
    EXPECT_EQ(hooks->requestResize(1024, 700), Steinberg::kResultOk);
    ASSERT_EQ(container.sizes.size(), 1u);
    EXPECT_EQ(container.sizes[0].vert, 700.0f);
    EXPECT_EQ(container.sizes[0].horz, 1024.0f);
    for (int event : {0, 1, 2})
        EXPECT_EQ(hooks->reportParameterMouse(20161, event), Steinberg::kResultOk);
    EXPECT_EQ(container.mouse, (std::vector<std::string>{"down 20161", "up 20161", "drag 20161"}));
    hooks->release();
    host->DeleteGUI();
    EXPECT_EQ(host->GetView(), nullptr);
}

TEST_F(Chain, ChunksSavedFromOneInstanceMakeAFreshOnePlayTheSame) {
    constexpr int32_t kFrames = 512;
    const int32_t total = int32_t(0.5 * kRate);
    const size_t from = size_t(0.1 * kRate), to = size_t(0.45 * kRate);
    auto source = SawInstance(kFrames);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->SetParameter(kMasterVolume, 0.6), AAX_SUCCESS);
    std::vector<unsigned char> controls, product;
    ASSERT_EQ(source->SaveChunk(AAX_FourCC("elck"), controls), AAX_SUCCESS);
    ASSERT_EQ(source->SaveChunk(cWrapper_ProductID, product), AAX_SUCCESS);
    EXPECT_GT(product.size(), 60u);
    const std::vector<float> expected = RenderNote(*source, kFrames, total, 69);

    auto fresh = Instance(kFrames);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->LoadChunk(cWrapper_ProductID, product), AAX_SUCCESS);
    ASSERT_EQ(fresh->LoadChunk(AAX_FourCC("elck"), controls), AAX_SUCCESS);
    double volume = -1.0;
    fresh->Effect()->GetParameterNormalizedValue(kMasterVolume, &volume);
    EXPECT_NEAR(volume, 0.6, 1e-6) << "the parameters' chunk restores the AAX values";
    const std::vector<float> out = RenderNote(*fresh, kFrames, total, 69);
    ASSERT_TRUE(AllFinite(out));
    EXPECT_NEAR(Frequency(out, from, to), Frequency(expected, from, to), 440.0 * 0.0015);
    EXPECT_NEAR(Level(out, from, to), Level(expected, from, to), 0.1);
}

}  // namespace
}  // namespace Quillon::test
