// The virtual-analog oscillator per voice against lean loops of the same
// work, as time per voice-sample ("per_sample") at 48 kHz in 48-frame blocks.
//
// BM_VA3OscThreeSaws/copies: three rising saws at 0 dB (220 Hz, a fifth and an
// octave above), noise off, unison with 1 or 8 copies (detune spread, stereo
// 1): the whole module as a voice runs it, Unison included.
// BM_ReferenceThreeSaws/postFilter: the lean form of that work. 0: one loop
// renders three band-limited saws (the same four-sample residual on each side
// of every wrap, scalar) and sums them into two outputs. 1: the same saws block
// by block, each through the 9-tap post filter the oscillator applies to every
// waveform but the sine, then mixed: exactly the oscillator's work at unison
// off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "synth/PolyBlepKernels.h"
#include "synth/PolyBlepPostFilter.h"
#include "synth/VA3Osc.h"

namespace {

using Quillon::dsp::AlignedFloatVector;
using Quillon::dsp::PolyBlepPostFilter;
using Quillon::dsp::ProcessContext;
using Quillon::dsp::VA3Osc;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr float kNote = 220.0f;
constexpr float kIntervals[3] = {1.0f, 1.4983071f, 2.0f};  // unison, fifth, octave

benchmark::Counter PerSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The synth engine's mapping of the ranges the patch uses.
void Patch(VA3Osc& osc, uint32_t copies) {
    constexpr uint32_t kLinear = 1, kExponential = 4;
    for (uint32_t k = 0; k < 3; ++k) {
        osc.RedefineParameter(VA3Osc::kOsc1Range + k, kLinear, false, -36.0f, 36.0f, 0.0f, 0.0f);
        osc.RedefineParameter(VA3Osc::kOsc1Volume + k, kExponential, false, -70.0f, 0.0f, -1.5f, 0.0f);
        osc.SetParameterPlain(VA3Osc::kOsc1Volume + k, 0.0f);
        osc.SetParameterPlain(VA3Osc::kOsc1Wave + k, float(VA3Osc::kSawUp));
    }
    osc.RedefineParameter(VA3Osc::kNoiseGain, kExponential, false, -70.0f, 0.0f, -1.5f, 0.0f);
    osc.RedefineParameter(VA3Osc::kCoarseTune, kLinear, false, -24.0f, 24.0f, 0.0f, 0.0f);
    osc.SetParameterPlain(VA3Osc::kCoarseTune, 0.0f);
    osc.SetParameterPlain(VA3Osc::kOsc1Range, 0.0f);
    osc.SetParameterPlain(VA3Osc::kOsc2Range, 7.0f);
    osc.SetParameterPlain(VA3Osc::kOsc3Range, 12.0f);
    osc.SetParameterPlain(VA3Osc::kFreq, kNote);
    for (uint32_t id : {VA3Osc::kKeyTrack, VA3Osc::kOsc2Key, VA3Osc::kOsc3Key})
        osc.SetParameter(id, 1.0f);
    osc.SetParameterPlain(VA3Osc::kUnisonVoices, float(copies));
    osc.SetParameter(VA3Osc::kUnisonDetune, 0.3f);
    osc.SetParameter(VA3Osc::kUnisonStereo, 1.0f);
}

void BM_VA3OscThreeSaws(benchmark::State& state) {
    const auto copies = uint32_t(state.range(0));
    VA3Osc osc("VA3Osc", 1);
    Patch(osc, copies);
    osc.Init(kBlock, kRate);
    AlignedFloatVector left(kBlock), right(kBlock), modulator(kBlock);
    float* outs[3] = {left.data(), right.data(), modulator.data()};
    ProcessContext c;
    c.outputs = outs;
    c.numOutputs = 3;
    c.numFrames = kBlock;
    // Past the levels' and the unison's settling.
    for (int i = 0; i < 1000; ++i)
        osc.RunBlock(c);
    for (auto _ : state) {
        osc.RunBlock(c);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
    state.counters["paths"] = double(osc.GetRenderedPaths());
}
BENCHMARK(BM_VA3OscThreeSaws)->Arg(1)->Arg(8);

// Three band-limited saws, scalar per frame: the naive 2 phi - 1 plus the
// residual of the wrap behind (distance phi / increment) and ahead
// ((1 - phi) / increment) when within two samples.
struct LeanSaw {
    float phase = 0.0f;
    float increment = 0.0f;
    float reciprocal = 0.0f;
    float Next() noexcept {
        phase += increment;
        if (phase >= 1.0f)
            phase -= 1.0f;
        float y = 2.0f * phase - 1.0f;
        const float since = phase * reciprocal;
        const float until = (1.0f - phase) * reciprocal;
        if (since < 2.0f)
            y -= Quillon::dsp::polyblep::PolyBlepResidual(since);
        if (until < 2.0f)
            y += Quillon::dsp::polyblep::PolyBlepResidual(until);
        return y;
    }
};

// The post filter over one block: a window of the last eight inputs and the
// block, the symmetric taps paired (five products per output).
struct LeanPostFilter {
    std::array<float, 8 + kBlock> window{};
    void Run(float* x) noexcept {
        std::copy_n(x, kBlock, window.data() + 8);
        const auto& h = PolyBlepPostFilter::kCoefficients;
        const float* w = window.data() + 8;
        for (uint32_t i = 0; i < kBlock; ++i) {
            const float* p = w + i;  // p[0] the newest input, p[-8] the oldest
            x[i] = h[4] * p[-4] + h[0] * (p[0] + p[-8]) + h[1] * (p[-1] + p[-7]) + h[2] * (p[-2] + p[-6]) +
                   h[3] * (p[-3] + p[-5]);
        }
        std::copy_n(window.data() + kBlock, 8, window.data());
    }
};

void BM_ReferenceThreeSaws(benchmark::State& state) {
    const bool postFilter = state.range(0) != 0;
    std::array<LeanSaw, 3> saws;
    std::array<LeanPostFilter, 3> filters;
    for (size_t k = 0; k < 3; ++k) {
        saws[k].increment = kNote * kIntervals[k] / kRate;
        saws[k].reciprocal = 1.0f / saws[k].increment;
    }
    AlignedFloatVector left(kBlock), right(kBlock), wave(kBlock);
    const float level = 1.0f;
    for (auto _ : state) {
        if (!postFilter) {
            for (uint32_t i = 0; i < kBlock; ++i) {
                const float sum = saws[0].Next() + saws[1].Next() + saws[2].Next();
                left[i] = sum * level;
                right[i] = sum * level;
            }
        } else {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            for (size_t k = 0; k < 3; ++k) {
                for (uint32_t i = 0; i < kBlock; ++i)
                    wave[i] = saws[k].Next();
                filters[k].Run(wave.data());
                for (uint32_t i = 0; i < kBlock; ++i) {
                    left[i] += wave[i] * level;
                    right[i] += wave[i] * level;
                }
            }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_ReferenceThreeSaws)->Arg(0)->Arg(1);

}  // namespace
