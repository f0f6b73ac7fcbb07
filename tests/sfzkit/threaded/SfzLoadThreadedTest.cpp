// The kit's threads: loads on a loader thread while render threads play the
// same player, and the streaming thread's announcement.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sfzkit/SampleStore.h"
#include "sfzkit/SfzKit.h"
#include "tests/sfzkit/SfzTestSupport.h"

namespace {

using namespace Quillon::test;

struct Announcements {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> calls;  // phase, thread name of the caller
    std::thread::id caller;
};

void Announce(int phase, const char* name, void* user) {
    auto* a = static_cast<Announcements*>(user);
    const std::lock_guard<std::mutex> guard(a->lock);
    a->calls.emplace_back(phase, name ? name : "");
    a->caller = std::this_thread::get_id();
}

// The streaming thread starts at the first load of the process and announces
// itself, on itself, through the callback set before.
TEST(SfzKitThreads, StreamerStartsAtFirstLoadAndIsAnnounced) {
    if (Quillon::sfz::SampleStore::StreamerRunning())
        GTEST_SKIP() << "another test of this process loaded first";
    Announcements a;
    SfzPlayerSetThreadCallback(&Announce, &a);
    TempFolder folder;
    WriteWav(folder / "a.wav", {Sine(4800, 440, 48000)});
    TestPlayer player;
    EXPECT_FALSE(Quillon::sfz::SampleStore::StreamerRunning());  // creating a player starts nothing
    ASSERT_TRUE(player.Load(folder.Write("a.sfz", "<region> sample=a.wav\n")));
    EXPECT_TRUE(Quillon::sfz::SampleStore::StreamerRunning());
    for (int i = 0; i < 500; ++i) {
        {
            const std::lock_guard<std::mutex> guard(a.lock);
            if (!a.calls.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    SfzPlayerSetThreadCallback(nullptr, nullptr);
    const std::lock_guard<std::mutex> guard(a.lock);
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].first, 0);
    EXPECT_EQ(a.calls[0].second, "streamer");
    EXPECT_NE(a.caller, std::this_thread::get_id());
}

// One thread loads two instruments in turn while three render threads (one at
// a time, as a part's lock lets them) start, render, stop, kill and test voices
// and set controllers and pitch on the same player. The output stays finite
// and bounded; while a load runs the player plays nothing of either instrument.
TEST(SfzKitThreads, LoadsWhileVoicesPlay) {
    TempFolder folder;
    WriteWav(folder / "a.wav", {Sine(24000, 440, 48000)}, 48000, WavLoop{0, 23999});
    WriteWav(folder / "b.wav", {Sine(24000, 330, 48000), Sine(24000, 220, 48000)});
    const std::string a = folder.Write("a.sfz", "<region> sample=a.wav cutoff=2000 cutoff_oncc258=1200 amplfo_depth=3 amplfo_freq=4\n");
    const std::string b = folder.Write("b.sfz", "<region> sample=b.wav lokey=0 hikey=127 eq1_gain=6 volume_oncc7=-6\n"
                                                "<region> sample=b.wav trigger=release rt_decay=6\n");
    TestPlayer player(48000.0, 64, 8);
    ASSERT_TRUE(player.Load(a));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::mutex partLock;
    auto renderer = [&](int seed) {
        std::vector<float> l(128), r(128);
        uint32_t x = 0x1234567u * static_cast<uint32_t>(seed + 1);
        while (!stop.load()) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::lock_guard<std::mutex> guard(partLock);
            const uint32_t voice = x % 8;
            switch ((x >> 8) % 8) {
            case 0: SfzPlayerStartVoice(player.get(), voice, 40 + (x >> 12) % 40, 1 + (x >> 20) % 127); break;
            case 1: SfzPlayerStopVoice(player.get(), voice); break;
            case 2: SfzPlayerKillVoice(player.get(), voice); break;
            case 3: SfzPlayerSetVoiceCC(player.get(), (x >> 16) % 2 ? voice : kSfzAllVoices, (x >> 12) % 300, 0.5f); break;
            case 4: SfzPlayerSetVoicePitch(player.get(), voice, static_cast<float>((x >> 12) % 400) - 200.0f); break;
            case 5: (void)SfzPlayerIsVoiceFree(player.get(), voice); break;
            default: {
                float* out[2] = {l.data(), r.data()};
                SfzPlayerRenderVoice(player.get(), voice, out, 128);
                for (size_t i = 0; i < 128; ++i)
                    if (!std::isfinite(l[i]) || !std::isfinite(r[i]) || std::abs(l[i]) > 8.0f || std::abs(r[i]) > 8.0f)
                        bad.fetch_add(1);
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(renderer, i);
    int loaded = 0;
    for (int i = 0; i < 12; ++i) {
        loaded += player.Load(i % 2 ? a : b);
        SfzPlayerInfo info{};
        info.version = 4;
        (void)SfzPlayerGetInfo(player.get(), &info);
        (void)SfzPlayerGetLabel(player.get(), 258);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(loaded, 12);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
