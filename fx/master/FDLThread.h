#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

#include "dsp/framework/CommandQueue.h"
#include "dsp/framework/WorkerThread.h"
#include "fx/master/ConvolutionEngine.h"

namespace Quillon::dsp {

// One worker of a convolution engine ("ConvoEngine", default scheduling): runs
// the jobs the engine posts for its stages, in posting order, one at a time.
//
// Jobs sit in a single-producer single-consumer ring sized by the engine for
// every request of the worker's stages plus one reset job per stage, so a post
// never fails. The producer (the thread that runs the engine's Process and
// DoReset) posts and wakes the thread without a lock or a wait.
//
// Cancellation is by epochs: CancelJobs starts a new epoch; a compute job
// carries the epoch of its posting and is discarded when that is no longer the
// current one, or stops at its next cancellation point when the epoch changes
// while it runs. Jobs posted after the cancel carry the new epoch and run, so
// any number of cancels in a row leave the worker consistent.
class ConvolutionEngine::FDLThread : public WorkerThread<ConvolutionEngine::FDLThread> {
public:
    using Jobs = CommandQueue<64, 10>;

    // capacity: jobs the queue holds. Allocates; the thread is not started.
    explicit FDLThread(uint64_t capacity) : jobs(capacity) {}
    ~FDLThread() override { Stop(); }

    // Starts the thread; throws std::system_error when it cannot be created.
    void Start() { StartThread("ConvoEngine"); }
    // Stops and joins the thread; jobs still queued then run on the calling
    // thread, so no request is left in Computing.
    void Stop() noexcept;

    // Producer side: queues job (run) / onDiscard (when drained unrun) and
    // wakes the thread. False when the queue is full.
    template <class Job, class OnDiscard>
    bool Post(Job&& job, OnDiscard&& onDiscard) noexcept {
        if (!jobs.Enqueue(std::forward<Job>(job), std::forward<OnDiscard>(onDiscard)))
            return false;
        ++posted;
        Signal();
        return true;
    }
    // Producer side: discard every job posted so far and stop the one running.
    void CancelJobs() noexcept {
        epoch.fetch_add(1, std::memory_order_relaxed);
        Signal();
    }
    uint32_t GetEpoch() const noexcept { return epoch.load(std::memory_order_relaxed); }
    bool IsCurrent(uint32_t jobEpoch) const noexcept { return epoch.load(std::memory_order_relaxed) == jobEpoch; }
    // Producer side: whether every job posted so far has finished (what they
    // wrote is then visible to the caller).
    bool IsIdle() const noexcept { return finished.load(std::memory_order_acquire) == posted; }

    // The thread's work step: runs every queued job.
    void DoWork() noexcept;
    void OnStart() noexcept;

    std::atomic<uint64_t> computed{0};
    std::atomic<uint64_t> discarded{0};
    std::atomic<uint64_t> abandoned{0};

private:
    Jobs jobs;
    std::atomic<uint32_t> epoch{0};
    uint64_t posted = 0;  // producer only
    std::atomic<uint64_t> finished{0};
};

}  // namespace Quillon::dsp
