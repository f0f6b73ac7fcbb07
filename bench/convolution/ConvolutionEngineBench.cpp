// The partitioned convolution engine's pieces beside plain references in the
// same run:
// - the direct head (2048 taps, stereo, blocks of 48 and 64; the AVX2/FMA
//   kernel where the processor has it) against a lean FIR loop written here,
//   and against the machine's multiply-add throughput (BM_MultiplyAddPeak:
//   four lanes, multiply then add; BM_MultiplyAddPeakAvx2Fma: eight lanes,
//   fused; independent accumulators, no loads);
// - one frame of each default stage (FDL: forward transform, M spectral
//   products, inverse transform) against the same transforms and products
//   written plainly over FFTW.
// Counters: "ns_per_frame" for the head (a stereo frame), "ns_per_mac" for the
// peak loop, "us_per_frame" for a stage frame.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fx/master/ConvolutionEngine.h"
#include "fx/master/FDL.h"

namespace {

constexpr size_t kHeadTaps = 2048;  // the default plan's head

std::vector<float> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x)
        v = d(rng);
    return x;
}

benchmark::Counter PerUnit(double unitsPerIteration, double scale) {
    // Time per unit, in the scale given (1e9: nanoseconds).
    return benchmark::Counter(unitsPerIteration / scale,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- head ---

// Args: block. The engine's head, both channels.
void BM_HeadStereo(benchmark::State& state) {
    const auto block = size_t(state.range(0));
    const std::vector<float> irL = Noise(kHeadTaps, 1), irR = Noise(kHeadTaps, 2);
    Quillon::dsp::FIRHead head;
    head.Init(irL, irR, kHeadTaps, block);
    const std::vector<float> inL = Noise(block, 3), inR = Noise(block, 4);
    std::vector<float> outL(block), outR(block);
    for (auto _ : state) {
        head.Filter(0, inL.data(), outL.data(), block);
        head.Filter(1, inR.data(), outR.data(), block);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = PerUnit(double(block), 1e9);
}
BENCHMARK(BM_HeadStereo)->Arg(48)->Arg(64);

// A lean direct-form FIR per channel: history then block in one line, one dot
// product per output.
struct LeanFir {
    LeanFir(const std::vector<float>& ir, size_t block) : reversed(ir.rbegin(), ir.rend()), line(ir.size() - 1 + block) {}
    void Run(const float* in, float* out, size_t frames) {
        const size_t taps = reversed.size();
        std::memcpy(line.data() + taps - 1, in, sizeof(float) * frames);
        for (size_t n = 0; n < frames; ++n) {
            const float* w = line.data() + n;
            float acc = 0.0f;
            for (size_t k = 0; k < taps; ++k)
                acc += reversed[k] * w[k];
            out[n] = acc;
        }
        std::memmove(line.data(), line.data() + frames, sizeof(float) * (taps - 1));
    }
    std::vector<float> reversed;
    std::vector<float> line;
};

void BM_HeadStereoLeanReference(benchmark::State& state) {
    const auto block = size_t(state.range(0));
    LeanFir left(Noise(kHeadTaps, 1), block), right(Noise(kHeadTaps, 2), block);
    const std::vector<float> inL = Noise(block, 3), inR = Noise(block, 4);
    std::vector<float> outL(block), outR(block);
    for (auto _ : state) {
        left.Run(inL.data(), outL.data(), block);
        right.Run(inR.data(), outR.data(), block);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = PerUnit(double(block), 1e9);
}
BENCHMARK(BM_HeadStereoLeanReference)->Arg(48)->Arg(64);

#if defined(__SSE2__)
// The four-lane multiply-add throughput the head's instruction set allows: the
// head's inner loop without its input loads. Each step broadcasts one value
// from a small table (as the head broadcasts a tap) and multiplies it into
// seven independent accumulators (enough to cover the add latency with the
// registers SSE has).
void BM_MultiplyAddPeak(benchmark::State& state) {
    constexpr int kChains = 7;
    constexpr int kSteps = 1024;
    const std::vector<float> table = Noise(kSteps, 7);
    __m128 acc[kChains], x[kChains];
    for (int c = 0; c < kChains; ++c) {
        acc[c] = _mm_setzero_ps();
        x[c] = _mm_set1_ps(1e-3f * float(c + 1));
    }
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            const __m128 t = _mm_set1_ps(table[s]);
#pragma GCC unroll 8
            for (int c = 0; c < kChains; ++c)
                acc[c] = _mm_add_ps(acc[c], _mm_mul_ps(t, x[c]));
        }
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ns_per_mac"] = PerUnit(4.0 * kChains * kSteps, 1e9);
}
BENCHMARK(BM_MultiplyAddPeak);
#endif

#if defined(__x86_64__)
// The same with eight lanes and fused multiply-adds (what the head uses when
// the processor has AVX2 and FMA): eight accumulators, as the head keeps.
__attribute__((target("avx2,fma"))) void MultiplyAddPeakAvx2Fma(benchmark::State& state) {
    constexpr int kChains = 8;
    constexpr int kSteps = 1024;
    const std::vector<float> table = Noise(kSteps, 7);
    __m256 acc[kChains], x[kChains];
    for (int c = 0; c < kChains; ++c) {
        acc[c] = _mm256_setzero_ps();
        x[c] = _mm256_set1_ps(1e-3f * float(c + 1));
    }
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            const __m256 t = _mm256_set1_ps(table[s]);
#pragma GCC unroll 8
            for (int c = 0; c < kChains; ++c)
                acc[c] = _mm256_fmadd_ps(t, x[c], acc[c]);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ns_per_mac"] = PerUnit(8.0 * kChains * kSteps, 1e9);
}
void BM_MultiplyAddPeakAvx2Fma(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        state.SkipWithError("no AVX2 and FMA");
        return;
    }
    MultiplyAddPeakAvx2Fma(state);
}
BENCHMARK(BM_MultiplyAddPeakAvx2Fma);
#endif

// --- stages ---

// Args: N, M (the default plan's stages).
void BM_StageFrame(benchmark::State& state) {
    const auto n = size_t(state.range(0)), m = size_t(state.range(1));
    const std::vector<float> ir = Noise(n * m, 5);
    Quillon::dsp::FDL fdl;
    fdl.Init(ir.data(), ir.size(), n, m, 0);
    const std::vector<float> in = Noise(n, 6);
    std::vector<float> out(n);
    for (size_t i = 0; i < m; ++i)  // every ring slot holds a spectrum
        fdl.PushBlock(in.data(), n);
    for (auto _ : state) {
        fdl.PushBlock(in.data(), n);
        fdl.ReadOutput(out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["us_per_frame"] = PerUnit(1.0, 1e6);
}
BENCHMARK(BM_StageFrame)->Args({1024, 4})->Args({4096, 8})->Args({32768, 8})->Args({65536, 8})->Unit(benchmark::kMicrosecond);

// The same frame written plainly: FFTW real transforms of 2N points, a ring of
// M spectra, complex products summed bin by bin, the scaled second half out.
void BM_StageFramePlainFFTW(benchmark::State& state) {
    const auto n = size_t(state.range(0)), m = size_t(state.range(1));
    const size_t frame = 2 * n, bins = n + 1;
    float* input = fftwf_alloc_real(frame);
    float* time = fftwf_alloc_real(frame);
    fftwf_complex* acc = fftwf_alloc_complex(bins);
    std::vector<fftwf_complex*> irSpectra(m), ring(m);
    for (size_t i = 0; i < m; ++i) {
        irSpectra[i] = fftwf_alloc_complex(bins);
        ring[i] = fftwf_alloc_complex(bins);
    }
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(int(frame), input, ring[0], FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(int(frame), acc, time, FFTW_ESTIMATE);
    const std::vector<float> ir = Noise(n * m, 5);
    for (size_t i = 0; i < m; ++i) {
        std::memset(input, 0, sizeof(float) * frame);
        std::memcpy(input, ir.data() + i * n, sizeof(float) * n);
        fftwf_execute_dft_r2c(forward, input, irSpectra[i]);
        std::memset(ring[i], 0, sizeof(fftwf_complex) * bins);
    }
    std::memset(input, 0, sizeof(float) * frame);
    const std::vector<float> in = Noise(n, 6);
    std::vector<float> out(n);
    size_t head = 0;
    const float scale = 1.0f / float(frame);
    for (auto _ : state) {
        std::memcpy(input, input + n, sizeof(float) * n);
        std::memcpy(input + n, in.data(), sizeof(float) * n);
        fftwf_execute_dft_r2c(forward, input, ring[head]);
        std::memset(acc, 0, sizeof(fftwf_complex) * bins);
        for (size_t i = 0; i < m; ++i) {
            const fftwf_complex* x = ring[(head + i) % m];
            const fftwf_complex* h = irSpectra[i];
            for (size_t k = 0; k < bins; ++k) {
                acc[k][0] += x[k][0] * h[k][0] - x[k][1] * h[k][1];
                acc[k][1] += x[k][0] * h[k][1] + x[k][1] * h[k][0];
            }
        }
        head = (head + m - 1) % m;
        fftwf_execute_dft_c2r(inverse, acc, time);
        for (size_t i = 0; i < n; ++i)
            out[i] = time[n + i] * scale;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["us_per_frame"] = PerUnit(1.0, 1e6);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    for (size_t i = 0; i < m; ++i) {
        fftwf_free(irSpectra[i]);
        fftwf_free(ring[i]);
    }
    fftwf_free(acc);
    fftwf_free(time);
    fftwf_free(input);
}
BENCHMARK(BM_StageFramePlainFFTW)
    ->Args({1024, 4})
    ->Args({4096, 8})
    ->Args({32768, 8})
    ->Args({65536, 8})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
