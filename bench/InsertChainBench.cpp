// The insert chain at 512 frames, 48 kHz, beside lean loops in the same run:
// - BM_InsertChainEmptySlots: both slots on "no effect" (the chain's block
//   protocol, slot 1 into the scratch pair, slot 2 out), against
//   BM_LeanCopyTwice, both channels copied to a scratch pair and on to the
//   outputs (goal: within 2x);
// - BM_InsertSlotModuleFade: one slot kept in a module fade (the type flips
//   between two pass-through alternatives every six blocks, longer than a
//   fade-out and fade-in of 1200 samples each), against BM_LeanRampMultiply,
//   a clamped linear ramp per sample multiplied into both channels (goal:
//   within 1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <malloc.h>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "dsp/framework/AlignedVector.h"
#include "fx/insert/InsertFxs.h"

namespace {

using namespace Quillon;
using Processor::FXVariant;
using Processor::InsertFxs;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;

struct Buffers : bench::StereoBlockContext {
    explicit Buffers(uint32_t inputs) : StereoBlockContext(inputs, kFrames) {}
};

void BM_InsertChainEmptySlots(benchmark::State& state) {
    InsertFxs chain;
    chain.Init(kFrames, kRate);
    Buffers b(InsertFxs::kNumInputs);
    for (auto _ : state) {
        chain.RunBlock(b.context);
        benchmark::DoNotOptimize(b.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_InsertChainEmptySlots);

void BM_LeanCopyTwice(benchmark::State& state) {
    Buffers b(2);
    dsp::AlignedFloatVector scratch(2 * kFrames);
    for (auto _ : state) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            std::memcpy(scratch.data() + ch * kFrames, b.in[ch].data(), sizeof(float) * kFrames);
            benchmark::ClobberMemory();
            std::memcpy(b.out[ch].data(), scratch.data() + ch * kFrames, sizeof(float) * kFrames);
        }
        benchmark::DoNotOptimize(b.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanCopyTwice);

void BM_InsertSlotModuleFade(benchmark::State& state) {
    FXVariant slot("InsertFx1");
    slot.SetParameter(FXVariant::kFadeOnModuleChange, 1.0f);
    slot.Init(kFrames, kRate);
    Buffers b(FXVariant::kNumSlotInputs);
    uint32_t block = 0;
    bool chorus = false;
    for (auto _ : state) {
        if (block++ % 6 == 0) {
            chorus = !chorus;
            slot.SetParameterPlain(FXVariant::kModuleType, chorus ? float(FXVariant::kChorus) : 0.0f);
        }
        slot.RunBlock(b.context);
        benchmark::DoNotOptimize(b.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_InsertSlotModuleFade);

void BM_LeanRampMultiply(benchmark::State& state) {
    Buffers b(2);
    dsp::AlignedFloatVector ramp(kFrames);
    const float step = 1.0f / (0.025f * kRate);
    float g = 1.0f;
    float target = 0.0f;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            g = target > g ? std::min(g + step, target) : std::max(g - step, target);
            ramp[i] = g;
        }
        if (g == target)
            target = 1.0f - target;
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t i = 0; i < kFrames; ++i)
                b.out[ch][i] = b.in[ch][i] * ramp[i];
        benchmark::DoNotOptimize(b.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanRampMultiply);

}  // namespace

namespace {

// Init of a freshly built chain at the processor's block size for the rate
// (4 x round(rate x 11 / 44100)): the time of that first Init, and the heap
// bytes the chain holds after it ("heap_bytes", the chain object included;
// "object_bytes" is the object alone).
void BM_InsertChainInit(benchmark::State& state) {
    const auto rate = float(state.range(0));
    const uint32_t block = 4u * uint32_t(std::lround(double(rate) * 11.0 / 44100.0));
    size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = mallinfo2().uordblks;
        auto chain = std::make_unique<InsertFxs>();
        state.ResumeTiming();
        chain->Init(block, rate);
        benchmark::ClobberMemory();
        state.PauseTiming();
        held = mallinfo2().uordblks - before;
        chain.reset();
        state.ResumeTiming();
    }
    state.counters["heap_bytes"] = double(held);
    state.counters["object_bytes"] = double(sizeof(InsertFxs));
}
BENCHMARK(BM_InsertChainInit)->Arg(48000)->Arg(384000)->Unit(benchmark::kMicrosecond);

}  // namespace
