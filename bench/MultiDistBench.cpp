// The multi-type distortion at 48 kHz:
// - BM_MultiDistCurve/plain/<id>: ns per sample of each curve's plain shaping
//   as the module runs it (four-wide where the curve has a four-wide form);
//   BM_MultiDistCurve/scalar/<id>: the same curves one sample at a time (the
//   four-wide forms' reference: goal at least 2x slower);
//   BM_MultiDistCurve/antialiased/<id>: the anti-aliased form. Each shapes a
//   block of 1024 samples, a 512-frame block at twice the rate, of a sine
//   peaking at 1.5 (the curves' working range); the *_driven pairs shape a
//   sine peaking at 0.5 x 24 dB, mostly saturated;
// - BM_MultiDist / BM_LeanMultiDist: the whole module in stereo with 512-frame
//   blocks (curve 0, 2x oversampling, plain shaping, 24 dB of drive, make-up
//   on) beside a lean loop doing the same work with fixed gains in the same
//   run (goal: within 1.3x).
// The per-sample figure is the counter "ns_per_sample".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "dsp/framework/AlignedVector.h"
#include "dsp/util/Oversampler.h"
#include "fx/insert/DistortionTools.h"
#include "fx/insert/MultiDist.h"
#include "fx/insert/MultiDistCurves.h"

namespace {

using namespace Quillon;
namespace md = dsp::multidist;

constexpr uint32_t kFrames = 512;
constexpr uint32_t kShaped = 2 * kFrames;
constexpr float kRate = 48000.0f;
constexpr float kDriveDb = 24.0f;

enum class Form { kPlain, kScalar, kAntialiased };
// Peak of the shaped sine: the curves' working range with a little
// saturation, or driven hard (0.5 at 24 dB), where most samples saturate and
// the scalar forms skip their arithmetic.
constexpr float kWorkingPeak = 1.5f;
const float kDrivenPeak = 0.5f * dsp::distortion::DbToGain(kDriveDb);

void PerSample(benchmark::State& state, double samples) {
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A sine at the shaper's rate (200 Hz at 96 kHz).
dsp::AlignedFloatVector SineBlock(float peak) {
    dsp::AlignedFloatVector x(kShaped);
    for (uint32_t i = 0; i < kShaped; ++i)
        x[i] = peak * std::sin(0.0131f * float(i));
    return x;
}

void BM_MultiDistCurve(benchmark::State& state, Form form, float peak) {
    const auto id = uint32_t(state.range(0));
    const dsp::AlignedFloatVector source = SineBlock(peak);
    dsp::AlignedFloatVector work(kShaped);
    md::AntialiasState s{};
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), kShaped * sizeof(float));
        switch (form) {
        case Form::kPlain: md::ShapePlain(id, work.data(), kShaped); break;
        case Form::kScalar: md::ShapePlainScalar(id, work.data(), kShaped); break;
        case Form::kAntialiased: md::ShapeAntialiased(id, work.data(), kShaped, s); break;
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    PerSample(state, kShaped);
}

void AllCurves(benchmark::internal::Benchmark* b) {
    for (uint32_t id = 0; id < md::kNumCurves; ++id)
        b->Arg(id);
}
void FourWideCurves(benchmark::internal::Benchmark* b) {
    for (uint32_t id = 0; id < md::kNumCurves; ++id)
        if (md::HasFourWideForm(id))
            b->Arg(id);
}
BENCHMARK_CAPTURE(BM_MultiDistCurve, plain, Form::kPlain, kWorkingPeak)->Apply(AllCurves);
BENCHMARK_CAPTURE(BM_MultiDistCurve, scalar, Form::kScalar, kWorkingPeak)->Apply(FourWideCurves);
BENCHMARK_CAPTURE(BM_MultiDistCurve, antialiased, Form::kAntialiased, kWorkingPeak)->Apply(AllCurves);
BENCHMARK_CAPTURE(BM_MultiDistCurve, plain_driven, Form::kPlain, kDrivenPeak)->Apply(FourWideCurves);
BENCHMARK_CAPTURE(BM_MultiDistCurve, scalar_driven, Form::kScalar, kDrivenPeak)->Apply(FourWideCurves);

void BM_MultiDist(benchmark::State& state) {
    dsp::MultiDist m("MultiDist");
    m.SetTypeIds({0});
    m.SetParameterPlain(dsp::MultiDist::kDistType, 0.0f);
    m.SetParameterPlain(dsp::MultiDist::kDrive, kDriveDb);
    m.SetParameter(dsp::MultiDist::kAutoComp, 1.0f);
    m.SetParameter(dsp::MultiDist::kConfUpsamp, 1.0f);
    m.SetParameter(dsp::MultiDist::kConfAntiAl, 0.0f);
    m.Init(kFrames, kRate);
    bench::StereoBlockContext io(dsp::MultiDist::kNumInputs, kFrames);
    m.RunBlock(io.context);
    for (auto _ : state) {
        m.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    PerSample(state, 2 * kFrames);
}
BENCHMARK(BM_MultiDist);

// The module's work with its gains fixed: drive, 2x up, curve 0 four-wide,
// down, make-up and output gain.
void BM_LeanMultiDist(benchmark::State& state) {
    bench::StereoBlockContext io(2, kFrames);
    dsp::Oversampler oversampler[2] = {dsp::Oversampler(2, 0, 0), dsp::Oversampler(2, 0, 0)};
    dsp::AlignedFloatVector driven(kFrames), work(kShaped);
    const float drive = dsp::distortion::DbToGain(kDriveDb);
    const float gain = dsp::distortion::DbToGain(md::AutoCompensationDb(0, kDriveDb));
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            for (uint32_t i = 0; i < kFrames; ++i)
                driven[i] = drive * in[i];
            oversampler[c].Upsample(driven.data(), work.data(), kFrames);
            md::ShapeFourWide<simd::NativeOps>(0, work.data(), kShaped);
            oversampler[c].Downsample(work.data(), out, kFrames);
            for (uint32_t i = 0; i < kFrames; ++i)
                out[i] *= gain;
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    PerSample(state, 2 * kFrames);
}
BENCHMARK(BM_LeanMultiDist);

}  // namespace
