/*
 * Owns a zero-filled float array taken from FFTW's allocator. Construction, copying and Resize get
 * their storage from AllocateZeroed and Release gives it back, which keeps data null exactly when
 * size is 0. Moves hand the pointer over and leave the source empty.
 */
#include "dsp/util/AlignedFloatBuffer.h"

#include <fftw3.h>

#include <cstring>
#include <new>
#include <utility>

namespace Quillon::dsp {

namespace {

float* AllocateZeroed(uint64_t n) {
    if (n == 0)
        return nullptr;
    // fftwf_malloc returns uninitialised memory and reports failure as null, hence the check and
    // the fill. The block must go back through fftwf_free.
    auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    if (!p)
        throw std::bad_alloc();
    std::memset(p, 0, sizeof(float) * n);
    return p;
}

}  // namespace

AlignedFloatBuffer::AlignedFloatBuffer(uint64_t n) : data(AllocateZeroed(n)), size(data ? n : 0) {}

AlignedFloatBuffer::AlignedFloatBuffer(const AlignedFloatBuffer& other)
    : data(AllocateZeroed(other.size)), size(other.size) {
    if (size)
        std::memcpy(data, other.data, sizeof(float) * size);
}

AlignedFloatBuffer::AlignedFloatBuffer(AlignedFloatBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

AlignedFloatBuffer& AlignedFloatBuffer::operator=(const AlignedFloatBuffer& other) {
    if (this != &other) {
        // The copy is made first, so a failed allocation throws with this buffer unchanged.
        AlignedFloatBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

AlignedFloatBuffer& AlignedFloatBuffer::operator=(AlignedFloatBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

AlignedFloatBuffer::~AlignedFloatBuffer() { Release(); }

void AlignedFloatBuffer::Resize(uint64_t n) {
    // Allocating before Release keeps the old contents if this throws.
    float* fresh = AllocateZeroed(n);
    Release();
    data = fresh;
    size = fresh ? n : 0;
}

void AlignedFloatBuffer::Release() noexcept {
    float* old = std::exchange(data, nullptr);
    size = 0;
    if (old)
        fftwf_free(old);
}

void AlignedFloatBuffer::Zero() noexcept {
    if (data)
        std::memset(data, 0, sizeof(float) * size);
}

}  // namespace Quillon::dsp
