#pragma once
#include <atomic>
#include <cstdint>
#include <semaphore>
#include <string>
#include <thread>

namespace Quillon {

// Scheduling class of a worker thread; only the default occurs.
enum ThreadType : int {
    kThreadTypeDefault = 0,
};

// A thread that sleeps on a semaphore until its owner signals it, then runs
// one work step of the concrete worker.
//
// A signal given at any moment (while the thread sleeps, checks or runs the
// work step) is kept and wakes the thread again, so no signal is lost; signals
// given before the thread has taken the last one collapse into one. Signal
// takes no lock and never waits (an atomic exchange and, when the thread has
// not been signalled yet, one semaphore post), so an audio thread may call
// it. A stop wakes the thread too: it runs one last work step and ends. The concrete worker starts the thread at the
// end of its own constructor and must stop it at the start of its destructor
// (StopAndJoin), before its own members go: the base destructor runs after
// them and only catches a worker that forgot.
class WorkerThreadBase {
public:
    WorkerThreadBase() = default;
    WorkerThreadBase(const WorkerThreadBase&) = delete;
    WorkerThreadBase& operator=(const WorkerThreadBase&) = delete;
    virtual ~WorkerThreadBase();

    // Wakes the thread for one more work step. Lock-free; work published
    // before the call is visible to that step.
    void Signal() noexcept;

    // Sets the stop flag, wakes the thread and joins it; nothing when the
    // thread does not run.
    void StopAndJoin();

    bool IsRunning() const { return thread_.joinable(); }

protected:
    // Starts the thread, which names itself `name` (nothing when empty); throws
    // std::system_error when the thread cannot be started.
    void StartThread(std::string name);

    bool StopRequested() const { return stop_.load() != 0; }

private:
    virtual void OnThreadStart() {}
    virtual void RunWorkStep() = 0;
    void ThreadMain(const std::string& name);

    std::thread thread_;
    std::atomic<uint8_t> stop_{0};
    // 1 from a Signal until the thread takes it; only the 0 -> 1 change posts.
    std::atomic<uint8_t> signalled_{0};
    std::counting_semaphore<> wake_{0};
};

// T is the concrete worker: it provides `void DoWork()` (the work step) and
// may provide `void OnStart()`, run first on the new thread.
template <class T, ThreadType Type = kThreadTypeDefault>
class WorkerThread : public WorkerThreadBase {
public:
    static constexpr ThreadType kType = Type;

private:
    void OnThreadStart() override {
        if constexpr (requires(T & t) { t.OnStart(); })
            static_cast<T*>(this)->OnStart();
    }
    void RunWorkStep() override { static_cast<T*>(this)->DoWork(); }
};

}  // namespace Quillon
