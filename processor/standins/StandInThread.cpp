/*
 * Keeps a named thread asleep from construction to Stop, whose flag and notification end Main's
 * wait before the join.
 */
#include "processor/standins/StandInThread.h"

#include <cstring>

#include "infra/Thread.h"
#include "processor/ConstructionHelper.h"

namespace Quillon::Processor::standins {

StandInThread::StandInThread(const char* threadName) : name_(threadName) {
    AnnounceThreadStart(name_);
    thread_ = std::thread([this] { Main(); });
}

void StandInThread::Stop() {
    if (!thread_.joinable())
        return;
    {
        // Without the mutex the flag could change between Main's test and its sleep, and the
        // wake-up would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StandInThread::Main() {
    SetCurrentThreadName(name_, std::strlen(name_));
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stop_; });
}

} // namespace Quillon::Processor::standins
