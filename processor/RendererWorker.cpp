#include "processor/RendererWorker.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#endif
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "infra/Thread.h"

namespace Quillon::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWakeChecks = 26;                               // checks before the yielding stage
constexpr auto kWakeSpinLimit = std::chrono::microseconds(99);  // yielding stage before sleeping
// A woken worker waits this long for the render pass to be published; blocks
// last about a millisecond at every rate, so after two the pass is not coming.
constexpr auto kPublicationWaitLimit = std::chrono::milliseconds(2);
// SCHED_FIFO priority asked for; when the limit for real-time priorities is
// lower, that limit is used, and with none the thread stays as it is.
constexpr int kPreferredRealtimePriority = 70;

void LockSpin(RenderWorker& worker) {
    while (worker.spinLock.exchange(1, std::memory_order_acquire) != 0)
        CpuRelax();
}
void UnlockSpin(RenderWorker& worker) { worker.spinLock.store(0, std::memory_order_release); }

void FlushDenormalsToZero() {
#if defined(__SSE__)
    constexpr unsigned kFlushToZero = 0x8000;     // MXCSR FTZ
    constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR DAZ
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#endif
}

// Best effort: a thread that may not use real-time scheduling keeps its policy.
void TryRealtimeScheduling() {
#if defined(__linux__)
    const int maxPriority = sched_get_priority_max(SCHED_FIFO);
    if (maxPriority < 0)
        return;
    sched_param param{};
    param.sched_priority = std::min(kPreferredRealtimePriority, maxPriority);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)
        return;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(param.sched_priority) > limit.rlim_cur) {
        param.sched_priority = static_cast<int>(limit.rlim_cur);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
#endif
}

void PrepareWorkerThread() {
    FlushDenormalsToZero();
    TryRealtimeScheduling();
    constexpr std::string_view kName = "Processing Thread";
    SetCurrentThreadName(kName.data(), kName.size());
}

// One check: true when woken (or stopped). Consuming a pending wake-up on the way keeps the
// sleep stage from mistaking an old one for a new one.
bool CheckWake(RenderWorker& worker) {
    if (worker.wake.load() != 0 || worker.stop.load() != 0)
        return true;
    if (worker.noWakeupPending.exchange(1) == 0)
        return worker.wake.load() != 0;
    return false;
}

void WaitForWakeup(RenderWorker& worker) {
    for (;;) {
        for (int i = 0; i < kWakeChecks; ++i)
            if (CheckWake(worker))
                return;
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start <= kWakeSpinLimit) {
            if (CheckWake(worker))
                return;
            std::this_thread::yield();
        }
        worker.sleeping.store(1);
        {
            std::unique_lock<std::mutex> lock(worker.sleepMutex);
            while (worker.stop.load() == 0 && worker.noWakeupPending.exchange(1) == 1)
                worker.sleepCondition.wait(lock);
        }
        worker.sleeping.store(0);
        if (worker.wake.load() != 0 || worker.stop.load() != 0)
            return;
    }
}

// True when the pass is published; false on stop or when it does not come.
bool WaitForPublication(RenderWorker& worker, const std::atomic<uint8_t>& published) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (worker.stop.load() != 0)
            return false;
        if (published.load(std::memory_order_acquire) != 0)
            return true;
        if (Clock::now() - start > kPublicationWaitLimit)
            return false;
        std::this_thread::yield();
    }
}

} // namespace

void WakeRenderWorker(RenderWorker& worker) {
    LockSpin(worker);
    worker.wake.exchange(1);
    worker.noWakeupPending.store(0);
    if (worker.sleeping.load() != 0)
        worker.sleepCondition.notify_one();
    UnlockSpin(worker);
}

void StopRenderWorker(RenderWorker& worker) {
    if (!worker.thread.joinable())
        return;
    worker.stop.exchange(1);
    LockSpin(worker);
    worker.wake.exchange(1);
    {
        // Under the sleep mutex: the worker is either before its pending check
        // (and sees the cleared flag) or inside its wait (and gets the notify).
        std::lock_guard<std::mutex> lock(worker.sleepMutex);
        worker.noWakeupPending.store(0);
        worker.sleepCondition.notify_one();
    }
    UnlockSpin(worker);
    worker.thread.join();
}

void RunRenderWorker(RenderWorker& worker, const std::atomic<uint8_t>& published, void (*runJobs)(void*),
                     void* context) {
    PrepareWorkerThread();
    while (worker.stop.load() == 0) {
        worker.wake.exchange(0);
        WaitForWakeup(worker);
        if (WaitForPublication(worker, published))
            runJobs(context);
    }
}

} // namespace Quillon::engine
