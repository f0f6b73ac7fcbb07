#pragma once
#include <cstddef>
#include <cstdint>

// A zero-initialised float array whose storage is aligned for SIMD loads (at least
// 16 bytes; the FFT library's allocator, which also suits its transforms): the
// buffer of the FFT helpers and their spectra. Modules' block buffers are
// AlignedFloatVector (dsp/framework/AlignedVector.h). Set-up code only:
// construction, copy and Resize allocate; element access does not.
namespace Quillon::dsp {

class AlignedFloatBuffer {
public:
    AlignedFloatBuffer() noexcept = default;
    // size floats, all 0; size 0 leaves the buffer empty (null data).
    explicit AlignedFloatBuffer(uint64_t size);
    // A buffer of other's size holding a copy of its values.
    AlignedFloatBuffer(const AlignedFloatBuffer& other);
    AlignedFloatBuffer(AlignedFloatBuffer&& other) noexcept;
    AlignedFloatBuffer& operator=(const AlignedFloatBuffer& other);
    AlignedFloatBuffer& operator=(AlignedFloatBuffer&& other) noexcept;
    ~AlignedFloatBuffer();

    // Replaces the storage with size zeros (no copy of the old values).
    void Resize(uint64_t size);
    // Frees the storage; data becomes null and size 0.
    void Release() noexcept;
    void Zero() noexcept;

    float* Data() noexcept { return data; }
    const float* Data() const noexcept { return data; }
    uint64_t Size() const noexcept { return size; }
    bool Empty() const noexcept { return data == nullptr; }
    float& operator[](uint64_t i) noexcept { return data[i]; }
    float operator[](uint64_t i) const noexcept { return data[i]; }

private:
    float* data = nullptr;
    uint64_t size = 0;
};

}  // namespace Quillon::dsp
