#pragma once
// A periodic timer on a thread of its own (there is no main run loop here):
// it calls its callback every period until stopped. A timer driven by hand
// has no thread; step() calls the callback once on the caller's thread.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "aaxwrapper/interfaces/vst3/VST3Controller.h"

namespace Steinberg {

class Timer {
public:
    enum class Drive { kOwnThread, kByHand };

    Timer(ITimerCallback* callback, uint32 periodMilliseconds, Drive drive = Drive::kOwnThread);
    // Stops first: no callback runs once the destructor has returned.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Stops and joins the thread; a callback in progress finishes first. Must
    // not be called from the callback.
    void stop();
    // One callback now, on the calling thread.
    void step();

    uint32 period() const { return period_; }
    Drive drive() const { return drive_; }

private:
    void Run();

    ITimerCallback* callback_;
    const uint32 period_;
    const Drive drive_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Steinberg
