#include "processor/RendererWorker.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#endif
#include "infra/Thread.h"
#include "processorcore/FlushDenormals.h"

namespace Quillon::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWakeChecks = 26;                                 // checks before the backing-off stage
constexpr auto kWakeSpinLimit = std::chrono::microseconds(99);  // backing-off stage before sleeping
// A woken worker waits this long for the render pass to be published; blocks
// last about a millisecond at every rate, so after two the pass is not coming.
constexpr auto kPublicationWaitLimit = std::chrono::milliseconds(2);
// A worker that expects the next wake-up (the audio thread wakes it block
// after block) sleeps until shortly before it and waits for it spinning, so
// that the audio thread finds it awake and wakes it without a system call:
// waking a sleeping thread takes the audio thread microseconds, and tens of
// them on a virtual machine, whose idle processor must be woken as well. The
// lead covers how late a timed sleep ends (about 30 microseconds on such a
// machine, with the thread's timer slack at its least), the grace a block
// that comes a little late; past the grace the worker sleeps until woken.
constexpr auto kWakeLead = std::chrono::microseconds(100);
constexpr auto kWakeGrace = std::chrono::microseconds(200);
void LockSpin(RenderWorker& worker) {
    while (worker.spinLock.exchange(1, std::memory_order_acquire) != 0)
        CpuRelax();
}
void UnlockSpin(RenderWorker& worker) { worker.spinLock.store(0, std::memory_order_release); }

void PrepareWorkerThread() {
    FlushDenormalsToZero();
#if defined(__linux__)
    // Timed sleeps end when asked, not up to 50 microseconds later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    constexpr std::string_view kName = "Processing Thread";
    SetCurrentThreadName(kName.data(), kName.size());
}

// Gives the calling worker the scheduling class read from the audio thread.
// Best effort: a real-time class that is not permitted is retried at the
// highest permitted real-time priority, and otherwise left as it is.
void ApplyScheduling(uint64_t scheduling) {
#if defined(__linux__)
    if (scheduling == kUnknownScheduling)
        return;
    const int policy = static_cast<int>(scheduling >> 32);
    sched_param param{};
    param.sched_priority = static_cast<int>(scheduling & 0xFFFFFFFFu);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        if (pthread_setschedparam(pthread_self(), policy, &param) == 0)
            return;
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0 || limit.rlim_cur == RLIM_INFINITY ||
            static_cast<rlim_t>(param.sched_priority) <= limit.rlim_cur)
            return;
        param.sched_priority = static_cast<int>(limit.rlim_cur);
        pthread_setschedparam(pthread_self(), policy, &param);
    } else if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE) {
        // An audio thread without real-time scheduling: a real-time worker
        // would preempt it on its own core while it waits for the pass.
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
#else
    (void)scheduling;
#endif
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

// Sleeps until woken, or until `until` when it is not the default; true when
// a wake-up (or the stop) ended the sleep.
bool Sleep(RenderWorker& worker, Clock::time_point until) {
    bool timedOut = false;
    worker.sleeping.store(1);
    {
        std::unique_lock<std::mutex> lock(worker.sleepMutex);
        while (worker.stop.load() == 0 && worker.noWakeupPending.exchange(1) == 1) {
            if (until == Clock::time_point{})
                worker.sleepCondition.wait(lock);
            else if (worker.sleepCondition.wait_until(lock, until) == std::cv_status::timeout) {
                timedOut = true;
                break;
            }
        }
    }
    worker.sleeping.store(0);
    return !timedOut && (worker.wake.load() != 0 || worker.stop.load() != 0);
}

// Checks with a backoff in between until `until`; true when woken.
bool SpinUntilWoken(RenderWorker& worker, Clock::time_point until, const ProcessorNote& audioThread) {
    SpinBackoff backoff(&audioThread, 1, 1);
    while (Clock::now() <= until) {
        if (CheckWake(worker))
            return true;
        backoff.Pause();
    }
    return false;
}

void WaitForWakeup(RenderWorker& worker, const std::atomic<int64_t>& nextWake, const ProcessorNote& audioThread) {
    for (;;) {
        for (int i = 0; i < kWakeChecks; ++i)
            if (CheckWake(worker))
                return;
        const int64_t expected = nextWake.load(std::memory_order_relaxed);
        const Clock::time_point due{Clock::duration(expected)};
        if (expected != 0 && Clock::now() < due + kWakeGrace) {
            // The pace is known: sleep until shortly before the wake-up is
            // due (at once for blocks that come back to back), then spin.
            if (due - kWakeLead > Clock::now() && Sleep(worker, due - kWakeLead))
                return;
            if (CheckWake(worker) || SpinUntilWoken(worker, due + kWakeGrace, audioThread))
                return;
        } else if (SpinUntilWoken(worker, Clock::now() + kWakeSpinLimit, audioThread)) {
            return;
        }
        if (Sleep(worker, Clock::time_point{}))
            return;
    }
}

// True when the pass is published; false on stop or when it does not come.
bool WaitForPublication(RenderWorker& worker, const std::atomic<uint64_t>& published,
                        const ProcessorNote& audioThread) {
    const Clock::time_point start = Clock::now();
    SpinBackoff backoff(&audioThread, 1, 1);
    for (;;) {
        if (worker.stop.load() != 0)
            return false;
        if (published.load(std::memory_order_acquire) != 0)
            return true;
        if (Clock::now() - start > kPublicationWaitLimit)
            return false;
        backoff.Pause();
    }
}

}  // namespace

int32_t CurrentProcessor() noexcept {
#if defined(__linux__)
    return static_cast<int32_t>(sched_getcpu());
#else
    return -1;
#endif
}

void ProcessorNote::Note() noexcept { processor.store(CurrentProcessor(), std::memory_order_relaxed); }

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

uint64_t ReadCallingThreadScheduling() {
#if defined(__linux__)
    // Plain system calls: pthread_getschedparam would take the thread's lock.
    const int policy = sched_getscheduler(0);
    sched_param param{};
    if (policy < 0 || sched_getparam(0, &param) != 0)
        return kUnknownScheduling;
    const uint64_t basePolicy = static_cast<uint32_t>(policy & ~SCHED_RESET_ON_FORK);
    return (basePolicy << 32) | static_cast<uint32_t>(param.sched_priority);
#else
    return kUnknownScheduling;
#endif
}

void RunRenderWorker(RenderWorker& worker, const RenderWorkerShared& shared) {
    PrepareWorkerThread();
    uint64_t applied = kUnknownScheduling;
    while (worker.stop.load() == 0) {
        worker.wake.exchange(0);
        WaitForWakeup(worker, shared.nextWake, shared.audioThread);
        const uint64_t scheduling = shared.scheduling.load(std::memory_order_relaxed);
        if (scheduling != applied) {
            ApplyScheduling(scheduling);
            applied = scheduling;
        }
        if (WaitForPublication(worker, shared.published, shared.audioThread))
            shared.runJobs(shared.context, shared.thread);
    }
}

}  // namespace Quillon::engine
