#pragma once
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "infra/Thread.h"

namespace Quillon::Processor::standins {

// A named loader thread that runs one step every period (10 ms) until it is
// stopped. The side that hands it work never signals it: work is published
// through atomics the step polls, so the audio thread can hand over without a
// lock. Stop wakes the sleeping thread at once and joins it.
class PollingThread {
public:
    static constexpr std::chrono::milliseconds kPeriod{10};

    PollingThread() = default;
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;
    ~PollingThread() { Stop(); }

    // Starts the thread, named `name`, running step() every period; throws
    // std::system_error when the thread cannot be started.
    void Start(const char* name, std::function<void()> step) {
        if (thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = false;
        }
        thread_ = std::thread([this, name, step = std::move(step)] {
            SetCurrentThreadName(name, std::strlen(name));
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                lock.unlock();
                step();
                lock.lock();
                wake_.wait_for(lock, kPeriod, [this] { return stop_; });
            }
        });
    }

    // Lets a running step finish, then joins; nothing when no thread runs.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    bool IsRunning() const { return thread_.joinable(); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace Quillon::Processor::standins
