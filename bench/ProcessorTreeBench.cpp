// The processor's module tree:
// - BM_EnumerateParameterNames: all 20206 parameter names through the host
//   adapter's GetParameterInfo, as a shell does once after loading (time per
//   full enumeration);
// - BM_TreeIdleBlock: one idle block (no notes) of the processor itself at
//   48 kHz, 48 frames, with the editor shown so that the meters run; rt_share
//   is the share of the block's 1 ms real-time budget;
// - BM_ConstructProcessor: building and destroying the processor (its records,
//   stand-ins and the sample manager's worker thread).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "dsp/framework/AlignedVector.h"
#include "processor/DsplibProcessor.h"
#include "processor/Kestrion.h"

namespace {

using namespace Quillon::Processor;
using Adapter = DsplibProcessor<Kestrion, true>;

void BM_EnumerateParameterNames(benchmark::State& state) {
    std::unique_ptr<Adapter> adapter(Adapter::Create());
    adapter->Init(nullptr);
    const uint32_t count = adapter->GetParameterCount();
    uint64_t characters = 0;
    for (auto _ : state) {
        for (uint32_t id = 0; id < count; ++id) {
            ParamInfo info{};
            uint32_t reported = 0;
            if (adapter->GetParameterInfoByIndex(id, &reported, &info))
                characters += info.name[0] != 0;
        }
        benchmark::DoNotOptimize(characters);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.counters["names"] = double(count);
}
BENCHMARK(BM_EnumerateParameterNames)->Unit(benchmark::kMillisecond);

void BM_TreeIdleBlock(benchmark::State& state) {
    constexpr uint32_t kFrames = 48;
    constexpr float kRate = 48000.0f;
    auto k = std::make_unique<Kestrion>();
    k->Init(kFrames, kRate);
    k->SetParameter(Kestrion::kFirstProcessorParameterId + ProcessorParams::kGuiVisible, 1.0f);
    k->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
    Quillon::dsp::AlignedFloatVector storage(2 * kFrames, 0.0f);
    float* outs[2] = {storage.data(), storage.data() + kFrames};
    Quillon::dsp::ProcessContext context;
    context.outputs = outs;
    context.numOutputs = 2;
    context.numFrames = kFrames;
    for (auto _ : state) {
        k->RunBlock(context);
        benchmark::DoNotOptimize(storage.data());
    }
    state.counters["rt_share"] = benchmark::Counter(double(kFrames) / kRate,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_TreeIdleBlock);

void BM_ConstructProcessor(benchmark::State& state) {
    for (auto _ : state) {
        auto k = std::make_unique<Kestrion>();
        benchmark::DoNotOptimize(k.get());
    }
}
BENCHMARK(BM_ConstructProcessor)->Unit(benchmark::kMillisecond);

} // namespace
