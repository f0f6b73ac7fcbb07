// Voice jobs of one layer on several threads at once, as the render workers
// run them: the samples equal the single-threaded render; and the voice lock
// keeps the multi-sample part's shared players to one voice at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/voice/layer/LayerRig.h"
#include "voice/layer/VoiceLock.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Processor::Layer;

// Runs the voice jobs of one block on `threads` threads, each taking the next
// voice from a shared counter, after the begin job and before the finish job.
template <class Rig>
void RenderOnThreads(Rig& rig, const std::vector<uint32_t>& voices, uint32_t threads) {
    const dsp::ProcessContext c = rig.Context();
    rig.layer.UpdateVoices(c, voices);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t k = next.fetch_add(1); k < voices.size(); k = next.fetch_add(1))
                rig.layer.ProcessVoice(c, voices[k]);
        });
    for (std::thread& t : pool)
        t.join();
    rig.layer.MixVoices(c, voices);
    rig.layer.UpdateMeters(c);
    rig.layer.ClearParameterChanges();
}

TEST(LayerJobsThreaded, VoiceJobsOnFourThreadsEqualTheSingleRender) {
    LayerRig<TonePart, PlayerPart> single;
    LayerRig<TonePart, PlayerPart> threaded;
    std::vector<uint32_t> voices;
    for (uint32_t v = 0; v < 16; ++v)
        voices.push_back(v);
    for (auto* rig : {&single, &threaded}) {
        rig->part1.SetParameter(ToneVoice::kStereo, 1.0f);
        rig->layer.SetParameter(Layer::kFilterOn2, 1.0f);
        rig->layer.GetVoiceFilters().SetParameterPlain(Processor::VCF::kVolume, 0.0f);
        for (const uint32_t v : voices)
            rig->StartVoice(v, uint8_t(40 + 2 * v), uint8_t(50 + 4 * v));
    }
    std::vector<float> a;
    std::vector<float> b;
    for (uint32_t block = 0; block < 60; ++block) {
        if (block == 20) {
            single.part2.SetParameterPlain(PlayerPart::kBypassInternal, 1.0f);
            threaded.part2.SetParameterPlain(PlayerPart::kBypassInternal, 1.0f);
        }
        single.Render(voices, RenderPath::Single);
        RenderOnThreads(threaded, voices, 4);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            single.Append(a, ch);
            threaded.Append(b, ch);
        }
    }
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
}

TEST(VoiceLockThreaded, GuardsSharedWorkAcrossThreads) {
    std::atomic<uint8_t> lock{0};
    uint64_t shared = 0;  // touched only under the lock
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRounds = 20000;
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < kThreads; ++t)
        pool.emplace_back([&] {
            for (uint32_t i = 0; i < kRounds; ++i) {
                const Processor::VoiceLockGuard guard(lock);
                shared = shared + 1;
            }
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(shared, uint64_t(kThreads) * kRounds);
    EXPECT_EQ(lock.load(), 0);
}

// A holder that is descheduled for a while: the waiter gives its time slice
// away instead of spinning it, and still gets the lock once it is free.
TEST(VoiceLockThreaded, WaiterGetsTheLockFromASlowHolder) {
    std::atomic<uint8_t> lock{1};
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        const Processor::VoiceLockGuard guard(lock);
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    lock.store(0, std::memory_order_release);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(lock.load(), 0);
}

}  // namespace
