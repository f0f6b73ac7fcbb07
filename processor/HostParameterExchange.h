#pragma once
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace Quillon::Processor {

// Normalised parameter values handed from host threads to the thread that
// owns the module tree, without a lock on either side, plus a shadow of the
// values in force that any thread may read.
//
// Per flat id one 64-bit slot: the float bits of the newest value written, a
// pending flag, and two marks that say whether a write since the last
// application was below one half or at or above one half (parameters whose
// every write is an event, such as a reset switch, replay what a later write
// would hide). Dirty bits in two levels: a 64-bit word per 64 ids with a bit
// per id, and a summary word per 64 dirty words with a bit per dirty word.
// Per id one 32-bit shadow of the value in force.
//
// Host side (any thread, any number): Post stores the slot (a compare-and-swap
// loop that keeps the marks of a write not yet applied), then sets the id's
// dirty bit and then its word's summary bit, both with release order. Read
// returns the pending value while there is one, else the shadow, so a reader
// sees the last value written from the moment Post returns.
//
// Owner side (one thread at a time: the audio thread inside a block, or a
// host thread that holds the tree while no block can run): Apply takes each
// non-zero summary word and then each dirty word it names by exchange
// (acquire) and hands every pending write to the caller (in id order, or the
// ids the caller names first, from the highest down, then the others in id
// order), which applies it to the tree and publishes the value now in force
// (Publish); the pending flag is then cleared by a compare-and-swap that
// succeeds only when no newer write arrived meanwhile, so a write is never
// lost: a newer one keeps its flag, sets its bits again and is applied at the
// next Apply. A bit set after its word was taken is found by the next Apply,
// since the summary bit always follows the dirty bit. Publish also serves
// values the engine changes itself.
//
// Costs: an Apply with nothing pending reads the summary words (5 for the
// instrument's 20204 ids); nothing here allocates, locks or throws.
template <uint32_t NumIds>
class HostParameterExchange {
public:
    static constexpr uint32_t kNumIds = NumIds;
    static constexpr uint32_t kNumWords = (NumIds + 63) / 64;
    static constexpr uint32_t kNumSummaryWords = (kNumWords + 63) / 64;
    static constexpr float kHalf = 0.5f;

    // One write handed to the owner: the newest value and whether any write
    // since the last application was below one half (sawLow) or at least one
    // half (sawHigh).
    struct Write {
        uint32_t id;
        float value;
        bool sawLow;
        bool sawHigh;
    };

    HostParameterExchange() {
        for (auto& s : slots_)
            s.store(0, std::memory_order_relaxed);
        for (auto& v : shadow_)
            v.store(0, std::memory_order_relaxed);
        for (auto& d : dirty_)
            d.store(0, std::memory_order_relaxed);
        for (auto& d : summary_)
            d.store(0, std::memory_order_relaxed);
    }
    HostParameterExchange(const HostParameterExchange&) = delete;
    HostParameterExchange& operator=(const HostParameterExchange&) = delete;

    // Host side: records value (already checked and clamped) as the newest
    // write of id. Ids at or beyond NumIds are ignored.
    void Post(uint32_t id, float value) noexcept {
        if (id >= NumIds)
            return;
        const uint64_t mark = value < kHalf ? kSawLow : kSawHigh;
        std::atomic<uint64_t>& slot = slots_[id];
        uint64_t old = slot.load(std::memory_order_relaxed);
        uint64_t next;
        do {
            const uint64_t kept = (old & kPending) != 0 ? old & (kSawLow | kSawHigh) : 0;
            next = Bits(value) | kPending | kept | mark;
        } while (!slot.compare_exchange_weak(old, next, std::memory_order_release, std::memory_order_relaxed));
        const uint32_t word = id / 64;
        dirty_[word].fetch_or(uint64_t(1) << (id % 64), std::memory_order_release);
        summary_[word / 64].fetch_or(uint64_t(1) << (word % 64), std::memory_order_release);
    }

    // Any thread: the pending value of id, else the value in force; 0 for an
    // id beyond NumIds.
    float Read(uint32_t id) const noexcept {
        if (id >= NumIds)
            return 0.0f;
        const uint64_t s = slots_[id].load(std::memory_order_acquire);
        if ((s & kPending) != 0)
            return Value(s);
        return std::bit_cast<float>(shadow_[id].load(std::memory_order_acquire));
    }

    // Any thread: whether a write waits to be applied.
    bool HasPending() const noexcept {
        for (const auto& d : summary_)
            if (d.load(std::memory_order_acquire) != 0)
                return true;
        return false;
    }

    // Owner side: apply(const Write&) for every pending write, in id order;
    // apply publishes what is then in force. Returns the number of writes.
    template <class ApplyWrite>
    uint32_t Apply(ApplyWrite&& apply) {
        return Apply(apply, [](uint32_t) { return false; });
    }

    // The same, with the writes of the ids appliesFirst(id) names taken
    // first, from the highest id down, and then the others in id order. An
    // owner whose records pass their values on to lower ids names those, so
    // that a batch holding a record and an id it reaches ends with the value
    // written to that id, whatever the order of the writes.
    template <class ApplyWrite, class AppliesFirst>
    uint32_t Apply(ApplyWrite&& apply, AppliesFirst&& appliesFirst) {
        if (!HasPending())
            return 0;
        // Every dirty word is taken first, so both rounds see the same batch;
        // a write posted meanwhile sets its bits again for the next Apply.
        std::array<uint64_t, kNumSummaryWords> words{};
        std::array<uint64_t, kNumWords> bits;
        for (uint32_t g = 0; g < kNumSummaryWords; ++g) {
            if (summary_[g].load(std::memory_order_relaxed) == 0)
                continue;
            words[g] = summary_[g].exchange(0, std::memory_order_acquire);
            for (uint64_t rest = words[g]; rest != 0; rest &= rest - 1) {
                const uint32_t w = g * 64 + uint32_t(std::countr_zero(rest));
                bits[w] = dirty_[w].exchange(0, std::memory_order_acquire);
            }
        }
        uint32_t applied = 0;
        for (uint32_t g = kNumSummaryWords; g-- > 0;) {
            for (uint64_t rest = words[g]; rest != 0;) {
                const uint32_t top = 63u - uint32_t(std::countl_zero(rest));
                rest &= ~(uint64_t(1) << top);
                const uint32_t w = g * 64 + top;
                for (uint64_t b = bits[w]; b != 0;) {
                    const uint32_t k = 63u - uint32_t(std::countl_zero(b));
                    b &= ~(uint64_t(1) << k);
                    const uint32_t id = w * 64 + k;
                    if (!appliesFirst(id))
                        continue;
                    bits[w] &= ~(uint64_t(1) << k);
                    applied += ApplyOne(id, apply);
                }
            }
        }
        for (uint32_t g = 0; g < kNumSummaryWords; ++g) {
            for (uint64_t rest = words[g]; rest != 0; rest &= rest - 1) {
                const uint32_t w = g * 64 + uint32_t(std::countr_zero(rest));
                for (uint64_t b = bits[w]; b != 0; b &= b - 1)
                    applied += ApplyOne(w * 64 + uint32_t(std::countr_zero(b)), apply);
            }
        }
        return applied;
    }

    // Owner side: the value in force for id.
    void Publish(uint32_t id, float value) noexcept {
        if (id < NumIds)
            shadow_[id].store(std::bit_cast<uint32_t>(value), std::memory_order_release);
    }

private:
    // Hands the pending write of id to apply and clears its pending flag
    // unless a newer write arrived meanwhile; 1 when there was one.
    template <class ApplyWrite>
    uint32_t ApplyOne(uint32_t id, ApplyWrite& apply) {
        std::atomic<uint64_t>& slot = slots_[id];
        uint64_t s = slot.load(std::memory_order_acquire);
        if ((s & kPending) == 0)
            return 0;  // taken by an earlier Apply before its dirty bit was set
        apply(Write{id, Value(s), (s & kSawLow) != 0, (s & kSawHigh) != 0});
        slot.compare_exchange_strong(s, s & kValueBits, std::memory_order_release, std::memory_order_relaxed);
        return 1;
    }

    static constexpr uint64_t kValueBits = 0xFFFFFFFFu;
    static constexpr uint64_t kPending = uint64_t(1) << 32;
    static constexpr uint64_t kSawLow = uint64_t(1) << 33;
    static constexpr uint64_t kSawHigh = uint64_t(1) << 34;

    static uint64_t Bits(float value) noexcept { return std::bit_cast<uint32_t>(value); }
    static float Value(uint64_t slot) noexcept { return std::bit_cast<float>(uint32_t(slot & kValueBits)); }

    std::array<std::atomic<uint64_t>, NumIds> slots_;
    std::array<std::atomic<uint32_t>, NumIds> shadow_;
    std::array<std::atomic<uint64_t>, kNumWords> dirty_;
    std::array<std::atomic<uint64_t>, kNumSummaryWords> summary_;
};

}  // namespace Quillon::Processor
