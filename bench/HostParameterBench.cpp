// What the host-thread safety of the parameter boundary costs the audio thread:
// - BM_ExchangeApply: applying the pending writes of the instrument's 20204
//   ids at the start of a block, with none pending (argument 0: the idle
//   block's cost, the summary words read) and with 100 writes spread over the
//   id space (each handed to a callback that publishes it);
// - BM_AdapterBlockWithWrites: one block of the real processor through the
//   host adapter, 48 frames at 48 kHz, no notes, with 0 or 100 writes posted
//   before it: their application through the processor's SetParameter, the
//   values published afterwards and the block itself.
// Posting runs on host threads; each "Post" benchmark times the posting of
// the same 100 writes alone, to be subtracted from the timing with 100 (the
// timer's pause costs more than the work it would leave out).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "processor/DsplibProcessor.h"
#include "processor/HostParameterExchange.h"
#include "processor/Kestrion.h"

namespace {

using namespace Quillon::Processor;
using Adapter = DsplibProcessor<Kestrion, true>;
using Exchange = HostParameterExchange<Kestrion::kNumParameters>;

// 100 ids spread over the tree and the processor-level records.
std::vector<uint32_t> SpreadIds(uint32_t n) {
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < n; ++k)
        ids.push_back((k * 2017u) % Kestrion::kFirstProcessorParameterId);
    return ids;
}

void BM_ExchangeApply(benchmark::State& state) {
    auto exchange = std::make_unique<Exchange>();
    const std::vector<uint32_t> ids = SpreadIds(uint32_t(state.range(0)));
    float value = 0.0f;
    for (auto _ : state) {
        value = value < 0.5f ? 0.75f : 0.25f;
        for (const uint32_t id : ids)
            exchange->Post(id, value);
        const uint32_t applied = exchange->Apply([&](const Exchange::Write& w) { exchange->Publish(w.id, w.value); });
        benchmark::DoNotOptimize(applied);
    }
}
BENCHMARK(BM_ExchangeApply)->Arg(0)->Arg(100);

void BM_ExchangePost(benchmark::State& state) {
    auto exchange = std::make_unique<Exchange>();
    const std::vector<uint32_t> ids = SpreadIds(uint32_t(state.range(0)));
    float value = 0.0f;
    for (auto _ : state) {
        value = value < 0.5f ? 0.75f : 0.25f;
        for (const uint32_t id : ids)
            exchange->Post(id, value);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ExchangePost)->Arg(100);

void BM_AdapterBlockWithWrites(benchmark::State& state) {
    constexpr uint32_t kFrames = 48;
    std::unique_ptr<Adapter> adapter(Adapter::Create());
    adapter->Init(nullptr);
    adapter->SetSampleRate(48000.0f);
    std::vector<float> storage(kFrames * 6);
    float* channels[6];
    for (size_t c = 0; c < 6; ++c)
        channels[c] = storage.data() + c * kFrames;
    ProcessData data{};
    data.outputs = channels;
    data.numOutputs = 2;
    data.auxOutputs = channels + 2;
    data.numAuxOutputs = 4;
    data.numFrames = kFrames;
    data.tempo = 120.0f;
    adapter->Process(&data);  // from here on writes wait for the next block

    const std::vector<uint32_t> ids = SpreadIds(uint32_t(state.range(0)));
    const bool process = state.range(1) != 0;
    float value = 0.0f;
    for (auto _ : state) {
        value = value < 0.5f ? 0.75f : 0.25f;
        for (const uint32_t id : ids)
            adapter->SetParameter(id, value);
        if (process)
            adapter->Process(&data);
        benchmark::DoNotOptimize(storage.data());
    }
    if (!process)
        adapter->Process(&data);  // the writes of the last round
}
// Arguments: writes per block, and whether the block runs (0: the posting
// alone).
BENCHMARK(BM_AdapterBlockWithWrites)->Args({0, 1})->Args({100, 1})->Args({100, 0});

}  // namespace
