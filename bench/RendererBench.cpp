// The multithreaded renderer against rendering in turn, with synthetic voices
// that busy-wait a fixed time. Arguments: voices in layer A, voices in layer B,
// microseconds per voice, and for the job benchmarks whether the calling
// "audio" thread runs under SCHED_FIFO as a host's would (rt:1; skipped when
// not permitted; the workers take on the caller's class).
//
// - BM_RenderInTurn: both layers on the calling thread (the sequential path).
// - BM_RenderByJobs: wake the workers, one render pass; back to back, so the
//   workers are still awake from the previous block.
// - BM_RenderByJobsPaced: the same once per 1 ms block period, as a host calls
//   it; between blocks the workers fall asleep, so each block pays their
//   wake-up. Only the wake-up and the pass are timed.
// With 0 microseconds per voice the difference between jobs and in turn is the
// renderer's overhead per block; with 5 and 20 the ratio is its speed-up.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "bench/CallerScheduling.h"
#include "dsp/framework/ProcessContext.h"
#include "processor/MultiThreadedEngineRenderer.h"
#include "processor/RendererLayerJobs.h"

namespace {

using Renderer = Quillon::engine::MultiThreadedEngineRenderer<36, 16, 128, 128>;
using VoiceList = std::vector<uint32_t>;
using Clock = std::chrono::steady_clock;

class BusyLayer {
public:
    static constexpr uint32_t kFrames = 44;  // block size at 44.1 kHz

    explicit BusyLayer(std::chrono::microseconds voiceWork) : voiceWork_(voiceWork) {}

    void UpdateVoices(const Quillon::dsp::ProcessContext&, const VoiceList&) { ++block_; }
    void ProcessVoice(const Quillon::dsp::ProcessContext&, uint32_t v) {
        if (voiceWork_.count() > 0) {
            const auto end = Clock::now() + voiceWork_;
            while (Clock::now() < end) {
            }
        }
        for (uint32_t i = 0; i < kFrames; ++i)
            voices_[v][i] = static_cast<float>((block_ + i + v) & 7);
    }
    void ProcessVoiceGroup(const Quillon::dsp::ProcessContext& c, std::span<const uint32_t> group) {
        for (uint32_t v : group)
            ProcessVoice(c, v);
    }
    void MixVoices(const Quillon::dsp::ProcessContext&, const VoiceList& voices) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            float sum = 0;
            for (uint32_t v : voices)
                sum += voices_[v][i];
            out_[i] = sum * 0.501187f;  // -6 dB
        }
    }
    void UpdateMeters(const Quillon::dsp::ProcessContext&) { benchmark::DoNotOptimize(out_[0]); }
    void ClearParameterChanges() {}

private:
    const std::chrono::microseconds voiceWork_;
    uint32_t block_ = 0;
    std::array<std::array<float, kFrames>, 16> voices_{};
    std::array<float, kFrames> out_{};
};

struct Setup {
    explicit Setup(const benchmark::State& state)
        : a(std::chrono::microseconds(state.range(2))), b(std::chrono::microseconds(state.range(2))) {
        for (int64_t v = 0; v < state.range(0); ++v)
            voicesA.push_back(static_cast<uint32_t>(v));
        for (int64_t v = 0; v < state.range(1); ++v)
            voicesB.push_back(static_cast<uint32_t>(v));
    }
    void RenderByJobs(Renderer& renderer) {
        using Task = Quillon::engine::LayerRenderTask<BusyLayer, VoiceList>;
        const std::array<Task, 2> tasks{Task{&a, &context, &voicesA}, Task{&b, &context, &voicesB}};
        const size_t n = voicesA.size() + voicesB.size();
        renderer.SetWakeCount(n > 0 ? n - 1 : 0);  // as the block does
        renderer.WakeWorkers();
        renderer.Render([&] { Quillon::engine::BuildLayerRenderJobs(renderer, tasks, true); }, context);
    }
    void RenderInTurn() {
        for (auto [layer, voices] : {std::pair{&a, &voicesA}, std::pair{&b, &voicesB}}) {
            layer->UpdateVoices(context, *voices);
            for (uint32_t v : *voices)
                layer->ProcessVoice(context, v);
            layer->MixVoices(context, *voices);
            layer->UpdateMeters(context);
            layer->ClearParameterChanges();
        }
    }

    Quillon::dsp::ProcessContext context;
    BusyLayer a, b;
    VoiceList voicesA, voicesB;
};

void BM_RenderInTurn(benchmark::State& state) {
    Setup setup(state);
    for (auto _ : state)
        setup.RenderInTurn();
}

void BM_RenderByJobs(benchmark::State& state) {
    const Quillon::bench::CallerScheduling scheduling(state, state.range(3) != 0);
    Setup setup(state);
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    for (auto _ : state)
        setup.RenderByJobs(*renderer);
}

void BM_RenderByJobsPaced(benchmark::State& state) {
    constexpr auto kBlockPeriod = std::chrono::microseconds(1000);  // 44 frames at 44.1 kHz
    const Quillon::bench::CallerScheduling scheduling(state, state.range(3) != 0);
    Setup setup(state);
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    auto next = Clock::now();
    for (auto _ : state) {
        next += kBlockPeriod;
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        setup.RenderByJobs(*renderer);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void InTurnCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"A", "B", "us"});
    for (int64_t us : {0, 5, 20})
        b->Args({16, 16, us});
    b->Args({2, 0, 0});
    b->Unit(benchmark::kMicrosecond);
}
void JobCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"A", "B", "us", "rt"});
    for (int64_t rt : {0, 1}) {
        for (int64_t us : {0, 5, 20})
            b->Args({16, 16, us, rt});
        b->Args({2, 0, 0, rt});
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RenderInTurn)->Apply(InTurnCases);
BENCHMARK(BM_RenderByJobs)->Apply(JobCases)->UseRealTime();
BENCHMARK(BM_RenderByJobsPaced)->Apply(JobCases)->UseManualTime()->Iterations(2000);

}  // namespace
