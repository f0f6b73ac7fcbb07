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
#include "tests/processor/KestrionTestRig.h"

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
    EXPECT_EQ(f.k->GetConvolutionReverb().GetBuildReport().fileChannels, 2u) << "the last path's engine";
    EXPECT_GT(busyReads.load(), 0u);
}

// Microphone paths set from a host thread while the audio thread runs blocks
// with notes, drains between them as the idle work does, and plays the
// part's kit voices through the master: the new paths kill voices, the loader
// reloads the players meanwhile, and the last path wins.
TEST(FilePathConcurrency, MicrophonePathsChangeWhileVoicesPlay) {
    KestrionRig rig;
    TempFolder folder;
    WriteBytes(folder.Write("a.wav"), MakeWav({Ramp(4800, 0.5f)}));
    WriteBytes(folder.Write("b.wav"), MakeWav({Ramp(2400, 0.5f), Ramp(2400, 0.25f)}));
    const std::string instruments[2] = {folder.Write("one.sfz", "<region> sample=a.wav lokey=30 hikey=80\n"),
                                        folder.Write("two.sfz", "<region> sample=b.wav lokey=40 hikey=90\n")};
    folder.Write("two Light.sfz", "<region> sample=b.wav lokey=40 hikey=90\n");
    SFZMaster& master = rig.k->GetSfzMaster(0);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> pathsSet{0};
    std::thread host([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            const std::string& path = instruments[n % 2];
            uint32_t size = uint32_t(path.size());
            rig.k->SetParameterBlob(kMicrophoneId + (n / 2) % 2, path.data(), &size);
            pathsSet.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });

    float left[64], right[64];
    float* out[2] = {left, right};
    for (int block = 0; block < 400 || pathsSet.load() < 40; ++block) {
        const uint32_t voice = uint32_t(block) % SFZMaster::kMaxVoices;
        const uint8_t note = uint8_t(45 + block % 30);
        if (block % 7 == 0)
            rig.NoteOn(note);
        if (block % 7 == 3)
            rig.NoteOff(note);
        rig.Run();
        if (block % 5 == 0)
            rig.k->DrainCommands();  // the idle work's drain, between blocks
        master.StartVoice(voice, note, 100, false);
        master.ReleaseVoice((voice + 5) % SFZMaster::kMaxVoices);
        master.EndVoice((voice + 11) % SFZMaster::kMaxVoices);
        for (uint32_t slot = 0; slot < SFZMaster::kNumMicrophones; ++slot)
            if (const SFZMaster::PlayerBank* bank = master.GetVoiceBank(voice))
                SfzPlayerRenderVoice(bank->players[slot], voice, out, 64);
    }
    stop = true;
    host.join();
    for (uint32_t v = 0; v < SFZMaster::kMaxVoices; ++v)
        master.EndVoice(v);
    EXPECT_EQ(master.GetNumActiveVoices(), 0u);
    EXPECT_GE(pathsSet.load(), 40u);

    // The host's last paths load.
    const uint32_t last = pathsSet.load() - 1;
    ASSERT_TRUE(WaitUntil([&] {
        rig.k->DrainCommands();
        return !rig.k->IsLoading() && master.GetLoadState(SFZMaster::kFullBank, (last / 2) % 2) == SFZMaster::kLoaded;
    }));
    EXPECT_EQ(master.GetSamplePath((last / 2) % 2), instruments[last % 2]);
}

}  // namespace
