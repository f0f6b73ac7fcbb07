// The processor's module tree:
// - BM_EnumerateParameterNames: all 20206 parameter names through the host
//   adapter's GetParameterInfo, as a shell does once after loading (time per
//   full enumeration);
// - BM_TreeIdleBlock: one idle block (no notes) of the processor itself at
//   48 kHz, 48 frames, with the editor shown (argument 1: meters and editor
//   feedback run) or hidden (0); rt_budget_percent is the share of the
//   block's 1 ms real-time budget, in percent;
// - BM_TreeVoicesBlock: a block with sixteen held voices of silent stand-in
//   parts, rendered in turn (argument 0) or as render jobs (1): the block's
//   own overhead per voice;
// - BM_ConstructProcessor: building and destroying the processor (its records,
//   stand-ins and its ten threads; wall-clock time includes the joins).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/RealTimeBudget.h"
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

constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;

// A processor at 48 kHz with a preset loaded and the editor shown or hidden.
struct BenchProcessor {
    explicit BenchProcessor(bool editorShown) : k(std::make_unique<Kestrion>()), storage(2 * kFrames, 0.0f) {
        k->Init(kFrames, kRate);
        k->SetParameter(Kestrion::kFirstProcessorParameterId + ProcessorParams::kGuiVisible, editorShown ? 1.0f : 0.0f);
        k->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
        outs[0] = storage.data();
        outs[1] = storage.data() + kFrames;
        in.Clear();
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = kFrames;
        context.midiIn = &in;
    }
    void Block() {
        k->RunBlock(context);
        in.Clear();
    }
    std::unique_ptr<Kestrion> k;
    Quillon::dsp::AlignedFloatVector storage;
    float* outs[2] = {};
    MidiEventQueue in;
    Quillon::dsp::ProcessContext context;
};

constexpr double kBlockSeconds = double(kFrames) / kRate;

void BM_TreeIdleBlock(benchmark::State& state) {
    BenchProcessor p(state.range(0) != 0);
    const Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        p.Block();
        benchmark::DoNotOptimize(p.storage.data());
    }
    budget.Report(state);
}
BENCHMARK(BM_TreeIdleBlock)->Arg(1)->Arg(0);

void BM_TreeVoicesBlock(benchmark::State& state) {
    BenchProcessor p(false);
    constexpr uint32_t kPolyphony = ProcessorParams::kPolyphony;
    constexpr float kSixteenVoices = 10.0f;
    p.k->SetParameterPlain(Kestrion::kFirstProcessorParameterId + kPolyphony, kSixteenVoices);
    p.k->SetParameterPlain(Kestrion::kFirstProcessorParameterId + ProcessorParams::kMulticore, float(state.range(0)));
    for (uint8_t n = 0; n < 16; ++n) {
        const uint8_t on[3] = {0x90, uint8_t(48 + n), 100};
        p.in.Push(MidiEventQueue::kKindMidi, 0, on);
    }
    p.Block();
    const Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        p.Block();
        benchmark::DoNotOptimize(p.storage.data());
    }
    budget.Report(state);
    state.counters["voices"] = double(p.k->GetActiveVoices().Size());
}
BENCHMARK(BM_TreeVoicesBlock)->Arg(0)->Arg(1);

void BM_ConstructProcessor(benchmark::State& state) {
    for (auto _ : state) {
        auto k = std::make_unique<Kestrion>();
        benchmark::DoNotOptimize(k.get());
    }
}
BENCHMARK(BM_ConstructProcessor)->Unit(benchmark::kMillisecond);

}  // namespace
