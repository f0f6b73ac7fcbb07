// Grain pool and sample-slot hand-over.
//
// BM_GrainPoolChurn / BM_BitmapPoolChurn: a pool of 258 grains at its worst
// fragmentation (every second index in use, 129 free runs of one index);
// each step stops the oldest grain (the head of the live list) and starts one
// at the lowest free index, as the grain engine does when a voice is at its
// limit. BM_...RandomRelease: the same with a pseudo-random grain released.
// The reference keeps the free indices in a bitmap (lowest set bit first)
// and the same live list, so the two differ only in the free-index
// structure. Time per acquire-and-release pair ("per_pair").
//
// BM_PublishSlotTo16Voices: the drain's hand-over of one slot to the 16
// voices of a synth part, every voice sounding that slot (with the default
// "BehaviorOnNewSample" of 1 each voice rebuilds its region, empties its pools and asks
// for a restart). "budget_share" is the time over 1 % of a 64-frame block at
// 48 kHz (13.3 us): below 1 meets the goal. ...AndRestart adds each voice's
// next update, which carries the restart out in the voice's own block.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "samples/SmartSampleData.h"
#include "synth/SynthEngine.h"
#include "synth/extra/GrainPool.h"
#include "synth/extra/SampleGranularOsc.h"

namespace {

using Quillon::dsp::GrainPool;
constexpr uint16_t kGrains = 258;
constexpr uint16_t kNone = GrainPool::kNone;

benchmark::Counter PerItem(double itemsPerIteration) {
    return benchmark::Counter(itemsPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Lowest-free-index bitmap with the same live list as the pool.
class BitmapPool {
public:
    BitmapPool() {
        words.fill(0);
        for (uint32_t i = 0; i < kGrains; ++i)
            words[i >> 6] |= uint64_t(1) << (i & 63);
    }
    uint16_t AcquireLowest() noexcept {
        for (uint32_t w = 0; w < words.size(); ++w)
            if (words[w] != 0) {
                const auto index = uint16_t(w * 64 + uint32_t(std::countr_zero(words[w])));
                words[w] &= words[w] - 1;
                prev[index] = tail;
                next[index] = kNone;
                (tail != kNone ? next[tail] : head) = index;
                tail = index;
                return index;
            }
        return kNone;
    }
    void Release(uint16_t index) noexcept {
        words[index >> 6] |= uint64_t(1) << (index & 63);
        (prev[index] != kNone ? next[prev[index]] : head) = next[index];
        (next[index] != kNone ? prev[next[index]] : tail) = prev[index];
    }
    uint16_t GetLiveHead() const noexcept { return head; }

private:
    std::array<uint64_t, (kGrains + 63) / 64> words{};
    std::array<uint16_t, kGrains> prev{};
    std::array<uint16_t, kGrains> next{};
    uint16_t head = kNone;
    uint16_t tail = kNone;
};

// Fills the pool, then frees every second index: 129 runs of one.
template <class Pool>
void Fragment(Pool& pool) {
    for (uint32_t i = 0; i < kGrains; ++i)
        pool.AcquireLowest();
    for (uint16_t i = 1; i < kGrains; i += 2)
        pool.Release(i);
}

GrainPool MakePool() {
    GrainPool pool;
    pool.Resize(kGrains);
    pool.Reset();
    return pool;
}

template <class Pool>
void Churn(benchmark::State& state, Pool& pool) {
    Fragment(pool);
    constexpr int kPairs = 256;
    for (auto _ : state) {
        for (int k = 0; k < kPairs; ++k) {
            pool.Release(pool.GetLiveHead());
            benchmark::DoNotOptimize(pool.AcquireLowest());
        }
    }
    state.counters["per_pair"] = PerItem(kPairs);
}

template <class Pool>
void RandomRelease(benchmark::State& state, Pool& pool) {
    Fragment(pool);
    std::vector<uint16_t> used;
    for (uint16_t i = 0; i < kGrains; i += 2)
        used.push_back(i);
    uint32_t x = 2463534242u;
    constexpr int kPairs = 256;
    for (auto _ : state) {
        for (int k = 0; k < kPairs; ++k) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            uint16_t& slot = used[x % used.size()];
            pool.Release(slot);
            slot = pool.AcquireLowest();
        }
    }
    state.counters["per_pair"] = PerItem(kPairs);
}

void BM_GrainPoolChurn(benchmark::State& state) {
    GrainPool pool = MakePool();
    Churn(state, pool);
}
void BM_BitmapPoolChurn(benchmark::State& state) {
    BitmapPool pool;
    Churn(state, pool);
}
void BM_GrainPoolRandomRelease(benchmark::State& state) {
    GrainPool pool = MakePool();
    RandomRelease(state, pool);
}
void BM_BitmapPoolRandomRelease(benchmark::State& state) {
    BitmapPool pool;
    RandomRelease(state, pool);
}
BENCHMARK(BM_GrainPoolChurn);
BENCHMARK(BM_BitmapPoolChurn);
BENCHMARK(BM_GrainPoolRandomRelease);
BENCHMARK(BM_BitmapPoolRandomRelease);

std::shared_ptr<Quillon::dsp::SmartSampleData> Sample(uint32_t frames) {
    Quillon::dsp::AlignedFloatVector left(frames, 0.25f), right(frames, -0.25f);
    return std::make_shared<Quillon::dsp::SmartSampleData>(std::move(left), std::move(right),
                                                           Quillon::dsp::SmartSampleData::Instrument{}, 48000.0f);
}

// withRestart 1: each voice then runs its next update, which carries out the
// restart the new sample asked for (on the voice's own render thread).
void PublishSlot(benchmark::State& state, bool withRestart) {
    using Quillon::Processor::SynthEngine;
    using Osc = Quillon::dsp::SampleGranularOsc;
    constexpr uint32_t kBlock = 64;
    auto engine = std::make_unique<SynthEngine>("");
    engine->Init(kBlock, 48000.0f);
    const auto a = Sample(48000), b = Sample(24000);
    std::vector<const float*> inputs(Osc::kNumInputs, nullptr);
    Quillon::dsp::ProcessContext context;
    context.inputs = inputs.data();
    context.numInputs = Osc::kNumInputs;
    context.numFrames = kBlock;
    for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v) {
        Osc& osc = engine->GetVoice(v).GetGranular();
        osc.SetSlotSample(a.get(), 0);
        osc.Reset(false);
        osc.UpdateParameters(context);  // the voice now sounds slot 0
    }
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v)
            engine->GetVoice(v).GetGranular().SetSlotSample(flip ? b.get() : a.get(), 0);
        if (withRestart)
            for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v)
                engine->GetVoice(v).GetGranular().UpdateParameters(context);
        benchmark::ClobberMemory();
    }
    // Time per iteration over 1 % of a 64-frame block at 48 kHz.
    constexpr double kBudgetSeconds = 0.01 * 64.0 / 48000.0;
    state.counters["budget_share"] =
        benchmark::Counter(kBudgetSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_PublishSlotTo16Voices(benchmark::State& state) { PublishSlot(state, false); }
void BM_PublishSlotTo16VoicesAndRestart(benchmark::State& state) { PublishSlot(state, true); }
BENCHMARK(BM_PublishSlotTo16Voices);
BENCHMARK(BM_PublishSlotTo16VoicesAndRestart);

}  // namespace
