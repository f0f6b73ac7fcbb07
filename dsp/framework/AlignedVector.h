#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace Quillon::dsp {

// Allocator for block buffers: memory aligned to `Alignment` bytes (16 for the
// four-lane SIMD loads), throwing std::bad_alloc on failure. Used only where
// buffers are sized (DoInit), never on the audio path.
template <class T, size_t Alignment = 16>
struct AlignedAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(Alignment))); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }

    template <class U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
};

// 16-byte aligned vector; resize() zero-fills new elements, shrink_to_fit()
// releases spare capacity.
template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T, 16>>;
using AlignedFloatVector = AlignedVector<float>;

// Block size rounded up to the four-frame groups that buffers are processed in.
constexpr uint32_t PaddedBlockSize(uint32_t blockSize) noexcept { return (blockSize + 3u) & ~3u; }

}  // namespace Quillon::dsp
