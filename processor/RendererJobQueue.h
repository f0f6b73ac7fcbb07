#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quillon::engine {

// Lock-free first-in first-out queue of pointers: a Michael-Scott queue (M. M.
// Michael and M. L. Scott, "Simple, Fast, and Practical Non-Blocking and
// Blocking Concurrent Queue Algorithms", 1996) over a fixed pool of
// MaxItems + 1 nodes (one dummy plus one per queued item), with the free nodes
// kept on a lock-free stack.
//
// Every shared word packs a 16-bit node index (MaxItems + 1 meaning none) and
// a 16-bit tag. A compare-and-swap that moves a head, a tail, a link or the
// free-list top forward increments the tag (pushes onto the free list keep
// it), so a word that changed and changed back is not taken for unchanged.
// Node values are atomic too: a thread that lost a race may read the value of
// a node that is being reused; its compare-and-swap then fails and the value is
// dropped.
//
// Any number of threads may push and pop at once. Nothing allocates, locks or
// throws; every node and word sits on its own 64-byte cache line.
template <class T, std::size_t MaxItems>
class RendererJobQueue {
public:
    static constexpr uint32_t kNodeCount = static_cast<uint32_t>(MaxItems + 1);
    static constexpr uint32_t kNone = kNodeCount;
    static_assert(kNodeCount < 0xFFFF, "node indices must fit in 16 bits");

    RendererJobQueue() {
        // Nothing else runs yet: the pool is filled with plain stores, nodes 0
        // to kNodeCount - 1 in ascending order, and the last one pushed becomes
        // the dummy.
        uint32_t top = Word(kNone, 0);
        for (uint32_t i = 0; i < kNodeCount; ++i) {
            nodes_[i].link.store(Word(Index(top), 0), std::memory_order_relaxed);
            nodes_[i].value.store(nullptr, std::memory_order_relaxed);
            top = Word(i, Tag(top));
        }
        const uint32_t dummy = Index(top);
        top = Word(Index(nodes_[dummy].link.load(std::memory_order_relaxed)), Tag(top) + 1);
        freeTop_.store(top, std::memory_order_relaxed);
        nodes_[dummy].link.store(Word(kNone, 0), std::memory_order_relaxed);
        head_.store(Word(dummy, 0), std::memory_order_relaxed);
        tail_.store(Word(dummy, 0), std::memory_order_relaxed);
    }
    RendererJobQueue(const RendererJobQueue&) = delete;
    RendererJobQueue& operator=(const RendererJobQueue&) = delete;

    // Appends value (never null); false when no node is free, which cannot
    // happen with at most MaxItems items queued.
    bool Push(T* value) {
        const uint32_t i = PoolPop();
        if (i == kNone)
            return false;
        Node& node = nodes_[i];
        node.value.store(value, std::memory_order_relaxed);
        node.link.store(Word(kNone, Tag(node.link.load(std::memory_order_relaxed)) + 1), std::memory_order_release);
        for (;;) {
            uint32_t t = tail_.load(std::memory_order_acquire);
            uint32_t next = nodes_[Index(t)].link.load(std::memory_order_acquire);
            if (t != tail_.load(std::memory_order_acquire))
                continue;
            if (Index(next) != kNone) {
                // The tail lags behind: help it forward and retry.
                tail_.compare_exchange_strong(t, Word(Index(next), Tag(t) + 1), std::memory_order_acq_rel);
                continue;
            }
            if (nodes_[Index(t)].link.compare_exchange_strong(next, Word(i, Tag(next) + 1),
                                                              std::memory_order_acq_rel)) {
                tail_.compare_exchange_strong(t, Word(i, Tag(t) + 1), std::memory_order_acq_rel);
                return true;
            }
        }
    }

    // Takes the oldest value; null when the queue is empty.
    T* Pop() {
        for (;;) {
            uint32_t h = head_.load(std::memory_order_acquire);
            uint32_t t = tail_.load(std::memory_order_acquire);
            const uint32_t next = nodes_[Index(h)].link.load(std::memory_order_acquire);
            if (h != head_.load(std::memory_order_acquire))
                continue;
            if (Index(h) == Index(t)) {
                if (Index(next) == kNone)
                    return nullptr;
                tail_.compare_exchange_strong(t, Word(Index(next), Tag(t) + 1), std::memory_order_acq_rel);
                continue;
            }
            if (Index(next) == kNone)
                continue;
            T* value = nodes_[Index(next)].value.load(std::memory_order_relaxed);
            if (head_.compare_exchange_strong(h, Word(Index(next), Tag(h) + 1), std::memory_order_acq_rel)) {
                PoolPush(Index(h));
                return value;
            }
        }
    }

    // Checks, while no thread pushes or pops, that the queue is empty and that
    // every node but the dummy sits on the free list exactly once.
    bool IsQuiescentAndComplete() const {
        const uint32_t dummy = Index(head_.load());
        if (dummy >= kNodeCount || Index(tail_.load()) != dummy || Index(nodes_[dummy].link.load()) != kNone)
            return false;
        bool seen[kNodeCount] = {};
        seen[dummy] = true;
        uint32_t count = 1;
        for (uint32_t i = Index(freeTop_.load()); i != kNone; i = Index(nodes_[i].link.load())) {
            if (i >= kNodeCount || seen[i])
                return false;
            seen[i] = true;
            ++count;
        }
        return count == kNodeCount;
    }

private:
    static constexpr uint32_t Index(uint32_t word) { return word & 0xFFFFu; }
    static constexpr uint32_t Tag(uint32_t word) { return word >> 16; }
    static constexpr uint32_t Word(uint32_t index, uint32_t tag) { return (tag << 16) | (index & 0xFFFFu); }

    uint32_t PoolPop() {
        uint32_t t = freeTop_.load(std::memory_order_acquire);
        for (;;) {
            if (Index(t) == kNone)
                return kNone;
            const uint32_t next = Index(nodes_[Index(t)].link.load(std::memory_order_acquire));
            if (freeTop_.compare_exchange_weak(t, Word(next, Tag(t) + 1), std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                return Index(t);
        }
    }

    void PoolPush(uint32_t i) {
        Node& node = nodes_[i];
        uint32_t t = freeTop_.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t linkTag = Tag(node.link.load(std::memory_order_relaxed));
            node.link.store(Word(Index(t), linkTag), std::memory_order_relaxed);
            if (freeTop_.compare_exchange_weak(t, Word(i, Tag(t)), std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                return;
        }
    }

    static constexpr std::size_t kCacheLine = 64;
    struct alignas(kCacheLine) Node {
        std::atomic<uint32_t> link{0};
        std::atomic<T*> value{nullptr};
    };

    alignas(kCacheLine) std::atomic<uint32_t> head_{0};
    alignas(kCacheLine) std::atomic<uint32_t> tail_{0};
    alignas(kCacheLine) Node nodes_[kNodeCount];
    alignas(kCacheLine) std::atomic<uint32_t> freeTop_{0};
};

}  // namespace Quillon::engine
