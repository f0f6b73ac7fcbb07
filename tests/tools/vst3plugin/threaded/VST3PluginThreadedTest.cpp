// The instrument's VST3 plug-in with process on one thread while another sets
// values and states through the controller: every block stays finite and the
// values set last are the ones in force; the audio thread allocates nothing
// (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/AllocationCounter.h"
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
    // Taken after the preset is loaded and before the second thread exists; the loop below hands
    // this same state back.
    const std::vector<char> state = plugin.GetState();
    ASSERT_FALSE(state.empty());

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::atomic<size_t> allocations{0};
    std::thread audio([&] {
        // Everything the calls use is made before the counter is armed.
        std::vector<float> left(256), right(256);
        float* channels[2] = {left.data(), right.data()};
        AudioBusBuffers out;
        out.numChannels = 2;
        out.channelBuffers32 = channels;
        EventList events;
        // Both notes start at sample 10 of the first block. Clearing the list after that block
        // keeps them from being triggered again, and with no note-off sent they stay held for the
        // whole run.
        for (const int16 pitch : {60, 67}) {
            Event on;
            on.type = Event::kNoteOnEvent;
            on.sampleOffset = 10;
            on.noteOn = {0, pitch, 0.0f, 0.8f, 0, -1};
            events.addEvent(on);
        }
        ParameterChanges changes(plugin.controller->getParameterCount());
        const ParamID wheel = plugin.Find("VST3_CtrlModWheel");
        ProcessData data;
        data.numSamples = 256;
        data.numOutputs = 1;
        data.outputs = &out;
        data.inputEvents = &events;
        data.inputParameterChanges = &changes;
        ScopedAllocationCounter counter;
        while (!stop.load()) {
            changes.clearQueue();
            // The value climbs by 1/127 per block and wraps: block 127 sends 1.0, block 128 sends
            // 0 again.
            changes.addChange(wheel, 100, double(blocks.load() % 128) / 127.0);
            plugin.processor->process(data);
            events.clear();
            if (!AllFinite(left) || !AllFinite(right))
                finite = false;
            ++blocks;
        }
        // Read before the lambda returns, so freeing the buffers falls outside the counted span.
        allocations = counter.Stop();
    });
    for (int round = 0; round < 40; ++round) {
        plugin.controller->setParamNormalized(volume, 0.2 + 0.01 * (round % 10));
        plugin.controller->setParamNormalized(release, 0.1 * (round % 10));
        plugin.controller->getParamNormalized(volume);
        if (round % 4 == 0) {
            // EXPECT and not ASSERT: an early return would destroy a thread that is still
            // joinable, which ends the program through std::terminate.
            EXPECT_EQ(plugin.SetState(state), kResultOk);
        } else if (round % 4 == 2) {
            EXPECT_FALSE(plugin.GetState().empty());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    plugin.controller->setParamNormalized(volume, 0.3);
    const int seen = blocks.load();
    // The first of the two increments may belong to a block that began before the last volume was
    // set; the second belongs to one that ran wholly after it.
    while (blocks.load() < seen + 2)
        std::this_thread::yield();
    stop = true;
    // The audio thread stores its count only after its loop has ended, so the join has to come
    // before allocations is read.
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_NEAR(plugin.controller->getParamNormalized(volume), 0.3, 1e-6);
}

}  // namespace
