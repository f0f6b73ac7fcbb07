#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Quillon::engine {

// One render worker thread and the flags through which it is woken.
//
// The worker waits for a wake-up in three stages: it checks its wake flag 26
// times in a row, then keeps checking with pauses in between (SpinBackoff)
// for up to 99 microseconds, then sleeps on its condition variable. When the
// wake-ups come at a steady pace (the audio thread's blocks), the sleep ends
// shortly before the next one is due and the worker waits for it checking
// again, a little past the time it was due, before it sleeps until woken. A
// wake-up sets the wake flag and clears "no wake-up pending" and notifies the
// condition when the worker sleeps, without taking any lock, so the audio
// thread may wake workers.
// The price: a wake-up that lands between the worker's last check and its wait
// leaves it asleep until the next wake-up; the audio thread never depends on a
// worker, it runs every job nobody else takes. Stopping is not on the audio
// path and notifies under the sleep mutex, so a stop is never lost.
//
// The stop flag, the wake flag and the spin lock that orders concurrent
// wake-ups and the stop are atomic bytes; the sleep mutex is held by the
// worker while it waits and by the stopper while it notifies.
struct alignas(64) RenderWorker {
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> wake{0};
    std::atomic<uint8_t> spinLock{0};
    std::thread thread;
    std::atomic<uint8_t> noWakeupPending{0};
    std::condition_variable sleepCondition;
    std::mutex sleepMutex;
    std::atomic<uint8_t> sleeping{0};
};

// Audio-thread safe: wakes the worker (no lock, no allocation).
void WakeRenderWorker(RenderWorker& worker);

// Sets the stop flag, wakes the worker for good and joins its thread; nothing
// when the thread does not run.
void StopRenderWorker(RenderWorker& worker);

// A thread's scheduling class packed into one word (policy in the high half,
// priority in the low half), or kUnknownScheduling.
inline constexpr uint64_t kUnknownScheduling = ~uint64_t{0};
// The calling thread's class: two system calls, no lock, no allocation.
uint64_t ReadCallingThreadScheduling();

// The processor a thread last noted it runs on (-1: none yet, or unknown on
// this system). Written by its thread, read by threads that wait for it.
struct alignas(64) ProcessorNote {
    std::atomic<int32_t> processor{-1};
    void Note() noexcept;
};

// The processor the calling thread runs on, -1 where the system does not
// tell (a cheap read on Linux: no system call).
int32_t CurrentProcessor() noexcept;

// What the workers of one renderer share.
struct RenderWorkerShared {
    const std::atomic<uint64_t>& published;   // non-zero while a pass may be taken
    const std::atomic<uint64_t>& scheduling;  // the audio thread's class at its last wake-up
    // When the next wake-up is due, in steady-clock ticks; 0 when unknown.
    const std::atomic<int64_t>& nextWake;
    const ProcessorNote& audioThread;  // where the audio thread runs, which wakes and publishes
    void (*runJobs)(void* context, uint32_t thread);
    void* context;
    uint32_t thread;  // the worker's number for the jobs that name it (1 to 3)
};

// Body of a worker thread. Sets flush-to-zero and names the thread
// "Processing Thread", then until stopped: clears its wake flag, waits for a
// wake-up, takes on the audio thread's scheduling class when that changed,
// waits for the published flag (SpinBackoff) and runs the jobs.
//
// Scheduling: the workers run jobs the audio thread waits for and wait for it
// in turn, so they take its class: real-time (SCHED_FIFO or SCHED_RR at its
// priority, or the highest permitted one) when it is real-time, the default
// class when it is not, since a real-time worker yielding on the audio
// thread's core would starve a default-class audio thread. Not permitted:
// the worker silently keeps its class.
//
// A woken worker that sees no publication within a few blocks goes back to
// waiting for a wake-up, so that a wake-up without a render pass (or a host
// that stops calling) cannot keep it spinning forever.
void RunRenderWorker(RenderWorker& worker, const RenderWorkerShared& shared);

// Pause instruction for spin loops.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The wait between two checks of a spin loop. It pauses, and yields the
// processor only where that helps: at once when a thread it waits for last
// noted this same processor (that thread may need it to go on), and
// otherwise once every kYieldInterval of waiting, so that other threads get
// the processor now and then. A yield is a system call, which on a virtual
// machine costs over a microsecond and empties the thread's address
// translation caches: with a yield between every two checks, a block of
// render jobs took 4 to 10 % longer there. Processors and clock are read
// every kRoundsPerCheck pauses, so a short wait reads neither.
class SpinBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kYieldInterval{20};

    // Waits for the threads of `notes` (count of them), except the one at
    // index `self` (the waiting thread's own; count or more: none).
    SpinBackoff(const ProcessorNote* notes, uint32_t count, uint32_t self) noexcept
        : notes_(notes), count_(count), self_(self) {}

    void Pause() {
        CpuRelax();
        if (++rounds_ % kRoundsPerCheck != 0)
            return;
        const Clock::time_point now = Clock::now();
        if (lastYield_ == Clock::time_point{})
            lastYield_ = now;
        if (now - lastYield_ < kYieldInterval && !SharesProcessor())
            return;
        std::this_thread::yield();
        ++yields_;
        lastYield_ = Clock::now();
    }
    uint32_t GetYieldCount() const noexcept { return yields_; }

private:
    static constexpr uint32_t kRoundsPerCheck = 16;

    bool SharesProcessor() const noexcept {
        const int32_t own = CurrentProcessor();
        if (own < 0)
            return true;
        for (uint32_t i = 0; i < count_; ++i)
            if (i != self_ && notes_[i].processor.load(std::memory_order_relaxed) == own)
                return true;
        return false;
    }

    const ProcessorNote* notes_;
    uint32_t count_;
    uint32_t self_;
    uint32_t rounds_ = 0;
    uint32_t yields_ = 0;
    Clock::time_point lastYield_{};  // the wait's first clock reading, then its last yield
};

// Spins on a condition, with `backoff` between checks.
template <class Done>
void SpinUntil(Done done, SpinBackoff backoff) {
    while (!done())
        backoff.Pause();
}

}  // namespace Quillon::engine
