#include "dsp/util/RealFFT.h"

#include <fftw3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Quillon::dsp {

// The plans of one transform size, all out of place. Execution goes through
// FFTW's new-array functions, which are thread-safe; a plan made on 16-byte
// aligned arrays only serves arrays of the same alignment, so each transform also
// has an unaligned twin.
struct RealFFT::PlanSet {
    fftwf_plan forward = nullptr;
    fftwf_plan forwardUnaligned = nullptr;
    fftwf_plan inverse = nullptr;  // destroys its input
    fftwf_plan inverseUnaligned = nullptr;
    float inverseScale = 1.0f;

    ~PlanSet() {
        for (fftwf_plan p : {forward, forwardUnaligned, inverse, inverseUnaligned})
            if (p)
                fftwf_destroy_plan(p);
    }
};

namespace {

std::mutex& PlannerMutex() {
    static std::mutex m;
    return m;
}

// Plans live until the process ends (or the library holding this code is
// unloaded): FFT objects of every module share them. When the registry goes,
// FFTW's own planner state and twiddle caches go with it, so unloading the
// engine library leaves nothing behind.
struct PlanRegistryType {
    std::map<uint64_t, std::unique_ptr<RealFFT::PlanSet>> plans;
    ~PlanRegistryType() {
        plans.clear();
        fftwf_cleanup();
    }
};

std::map<uint64_t, std::unique_ptr<RealFFT::PlanSet>>& PlanRegistry() {
    static PlanRegistryType registry;
    return registry.plans;
}

struct FftwArray {
    explicit FftwArray(size_t n) : p(fftwf_alloc_real(n)) {
        if (!p)
            throw std::bad_alloc();
    }
    ~FftwArray() { fftwf_free(p); }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    float* p;
};

const RealFFT::PlanSet* PlansFor(uint64_t n) {
    std::lock_guard<std::mutex> lock(PlannerMutex());
    auto& registry = PlanRegistry();
    if (auto it = registry.find(n); it != registry.end())
        return it->second.get();

    auto set = std::make_unique<RealFFT::PlanSet>();
    // Estimated plans: planning neither runs transforms nor touches the arrays.
    FftwArray real(n + 2), spectrum(n + 2);
    const int size = int(n);
    auto* cplx = reinterpret_cast<fftwf_complex*>(spectrum.p);
    set->forward = fftwf_plan_dft_r2c_1d(size, real.p, cplx, FFTW_ESTIMATE);
    set->forwardUnaligned = fftwf_plan_dft_r2c_1d(size, real.p, cplx, FFTW_ESTIMATE | FFTW_UNALIGNED);
    set->inverse = fftwf_plan_dft_c2r_1d(size, cplx, real.p, FFTW_ESTIMATE);
    set->inverseUnaligned = fftwf_plan_dft_c2r_1d(size, cplx, real.p, FFTW_ESTIMATE | FFTW_UNALIGNED);
    set->inverseScale = 1.0f / float(n);
    if (!set->forward || !set->forwardUnaligned || !set->inverse || !set->inverseUnaligned)
        throw std::runtime_error("RealFFT: planning failed");
    const RealFFT::PlanSet* result = set.get();
    registry.emplace(n, std::move(set));
    return result;
}

inline bool Aligned(const float* p) noexcept { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }

}  // namespace

RealFFT::RealFFT(uint64_t n) { Init(n); }

void RealFFT::Init(uint64_t n) {
    uint32_t order = 1;
    while (order < 30 && (uint64_t(1) << (order + 1)) <= n)
        ++order;
    const uint64_t newLength = uint64_t(1) << order;
    plans = PlansFor(newLength);
    if (work.Size() != newLength + 2)
        work.Resize(newLength + 2);
    length = newLength;
}

void RealFFT::Forward(const float* in, float* out) const noexcept {
    // FFTW's real-to-complex output is exactly the packed layout: N/2 + 1
    // interleaved complex values with zero imaginary parts at DC and Nyquist. An
    // out-of-place forward transform leaves its input alone.
    const bool aligned = Aligned(in) && Aligned(out);
    fftwf_execute_dft_r2c(aligned ? plans->forward : plans->forwardUnaligned, const_cast<float*>(in),
                          reinterpret_cast<fftwf_complex*>(out));
}

void RealFFT::ForwardInPlace(float* data) noexcept {
    std::memcpy(work.Data(), data, sizeof(float) * length);
    fftwf_execute_dft_r2c(Aligned(data) ? plans->forward : plans->forwardUnaligned, work.Data(),
                          reinterpret_cast<fftwf_complex*>(data));
}

void RealFFT::InverseInPlace(float* data) noexcept {
    fftwf_execute_dft_c2r(Aligned(data) ? plans->inverse : plans->inverseUnaligned,
                          reinterpret_cast<fftwf_complex*>(data), work.Data());
    const float scale = plans->inverseScale;
    const float* w = work.Data();
    for (uint64_t i = 0; i < length; ++i)
        data[i] = w[i] * scale;
}

void RealFFT::Inverse(const float* in, float* out) noexcept {
    // The complex-to-real transform overwrites its input: run it on a copy.
    std::memcpy(work.Data(), in, sizeof(float) * (length + 2));
    fftwf_execute_dft_c2r(Aligned(out) ? plans->inverse : plans->inverseUnaligned,
                          reinterpret_cast<fftwf_complex*>(work.Data()), out);
    const float scale = plans->inverseScale;
    for (uint64_t i = 0; i < length; ++i)
        out[i] *= scale;
}

void MultiplySpectra(const AlignedFloatBuffer& a, const AlignedFloatBuffer& b, AlignedFloatBuffer& out) noexcept {
    if (out.Empty() || a.Empty() || b.Empty())
        return;
    const uint64_t n = std::min({a.Size(), b.Size(), out.Size()}) & ~uint64_t(1);
    const float* pa = a.Data();
    const float* pb = b.Data();
    float* po = out.Data();
    for (uint64_t i = 0; i < n; i += 2) {
        const float ar = pa[i], ai = pa[i + 1];
        const float br = pb[i], bi = pb[i + 1];
        po[i] = ar * br - ai * bi;
        po[i + 1] = ai * br + ar * bi;
    }
}

namespace {

#if defined(__SSE2__)
// Two bins of a x b: with a = (ar, ai) and b = (br, bi) per bin,
// (ar br - ai bi, ar bi + ai br) = ar * (br, bi) + ai * (-bi, br).
inline __m128 ComplexProduct(__m128 a, __m128 b) noexcept {
    const __m128 re = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 im = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 swapped = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
    // Sign bit set on the real lanes: -ai bi there, +ai br on the imaginary ones.
    const __m128 negateReal = _mm_castsi128_ps(_mm_set_epi32(0, int(0x80000000u), 0, int(0x80000000u)));
    return _mm_add_ps(_mm_mul_ps(re, b), _mm_xor_ps(_mm_mul_ps(im, swapped), negateReal));
}
#endif

}  // namespace

void MultiplyAccumulateSpectra(const float* a, const float* b, float* acc, uint64_t n) noexcept {
    n &= ~uint64_t(3);
#if defined(__SSE2__)
    for (uint64_t i = 0; i < n; i += 4)
        _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i),
                                          ComplexProduct(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))));
#else
    for (uint64_t i = 0; i < n; i += 2) {
        const float ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
        acc[i] += ar * br - ai * bi;
        acc[i + 1] += ai * br + ar * bi;
    }
#endif
}

void MultiplySpectra(const float* a, const float* b, float* out, uint64_t n) noexcept {
    n &= ~uint64_t(3);
#if defined(__SSE2__)
    for (uint64_t i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i, ComplexProduct(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
#else
    for (uint64_t i = 0; i < n; i += 2) {
        const float ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
        out[i] = ar * br - ai * bi;
        out[i + 1] = ai * br + ar * bi;
    }
#endif
}

}  // namespace Quillon::dsp
