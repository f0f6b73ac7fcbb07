#pragma once
#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace Quillon::engine {

// Flush-to-zero and denormals-are-zero for the calling thread (the SSE control
// register on x86; nothing elsewhere). Denormal numbers are then read and
// produced as zero, so decaying tails cost no extra processor time.
//
// Every thread that renders needs the same setting, or a render job computes
// differently depending on which thread takes it: the render workers set it
// once for their lifetime (FlushDenormalsToZero), the host's audio thread for
// one process call (ScopedFlushDenormals, which gives the host its own setting
// back afterwards). Neither allocates, locks or throws.

#if defined(__SSE__)
inline constexpr unsigned kFlushToZeroBit = 0x8000;       // MXCSR FTZ
inline constexpr unsigned kDenormalsAreZeroBit = 0x0040;  // MXCSR DAZ
#endif

inline void FlushDenormalsToZero() noexcept {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | kFlushToZeroBit | kDenormalsAreZeroBit);
#endif
}

class ScopedFlushDenormals {
public:
    ScopedFlushDenormals() noexcept {
#if defined(__SSE__)
        saved_ = _mm_getcsr();
        FlushDenormalsToZero();
#endif
    }
    ~ScopedFlushDenormals() {
#if defined(__SSE__)
        _mm_setcsr(saved_);
#endif
    }
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#if defined(__SSE__)
    unsigned saved_ = 0;
#endif
};

}  // namespace Quillon::engine
