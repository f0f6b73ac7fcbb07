// The master delay selector at 48 kHz with the processor's 48-frame blocks,
// beside its own delay modules run directly in the same run:
// - BM_MasterDelaySelector/k: the selector running delay type k (0 digital,
//   1 octaver, 2 tape echo), settled (goal: within 1.05x BM_MasterDelayDirect/k);
// - BM_MasterDelayDirect/k: the same type's module, with the same settings,
//   through the block protocol on its own inputs;
// - BM_MasterDelayFadedSwitch: the selector with "FadeOnModuleChange" on,
//   switching between the digital delay and the octaver whenever a fade-in
//   ends, so every block is under a module fade (goal: within 1.1x
//   BM_MasterDelayFadedDirect);
// - BM_MasterDelayFadedDirect: the same sequence of running types, each
//   block's module run directly, with the soft reset a type gets when it
//   takes over (a cost of the switching rule, not of the selector).
// Counter "s/sample": time per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "fx/master/MasterDelay.h"

namespace {

using namespace Quillon;
using Processor::MasterDelay;

constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;
constexpr int kWarmUpBlocks = 2000;

void CountFrames(benchmark::State& state) {
    state.counters["s/sample"] = benchmark::Counter(double(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::unique_ptr<MasterDelay> MakeSelector(uint64_t type, bool fade) {
    auto m = std::make_unique<MasterDelay>("");
    m->SetParameterPlain(MasterDelay::kModuleType, float(type));
    m->SetParameter(MasterDelay::kFadeOnModuleChange, fade ? 1.0f : 0.0f);
    m->SetParameter(MasterDelay::kWetInternal, 0.5f);
    m->SetParameter(MasterDelay::kDelayFirst + dsp::Delay::kDelayTimeMs, 0.5f);
    m->SetParameter(MasterDelay::kDelayFirst + dsp::Delay::kFeedback, 0.5f);
    m->SetParameter(MasterDelay::kOctaverFirst + dsp::OctaverDelay::kFeedback, 0.5f);
    m->SetParameter(MasterDelay::kTapeEchoFirst + dsp::SpaceEchoLite::kIntensity, 0.5f);
    m->Init(kFrames, kRate);
    return m;
}

// The delay type's module inside a selector, run directly on a context of its
// own input count.
dsp::Module& ModuleOf(MasterDelay& m, uint64_t type) {
    return type == 0   ? static_cast<dsp::Module&>(m.Digital())
           : type == 1 ? static_cast<dsp::Module&>(m.Octaver())
                       : static_cast<dsp::Module&>(m.TapeEcho());
}

bool RunDirect(MasterDelay& m, uint64_t type, bench::StereoBlockContext& block) {
    dsp::Module& module = ModuleOf(m, type);
    dsp::ProcessContext c = block.context;
    c.numInputs = module.numInputs;
    return module.RunBlock(c);
}

void BM_MasterDelaySelector(benchmark::State& state) {
    const auto type = uint64_t(state.range(0));
    std::unique_ptr<MasterDelay> m = MakeSelector(type, false);
    bench::StereoBlockContext block(MasterDelay::kNumSelectorInputs, kFrames);
    for (int b = 0; b < kWarmUpBlocks; ++b)
        m->RunBlock(block.context);
    for (auto _ : state) {
        m->RunBlock(block.context);
        benchmark::DoNotOptimize(block.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterDelaySelector)->DenseRange(0, 2);

void BM_MasterDelayDirect(benchmark::State& state) {
    const auto type = uint64_t(state.range(0));
    std::unique_ptr<MasterDelay> m = MakeSelector(type, false);
    bench::StereoBlockContext block(MasterDelay::kNumSelectorInputs, kFrames);
    for (int b = 0; b < kWarmUpBlocks; ++b)
        RunDirect(*m, type, block);
    for (auto _ : state) {
        RunDirect(*m, type, block);
        benchmark::DoNotOptimize(block.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterDelayDirect)->DenseRange(0, 2);

// One block of the faded switching: a new type is chosen as soon as the
// previous change has faded in, so the module ramp never rests.
struct FadedSwitcher {
    std::unique_ptr<MasterDelay> m = MakeSelector(0, true);
    uint64_t target = 0;
    uint64_t Step(bench::StereoBlockContext& block) {
        if (m->GetRunningAlternative() == target && m->RunsAlone(target)) {
            target = 1 - target;
            m->SetParameterPlain(MasterDelay::kModuleType, float(target));
        }
        const uint64_t running = m->GetRunningAlternative();
        m->RunBlock(block.context);
        return running;
    }
};

void BM_MasterDelayFadedSwitch(benchmark::State& state) {
    FadedSwitcher s;
    bench::StereoBlockContext block(MasterDelay::kNumSelectorInputs, kFrames);
    for (int b = 0; b < kWarmUpBlocks; ++b)
        s.Step(block);
    for (auto _ : state) {
        s.Step(block);
        benchmark::DoNotOptimize(block.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterDelayFadedSwitch);

void BM_MasterDelayFadedDirect(benchmark::State& state) {
    // The running type of each block of one switching cycle, recorded once.
    FadedSwitcher s;
    bench::StereoBlockContext block(MasterDelay::kNumSelectorInputs, kFrames);
    std::vector<uint64_t> cycle;
    for (int b = 0; b < 4 * kWarmUpBlocks && cycle.size() < 4096; ++b)
        cycle.push_back(s.Step(block));
    std::unique_ptr<MasterDelay> m = MakeSelector(0, false);
    size_t k = 0;
    for (int b = 0; b < kWarmUpBlocks; ++b, k = (k + 1) % cycle.size())
        RunDirect(*m, cycle[k], block);
    for (auto _ : state) {
        // The soft reset the selector gives a type taking over.
        if (cycle[k] != cycle[k == 0 ? cycle.size() - 1 : k - 1])
            ModuleOf(*m, cycle[k]).Reset(false);
        RunDirect(*m, cycle[k], block);
        k = k + 1 == cycle.size() ? 0 : k + 1;
        benchmark::DoNotOptimize(block.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterDelayFadedDirect);

}  // namespace
