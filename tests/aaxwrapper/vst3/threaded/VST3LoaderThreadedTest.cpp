// The VST3 host context under ThreadSanitizer: blocks on an audio thread;
// host changes, editor edits, offline switches and bus restarts on a control
// thread; the context's own timer thread draining the plug-in's output
// changes. Every change reaches the plug-in's processing once, in order, and
// every change the plug-in returns reaches its controller once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/aaxwrapper/vst3/LoaderHarness.h"
#include "tests/support/WaitUntil.h"

namespace Quillon::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

TEST(VST3LoaderThreads, ChangesCrossWhileBlocksRunAndTheContextIsRewritten) {
    constexpr int32 kParameters = 300;
    constexpr int32 kChanges = 3000;
    constexpr int32 kBatch = 50;
    RecordingOwner owner;
    RecordingAAXController controller(48000.0f);
    owner.controller = &controller;
    LoaderUnderTest t(FixtureWithParameters(kParameters), &owner, {Timer::Drive::kOwnThread, 1});
    CVST3Loader& loader = *t.loader;
    ASSERT_TRUE(loader.setupProcessing(false));
    IComponentHandler* handler = t.state->handler.load();
    ASSERT_NE(handler, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> blocks{0};
    std::thread audio([&] {
        AAXBuffers buffers;
        while (!stop.load(std::memory_order_relaxed)) {
            {
                // What the adapter does before mapping: the transport.
                CVST3Loader::AudioBlock block(loader);
                if (block.Active())
                    if (ProcessContext* context = loader.GetProcessContext())
                        context->tempo = 120.0;
            }
            buffers.Run(loader, 64);
            ++blocks;
        }
    });

    std::vector<FixtureChange> sent;
    for (int32 i = 0; i < kChanges; ++i) {
        const FixtureChange change{ParamID((i * 7) % (kParameters - 1)), 0, double(i) / kChanges};
        // One producer: wait for room, so neither path drops.
        ParameterChangeTransfer& toAudio = loader.GetMainToAudioTransfer();
        while (toAudio.getPendingCount() >= toAudio.getSize() - 1)
            std::this_thread::yield();
        if (i % 2)
            ASSERT_TRUE(loader.AddInputChange(change.id, change.value));
        else
            EXPECT_EQ(handler->performEdit(change.id, change.value), kResultOk);
        sent.push_back(change);
        if (i % kBatch == kBatch - 1) {
            const bool offline = (i / kBatch) % 2 == 0;
            loader.SetProcessing(false);
            loader.setupProcessing(offline);
            loader.SetProcessing(true);
            EXPECT_EQ(handler->restartComponent(kIoChanged), kResultOk);
            // Keep the way back from overflowing: wait for the timer.
            ASSERT_TRUE(WaitUntil([&] { return t.state->ControllerSets().size() == sent.size(); }))
                << "after " << sent.size() << " changes";
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return t.state->ControllerSets().size() == sent.size(); }));
    stop = true;
    audio.join();

    std::vector<FixtureChange> processed;
    int64_t offlineBlocks = 0;
    for (const FixtureBlock& block : t.state->Blocks()) {
        processed.insert(processed.end(), block.changes.begin(), block.changes.end());
        offlineBlocks += block.processMode == kOffline;
        EXPECT_EQ(block.numSamples, 64);
        EXPECT_TRUE(block.hasProcessContext);
    }
    EXPECT_EQ(processed, sent);
    EXPECT_EQ(t.state->ControllerSets(), sent);
    EXPECT_EQ(loader.GetMainToAudioTransfer().getDroppedCount(), 0u);
    EXPECT_EQ(loader.GetAudioToMainTransfer().getDroppedCount(), 0u);
    EXPECT_GT(blocks.load(), 0);
    EXPECT_GT(offlineBlocks, 0);
}

}  // namespace
}  // namespace Quillon::test
