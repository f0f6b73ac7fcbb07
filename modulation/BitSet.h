#pragma once
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace Quillon::dsp {

// Fixed-size set of small indices (sources, destinations, voices) stored as
// 64-bit words, bit i of word i / 64. Plain value type: a snapshot that one
// thread owns. Iteration visits members in ascending order.
template <uint32_t Bits>
struct BitSet {
    static constexpr uint32_t kWords = (Bits + 63) / 64;
    std::array<uint64_t, kWords> words{};

    static constexpr BitSet All() noexcept { return Range(0, Bits - 1); }
    // Members first..last, both included.
    static constexpr BitSet Range(uint32_t first, uint32_t last) noexcept {
        BitSet s;
        for (uint32_t i = first; i <= last && i < Bits; ++i)
            s.Set(i);
        return s;
    }

    constexpr bool Test(uint32_t i) const noexcept { return (words[i / 64] >> (i % 64)) & 1u; }
    constexpr void Set(uint32_t i) noexcept { words[i / 64] |= uint64_t(1) << (i % 64); }
    constexpr void Clear(uint32_t i) noexcept { words[i / 64] &= ~(uint64_t(1) << (i % 64)); }
    constexpr void Assign(uint32_t i, bool on) noexcept { on ? Set(i) : Clear(i); }
    constexpr bool Empty() const noexcept {
        for (uint64_t w : words)
            if (w)
                return false;
        return true;
    }
    constexpr uint32_t Count() const noexcept {
        uint32_t n = 0;
        for (uint64_t w : words)
            n += uint32_t(std::popcount(w));
        return n;
    }

    constexpr BitSet& operator|=(const BitSet& o) noexcept {
        for (uint32_t k = 0; k < kWords; ++k)
            words[k] |= o.words[k];
        return *this;
    }
    constexpr BitSet& operator&=(const BitSet& o) noexcept {
        for (uint32_t k = 0; k < kWords; ++k)
            words[k] &= o.words[k];
        return *this;
    }
    // The members of this set that are not in o.
    constexpr BitSet Without(const BitSet& o) const noexcept {
        BitSet r = *this;
        for (uint32_t k = 0; k < kWords; ++k)
            r.words[k] &= ~o.words[k];
        return r;
    }
    friend constexpr BitSet operator|(BitSet a, const BitSet& b) noexcept { return a |= b; }
    friend constexpr BitSet operator&(BitSet a, const BitSet& b) noexcept { return a &= b; }
    friend constexpr bool operator==(const BitSet&, const BitSet&) = default;

    // f(i) for every member, ascending.
    template <class F>
    constexpr void ForEach(F&& f) const {
        for (uint32_t k = 0; k < kWords; ++k) {
            uint64_t w = words[k];
            while (w) {
                f(k * 64 + uint32_t(std::countr_zero(w)));
                w &= w - 1;
            }
        }
    }
};

// The shared form of a BitSet, for sets that a host thread and the audio
// thread both change (per-source assignment and activation sets, dirty
// destinations, changed sources). Every change of one member is an atomic
// read-modify-write on its word, so concurrent changes of neighbouring members
// never lose each other's bit, and it reports whether the member changed, so
// exactly one of two racing writers sees the flip. Lock-free; never blocks.
//
// Ordering: changes release and loads acquire, so data written before a
// member is set is visible to the thread that reads the set afterwards.
template <uint32_t Bits>
class AtomicBitSet {
public:
    using Snapshot = BitSet<Bits>;
    static constexpr uint32_t kWords = Snapshot::kWords;

    AtomicBitSet() noexcept = default;
    explicit AtomicBitSet(const Snapshot& s) noexcept { Store(s); }
    AtomicBitSet(const AtomicBitSet&) = delete;
    AtomicBitSet& operator=(const AtomicBitSet&) = delete;

    // Adds i; true when it was not a member before.
    bool Set(uint32_t i) noexcept {
        const uint64_t bit = uint64_t(1) << (i % 64);
        return (words_[i / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
    }
    // Removes i; true when it was a member before.
    bool Clear(uint32_t i) noexcept {
        const uint64_t bit = uint64_t(1) << (i % 64);
        return (words_[i / 64].fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0;
    }
    // Set or Clear by the flag; true when the member changed.
    bool Assign(uint32_t i, bool on) noexcept { return on ? Set(i) : Clear(i); }
    bool Test(uint32_t i) const noexcept { return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1u; }
    // Adds every member of s.
    void Add(const Snapshot& s) noexcept {
        for (uint32_t k = 0; k < kWords; ++k)
            if (s.words[k])
                words_[k].fetch_or(s.words[k], std::memory_order_acq_rel);
    }
    Snapshot Load() const noexcept {
        Snapshot s;
        for (uint32_t k = 0; k < kWords; ++k)
            s.words[k] = words_[k].load(std::memory_order_acquire);
        return s;
    }
    void Store(const Snapshot& s) noexcept {
        for (uint32_t k = 0; k < kWords; ++k)
            words_[k].store(s.words[k], std::memory_order_release);
    }
    // Replaces the set by s word by word and returns what it held: a member
    // added concurrently is either returned or kept, never lost.
    Snapshot Exchange(const Snapshot& s) noexcept {
        Snapshot old;
        for (uint32_t k = 0; k < kWords; ++k)
            old.words[k] = words_[k].exchange(s.words[k], std::memory_order_acq_rel);
        return old;
    }
    // ORs this set into acc (one load per word).
    void OrInto(Snapshot& acc) const noexcept {
        for (uint32_t k = 0; k < kWords; ++k)
            acc.words[k] |= words_[k].load(std::memory_order_acquire);
    }

private:
    std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace Quillon::dsp
