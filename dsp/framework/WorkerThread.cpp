#include "dsp/framework/WorkerThread.h"

#include "infra/Thread.h"

namespace Quillon {

WorkerThreadBase::~WorkerThreadBase() { StopAndJoin(); }

void WorkerThreadBase::Signal() noexcept {
    // Release: the work published before the signal reaches the thread, which
    // takes the flag back with an acquiring exchange.
    if (signalled_.exchange(1, std::memory_order_acq_rel) == 0)
        wake_.release();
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
    while (stop_.load() == 0) {
        wake_.acquire();
        // A signal given from here on posts again and brings the thread back.
        signalled_.exchange(0, std::memory_order_acq_rel);
        RunWorkStep();
    }
}

}  // namespace Quillon
