#pragma once
#include <cstdint>

#include "infra/TickClock.h"

namespace Quillon::test {

// A scripted tick counter: one tick per nanosecond, advanced by the test.
class FakeClock final : public ITickClock {
public:
    uint64_t Now() noexcept override { return now; }
    double CalibrateMicrosecondsPerTick() override { return 0.001; }
    void Advance(int64_t ns) { now += uint64_t(ns); }

    uint64_t now = 1000000;  // never 0: 0 means "no stamp"
};

}  // namespace Quillon::test
