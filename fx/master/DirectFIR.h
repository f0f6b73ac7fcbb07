#pragma once
#include <cstddef>

#include "basictools/math/Simd.h"

// Direct-form FIR kernel over four-lane vectors (basictools/math/Simd.h), for
// the zero-latency head of the partitioned convolution.
//
// With the taps stored reversed (r[j] = h[taps - 1 - j]) and the input laid out
// as taps - 1 samples of history followed by the block, every output is a dot
// product over a contiguous window: y[n] = sum_j r[j] x[n + j]. Four outputs
// share one vector; each tap is broadcast once and multiplied into up to eight
// output vectors, so the inner loop is one broadcast, then a load, a multiply and
// an add per four multiply-adds. Outputs that do not fill a vector fall back
// to the scalar sum. No alignment is required; nothing allocates.
namespace Quillon::dsp::fir {

// Computes 4 * V outputs starting at out[0] from the window starting at x[0].
template <class O, int V>
inline void OutputGroup(const float* reversed, size_t taps, const float* x, float* out) noexcept {
    using Vec = typename O::V;
    Vec acc[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v)
        acc[v] = O::Set1(0.0f);
    for (size_t j = 0; j < taps; ++j) {
        const Vec t = O::Set1(reversed[j]);
        const float* w = x + j;
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
            acc[v] = O::Add(acc[v], O::Mul(t, O::Load(w + 4 * v)));
    }
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v)
        O::Store(out + 4 * v, acc[v]);
}

// out[n] = sum_{j < taps} reversed[j] * x[n + j] for n < frames; x holds
// taps - 1 + frames samples. taps 0 writes zeros.
template <class O>
void Filter(const float* reversed, size_t taps, const float* x, float* out, size_t frames) noexcept {
    size_t n = 0;
    for (; n + 32 <= frames; n += 32)
        OutputGroup<O, 8>(reversed, taps, x + n, out + n);
    if (n + 16 <= frames) {
        OutputGroup<O, 4>(reversed, taps, x + n, out + n);
        n += 16;
    }
    for (; n + 4 <= frames; n += 4)
        OutputGroup<O, 1>(reversed, taps, x + n, out + n);
    for (; n < frames; ++n) {
        float sum = 0.0f;
        for (size_t j = 0; j < taps; ++j)
            sum += reversed[j] * x[n + j];
        out[n] = sum;
    }
}

}  // namespace Quillon::dsp::fir
