// Figures for the shared DSP utilities, reported as time per sample at the base
// rate ("per_sample" counter).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dsp/framework/Generator.h"
#include "dsp/util/Oversampler.h"

namespace {

using Quillon::dsp::IGenerator;
using Quillon::dsp::Oversampler;
using Quillon::dsp::ProcessContext;

// Times an oversampler and a phase generator on fixed input and reports the result per sample.
// Objects and buffers are built ahead of the timed loop and kept for the whole run, so their state
// carries over between blocks. The generator run sends 16 differently set voices through one
// shared context, then moves the song position on by a block.
constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz

benchmark::Counter PerSample(double samplesPerIteration) {
    // The counter is first a rate over all iterations, and kInvert turns it into seconds per
    // sample: 480 ns for an iteration of 48 samples shows as 10 ns.
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<float> TestSignal(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = 0.5f * std::sin(0.05f * float(i));
    return x;
}

// Args: factor. Up then down again, one block of kBlock base-rate samples.
void BM_OversamplerRoundTrip(benchmark::State& state) {
    const auto factor = uint32_t(state.range(0));
    Oversampler os(factor, 0, kBlock);
    const auto in = TestSignal(kBlock);
    // The fast buffer holds factor samples for each base-rate one, 96 or 384 here, while the count
    // passed to both calls stays in base-rate samples.
    std::vector<float> up(kBlock * factor), out(kBlock);
    for (auto _ : state) {
        os.Upsample(in.data(), up.data(), kBlock);
        os.Downsample(up.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_OversamplerRoundTrip)->Arg(2)->Arg(8);

void BM_OversamplerUpsample(benchmark::State& state) {
    const auto factor = uint32_t(state.range(0));
    Oversampler os(factor, 0, kBlock);
    const auto in = TestSignal(kBlock);
    std::vector<float> up(kBlock * factor);
    for (auto _ : state) {
        os.Upsample(in.data(), up.data(), kBlock);
        benchmark::DoNotOptimize(up.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_OversamplerUpsample)->Arg(2)->Arg(8);

void BM_OversamplerDownsample(benchmark::State& state) {
    const auto factor = uint32_t(state.range(0));
    Oversampler os(factor, 0, kBlock);
    // The input is at the high rate, so it has to be kBlock * factor long to yield kBlock outputs.
    const auto in = TestSignal(kBlock * factor);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        os.Downsample(in.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_OversamplerDownsample)->Arg(2)->Arg(8);

// An LFO-shaped generator: a sine of the phase, written per step.
class SineLfo final : public IGenerator {
public:
    SineLfo() : IGenerator("Lfo", 3, 2) {}
    bool Generate(const ProcessContext& context) override {
        // The phase is in cycles: a whole unit is one full turn of the sine.
        const float* phase = GetPhaseBuffer();
        for (uint32_t i = 0; i < context.numFrames; ++i)
            out[i] = std::sin(6.2831855f * phase[i]);
        return true;
    }
    // Holds one block, so numFrames must not exceed kBlock.
    float out[kBlock] = {};
};

// Args: synced (0/1), swing on (0/1). Sixteen voices, one block each per iteration,
// as the per-voice cloner runs them; per_sample is per frame of all 16 voices.
void BM_GeneratorLfo16Voices(benchmark::State& state) {
    const bool synced = state.range(0) != 0;
    const bool swing = state.range(1) != 0;
    std::vector<SineLfo> voices(16);
    for (size_t v = 0; v < voices.size(); ++v) {
        SineLfo& lfo = voices[v];
        lfo.SetParameterPlain(IGenerator::kMode, 1.0f);
        lfo.SetParameterPlain(IGenerator::kMidiSync, synced ? 1.0f : 0.0f);
        // The settings differ by voice so that the voices do not move in step: unsynced rates run
        // from 0.5 to 6.05 and start phases from 0 to 300.
        lfo.SetParameterPlain(IGenerator::kRateUnSynced, 0.5f + float(v) * 0.37f);
        lfo.SetParameterPlain(IGenerator::kRateSynced, float(3 + v % 5));
        lfo.SetParameterPlain(IGenerator::kPhaseInit, float(v) * 20.0f);
        lfo.SetParameterPlain(IGenerator::kSwing, swing ? 62.0f : 50.0f);
        lfo.Init(kBlock, 48000.0f);
    }
    ProcessContext context;
    context.numFrames = kBlock;
    context.tempo = 128.0f;
    context.isPlaying = 1;
    for (auto _ : state) {
        for (SineLfo& lfo : voices) {
            lfo.RunBlock(context);
            benchmark::DoNotOptimize(lfo.out);
        }
        // One block at 128 beats per minute is about 0.00213 beats. It is added after all the
        // voices have run, so they share one position, and the 128 has to match context.tempo.
        context.songPosition += float(128.0 / 60.0 / 48000.0 * kBlock);
    }
    state.counters["per_sample"] = PerSample(kBlock);
    state.counters["per_voice_sample"] = PerSample(16.0 * kBlock);
}
BENCHMARK(BM_GeneratorLfo16Voices)->Args({0, 0})->Args({1, 0})->Args({1, 1});

}  // namespace
