#pragma once
#include <cstdint>

#include "dsp/util/AlignedFloatBuffer.h"

namespace Quillon::dsp {

// Power-of-two real FFT (FFTW single precision underneath) with the packed
// complex-conjugate-symmetric ("CCS") layout: a length-N transform has N + 2
// floats R0, 0, R1, I1, ..., R(N/2), 0, every bin an interleaved (real, imaginary)
// pair, DC and Nyquist with zero imaginary parts. The forward transform is
// unscaled; the inverse is divided by N, so Forward then Inverse returns the input.
//
// Plans are made once per size for the whole process, under a lock (the FFT
// library's planner is not thread-safe), and shared by every RealFFT of that size;
// each object adds its own work buffer of length + 2 floats, like any module's
// state. Init allocates and belongs to set-up code. The transforms never allocate
// (only out-of-place plans are used: the library's in-place inverse allocates
// internally), accept buffers of any alignment (16-byte aligned ones take the
// faster plans), and may run on any number of objects in different threads at
// once; one object serves one thread at a time.
class RealFFT {
public:
    struct PlanSet;

    RealFFT() noexcept = default;
    // Init(length).
    explicit RealFFT(uint64_t length);

    // Sets the transform up for 2^truncate(log2(length)) points: a length that is
    // not a power of two uses the next lower one. Lengths below 2 give 2.
    void Init(uint64_t length);
    bool IsInitialised() const noexcept { return plans != nullptr; }
    // Points per transform (a power of two), 0 before Init.
    uint64_t GetLength() const noexcept { return length; }
    // Floats of a packed spectrum: length + 2.
    uint64_t GetSpectrumSize() const noexcept { return length + 2; }

    // in: length real samples; out: length + 2 floats of packed spectrum.
    void Forward(const float* in, float* out) const noexcept;
    // data: length real samples in, length + 2 floats of packed spectrum out.
    void ForwardInPlace(float* data) noexcept;
    // data: length + 2 floats of packed spectrum in, length real samples out
    // (scaled by 1 / length); the two floats after them are left undefined.
    void InverseInPlace(float* data) noexcept;
    // in: packed spectrum (left unchanged); out: length real samples.
    void Inverse(const float* in, float* out) noexcept;

private:
    uint64_t length = 0;
    const PlanSet* plans = nullptr;
    AlignedFloatBuffer work;  // length + 2 floats
};

// out = a x b bin by bin on packed spectra: (ar br - ai bi, ai br + ar bi). Every
// complete (real, imaginary) pair within all three buffers is written, the
// Nyquist bin of a CCS spectrum included; an odd trailing float is left alone.
void MultiplySpectra(const AlignedFloatBuffer& a, const AlignedFloatBuffer& b, AlignedFloatBuffer& out) noexcept;

// acc += a x b bin by bin on packed spectra, over the first n floats of each (n
// a multiple of 4: two bins per step, so CCS spectra are padded to a multiple
// of 4 floats with zeros). The partitioned convolution's spectral sum; SSE2
// when available, any alignment accepted (16-byte aligned buffers are faster).
void MultiplyAccumulateSpectra(const float* a, const float* b, float* acc, uint64_t n) noexcept;
// out = a x b over the first n floats (n a multiple of 4), as above.
void MultiplySpectra(const float* a, const float* b, float* out, uint64_t n) noexcept;

}  // namespace Quillon::dsp
