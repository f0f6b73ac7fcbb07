// Arpeggiator/sequencer parameter update at 48 kHz, blocks of 48: a block in
// which nothing changed, and a block after a full refresh (every record counts
// as changed: the first block after Init or a preset). The reference is a lean
// loop doing the arithmetic of the effective step values alone (6 lanes x 16
// steps: knob plus deviation times amount, clamped, through the lane's
// mapping), the work a refresh must at least do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>

#include "arpseq/ArpSeq.h"
#include "bench/RealTimeBudget.h"
#include "dsp/framework/MidiEventQueue.h"

namespace {

using Arp = Quillon::engine::ArpSeq<16>;
using Quillon::bench::RealTimeBudget;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr double kBlockSeconds = kBlock / double(kRate);

struct Rig {
    Rig() : arp(std::make_unique<Arp>("ArpSeq", nullptr, 1)) {
        arp->Init(kBlock, kRate);
        context.numFrames = kBlock;
        context.midiIn = &in;
        context.midiOut = &out;
        // A pattern with deviations on every lane.
        for (uint32_t lane = 1; lane < Arp::kNumLanes; ++lane) {
            arp->SetParameter(uint32_t(Arp::kFirstOwn) + Arp::kOwnRandomAmount + lane, 0.5f);
            for (uint32_t s = 0; s < 16; ++s)
                arp->SetParameter(uint32_t(Arp::kFirstOwn) + Arp::kOwnLaneValues + 32 * lane + 16 + s, 0.25f + 0.03f * s);
        }
        arp->RunBlock(context);
    }
    std::unique_ptr<Arp> arp;
    Quillon::Processor::MidiEventQueue in;
    Quillon::Processor::MidiEventQueue out;
    Quillon::dsp::ProcessContext context;
};

void BM_ArpSeqUpdateUnchanged(benchmark::State& state) {
    Rig rig;
    RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.arp->UpdateParameters(rig.context));
        rig.arp->SetAllParametersChanged(false);
    }
    budget.Report(state);
}
BENCHMARK(BM_ArpSeqUpdateUnchanged);

void BM_ArpSeqUpdateRefreshAll(benchmark::State& state) {
    Rig rig;
    RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        rig.arp->refreshAllParameters = 1;
        benchmark::DoNotOptimize(rig.arp->UpdateParameters(rig.context));
        rig.arp->refreshAllParameters = 0;
        rig.arp->SetAllParametersChanged(false);
    }
    budget.Report(state);
}
BENCHMARK(BM_ArpSeqUpdateRefreshAll);

// The effective step values alone: normalised knob + deviation x amount,
// clamped, mapped to the plain value (linear here, as most lanes are).
void BM_ArpSeqEffectiveStepsLean(benchmark::State& state) {
    std::array<std::array<float, 16>, 6> knob{}, deviation{}, effective{};
    std::array<float, 6> amount{}, lo{}, hi{};
    for (uint32_t l = 0; l < 6; ++l) {
        amount[l] = 0.5f;
        lo[l] = -1.0f;
        hi[l] = 1.0f;
        for (uint32_t s = 0; s < 16; ++s) {
            knob[l][s] = 0.5f;
            deviation[l][s] = 0.25f + 0.03f * s;
        }
    }
    RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        benchmark::DoNotOptimize(knob.data());
        for (uint32_t l = 0; l < 6; ++l)
            for (uint32_t s = 0; s < 16; ++s) {
                const float n = std::clamp(knob[l][s] + deviation[l][s] * amount[l], 0.0f, 1.0f);
                effective[l][s] = lo[l] + (hi[l] - lo[l]) * n;
            }
        benchmark::DoNotOptimize(effective.data());
        benchmark::ClobberMemory();
    }
    budget.Report(state);
}
BENCHMARK(BM_ArpSeqEffectiveStepsLean);

}  // namespace
