// Modulation matrix evaluation per block for 16 active voices, run the way the
// modulation section runs it: the matrix's Process, then, for every modulator
// source, its values for the block and the evaluation of what it feeds.
// Reported as time per block ("per_block").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "dsp/framework/ProcessContext.h"
#include "modulation/ModulationMatrix.h"

namespace {

using Matrix = Quillon::Processor::ModulationMatrix;

constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
// The sources that produce a value every block (LFOs, random and function
// generators, envelopes, then vibrato and tremolo).
constexpr uint32_t kModulators[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 25, 26};

enum Routing : int64_t { kNoRoute, kEightRoutes, kOneDestinationFull, kEveryPair };

void Route(Matrix& m, Routing routing) {
    auto pair = [&](uint32_t s, uint32_t d, float amount, float curve) {
        m.SetParameterPlain(Matrix::kFirstAmountId + Matrix::PairIndex(s, d), amount);
        m.SetParameterPlain(Matrix::kFirstCurveId + Matrix::PairIndex(s, d), curve);
    };
    switch (routing) {
    case kNoRoute: break;
    case kEightRoutes: {
        // Modulators into part and layer controls, half of them curved.
        constexpr uint32_t kDestinations[] = {14, 22, 30, 38, 45, 57, 70, 88};
        for (uint32_t k = 0; k < 8; ++k)
            pair(kModulators[k], kDestinations[k], 0.5f, k % 2 ? 4.0f : 0.0f);
        break;
    }
    case kOneDestinationFull:
        for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
            pair(s, 45, 0.03f, float(s % 5) - 2.0f);
        break;
    case kEveryPair:
        for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d)
            for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
                pair(s, d, 0.03f, float(s % 5) - 2.0f);
        break;
    }
}

// Args: routing (0 none, 1 eight routes, 2 every source into one destination,
// 3 every pair of the grid).
void BM_ModulationMatrixBlock(benchmark::State& state) {
    auto m = std::make_unique<Matrix>();
    m->SetFocusVoice(0);
    for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
        m->ActivateVoice(v);
    Route(*m, Routing(state.range(0)));
    Quillon::dsp::ProcessContext context;
    context.numFrames = kBlock;
    m->RunBlock(context);
    float phase = 0.0f;
    for (auto _ : state) {
        m->RunBlock(context);
        phase = phase < 1.0f ? phase + 0.01f : 0.0f;
        for (const uint32_t s : kModulators) {
            for (uint32_t v = 0; v < Matrix::kNumVoices; ++v)
                m->GetVoiceSourceBuffer(v, s).data[0] = phase - 0.02f * float(v);
            if (m->TakeSourceChange(s))
                m->ComputeDestinations(m->GetAssignedDestinations(s), kBlock);
        }
        benchmark::DoNotOptimize(m->GetVoiceDestinationBuffer(15, 45).data[0]);
        benchmark::ClobberMemory();
    }
    state.counters["per_block"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModulationMatrixBlock)
    ->ArgName("routing")
    ->Arg(kNoRoute)
    ->Arg(kEightRoutes)
    ->Arg(kOneDestinationFull)
    ->Arg(kEveryPair);

}  // namespace
