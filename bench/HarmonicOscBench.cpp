// Harmonic oscillator: one voice with 512 partials in stereo (odd/even
// placement) under FM from its own modulation oscillator at 48 kHz, in the
// processor's block of 48 frames and in blocks of 256; the same without FM;
// and, for the ratio, a plain scalar loop over the same 512 partials doing
// the same table reads and FM phase steps (one float increment plus deviation
// per partial and sample, truncated into a 32-bit accumulator, two amplitude
// sums) with nothing else.
// Counter per_partial_sample: time per partial and output sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "synth/extra/HarmonicOsc.h"

namespace {

using namespace Quillon;
using dsp::HarmonicOsc;
using H = HarmonicOsc;

constexpr float kRate = 48000.0f;
constexpr uint32_t kPartials = 512;
constexpr float kF0 = 110.0f;
constexpr float kRatio = 0.25f;  // the top partial at 14.2 kHz: all 512 are rendered

benchmark::Counter PerPartialSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration * kPartials,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void HarmonicVoice(benchmark::State& state, uint32_t block, bool fm) {
    auto osc = std::make_unique<HarmonicOsc>();
    osc->SetParameterPlain(H::kKeyTrack, 1.0f);
    osc->SetParameterPlain(H::kFreq, kF0);
    osc->SetParameterPlain(H::kCoarse, 0.0f);
    osc->SetParameterPlain(H::kFine, 0.0f);
    osc->SetParameterPlain(H::kLimit, 6.0f);
    osc->SetParameterPlain(H::kHarmNb, float(kPartials));
    osc->SetParameterPlain(H::kRatio, kRatio);
    osc->SetParameterPlain(H::kTilt, 0.0f);
    osc->SetParameterPlain(H::kOddEven, 0.0f);
    osc->SetParameter(H::kStereoOdd, 0.2f);
    osc->SetParameter(H::kStereoEven, 0.7f);
    osc->SetParameterPlain(H::kEnableEffect, 0.0f);
    osc->SetParameterPlain(H::kVolume, 0.0f);
    osc->SetParameterPlain(H::kFM, fm ? 1.0f : 0.0f);
    osc->SetParameterPlain(H::kModOscFine, 0.0f);
    osc->Init(block, kRate);
    std::vector<const float*> inputs(H::kNumInputs, nullptr);
    dsp::AlignedFloatVector out(3 * size_t(block), 0.0f);
    float* outs[3] = {out.data(), out.data() + block, out.data() + 2 * block};
    dsp::ProcessContext c;
    c.inputs = inputs.data();
    c.numInputs = H::kNumInputs;
    c.outputs = outs;
    c.numOutputs = 3;
    c.numFrames = block;
    for (int i = 0; i < 20; ++i)
        osc->RunBlock(c);
    if (osc->GetRenderCount() < kPartials || !osc->IsStereoActive())
        state.SkipWithError("not 512 rendered partials in stereo");
    for (auto _ : state) {
        osc->RunBlock(c);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_partial_sample"] = PerPartialSample(block);
}

void BM_HarmonicOsc512StereoFm(benchmark::State& state) { HarmonicVoice(state, uint32_t(state.range(0)), true); }
BENCHMARK(BM_HarmonicOsc512StereoFm)->Arg(48)->Arg(256);

void BM_HarmonicOsc512StereoNoFm(benchmark::State& state) { HarmonicVoice(state, uint32_t(state.range(0)), false); }
BENCHMARK(BM_HarmonicOsc512StereoNoFm)->Arg(48)->Arg(256);

// The reference: per sample and partial, a sine read at the accumulator's top
// 16 bits into two amplitude sums, and an FM phase step.
void BM_PlainScalarAdditiveLoop(benchmark::State& state) {
    const auto block = uint32_t(state.range(0));
    std::vector<float> sine(65537);
    for (uint32_t i = 0; i <= 65536; ++i)
        sine[i] = float(std::sin(2.0 * std::numbers::pi * i / 65536.0));
    std::vector<float> inc(kPartials), depth(kPartials, 1.0f), ampL(kPartials), ampR(kPartials);
    std::vector<uint32_t> phase(kPartials, 0);
    for (uint32_t k = 0; k < kPartials; ++k) {
        inc[k] = kF0 * (1.0f + kRatio * float(k)) * 65536.0f / kRate;
        ampL[k] = 0.5f / float(k + 1);
        ampR[k] = 0.25f / float(k + 1);
    }
    std::vector<float> modulator(block), left(block), right(block);
    const float allowance = 4000.0f * 65536.0f / kRate;
    uint64_t n = 0;
    for (auto _ : state) {
        for (uint32_t t = 0; t < block; ++t, ++n)
            modulator[t] = allowance * float(std::sin(2.0 * std::numbers::pi * kF0 * double(n) / kRate));
        for (uint32_t t = 0; t < block; ++t) {
            const float d = modulator[t];
            float l = 0.0f, r = 0.0f;
            for (uint32_t k = 0; k < kPartials; ++k) {
                const float s = sine[phase[k] >> 16];
                l += ampL[k] * s;
                r += ampR[k] * s;
                const float v = inc[k] + d * depth[k];
                phase[k] += uint32_t(int64_t(v * 65536.0f));
            }
            left[t] = l;
            right[t] = r;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_partial_sample"] = PerPartialSample(block);
}
BENCHMARK(BM_PlainScalarAdditiveLoop)->Arg(48)->Arg(256);

}  // namespace
