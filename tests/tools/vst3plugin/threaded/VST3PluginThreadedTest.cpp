// The instrument's VST3 plug-in with process on one thread while another sets
// values and states through the controller: every block stays finite and the
// values set last are the ones in force (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/PresetLines.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/tools/vst3plugin/PluginHost.h"

namespace {

using namespace Quillon::test;

TEST(VST3PluginThreads, ProcessWhileAnotherThreadSetsValuesAndStates) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.SetValues(ReadPresetValues(std::string(TZ_PRESET_DIR) + "/saw.tzp")));
    const ParamID volume = plugin.Find("MasterVolume");
    const ParamID release = plugin.Find("Synth1_VCAEnv_Release");
    const std::vector<char> state = plugin.GetState();
    ASSERT_FALSE(state.empty());

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<HostEvent> notes = {{0, HostEvent::kNoteOn, 60, 0, 0.8}, {0, HostEvent::kNoteOn, 67, 0, 0.8}};
        while (!stop.load()) {
            std::vector<float> right;
            const std::vector<float> left = plugin.Render(1024, 256, notes, &right);
            if (!AllFinite(left) || !AllFinite(right))
                finite = false;
            notes.clear();
            ++blocks;
        }
    });
    for (int round = 0; round < 40; ++round) {
        plugin.controller->setParamNormalized(volume, 0.2 + 0.01 * (round % 10));
        plugin.controller->setParamNormalized(release, 0.1 * (round % 10));
        plugin.controller->getParamNormalized(volume);
        if (round % 4 == 0) {
            EXPECT_EQ(plugin.SetState(state), kResultOk);
        } else if (round % 4 == 2) {
            EXPECT_FALSE(plugin.GetState().empty());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    plugin.controller->setParamNormalized(volume, 0.3);
    const int seen = blocks.load();
    while (blocks.load() < seen + 2)
        std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_NEAR(plugin.controller->getParamNormalized(volume), 0.3, 1e-6);
}

}  // namespace
