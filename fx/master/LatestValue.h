#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace Quillon::dsp {

// Latest-value hand-over of a T from one producer thread to one consumer
// thread: a triple buffer (the same scheme as the path mailbox of the sample
// loaders, for any value type). Post never waits for the consumer and Take
// never waits for the producer; a value posted before the previous one was
// taken replaces it.
//
// Post copies or moves into the producer's own buffer and publishes it with an
// index exchange (release); Take acquires it the same way. Neither allocates
// unless T's assignment does. The producer may clear what it gets back in its
// buffer after a Post (the value the consumer never took, or what the consumer
// left in the buffer it handed back) with ProducerSlot.
template <class T>
class LatestValue {
public:
    // Producer.
    template <class U>
    void Post(U&& value) {
        buffers_[back_] = std::forward<U>(value);
        const uint8_t previous = middle_.exchange(uint8_t(back_ | kFresh), std::memory_order_acq_rel);
        back_ = previous & kIndexMask;
    }
    // Producer: its own buffer (after a Post: a superseded value or what the
    // consumer left behind).
    T& ProducerSlot() { return buffers_[back_]; }

    // Consumer: the newest posted value, or null when nothing new was posted.
    // The value stays in place (and may be moved from) until the next Take.
    T* Take() {
        if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0)
            return nullptr;
        const uint8_t previous = middle_.exchange(front_, std::memory_order_acq_rel);
        front_ = previous & kIndexMask;
        return &buffers_[front_];
    }

    // Only while no producer runs: the value waiting to be taken, or null; it
    // stays waiting.
    T* Peek() { return HasFresh() ? &buffers_[middle_.load(std::memory_order_acquire) & kIndexMask] : nullptr; }

    // Any thread: whether a posted value waits to be taken.
    bool HasFresh() const { return (middle_.load(std::memory_order_acquire) & kFresh) != 0; }

private:
    static constexpr uint8_t kFresh = 0x4;
    static constexpr uint8_t kIndexMask = 0x3;

    std::array<T, 3> buffers_{};
    std::atomic<uint8_t> middle_{1};
    uint8_t back_ = 0;   // producer's buffer
    uint8_t front_ = 2;  // consumer's buffer
};

}  // namespace Quillon::dsp
