#pragma once
#include <cstddef>

#include "basictools/math/Simd.h"

// Direct-form FIR kernel over the vectors of basictools/math/Simd.h (four
// lanes, or eight with AVX2 and FMA), for the zero-latency head of the
// partitioned convolution.
//
// With the taps stored reversed (r[j] = h[taps - 1 - j]) and the input laid out
// as taps - 1 samples of history followed by the block, every output is a dot
// product over a contiguous window: y[n] = sum_j r[j] x[n + j]. A vector holds
// as many consecutive outputs as it has lanes; each tap is broadcast once and
// multiplied into up to eight output vectors, so the inner loop is one
// broadcast, then a load and a multiply-add per vector (eight accumulators in
// every case, see OutputGroup). Outputs that do not
// fill a vector fall back to the scalar sum. No alignment is required; nothing
// allocates.
//
// FilterBest picks the AVX2/FMA build of the kernel (DirectFIRAvx2.cpp) when
// the processor has those instructions, the native four-lane one otherwise.
namespace Quillon::dsp::fir {

// Computes lanes * V outputs starting at out[0] from the window starting at
// x[0], with the taps split into S interleaved partial sums: V * S independent
// accumulators keep the multiply-add units busy (a single chain would wait on
// each add's latency), whatever the number of output vectors.
template <class O, int V, int S>
inline void OutputGroup(const float* reversed, size_t taps, const float* x, float* out) noexcept {
    using Vec = typename O::V;
    constexpr int kLanes = simd::LanesOf<O>();
    Vec acc[S][V];
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            acc[s][v] = O::Set1(0.0f);
    const size_t whole = taps - taps % S;
    for (size_t j = 0; j < whole; j += S) {
#pragma GCC unroll 8
        for (int s = 0; s < S; ++s) {
            const Vec t = O::Set1(reversed[j + s]);
            const float* w = x + j + s;
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v)
                acc[s][v] = simd::MulAdd<O>(t, O::Load(w + kLanes * v), acc[s][v]);
        }
    }
    for (size_t j = whole; j < taps; ++j) {
        const Vec t = O::Set1(reversed[j]);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            acc[0][v] = simd::MulAdd<O>(t, O::Load(x + j + kLanes * v), acc[0][v]);
    }
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
        Vec sum = acc[0][v];
#pragma GCC unroll 8
        for (int s = 1; s < S; ++s)
            sum = O::Add(sum, acc[s][v]);
        O::Store(out + kLanes * v, sum);
    }
}

// out[n] = sum_{j < taps} reversed[j] * x[n + j] for n < frames; x holds
// taps - 1 + frames samples. taps 0 writes zeros. Full groups of eight
// vectors first, then at most one group each of four, two and one vector.
template <class O>
void Filter(const float* reversed, size_t taps, const float* x, float* out, size_t frames) noexcept {
    constexpr size_t kLanes = size_t(simd::LanesOf<O>());
    size_t n = 0;
    for (; n + 8 * kLanes <= frames; n += 8 * kLanes)
        OutputGroup<O, 8, 1>(reversed, taps, x + n, out + n);
    if (n + 4 * kLanes <= frames) {
        OutputGroup<O, 4, 2>(reversed, taps, x + n, out + n);
        n += 4 * kLanes;
    }
    if (n + 2 * kLanes <= frames) {
        OutputGroup<O, 2, 4>(reversed, taps, x + n, out + n);
        n += 2 * kLanes;
    }
    if (n + kLanes <= frames) {
        OutputGroup<O, 1, 8>(reversed, taps, x + n, out + n);
        n += kLanes;
    }
    for (; n < frames; ++n) {
        float sum = 0.0f;
        for (size_t j = 0; j < taps; ++j)
            sum += reversed[j] * x[n + j];
        out[n] = sum;
    }
}

using FilterFunction = void (*)(const float* reversed, size_t taps, const float* x, float* out,
                                size_t frames) noexcept;

// The kernel built for AVX2 and FMA; null when this build has none. Call it
// only where HasAvx2Fma() holds.
extern const FilterFunction kFilterAvx2Fma;
bool HasAvx2Fma() noexcept;

// The fastest kernel this processor runs.
FilterFunction FilterBest() noexcept;

}  // namespace Quillon::dsp::fir
