/*
 * Calls a callback at a steady period from a thread that sleeps on a condition variable, so that a
 * stop can end the wait early. stop() sets the flag, wakes Run() and joins it, and the destructor
 * takes the same path.
 */
#include "aaxwrapper/interfaces/vst3/VST3Timer.h"

#include <pthread.h>

#include <chrono>

namespace Steinberg {

Timer::Timer(ITimerCallback* callback, uint32 periodMilliseconds, Drive drive)
    : callback_(callback), period_(periodMilliseconds > 0 ? periodMilliseconds : 1), drive_(drive) {
    // Run() uses callback_ without a null test, so no thread starts without a callback.
    if (drive_ == Drive::kOwnThread && callback_)
        thread_ = std::thread([this] { Run(); });
}

Timer::~Timer() { stop(); }

void Timer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Timer::step() {
    if (callback_)
        callback_->onTimer();
}

void Timer::Run() {
    pthread_setname_np(pthread_self(), "VST3 timer");
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        next += std::chrono::milliseconds(period_);
        if (wake_.wait_until(lock, next, [this] { return stopping_; }))
            break;
        // Unlocked so that stop() can set the flag during a callback; the loop condition sees it
        // after relocking.
        lock.unlock();
        callback_->onTimer();
        lock.lock();
        // After a slow callback, keep the period from now on rather than catch up.
        const auto now = std::chrono::steady_clock::now();
        // With a period of 10 ms, a callback due at 10 that ends at 35 is followed by a wake at
        // 45.
        if (next < now)
            next = now;
    }
}

}  // namespace Steinberg
