// Band-limited saw against the naive one, free running and hard-synced, as
// time per sample ("per_sample") at 48 kHz in 48-frame blocks.
//
// BM_SawOscillator: what an oscillator pays per voice and unison copy: the
// phase generator (and, synced, its master's) plus the saw shaper.
// BM_SawShaper: the shaper alone, on generator output rendered beforehand
// (one second of blocks, cycled), so the shaping cost stands out.
// Args: band-limited (0/1), synced (0/1), saw frequency in Hz; a synced saw
// follows a master at 1 / 2.61 of its frequency.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "synth/PolyBlepPhaseGen.h"
#include "synth/PolyBlepSaw.h"

namespace {

using Quillon::dsp::AlignedFloatVector;
using Quillon::dsp::PolyBlepPhaseGen;
using Quillon::dsp::PolyBlepSaw;
using Quillon::dsp::ProcessContext;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr float kMasterRatio = 1.0f / 2.61f;

benchmark::Counter PerSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

ProcessContext Context(const float* const* in, uint32_t numIn, float* const* out, uint32_t numOut) {
    ProcessContext c;
    c.inputs = in;
    c.numInputs = numIn;
    c.outputs = out;
    c.numOutputs = numOut;
    c.numFrames = kBlock;
    return c;
}

// Master generator (synced only), slave generator and saw, wired as an
// oscillator wires them.
struct SawOscillator {
    SawOscillator(bool antiAliased, bool synced, float hz) : synced(synced) {
        for (auto* g : {&master, &generator})
            g->SetParameter(PolyBlepPhaseGen::kOn, 1.0f);
        master.SetParameter(PolyBlepPhaseGen::kHSMaster, 1.0f);
        master.SetParameterPlain(PolyBlepPhaseGen::kFrequency, hz * kMasterRatio);
        generator.SetParameter(PolyBlepPhaseGen::kHSSlave, synced ? 1.0f : 0.0f);
        generator.SetParameterPlain(PolyBlepPhaseGen::kFrequency, hz);
        saw.SetParameter(PolyBlepSaw::kOn, 1.0f);
        saw.SetParameter(PolyBlepSaw::kHSSlave, synced ? 1.0f : 0.0f);
        saw.SetParameter(PolyBlepSaw::kAAOn, antiAliased ? 1.0f : 0.0f);
        for (auto* m : {static_cast<Quillon::dsp::Module*>(&master), static_cast<Quillon::dsp::Module*>(&generator),
                        static_cast<Quillon::dsp::Module*>(&saw)})
            m->Init(kBlock, kRate);
        for (size_t c = 0; c < 5; ++c) {
            masterBuffers[c].assign(kBlock, 0.0f);
            buffers[c].assign(kBlock, 0.0f);
            masterOut[c] = masterBuffers[c].data();
            out[c] = buffers[c].data();
        }
        wave.assign(kBlock, 0.0f);
        waveOut[0] = wave.data();
        generatorIn = {masterOut[2], masterOut[3], masterOut[4], nullptr};
        for (size_t c = 0; c < 5; ++c)
            shaperIn[c] = out[c];
    }
    void Block() {
        if (synced)
            master.RunBlock(Context(nullptr, 0, masterOut.data(), 5));
        generator.RunBlock(Context(generatorIn.data(), synced ? 3 : 0, out.data(), 5));
        saw.RunBlock(Context(shaperIn.data(), 5, waveOut.data(), 1));
    }

    bool synced;
    PolyBlepPhaseGen master{"PolyBlepPhaseGen"};
    PolyBlepPhaseGen generator{"PolyBlepPhaseGen"};
    PolyBlepSaw saw{"PolyBlepSaw"};
    std::array<AlignedFloatVector, 5> masterBuffers, buffers;
    std::array<float*, 5> masterOut{}, out{};
    std::array<const float*, 4> generatorIn{};
    std::array<const float*, 5> shaperIn{};
    AlignedFloatVector wave;
    std::array<float*, 1> waveOut{};
};

void BM_SawOscillator(benchmark::State& state) {
    SawOscillator osc(state.range(0) != 0, state.range(1) != 0, float(state.range(2)));
    for (auto _ : state) {
        osc.Block();
        benchmark::DoNotOptimize(osc.wave.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}

void BM_SawShaper(benchmark::State& state) {
    const bool antiAliased = state.range(0) != 0, synced = state.range(1) != 0;
    // One second of generator output, then the shaper alone over it.
    SawOscillator source(antiAliased, synced, float(state.range(2)));
    constexpr size_t kBlocks = 1000;
    std::vector<std::array<AlignedFloatVector, 5>> recorded(kBlocks);
    for (auto& blocks : recorded) {
        source.Block();
        for (size_t c = 0; c < 5; ++c)
            blocks[c] = source.buffers[c];
    }
    PolyBlepSaw saw("PolyBlepSaw");
    saw.SetParameter(PolyBlepSaw::kOn, 1.0f);
    saw.SetParameter(PolyBlepSaw::kHSSlave, synced ? 1.0f : 0.0f);
    saw.SetParameter(PolyBlepSaw::kAAOn, antiAliased ? 1.0f : 0.0f);
    saw.Init(kBlock, kRate);
    AlignedFloatVector wave(kBlock, 0.0f);
    float* out[1] = {wave.data()};
    size_t next = 0;
    for (auto _ : state) {
        const auto& b = recorded[next];
        next = next + 1 == kBlocks ? 0 : next + 1;
        const float* in[5] = {b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data()};
        saw.RunBlock(Context(in, 5, out, 1));
        benchmark::DoNotOptimize(wave.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}

void SawArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"aa", "sync", "hz"});
    for (const int64_t hz : {440, 5000})
        for (const int64_t sync : {0, 1})
            for (const int64_t aa : {0, 1})
                b->Args({aa, sync, hz});
}
BENCHMARK(BM_SawOscillator)->Apply(SawArgs);
BENCHMARK(BM_SawShaper)->Apply(SawArgs);

}  // namespace
