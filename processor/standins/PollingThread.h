#pragma once
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "infra/Thread.h"
#include "processorcore/ThreadStart.h"

namespace Quillon::Processor::standins {

// STAND-IN: the named worker thread of a subsystem that is not built yet. It is
// started where the real subsystem starts its thread, carries the same name and
// is stopped where the real one is, so the processor's thread lifecycle (start
// order, stop on Terminate or destruction, nothing left running after a failed
// construction) is real before the subsystems are.
//
// With a step (the loaders: "SFZ WT", "WavetableLoader") it runs the step every
// period (10 ms) until it is stopped. The side that hands it work never signals
// it: work is published through atomics the step polls, so the audio thread can
// hand over without a lock. Without a step (the modulation scheduler's "DSP
// Scheduler") it does no work: it sleeps on its condition variable until it is
// stopped, so it costs a few kilobytes of stack and no processor time.
//
// Stop wakes the sleeping thread at once and joins it.
class PollingThread {
public:
    static constexpr std::chrono::milliseconds kPeriod{10};

    PollingThread() = default;
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;
    ~PollingThread() { Stop(); }

    // Announces the start (AnnounceThreadStart, which may throw), then starts
    // the thread, named `name` (a string that outlives it), running step()
    // every period, or only waiting for Stop when step is empty; throws
    // std::system_error when the thread cannot be started. Nothing when the
    // thread runs already.
    void Start(const char* name, std::function<void()> step) {
        if (thread_.joinable())
            return;
        AnnounceThreadStart(name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = false;
        }
        thread_ = std::thread([this, name, step = std::move(step)] {
            SetCurrentThreadName(name, std::strlen(name));
            std::unique_lock<std::mutex> lock(mutex_);
            if (!step) {
                wake_.wait(lock, [this] { return stop_; });
                return;
            }
            while (!stop_) {
                lock.unlock();
                step();
                lock.lock();
                wake_.wait_for(lock, kPeriod, [this] { return stop_; });
            }
        });
    }

    // Lets a running step finish, then joins; a second call (or one before
    // Start) finds no thread.
    void Stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    bool IsRunning() const noexcept { return thread_.joinable(); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace Quillon::Processor::standins
