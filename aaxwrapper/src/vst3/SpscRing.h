#pragma once
// A fixed ring between one producer thread and one consumer thread, lock-free
// and wait-free on both sides: Size slots, Size - 1 usable. The write and read
// indices lie on cache lines of their own so the two threads do not share one.
#include <array>
#include <atomic>
#include <cstddef>
#include <new>

template <class T, size_t Size>
class SpscRing {
    static_assert(Size >= 2);

public:
    static constexpr size_t kCapacity = Size - 1;

    // Producer: false (and nothing stored) when full.
    bool Push(const T& value) {
        const size_t write = mWrite.load(std::memory_order_relaxed);
        const size_t next = write + 1 == Size ? 0 : write + 1;
        if (next == mRead.load(std::memory_order_acquire))
            return false;
        mSlots[write] = value;
        mWrite.store(next, std::memory_order_release);
        return true;
    }

    // Consumer: false when empty.
    bool Pop(T& value) {
        const size_t read = mRead.load(std::memory_order_relaxed);
        if (read == mWrite.load(std::memory_order_acquire))
            return false;
        value = mSlots[read];
        mRead.store(read + 1 == Size ? 0 : read + 1, std::memory_order_release);
        return true;
    }

private:
    static constexpr size_t kLine = 64;
    alignas(kLine) std::atomic<size_t> mWrite{0};
    alignas(kLine) std::atomic<size_t> mRead{0};
    alignas(kLine) std::array<T, Size> mSlots{};
};
