#include "dsp/framework/WorkerThread.h"

#include "infra/Thread.h"

namespace Quillon {

WorkerThreadBase::~WorkerThreadBase() { StopAndJoin(); }

void WorkerThreadBase::Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_.exchange(1);
    wake_.notify_one();
}

void WorkerThreadBase::StopAndJoin() {
    if (!thread_.joinable())
        return;
    stop_.exchange(1);
    Signal();
    thread_.join();
}

void WorkerThreadBase::StartThread(std::string name) {
    if (thread_.joinable())
        return;
    stop_.store(0);
    thread_ = std::thread([this, threadName = std::move(name)] { ThreadMain(threadName); });
}

void WorkerThreadBase::ThreadMain(const std::string& name) {
    if (!name.empty())
        SetCurrentThreadName(name.data(), name.size());
    OnThreadStart();
    std::unique_lock<std::mutex> lock(mutex_);
    while (stop_.load() == 0) {
        wake_.wait(lock, [this] { return signalled_.load() != 0; });
        signalled_.exchange(0);
        lock.unlock();
        RunWorkStep();
        lock.lock();
    }
}

}  // namespace Quillon
