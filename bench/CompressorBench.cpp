// The compressor, stereo at 48 kHz with 512-frame blocks, threshold -20 dB,
// ratio 4, 1 ms attack, 100 ms release, 2 dB knee, make-up on, fully wet;
// beside a lean feed-forward loop in the same run (level, log, hard-knee gain
// computer, attack/release step, exp, multiply):
// - BM_Compressor/linked:{0,1}/lookahead:{0,1}: the module (look-ahead 5 ms);
// - BM_LeanCompressor/linked:{0,1}: the reference, one detector for both
//   channels or one per channel.
// Goal: each compressor case within 1.3x of the lean loop with the same
// linking.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "bench/StereoBlockContext.h"
#include "fx/insert/Compressor.h"

namespace {

using namespace Quillon;
using dsp::Compressor;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;
constexpr float kThresholdDb = -20.0f;
constexpr float kRatio = 4.0f;

struct Io : bench::StereoBlockContext {
    Io() : StereoBlockContext(Compressor::kNumInputs, kFrames) {}
};

void BM_Compressor(benchmark::State& state) {
    Compressor c("Compressor");
    c.SetParameter(Compressor::kWet, 1.0f);
    c.SetParameterPlain(Compressor::kOutputGain, 0.0f);
    c.SetParameterPlain(Compressor::kThreshold, kThresholdDb);
    c.SetParameterPlain(Compressor::kRatio, kRatio);
    c.SetParameterPlain(Compressor::kKneeWidth, 2.0f);
    c.SetParameterPlain(Compressor::kMakeup, 1.0f);
    c.SetParameterPlain(Compressor::kAttack, 1.0f);
    c.SetParameterPlain(Compressor::kRelease, 100.0f);
    c.SetParameter(Compressor::kStereoMode, state.range(0) ? 1.0f : 0.0f);
    c.SetParameter(Compressor::kLookaheadEnable, state.range(1) ? 1.0f : 0.0f);
    c.SetParameterPlain(Compressor::kLookaheadTimeMs, 5.0f);
    c.Init(kFrames, kRate);
    Io io;
    for (auto _ : state) {
        c.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Compressor)->ArgNames({"linked", "lookahead"})->ArgsProduct({{1, 0}, {0, 1}});

void BM_LeanCompressor(benchmark::State& state) {
    const bool linked = state.range(0) != 0;
    const float attack = 1.0f - std::exp(-1.0f / (0.001f * kRate));
    const float release = 1.0f - std::exp(-1.0f / (0.1f * kRate));
    const float slope = 1.0f / kRatio - 1.0f;
    float reduction[2] = {0.0f, 0.0f};
    Io io;
    for (auto _ : state) {
        const uint32_t detectors = linked ? 1 : 2;
        for (uint32_t d = 0; d < detectors; ++d) {
            const float* l = io.in[0].data();
            const float* r = io.in[1].data();
            const float* x = io.in[d].data();
            float* outA = io.out[d].data();
            float* outB = io.out[1].data();
            float s = reduction[d];
            for (uint32_t k = 0; k < kFrames; ++k) {
                const float level = linked ? std::max(std::fabs(l[k]), std::fabs(r[k])) : std::fabs(x[k]);
                const float db = 20.0f * std::log10(std::max(level, 1e-7f));
                const float target = db > kThresholdDb ? -(db - kThresholdDb) * slope : 0.0f;
                s += (target - s) * (target > s ? attack : release);
                const float g = std::exp2(-s * 0.1660964f);
                if (linked) {
                    outA[k] = l[k] * g;
                    outB[k] = r[k] * g;
                } else {
                    outA[k] = x[k] * g;
                }
            }
            reduction[d] = s;
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanCompressor)->ArgName("linked")->Arg(1)->Arg(0);

}  // namespace
