// The load hand-over under thread checking: paths change while the loader
// threads work on the previous ones, drains take the results in, and another
// thread asks whether the processor is busy all the while. The last path of
// every kind wins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/processor/FilePathTestSupport.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using namespace Quillon::test;

TEST(FilePathConcurrency, PathsChangingDuringLoadsEndWithTheLastOnes) {
    FilePathFixture f;
    const std::string instruments[2] = {f.folder.Write("one.sfz", "<region> sample=a.wav key=40\n"),
                                        f.folder.Write("two.sfz", "<region> sample=a.wav key=50\n")};
    f.folder.Write("two Light.sfz", "<region> sample=a.wav key=51\n");
    const std::string waves[2] = {f.wavA, f.wavB};

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> busyReads{0};
    std::thread observer([&] {
        while (!stop.load()) {
            if (f.k->IsLoading() || f.k->GetConvolutionReverb().IsLoading())
                busyReads.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Stops and joins the observer however the test ends: a failed assertion
    // returns early, and a thread left joinable would terminate the binary.
    struct StopObserver {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopObserver() {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } stopObserver{stop, observer};

    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        const int pick = round % 2;
        ASSERT_TRUE(f.Set(kSampleId + uint32_t(round % 3), waves[pick]));
        ASSERT_TRUE(f.Set(kMicrophoneId, instruments[pick]));
        ASSERT_TRUE(f.Set(kWavetableId + 1, waves[pick]));
        ASSERT_TRUE(f.Set(kImpulseResponseId, waves[pick]));
        for (int d = 0; d < 3; ++d) {
            f.k->DrainCommands();
            std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 4)));
        }
    }
    ASSERT_TRUE(f.Settle());
    stop = true;
    observer.join();

    // Round kRounds - 1 picked the second file everywhere.
    EXPECT_EQ(f.Frames((kRounds - 1) % 3), 2400u);
    const SFZMaster& master = f.k->GetSfzMaster(0);
    ASSERT_TRUE(WaitUntil([&] { return master.GetLoadState(SFZMaster::kFullBank, 0) == SFZMaster::kLoaded; }));
    EXPECT_EQ(master.GetKeyMap(SFZMaster::kFullBank, 0)[50], 1);
    EXPECT_EQ(master.GetKeyMap(SFZMaster::kFullBank, 0)[40], 0);
    EXPECT_EQ(f.k->GetWavetableLoader(1).GetPath().View(), f.wavB);
    ASSERT_NE(f.k->GetConvolutionReverb().GetResponse(), nullptr);
    EXPECT_EQ(f.k->GetConvolutionReverb().GetResponse()->channels, 2u);
    EXPECT_GT(busyReads.load(), 0u);
}

}  // namespace
