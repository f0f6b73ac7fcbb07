#include "dsp/framework/ResourceManager.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace {

using Quillon::dsp::ResourceManager;
using Quillon::test::WaitUntil;
using namespace std::chrono_literals;

std::string CurrentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Records on which thread, and in which order, the objects die.
struct DeathLog {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> threadNames;
    std::atomic<int> deaths{0};
};

struct Tracked {
    Tracked(DeathLog& l, int i) : log(l), id(i) {}
    ~Tracked() {
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.order.push_back(id);
            log.threadNames.push_back(CurrentThreadName());
        }
        log.deaths.fetch_add(1);
    }
    DeathLog& log;
    int id;
};

// The audio side drops its reference; the object lives on in the list and its
// last reference drops on the "Resource worker", not on the dropping thread.
// An object still referenced stays through several rounds.
TEST(ResourceManager, LastReferenceDropsOnWorkerThread) {
    DeathLog log;
    ResourceManager<64, 12> manager(10);
    manager.Start();

    auto released = std::make_shared<Tracked>(log, 1);
    auto kept = std::make_shared<Tracked>(log, 2);
    manager.AddResource(released);
    manager.AddResource(kept);
    released.reset();  // what the audio side does when it replaces an object

    ASSERT_TRUE(WaitUntil([&] { return log.deaths.load() == 1; }, 2000ms));
    std::this_thread::sleep_for(40ms);  // four rounds
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.order, std::vector<int>{1});
        EXPECT_EQ(log.threadNames, std::vector<std::string>{"Resource worker"});
    }
    EXPECT_EQ(manager.PendingResourceCount(), 1u);

    kept.reset();
    ASSERT_TRUE(WaitUntil([&] { return log.deaths.load() == 2; }, 2000ms));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.threadNames.back(), "Resource worker");
}

// The pause between rounds lasts the period (an object released during it
// waits for the next round), also for a period too long to add to the clock;
// Stop ends the pause at once instead of waiting it out.
TEST(ResourceManager, PauseLastsThePeriodUntilStopEndsIt) {
    for (const int64_t period : {int64_t{60000}, std::numeric_limits<int64_t>::max()}) {
        DeathLog log;
        std::atomic<int> ran{0};
        ResourceManager<64, 12> manager(period);
        ASSERT_TRUE(manager.WorkerQueue().Enqueue([&ran] { ran.fetch_add(1); }, [] {}));
        manager.Start();
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }, 2000ms)) << period;  // first round done

        auto released = std::make_shared<Tracked>(log, 1);
        manager.AddResource(released);
        released.reset();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(log.deaths.load(), 0) << period;
        EXPECT_EQ(manager.PendingResourceCount(), 1u) << period;

        const auto stopStart = std::chrono::steady_clock::now();
        manager.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 1000ms) << period;
    }
}

// Worker commands run on the worker, in order, and their results come back
// through the result queue.
TEST(ResourceManager, WorkerRunsCommandsAndReturnsResults) {
    constexpr int kCommands = 40;  // more than either ring holds
    ResourceManager<64, 12> manager(1);
    manager.Start();
    std::vector<int> results;
    ResourceManager<64, 12>::Command result;
    auto drainResults = [&] {
        while (manager.ResultQueue().Dequeue(&result, 1) == 1)
            result(false);
    };
    for (int i = 0; i < kCommands; ++i) {
        auto job = [&manager, &results, i] {
            const bool onWorker = CurrentThreadName() == "Resource worker";
            manager.ResultQueue().EnqueueWaiting([&results, i, onWorker] { results.push_back(onWorker ? i : -1); },
                                                 [] {});
        };
        while (!manager.WorkerQueue().Enqueue(job, [] {})) {
            drainResults();
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            drainResults();
            return results.size() == kCommands;
        },
        5000ms));
    for (int i = 0; i < kCommands; ++i)
        EXPECT_EQ(results[i], i);
}

// Destruction with commands waiting in both queues runs none of them, destroys
// them before the resources, and frees the remaining resources last first.
TEST(ResourceManager, DestructionRunsNoCommandAndFreesLastFirst) {
    DeathLog log;
    std::atomic<int> ran{0};
    {
        ResourceManager<64, 12> manager(10);  // never started: nothing sweeps or runs
        manager.AddResource(std::make_shared<Tracked>(log, 1));
        manager.AddResource(std::make_shared<Tracked>(log, 2));
        auto inWorkerQueue = std::make_shared<Tracked>(log, 10);
        auto inResultQueue = std::make_shared<Tracked>(log, 20);
        ASSERT_TRUE(
            manager.WorkerQueue().Enqueue([&ran, inWorkerQueue] { ran.fetch_add(1); }, [&ran] { ran.fetch_add(1); }));
        ASSERT_TRUE(
            manager.ResultQueue().Enqueue([&ran, inResultQueue] { ran.fetch_add(1); }, [&ran] { ran.fetch_add(1); }));
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(log.order, (std::vector<int>{20, 10, 2, 1}));
}

}  // namespace
