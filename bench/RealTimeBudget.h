#pragma once
// The share of the real-time budget a benchmarked block takes, in percent:
// the wall-clock time per iteration over the audio time one iteration renders
// (frames / rate). Start it just before the benchmark loop and report it just
// after:
//
//   RealTimeBudget budget(frames / rate);
//   for (auto _ : state) { ... }
//   budget.Report(state);
//
// It adds the counter "rt_budget_percent", a plain value in percent
// ("rt_budget_percent=1.33": a block that takes 1.33 % of its audio time).
// Loops that pause the timer are not for it: the pauses would count.
#include <benchmark/benchmark.h>

#include <chrono>

namespace Quillon::bench {

class RealTimeBudget {
public:
    explicit RealTimeBudget(double audioSecondsPerIteration)
        : audioSeconds_(audioSecondsPerIteration), start_(std::chrono::steady_clock::now()) {}

    void Report(benchmark::State& state) const {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double iterations = double(state.iterations());
        if (iterations <= 0.0 || audioSeconds_ <= 0.0)
            return;
        constexpr double kPercent = 100.0;
        const double percent = kPercent * elapsed / (iterations * audioSeconds_);
        state.counters["rt_budget_percent"] = percent;
    }

private:
    double audioSeconds_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace Quillon::bench
