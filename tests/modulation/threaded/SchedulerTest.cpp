// The modulation scheduler with its "DSP Scheduler" thread: dependency
// entries from matrix assignments, the hand-over of new orders to the audio
// thread, and stopping.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "modulation/ModulationNodes.h"
#include "processorcore/ThreadStart.h"
#include "tests/modulation/MatrixTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace Quillon::test;
using Quillon::dsp::Scheduler;
using Quillon::Processor::kModulationNodeCount;
using Quillon::Processor::ModulationScheduler;

std::vector<uint32_t> Identity() {
    std::vector<uint32_t> v(kModulationNodeCount);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

// The identity order with two neighbours swapped in place.
std::vector<uint32_t> IdentitySwapped(uint32_t a, uint32_t b) {
    std::vector<uint32_t> v = Identity();
    std::swap(v[a], v[b]);
    return v;
}

// One block of the scheduler as the section runs it, then waits until the
// thread has finished a requested computation and takes the order.
std::vector<uint32_t> SettledOrder(ModulationScheduler& s) {
    Quillon::dsp::ProcessContext c;
    c.numFrames = 44;
    s.RunBlock(c);
    EXPECT_TRUE(WaitUntil([&] { return s.GetState() != Scheduler::kRecompute; }));
    return s.GetProcessingOrder();
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

struct RecordStarts final : Quillon::Processor::IThreadStartObserver {
    void OnThreadStart(const char* name) override {
        names.push_back(name);
        if (fail)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
    }
    std::vector<std::string> names;
    bool fail = false;
};

TEST(Scheduler, StartsItsNamedThreadAndKeepsTheIdentityOrderUntilEdited) {
    RecordStarts starts;
    Quillon::Processor::SetThreadStartObserver(&starts);
    {
        ModulationScheduler s(kModulationNodeCount);
        Quillon::Processor::SetThreadStartObserver(nullptr);
        EXPECT_EQ(starts.names, std::vector<std::string>{"DSP Scheduler"});
        EXPECT_EQ(s.GetName(), "Scheduler");
        EXPECT_EQ(s.GetNumParameters(), 0u);
        EXPECT_TRUE(WaitUntil([] {
            const auto names = ThreadNames();
            return std::count(names.begin(), names.end(), "DSP Scheduler") == 1;
        }));
        EXPECT_EQ(s.GetState(), Scheduler::kIdle);
        EXPECT_EQ(s.GetProcessingOrder(), Identity());
        // The root row counts as an edit: the first block asks for an order,
        // which is the same.
        EXPECT_EQ(SettledOrder(s), Identity());
        EXPECT_EQ(s.GetComputationCount(), 1u);
        EXPECT_EQ(s.GetState(), Scheduler::kIdle);
        // Nothing pending: no new request.
        EXPECT_EQ(SettledOrder(s), Identity());
        EXPECT_EQ(s.GetComputationCount(), 1u);
    }
    EXPECT_TRUE(WaitUntil([] {
        const auto names = ThreadNames();
        return std::count(names.begin(), names.end(), "DSP Scheduler") == 0;
    }));
}

TEST(Scheduler, AFailedThreadStartThrowsFromTheConstructor) {
    RecordStarts starts;
    starts.fail = true;
    Quillon::Processor::SetThreadStartObserver(&starts);
    EXPECT_THROW(ModulationScheduler s(kModulationNodeCount), std::system_error);
    Quillon::Processor::SetThreadStartObserver(nullptr);
}

TEST(Scheduler, DependenciesFollowTheAssignedPairs) {
    ModulationScheduler s(kModulationNodeCount);
    // LFO2 (source 6) into LFO1's amount (destination 70, node 5).
    s.OnModulationAssigned(6, 70, true);
    EXPECT_TRUE(s.HasDependency(5, 6));
    s.OnModulationAssigned(6, 70, false);
    EXPECT_FALSE(s.HasDependency(5, 6));
    // Two pairs into node 5: clearing one keeps the dependency.
    s.OnModulationAssigned(6, 70, true);
    s.OnModulationAssigned(6, 71, true);
    s.OnModulationAssigned(6, 70, false);
    EXPECT_TRUE(s.HasDependency(5, 6));
    s.OnModulationAssigned(6, 71, false);
    EXPECT_FALSE(s.HasDependency(5, 6));
    // Self-modulation; the Colour macro (source 18) into the Morph control
    // (destination 2, node 17).
    s.OnModulationAssigned(5, 69, true);
    EXPECT_TRUE(s.HasDependency(5, 5));
    s.OnModulationAssigned(18, 2, true);
    EXPECT_TRUE(s.HasDependency(17, 18));
    EXPECT_EQ(SettledOrder(s), IdentitySwapped(17, 18));
    // Destinations without a node and sources without one never change the
    // graph: no new computation is requested.
    const uint64_t computations = s.GetComputationCount();
    for (uint32_t source : {0u, 3u, 4u, 25u, 27u, 29u})
        s.OnModulationAssigned(source, 70, true);
    for (uint32_t destination : {8u, 45u, 150u, 171u})
        s.OnModulationAssigned(6, destination, true);
    for (uint32_t r = 0; r < kModulationNodeCount; ++r)
        for (uint32_t c = 0; c < kModulationNodeCount; ++c)
            EXPECT_EQ(s.HasDependency(r, c), (r == 5 && c == 5) || (r == 17 && c == 18)) << r << " " << c;
    SettledOrder(s);
    EXPECT_EQ(s.GetComputationCount(), computations);
}

TEST(Scheduler, MatrixEditsReorderTheModulators) {
    Matrix m;
    ModulationScheduler s(kModulationNodeCount);
    m.AddListener(&s);
    SettledOrder(s);
    m.SetParameterPlain(AmountId(6, 69), 0.5f);  // LFO2 into LFO1's rate
    EXPECT_EQ(SettledOrder(s), IdentitySwapped(5, 6));
    m.SetParameterPlain(ActivationId(6, 69), 0.0f);
    EXPECT_EQ(SettledOrder(s), Identity());
}

TEST(Scheduler, EditsDuringAComputationGiveExactlyOneMore) {
    ModulationScheduler s(kModulationNodeCount);
    Quillon::dsp::ProcessContext c;
    c.numFrames = 44;
    s.RunBlock(c);  // requests the first order; the thread takes it up at its next poll
    for (int k = 0; k < 5; ++k) {
        s.SetDependency(5, 6, k % 2 == 0);
        s.SetDependency(7, 8, true);
        s.RunBlock(c);  // a request is pending or running: nothing more
    }
    const bool editsDuringTheFirst = s.GetComputationCount() == 0;
    ASSERT_TRUE(WaitUntil([&] { return s.GetState() == Scheduler::kReady; }));
    const uint64_t before = s.GetComputationCount();
    if (editsDuringTheFirst) {
        EXPECT_EQ(before, 1u);
    }
    // The ready order predates the last edits: the next block drops it and
    // asks again, once.
    s.RunBlock(c);
    ASSERT_TRUE(WaitUntil([&] { return s.GetState() == Scheduler::kReady; }));
    EXPECT_EQ(s.GetComputationCount(), before + 1);
    // 5 depends on 6 (the last toggle set it), 7 on 8.
    std::vector<uint32_t> expected = IdentitySwapped(5, 6);
    std::swap(expected[7], expected[8]);
    EXPECT_EQ(s.GetProcessingOrder(), expected);
    for (int k = 0; k < 3; ++k)
        s.RunBlock(c);
    std::this_thread::sleep_for(3 * Scheduler::kPollPeriod);
    EXPECT_EQ(s.GetComputationCount(), before + 1);
    EXPECT_EQ(s.GetState(), Scheduler::kIdle);
}

TEST(Scheduler, TerminateWakesAndStopsTheSleepingThread) {
    ModulationScheduler s(kModulationNodeCount);
    SettledOrder(s);
    std::this_thread::sleep_for(3ms);  // asleep in its poll
    const auto start = std::chrono::steady_clock::now();
    s.Terminate();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("Terminate of the idle scheduler: %.3f ms\n", std::chrono::duration<double, std::milli>(took).count());
    // Terminate wakes the sleeping thread at once; the bound only leaves room for
    // a loaded machine or a sanitizer build, and still fails a stop that waits
    // out its sleep repeatedly or hangs.
    EXPECT_LT(took, 250ms);
    EXPECT_FALSE(s.IsThreadRunning());
    EXPECT_EQ(s.GetState(), Scheduler::kStop);
    // A block after the stop requests nothing and keeps the last order.
    s.SetDependency(5, 6, true);
    EXPECT_EQ(SettledOrder(s), Identity());
    EXPECT_EQ(s.GetState(), Scheduler::kStop);
    s.Terminate();  // a second call finds no thread
}

// Terminate while the audio thread keeps requesting orders: the stop is
// never overwritten by a request, so the thread always ends and is joined.
TEST(Scheduler, TerminateDuringProcessAlwaysStops) {
    std::mt19937 random(26u);
    for (int round = 0; round < 60; ++round) {
        auto s = std::make_unique<ModulationScheduler>(kModulationNodeCount);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> blocks{0};
        std::thread audio([&] {
            Quillon::dsp::ProcessContext c;
            c.numFrames = 44;
            uint32_t k = 0;
            while (!stop.load()) {
                s->SetDependency(5 + k % 7, 6 + k % 5, (k / 3) % 2 == 0);
                s->RunBlock(c);
                s->GetProcessingOrder();
                blocks.fetch_add(1);
                ++k;
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return blocks.load() > 0; }));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 25000));
        auto terminated = std::async(std::launch::async, [&] { s->Terminate(); });
        if (terminated.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "Terminate did not return in round " << round;
            std::fflush(nullptr);
            std::_Exit(1);  // the thread cannot be joined: do not hang the suite
        }
        stop.store(true);
        audio.join();
        EXPECT_FALSE(s->IsThreadRunning());
        EXPECT_EQ(s->GetState(), Scheduler::kStop);
    }
}

}  // namespace
