#pragma once
// Puts the calling thread (the benchmark's "audio" thread) under SCHED_FIFO,
// as a host runs its audio thread, for the life of the object; the render
// workers take on the caller's class when it wakes them. Without permission
// for real-time scheduling the benchmark is skipped with an error, so that
// its figures never silently come from the default class.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

namespace Quillon::bench {

class CallerScheduling {
public:
    CallerScheduling(benchmark::State& state, bool realtime) {
        if (!realtime)
            return;
        sched_param param{};
        param.sched_priority = 10;  // any real-time priority; the workers copy it
        active_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        if (!active_)
            state.SkipWithError("SCHED_FIFO not permitted");
    }
    ~CallerScheduling() {
        if (!active_)
            return;
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    CallerScheduling(const CallerScheduling&) = delete;
    CallerScheduling& operator=(const CallerScheduling&) = delete;

private:
    bool active_ = false;
};

}  // namespace Quillon::bench
