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

namespace {

// A block of the playing arpeggiator: `held` notes held in "ArpMode" 5 (up and
// down, so the order list is rebuilt over the whole pool), sixteenths at 120
// BPM. Every iteration is one 48-frame block; the clock puts a note start in
// one block of 125, so the figure is the average block. The worst block (the
// note start with the pool sorted) is measured alone below.
struct PlayingRig {
    explicit PlayingRig(uint32_t held) : arp(std::make_unique<Arp>("ArpSeq", nullptr, 1)) {
        arp->Init(kBlock, kRate);
        arp->SetParameter(Arp::kClockSynced, 1.0f);
        arp->SetParameterPlain(Arp::kClockSyncedRate, 3.0f);
        arp->SetParameterPlain(uint32_t(Arp::kFirstOwn) + Arp::kOwnArpSeqMode, 1.0f);
        arp->SetParameterPlain(uint32_t(Arp::kFirstOwn) + Arp::kOwnArpMode, 5.0f);
        context.numFrames = kBlock;
        context.midiIn = &in;
        context.midiOut = &out;
        context.tempo = 120.0f;
        context.isPlaying = 1;
        Run();
        for (uint32_t n = 0; n < held; ++n) {
            const uint8_t on[3] = {uint8_t(0x90 | (n / 128) % 16), uint8_t(n % 128), 100};
            in.Push(Quillon::Processor::MidiEventQueue::kKindMidi, 0, on);
            if (in.count == Quillon::Processor::MidiEventQueue::kCapacity)
                Run();
        }
        Run();
    }
    void Run() {
        out.Clear();
        context.songPosition = float(double(frame) * 2.0 / kRate);
        arp->RunBlock(context);
        in.Clear();
        frame += kBlock;
    }
    std::unique_ptr<Arp> arp;
    Quillon::Processor::MidiEventQueue in;
    Quillon::Processor::MidiEventQueue out;
    Quillon::dsp::ProcessContext context;
    uint64_t frame = 0;
};

void BM_ArpSeqPlayingBlock(benchmark::State& state) {
    PlayingRig rig(uint32_t(state.range(0)));
    RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state)
        rig.Run();
    budget.Report(state);
}
BENCHMARK(BM_ArpSeqPlayingBlock)->Arg(8)->Arg(2048);

// The note start's own work with 2048 notes: the order list rebuilt (sorted,
// then played back down) and one note emitted, against a lean loop that sorts
// 2048 notes and emits one.
void BM_ArpSeqWorstNoteStart(benchmark::State& state) {
    PlayingRig rig(2048);
    for (auto _ : state) {
        rig.arp->BuildNoteOrder();
        benchmark::DoNotOptimize(rig.arp->NoteOrder().data());
    }
}
BENCHMARK(BM_ArpSeqWorstNoteStart);

void BM_ArpSeqSortLean(benchmark::State& state) {
    std::vector<uint8_t> notes(2048);
    for (uint32_t i = 0; i < notes.size(); ++i)
        notes[i] = uint8_t((i * 37) % 128);
    std::vector<uint32_t> order(4096);
    for (auto _ : state) {
        order.resize(notes.size());
        for (uint32_t i = 0; i < notes.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return notes[a] < notes[b]; });
        for (size_t i = order.size(); i-- > 0;)
            order.push_back(order[i]);
        benchmark::DoNotOptimize(notes[order[7]]);
    }
}
BENCHMARK(BM_ArpSeqSortLean);

}  // namespace
