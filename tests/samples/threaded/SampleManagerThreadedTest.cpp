#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "samples/KestrionSampleManager.h"
#include "samples/SampleManager.h"
#include "samples/SmartSampleData.h"
#include "tests/samples/SampleTestSupport.h"

// The sample manager with its real "Resource worker", an audio thread that
// drains continuously and host threads that set paths meanwhile.
namespace {

using namespace Quillon::test;
using namespace std::chrono_literals;
using Quillon::dsp::SmartSampleData;

std::string CurrentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Names of the threads on which samples were freed.
struct Deaths {
    std::mutex mutex;
    std::vector<std::string> threads;
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
};
Deaths g_deaths;

struct TracedSample : SmartSampleData {
    using SmartSampleData::SmartSampleData;
    ~TracedSample() {
        std::lock_guard<std::mutex> lock(g_deaths.mutex);
        g_deaths.threads.push_back(CurrentThreadName());
    }
};

// Drains a manager every millisecond on its own thread ("test audio") and
// keeps what each slot last published.
template <class Manager, class Sample>
class AudioThread {
public:
    explicit AudioThread(Manager& m) : manager_(m), thread_([this] { Run(); }) {}
    ~AudioThread() {
        stop_.store(true);
        thread_.join();
    }
    // Frames of what the slot last published (0: null or empty).
    uint32_t Frames(unsigned slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_[slot];
    }
    const void* Pointer(unsigned slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pointers_[slot];
    }

private:
    void Run() {
        pthread_setname_np(pthread_self(), "test audio");
        while (!stop_.load()) {
            manager_.Drain([this](unsigned slot, const Sample* s) {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_[slot] = s ? s->GetNumFrames() : 0;
                pointers_[slot] = s;
            });
            std::this_thread::sleep_for(1ms);
        }
    }

    Manager& manager_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<unsigned, uint32_t> frames_;
    std::map<unsigned, const void*> pointers_;
    std::thread thread_;
};

struct Files {
    TempFolder folder;
    std::string a = folder / "a.wav";  // 4800 frames
    std::string b = folder / "b.wav";  // 2400 frames
    std::string c = folder / "c.wav";  // 1200 frames
    Files() {
        WriteBytes(a, MakeWav({Ramp(4800, 0.5f)}));
        WriteBytes(b, MakeWav({Ramp(2400, 0.5f), Ramp(2400, 0.1f)}));
        WriteBytes(c, MakeWav({Ramp(1200, 0.5f)}));
    }
};

template <class Manager>
void Request(Manager& m, unsigned slot, const std::string& path) {
    ASSERT_TRUE(m.RequestSample(slot, path.data(), path.size()));
}

template <class Manager>
bool Settled(Manager& m) {
    return WaitUntil([&] { return !m.IsLoading(); });
}

// Replaced samples die on the "Resource worker": never on the audio thread,
// and a sample still held by another slot lives on.
TEST(SampleManagerThreaded, ReplacedSamplesAreFreedOnTheWorker) {
    Files files;
    using Manager = Quillon::engine::SampleManager<TracedSample, 12, 60000>;
    {
        Manager manager;
        AudioThread<Manager, TracedSample> audio(manager);
        const size_t before = g_deaths.Count();

        Request(manager, 0, files.a);
        Request(manager, 1, files.a);
        ASSERT_TRUE(Settled(manager));
        EXPECT_EQ(audio.Frames(0), 4800u);
        EXPECT_EQ(audio.Pointer(0), audio.Pointer(1));

        Request(manager, 0, files.b);
        ASSERT_TRUE(Settled(manager));
        EXPECT_EQ(audio.Frames(0), 2400u);
        std::this_thread::sleep_for(50ms);  // several worker rounds
        EXPECT_EQ(g_deaths.Count(), before) << "slot 1 still holds the first sample";

        Request(manager, 1, "");
        Request(manager, 0, files.c);
        ASSERT_TRUE(Settled(manager));
        EXPECT_EQ(audio.Frames(1), 0u);
        EXPECT_EQ(audio.Frames(0), 1200u);
        ASSERT_TRUE(WaitUntil([&] { return g_deaths.Count() == before + 2; }));
        std::lock_guard<std::mutex> lock(g_deaths.mutex);
        for (size_t i = before; i < g_deaths.threads.size(); ++i)
            EXPECT_EQ(g_deaths.threads[i], "Resource worker");
    }
}

// Host threads set paths while the audio thread drains and the worker loads;
// once everything has settled each slot holds its last path's sample.
TEST(SampleManagerThreaded, HostThreadsRequestWhileTheAudioSideDrains) {
    Files files;
    using Manager = Quillon::engine::SampleManager<SmartSampleData, 12, 60000>;
    Manager manager;
    AudioThread<Manager, SmartSampleData> audio(manager);
    const std::string choices[] = {files.a, files.b, files.c, ""};
    const uint32_t frames[] = {4800, 2400, 1200, 0};

    auto host = [&](unsigned firstSlot, uint32_t seed, std::vector<int>& last) {
        std::mt19937 random(seed);
        for (int i = 0; i < 150; ++i) {
            const unsigned slot = firstSlot + random() % 6;
            const int choice = static_cast<int>(random() % 4);
            Request(manager, slot, choices[choice]);
            last[slot - firstSlot] = choice;
            if (i % 8 == 0)
                std::this_thread::sleep_for(1ms);
        }
    };
    std::vector<int> lastA(6, 3), lastB(6, 3);
    std::thread hostA(host, 0u, 11u, std::ref(lastA));
    std::thread hostB(host, 6u, 23u, std::ref(lastB));
    hostA.join();
    hostB.join();
    ASSERT_TRUE(Settled(manager));
    for (unsigned s = 0; s < 6; ++s) {
        EXPECT_EQ(audio.Frames(s), frames[lastA[s]]) << "slot " << s;
        EXPECT_EQ(audio.Frames(s + 6), frames[lastB[s]]) << "slot " << s + 6;
    }
}

TEST(SampleManagerThreaded, IsLoadingTurnsTrueThenFalseAroundALoad) {
    Files files;
    Quillon::Processor::KestrionSampleManager manager(nullptr);
    EXPECT_FALSE(manager.IsLoading());
    Request(manager, 3, files.b);
    EXPECT_TRUE(manager.IsLoading());
    {
        AudioThread<Quillon::Processor::KestrionSampleManager, SmartSampleData> audio(manager);
        ASSERT_TRUE(Settled(manager));
        EXPECT_EQ(audio.Frames(3), 2400u);
    }
}

// Destroying the manager while encrypted loads are queued or running stops
// the worker before the cipher goes.
TEST(SampleManagerThreaded, DestructionDuringEncryptedLoads) {
    TempFolder folder;
    std::vector<uint8_t> key(32, 0x5A), iv(16, 0xA5);
    Quillon::Processor::SampleCipher encryptor(key, iv);
    const std::string text = encryptor.EncryptBase64(MakeWav({Ramp(48000, 0.5f), Ramp(48000, 0.5f)}));
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(folder / ("s" + std::to_string(i) + ".vemx"));
        WriteBytes(paths.back(), text);
    }
    for (int round = 0; round < 3; ++round) {
        auto manager = std::make_unique<Quillon::Processor::KestrionSampleManager>(
            std::make_unique<Quillon::Processor::SampleCipher>(key, iv));
        for (unsigned s = 0; s < 12; ++s)
            Request(*manager, s, paths[(s + static_cast<unsigned>(round)) % 12]);
        manager->Drain([](unsigned, const SmartSampleData*) {});
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
        manager.reset();
    }
    // The last round: let it finish and check a result arrives whole.
    Quillon::Processor::KestrionSampleManager manager(std::make_unique<Quillon::Processor::SampleCipher>(key, iv));
    AudioThread<Quillon::Processor::KestrionSampleManager, SmartSampleData> audio(manager);
    Request(manager, 11, paths[0]);
    ASSERT_TRUE(Settled(manager));
    EXPECT_EQ(audio.Frames(11), 48000u);
}

}  // namespace
