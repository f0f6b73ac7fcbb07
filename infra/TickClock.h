#pragma once
#include <cstdint>

namespace Quillon {

// Source of time stamps for stage timing: a free-running tick counter and its
// calibration against the monotonic clock. The process-wide implementation reads
// the processor's time-stamp counter; tests substitute scripted clocks.
//
// Now() is called on the audio thread: it must not allocate, lock or block. A
// tick value of 0 means "no stamp" to its users, so a counter must never give it.
class ITickClock {
public:
    virtual ~ITickClock() = default;
    virtual uint64_t Now() noexcept = 0;
    // Microseconds per tick, measured over a short sleep (may block ~10 ms).
    virtual double CalibrateMicrosecondsPerTick() = 0;
};

// The time-stamp counter (rdtsc), calibrated over a 10 ms sleep against
// CLOCK_MONOTONIC_RAW.
ITickClock& GetTimeStampCounter();

}  // namespace Quillon
