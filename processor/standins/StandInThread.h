#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Quillon::Processor::standins {

// STAND-IN: the worker thread of a subsystem that is not built yet (the
// convolution reverb's "Resource worker", the sample-player masters' "SFZ WT"
// loaders, the modulation scheduler's "DSP Scheduler", the "WavetableLoader"
// threads). It is started where the real subsystem starts its thread, carries
// the same name and is stopped where the real one is, so the processor's
// thread lifecycle (start order, stop on Terminate or destruction, nothing left
// running after a failed construction) is real before the subsystems are. The
// thread does no work: it sleeps on a condition variable until it is stopped,
// so it costs a few kilobytes of stack and no processor time.
class StandInThread {
public:
    // Announces the start (AnnounceThreadStart, which may throw), then starts
    // the thread; throws std::system_error when it cannot be started.
    explicit StandInThread(const char* threadName);
    ~StandInThread() { Stop(); }
    StandInThread(const StandInThread&) = delete;
    StandInThread& operator=(const StandInThread&) = delete;

    // Wakes the thread and joins it; a second call finds no thread.
    void Stop();
    bool IsRunning() const noexcept { return thread_.joinable(); }

private:
    void Main();

    const char* name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};

} // namespace Quillon::Processor::standins
