// The five-band equaliser, five bells in stereo at 48 kHz with 512-frame
// blocks, beside a lean loop of five cascaded state-variable bells with fixed
// coefficients in the same run:
// - BM_ParamEqSteady: parameters unchanged (goal: within 1.3x the lean loop);
// - BM_ParamEqRamping: one band's cutoff changes every block without
//   smoothing, so its coefficients ramp and its normaliser is recomputed per
//   sample (goal: within 2x the steady block);
// - BM_LeanFiveBells: the reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "dsp/framework/AlignedVector.h"
#include "fx/insert/ParamEq.h"

namespace {

using namespace Quillon;
using Eq = dsp::ParamEq<5u>;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;
constexpr float kCutoffs[5] = {100.0f, 400.0f, 1500.0f, 4000.0f, 10000.0f};
constexpr float kGainsDb[5] = {6.0f, -4.0f, 3.0f, -6.0f, 5.0f};
constexpr float kQ = 1.5f;

struct Io : bench::StereoBlockContext {
    Io() : StereoBlockContext(Eq::kNumInputs, kFrames) {}
};

void SetUpBells(Eq& eq) {
    eq.SetParameter(Eq::kScale, 1.0f);
    for (uint32_t b = 0; b < 5; ++b) {
        eq.SetParameter(Eq::kOn1 + b, 1.0f);
        eq.SetParameterPlain(Eq::kMode1 + b, 4.0f);
        eq.SetParameterPlain(Eq::kCutoff1 + b, kCutoffs[b]);
        eq.SetParameterPlain(Eq::kGain1 + b, kGainsDb[b]);
        eq.SetParameterPlain(Eq::kQ1 + b, kQ);
    }
    eq.Init(kFrames, kRate);
}

void BM_ParamEqSteady(benchmark::State& state) {
    Eq eq("ParamEq");
    SetUpBells(eq);
    Io io;
    for (auto _ : state) {
        eq.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParamEqSteady);

void BM_ParamEqRamping(benchmark::State& state) {
    Eq eq("ParamEq");
    SetUpBells(eq);
    Io io;
    bool up = false;
    for (auto _ : state) {
        up = !up;
        eq.SetParameterPlain(Eq::kCutoff1 + 2, up ? 1600.0f : 1500.0f);
        eq.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParamEqRamping);

void BM_LeanFiveBells(benchmark::State& state) {
    struct Bell {
        float twoRg, g, n, cl, cb, ch;
        float s1[2] = {0.0f, 0.0f}, s2[2] = {0.0f, 0.0f};
    };
    Bell bells[5];
    for (uint32_t b = 0; b < 5; ++b) {
        const float a = std::pow(10.0f, kGainsDb[b] / 40.0f);
        const float q = 1.0f / kQ;
        const float g = std::tan(std::numbers::pi_v<float> * kCutoffs[b] / kRate);
        const float r = q / (2.0f * a);
        bells[b] = {2.0f * r + g, g, 1.0f / ((2.0f * r + g) * g + 1.0f), 1.0f, a * q, 1.0f};
    }
    Io io;
    for (auto _ : state) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const float* in = io.in[ch].data();
            float* out = io.out[ch].data();
            for (Bell& bell : bells) {
                float s1 = bell.s1[ch], s2 = bell.s2[ch];
                for (uint32_t k = 0; k < kFrames; ++k) {
                    const float hp = (in[k] - bell.twoRg * s1 - s2) * bell.n;
                    const float bp = s1 + bell.g * hp;
                    s1 = bp + bell.g * hp;
                    const float lp = s2 + bell.g * bp;
                    s2 = lp + bell.g * bp;
                    out[k] = bell.ch * hp + bell.cb * bp + bell.cl * lp;
                }
                bell.s1[ch] = s1;
                bell.s2[ch] = s2;
                in = out;
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanFiveBells);

}  // namespace
