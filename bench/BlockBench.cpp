// One idle block (no notes) through the host adapter and the processor at
// 48 kHz, as the shell calls it: Process, ClearEvents, DoIdleWork. The argument
// is the host's frame count: one block (48), an odd count that goes through the
// scratch buffers (47) and a call that is split into ten blocks (480);
// rt_budget_percent is the share of the call's real-time budget, in percent.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/RealTimeBudget.h"
#include "processor/DsplibProcessor.h"
#include "processor/Kestrion.h"

namespace {

using Adapter = Quillon::Processor::DsplibProcessor<Quillon::Processor::Kestrion, true>;

void BM_IdleBlock48k(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<Adapter> adapter(Adapter::Create());
    adapter->Init(nullptr);
    adapter->SetSampleRate(48000.0f);

    std::vector<float> storage(frames * 6 + 4);
    float* channels[6];
    for (size_t c = 0; c < 6; ++c)
        channels[c] = storage.data() + c * frames;
    Quillon::Processor::ProcessData data{};
    data.outputs = channels;
    data.numOutputs = 2;
    data.auxOutputs = channels + 2;
    data.numAuxOutputs = 4;
    data.numFrames = frames;
    data.tempo = 120.0f;

    const Quillon::bench::RealTimeBudget budget(double(frames) / 48000.0);
    for (auto _ : state) {
        adapter->Process(&data);
        adapter->ClearEvents();
        adapter->DoIdleWork();
        benchmark::DoNotOptimize(storage.data());
    }
    budget.Report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}
BENCHMARK(BM_IdleBlock48k)->Arg(48)->Arg(47)->Arg(480);

}  // namespace
