#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quillon::Processor {

// Holds a one-byte lock (0 free, 1 taken) for the lifetime of the guard: taken
// by an atomic exchange with 1, released by storing 0, also when the guarded
// work leaves by an exception.
//
// Waiting is bounded in cost, not in time: a short burst of plain re-reads
// (the holder renders one voice block, usually a few microseconds), then
// re-reads with a pause instruction between them (the core's sibling thread
// runs on, the memory bus is left alone), then a yield of the time slice
// between re-reads, so a render worker at real-time priority that waits for
// a preempted holder gives the holder's core back instead of spinning it
// away. The lock itself never allocates, blocks in the kernel or throws.
class VoiceLockGuard {
public:
    // Re-reads before the pauses start, and before the yields start.
    static constexpr uint32_t kSpins = 64;
    static constexpr uint32_t kPauses = 4096;

    explicit VoiceLockGuard(std::atomic<uint8_t>& lock) noexcept : lock_(lock) { Acquire(lock_); }
    ~VoiceLockGuard() { lock_.store(0, std::memory_order_release); }
    VoiceLockGuard(const VoiceLockGuard&) = delete;
    VoiceLockGuard& operator=(const VoiceLockGuard&) = delete;

    static void Acquire(std::atomic<uint8_t>& lock) noexcept {
        uint32_t waits = 0;
        while (lock.exchange(1, std::memory_order_acquire) != 0) {
            // Wait on plain reads: the exchange is tried again only once the
            // byte reads free, so waiters do not fight over the cache line.
            while (lock.load(std::memory_order_relaxed) != 0) {
                if (waits < kSpins) {
                    ++waits;
                } else if (waits < kSpins + kPauses) {
                    ++waits;
                    Pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }

private:
    static void Pause() noexcept {
#if defined(__SSE2__)
        _mm_pause();
#endif
    }

    std::atomic<uint8_t>& lock_;
};

}  // namespace Quillon::Processor
