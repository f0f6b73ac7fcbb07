#include "dsp/framework/WorkerThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dsp/framework/CommandQueue.h"

namespace {

using namespace std::chrono_literals;

// A stage worker in the shape of the convolution one: jobs come through a
// command queue, the owner signals after each; the work step runs every
// queued job.
class JobWorker : public Quillon::WorkerThread<JobWorker> {
public:
    explicit JobWorker(std::string name) { StartThread(std::move(name)); }
    ~JobWorker() override { StopAndJoin(); }

    void Post(int value) {
        jobs_.EnqueueWaiting([this, value] { seen_.push_back(value); }, [] {});
        Signal();
    }

    void OnStart() {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        threadName_ = buffer;
        started_.store(true);
    }
    void DoWork() {
        Quillon::dsp::CommandQueue<64, 10>::Command job;
        while (jobs_.Dequeue(&job, 1) == 1) {
            job(false);
            job.Reset();
            done_.fetch_add(1);
        }
    }

    int Done() const { return done_.load(); }
    bool Started() const { return started_.load(); }
    // Read only after the worker has stopped.
    const std::vector<int>& Seen() const { return seen_; }
    const std::string& ThreadName() const { return threadName_; }

private:
    Quillon::dsp::CommandQueue<64, 10> jobs_;
    std::vector<int> seen_;
    std::string threadName_;
    std::atomic<int> done_{0};
    std::atomic<bool> started_{false};
};

// Signals given while the work step runs are kept: every posted job runs, in
// order, with no signal lost.
TEST(WorkerThread, EverySignalledJobRunsInOrder) {
    constexpr int kJobs = 5000;
    JobWorker worker("Stage worker");
    for (int i = 0; i < kJobs; ++i)
        worker.Post(i);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (worker.Done() < kJobs && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    worker.StopAndJoin();
    ASSERT_EQ(static_cast<int>(worker.Seen().size()), kJobs);
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(worker.Seen()[i], i);
    EXPECT_EQ(worker.ThreadName(), "Stage worker");
}

// One job at a time, each posted only once the last has run: every signal
// then lands just as the worker goes back to sleep, where a signal given
// without the wait's lock used to be lost (the worker would sleep for good).
// Signal itself takes no lock and never waits.
TEST(WorkerThread, SignalsGivenAsTheWorkerFallsAsleepAreNotLost) {
    constexpr int kJobs = 20000;
    JobWorker worker("Ping");
    for (int i = 0; i < kJobs; ++i) {
        worker.Post(i);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (worker.Done() <= i && std::chrono::steady_clock::now() < end) {
        }
        ASSERT_EQ(worker.Done(), i + 1) << "the wake-up for job " << i << " was lost";
    }
}

// A worker asleep on its semaphore wakes on destruction, sees stop and ends.
TEST(WorkerThread, DestructionWhileWaitingJoins) {
    const auto start = std::chrono::steady_clock::now();
    {
        JobWorker worker("");
        while (!worker.Started())
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // it is now waiting for a signal
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
