// The whole chain with the instrument's VST2 plug-in: the stand-in AAX host
// runs the wrapper bundle built for "vst", which finds "Tessel ZANDRA.vst"
// beside it and plays it. Pitch and level are compared with what the
// command-line host renders from the same preset; a state taken from the
// plug-in and given back to a fresh instance plays the same.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "tests/aaxwrapper/ChainFixture.h"

namespace Quillon::test {
namespace {

// The wrapper bundle built for "vst".
class VST2Chain : public ChainFixture<VST2Chain> {
public:
    static const char* BundlePath() { return TZ_AAX_VST_BUNDLE_SO; }
};

TEST_F(VST2Chain, SawPlaysAtPitchAndAtTheCommandLineHostsLevel) {
    // 1024 frames: the adapter hands the plug-in pieces of at most 256.
    ExpectSawAtPitchAndReferenceLevel({64, 1024});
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
    const std::string volumeId = IdsByName(*instance)["MasterVolume"];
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
