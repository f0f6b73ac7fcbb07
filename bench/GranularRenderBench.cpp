// The granular sample oscillator's two sources against bare loops of the same
// reads, per voice block of 64 frames at 48 kHz ("per_sample": time per
// output frame).
//
// BM_GranularPlayerUnison8: the sample player with eight unison heads on a
// stereo sample (16 read heads), a forward loop with a full cross-fade; the
// whole Process (grain clock, unison, eight modulation oscillators at their
// -70 dB default, tone filter, gain and pan). BM_GranularPlayerFm: one
// stereo head with full FM from its modulation oscillator (the FM effect
// forces the unison off, so FM never meets eight heads).
// BM_ReferenceLoopHeads/heads: a bare linear-interpolation loop over the
// same number of heads (a wrap test, interpolation, a gain per output).
//
// BM_GranularGaussianGrains: one voice holding 257 grains ("MaxGrains" 256,
// a 250 Hz clock, 1 s grains, the Gaussian envelope); the whole Process.
// BM_ReferenceGrains: a bare interpolate-and-gain loop over 257 segments of
// the same sample (double positions, two reads per side, one gain).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "samples/SmartSampleData.h"
#include "synth/Unison.h"
#include "synth/extra/SampleGranularOsc.h"

namespace {

using Quillon::dsp::AlignedFloatVector;
using Quillon::dsp::ProcessContext;
using Quillon::dsp::SampleGranularOsc;
using Quillon::dsp::SmartSampleData;
using Osc = SampleGranularOsc;

constexpr uint32_t kBlock = 64;
constexpr float kRate = 48000.0f;
constexpr uint32_t kFrames = 96000;

benchmark::Counter PerSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::shared_ptr<SmartSampleData> StereoSample() {
    AlignedFloatVector left(kFrames), right(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        left[i] = std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * float(i) / kRate);
        right[i] = std::sin(2.0f * std::numbers::pi_v<float> * 660.0f * float(i) / kRate);
    }
    return std::make_shared<SmartSampleData>(std::move(left), std::move(right), SmartSampleData::Instrument{},
                                             kRate);
}

struct Voice {
    explicit Voice(const std::shared_ptr<SmartSampleData>& sample) : sample(sample), osc(std::make_unique<Osc>()) {
        for (auto& o : out)
            o.assign(kBlock, 0.0f);
        for (uint32_t c = 0; c < 3; ++c)
            outPtr[c] = out[c].data();
        osc->Init(kBlock, kRate);
        osc->SetRandomSeed(3);
        osc->SetSlotSample(sample.get(), 0);
        osc->SetParameterPlain(Osc::kKeyTrack, 1.0f);
        osc->SetParameterPlain(Osc::kFreq, 300.0f);
    }
    void Start() {
        osc->Reset(false);
        context.inputs = inputs.data();
        context.numInputs = Osc::kNumInputs;
        context.outputs = outPtr;
        context.numOutputs = 3;
        context.numFrames = kBlock;
    }
    void Block() { osc->RunBlock(context); }

    std::shared_ptr<SmartSampleData> sample;
    std::unique_ptr<Osc> osc;
    std::vector<const float*> inputs = std::vector<const float*>(Osc::kNumInputs, nullptr);
    std::array<AlignedFloatVector, 3> out;
    float* outPtr[3] = {};
    ProcessContext context;
};

void LoopWithCrossFade(Osc& osc) {
    osc.SetParameterPlain(Osc::kSlot1LoopOn, 1.0f);
    osc.SetParameter(Osc::kSlot1LoopStart, 0.3f);
    osc.SetParameter(Osc::kSlot1LoopStop, 0.31f);  // a 20 ms loop: the cross-fade is always running
    osc.SetParameter(Osc::kSlot1CrossFade, 1.0f);
}

void BM_GranularPlayerUnison8(benchmark::State& state) {
    Voice voice(StereoSample());
    LoopWithCrossFade(*voice.osc);
    voice.osc->SetParameterPlain(Osc::kFXOn, 1.0f);
    voice.osc->SetParameterPlain(Osc::kFXType, 1.0f);
    voice.osc->SetParameterPlain(Quillon::dsp::Unison::kVoices, 8.0f);
    voice.Start();
    for (int b = 0; b < 100; ++b)  // the stack has faded in
        voice.Block();
    for (auto _ : state) {
        voice.Block();
        benchmark::DoNotOptimize(voice.out[0].data());
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_GranularPlayerUnison8);

void BM_GranularPlayerFm(benchmark::State& state) {
    Voice voice(StereoSample());
    LoopWithCrossFade(*voice.osc);
    voice.osc->SetParameterPlain(Osc::kFXOn, 1.0f);
    voice.osc->SetParameterPlain(Osc::kFXType, 4.0f);
    voice.osc->SetParameterPlain(Osc::kFMAmount, 1.0f);
    voice.Start();
    for (auto _ : state) {
        voice.Block();
        benchmark::DoNotOptimize(voice.out[0].data());
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_GranularPlayerFm);

// Heads looping over the same 20 ms as the player, linear interpolation, one
// gain per output.
void BM_ReferenceLoopHeads(benchmark::State& state) {
    const auto sample = StereoSample();
    const auto heads = uint32_t(state.range(0));
    const double loopStart = 28799.0, loopEnd = 29759.0;
    std::vector<double> position(heads * 2), increment(heads * 2);
    for (uint32_t h = 0; h < heads * 2; ++h) {
        position[h] = loopStart + 37.0 * h;
        increment[h] = 1.1467 * (1.0 + 0.003 * h);
    }
    AlignedFloatVector left(kBlock), right(kBlock);
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (uint32_t h = 0; h < heads * 2; ++h) {
            const float* x = (h & 1) ? sample->GetRight() : sample->GetLeft();
            float* out = (h & 1) ? right.data() : left.data();
            const float gain = 0.5f;
            double p = position[h];
            const double inc = increment[h];
            for (uint32_t t = 0; t < kBlock; ++t) {
                const auto i = int64_t(p);
                const auto f = float(p - double(i));
                out[t] += gain * (x[i] + (x[i + 1] - x[i]) * f);
                p += inc;
                if (p >= loopEnd)
                    p -= loopEnd - loopStart;
            }
            position[h] = p;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_ReferenceLoopHeads)->Arg(1)->Arg(8);

void BM_GranularGaussianGrains(benchmark::State& state) {
    Voice voice(StereoSample());
    Osc& osc = *voice.osc;
    osc.SetParameterPlain(Osc::kGranularOn, 1.0f);
    osc.SetParameterPlain(Osc::kEnvelope, 3.0f);
    osc.SetParameterPlain(Osc::kGrainSizeAbsolute, 1000.0f);
    osc.SetParameterPlain(Osc::kMaxGrains, 9.0f);
    osc.SetParameterPlain(Osc::kRandomDensity, 0.0f);
    osc.SetParameterPlain(Osc::kRandomStart, 0.0f);
    osc.SetParameterPlain(Osc::kPanMode, 0.0f);
    osc.SetParameterPlain(Osc::kFirstGrainClockId + Quillon::dsp::IGenerator::kRateUnSynced, 250.0f);
    voice.Start();
    for (int b = 0; b < 1000; ++b)  // about 1.3 s: the pool is full
        voice.Block();
    for (auto _ : state) {
        voice.Block();
        benchmark::DoNotOptimize(voice.out[0].data());
    }
    state.counters["grains"] = osc.GetGrainPool(0).GetActiveCount();
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_GranularGaussianGrains);

void BM_ReferenceGrains(benchmark::State& state) {
    const auto sample = StereoSample();
    constexpr uint32_t kGrains = 257;
    std::vector<double> position(kGrains);
    for (uint32_t g = 0; g < kGrains; ++g)
        position[g] = 100.0 + 300.0 * g;
    AlignedFloatVector left(kBlock), right(kBlock);
    const float* xl = sample->GetLeft();
    const float* xr = sample->GetRight();
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (uint32_t g = 0; g < kGrains; ++g) {
            double p = position[g];
            const float gain = 0.01f;
            for (uint32_t t = 0; t < kBlock; ++t) {
                const auto i = int64_t(p);
                const auto f = float(p - double(i));
                left[t] += gain * (xl[i] + (xl[i + 1] - xl[i]) * f);
                right[t] += gain * (xr[i] + (xr[i + 1] - xr[i]) * f);
                p += 1.1467;
            }
            position[g] = p < 90000.0 ? p : 100.0;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_ReferenceGrains);

}  // namespace
