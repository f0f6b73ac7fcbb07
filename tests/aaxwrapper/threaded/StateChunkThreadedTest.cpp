// Product and parameter chunks are set on the control thread while the audio
// thread runs cycles of the same instance: the state is applied between
// blocks, never during one, and every chunk arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "tests/aaxwrapper/FixtureTree.h"

namespace Quillon::test {
namespace {

std::vector<unsigned char> WholeChunk(AAXWrapper_Parameters& effect, AAX_CTypeID id) {
    uint32_t size = 0;
    EXPECT_EQ(effect.GetChunkSize(id, &size), AAX_SUCCESS);
    std::vector<unsigned char> bytes(size + 1, 0);
    auto* chunk = reinterpret_cast<AAX_SPlugInChunk*>(bytes.data());
    chunk->fSize = int32_t(size);
    EXPECT_EQ(effect.GetChunk(id, chunk), AAX_SUCCESS);
    return bytes;
}

TEST(StateChunksThreaded, ChunksSetDuringCyclesArriveWholeAndBetweenBlocks) {
    FixtureConfig config = FixtureWithParameters(4);
    config.controllerState.assign(3000, 'x');
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    std::vector<unsigned char> product = WholeChunk(effect, cWrapper_ProductID);
    std::vector<unsigned char> controls = WholeChunk(effect, AAX_FourCC("elck"));

    std::atomic<bool> done{false};
    std::thread audio([&] {
        Cycle cycle(&effect);
        cycle.frames = 64;
        while (!done.load())
            RunCycle({&cycle});
    });
    // Until the audio thread has run blocks between the loads too (the loads
    // keep it away while they apply), within a few seconds.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto blocksBefore = t.state->processCalls.load();
    for (int i = 0; i < 300 || (t.state->processCalls.load() < blocksBefore + 50 &&
                                std::chrono::steady_clock::now() < giveUp);
         ++i) {
        auto* p = reinterpret_cast<AAX_SPlugInChunk*>(product.data());
        EXPECT_EQ(effect.SetChunk(cWrapper_ProductID, p), AAX_SUCCESS);
        auto* c = reinterpret_cast<AAX_SPlugInChunk*>(controls.data());
        EXPECT_EQ(effect.SetChunk(AAX_FourCC("elck"), c), AAX_SUCCESS);
        // A save between the loads, as a host's autosave would.
        product = WholeChunk(effect, cWrapper_ProductID);
    }
    done.store(true);
    audio.join();
    EXPECT_EQ(t.state->ReceivedControllerState(), config.controllerState);
    EXPECT_FALSE(effect.IsStateLoading());
    EXPECT_GE(t.state->processCalls.load(), blocksBefore + 50);
}

}  // namespace
}  // namespace Quillon::test
