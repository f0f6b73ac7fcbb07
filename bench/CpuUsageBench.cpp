// Cost of the CPU limiter's per-block work on the audio thread: the three stage
// measurements with one voice start, and a start decision.
#include <benchmark/benchmark.h>

#include "infra/CpuUsageLimiter.h"

namespace {

using Quillon::engine::CpuUsageLimiter;

struct Target final : CpuUsageLimiter::Target {
    uint32_t GetVoiceCount() override { return 8; }
    uint32_t GetTotalVoiceCount() override { return 8; }
    uint32_t CountDyingVoices() override { return 1; }
    uint32_t GetPendingNoteCount() override { return 0; }
};

void BM_LimiterBlockTiming(benchmark::State& state) {
    Target target;
    CpuUsageLimiter limiter;
    limiter.SetTarget(&target);
    limiter.SetMaxAllowedCpu(80.0f);
    limiter.SetScale(48000.0f / (48.0f * 1e9f));
    for (auto _ : state) {
        limiter.BeginBlock();
        limiter.BeginVoiceStart();
        limiter.StopMeasure(CpuUsageLimiter::kStartVoice);
        limiter.StartMeasure(CpuUsageLimiter::kVoicesProcess);
        limiter.StopMeasure(CpuUsageLimiter::kVoicesProcess);
        limiter.StopMeasure(CpuUsageLimiter::kFullProcess);
        benchmark::DoNotOptimize(limiter.GetOverloadKillCount());
        benchmark::DoNotOptimize(limiter.Decide(false));
    }
}
BENCHMARK(BM_LimiterBlockTiming);

}  // namespace
