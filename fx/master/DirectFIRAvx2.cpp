// The head's FIR kernel built a second time for AVX2 and FMA (this file alone
// is compiled with those instructions; see CMakeLists.txt). It instantiates
// nothing but the eight-lane kernel, so no shared inline code is emitted here
// with instructions the baseline lacks.
#include "fx/master/DirectFIR.h"

namespace Quillon::dsp::fir {

#if defined(__AVX2__) && defined(__FMA__)
namespace {
void FilterAvx2FmaImpl(const float* reversed, size_t taps, const float* x, float* out, size_t frames) noexcept {
    Filter<simd::Avx2FmaOps>(reversed, taps, x, out, frames);
}
}  // namespace
const FilterFunction kFilterAvx2Fma = &FilterAvx2FmaImpl;
#else
const FilterFunction kFilterAvx2Fma = nullptr;
#endif

}  // namespace Quillon::dsp::fir
