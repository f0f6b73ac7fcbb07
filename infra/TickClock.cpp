/*
 * Gives raw time stamps from the processor's counter and finds the length of a tick by timing a
 * short sleep against the raw monotonic clock. The first calibration in a process blocks; later
 * calls return the stored result.
 */
#include "infra/TickClock.h"

#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

namespace Quillon {
namespace {

double MonotonicMicroseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) * 1e-3;
}

class TimeStampCounter final : public ITickClock {
public:
    uint64_t Now() noexcept override { return __rdtsc(); }

    // The counter runs at a constant rate (invariant TSC), so one measurement per
    // process serves every registration.
    double CalibrateMicrosecondsPerTick() override {
        static const double usPerTick = Measure();
        return usPerTick;
    }

private:
    static double Measure() {
        constexpr useconds_t kCalibrationSleepUs = 10000;
        const uint64_t t0 = __rdtsc();
        const double us0 = MonotonicMicroseconds();
        ::usleep(kCalibrationSleepUs);
        const uint64_t t1 = __rdtsc();
        const double us1 = MonotonicMicroseconds();
        // With 30,000,000 ticks over 10,000 microseconds the result is about 0.00033. A counter
        // that did not advance gives 0.0 instead of a division by zero or a wrapped difference.
        return t1 > t0 ? (us1 - us0) / double(t1 - t0) : 0.0;
    }
};

}  // namespace

ITickClock& GetTimeStampCounter() {
    static TimeStampCounter counter;
    return counter;
}

}  // namespace Quillon
