#pragma once
#include <array>
#include <cstdint>

namespace Quillon::engine {

// A note event for the voice manager.
struct NoteInfo {
    uint8_t note = 0;      // MIDI note number 0..127
    uint8_t velocity = 0;  // note-on velocity 1..127; in a voice record a note-off writes the release velocity
    uint8_t channel = 0;   // MIDI channel 0..15
    uint8_t requeued = 0;  // 1 for a note replayed from the pending queue
};
static_assert(sizeof(NoteInfo) == 4);

// One record per voice.
template <class Note>
struct VoiceInfoT {
    static constexpr uint64_t kNoAge = ~uint64_t{0};
    static constexpr uint8_t kNoNote = 255;

    Note note{};
    uint8_t active = 0;          // from the voice's start until it has ended
    uint64_t age = kNoAge;       // block counter at the voice's start
    uint8_t released = 0;        // after the voice's note-off
    uint8_t stolen = 0;          // while the voice is being faded out to free it
    uint8_t lastNote = kNoNote;  // note most recently started on this voice
};

// Ascending list of distinct voice indices with a fixed capacity: membership by
// binary search, insertion and removal keep the order. Never allocates.
template <uint32_t Capacity>
class VoiceIndexList {
public:
    uint32_t Size() const noexcept { return count; }
    bool Empty() const noexcept { return count == 0; }
    const uint32_t* begin() const noexcept { return items.data(); }
    const uint32_t* end() const noexcept { return items.data() + count; }
    uint32_t operator[](uint32_t i) const noexcept { return items[i]; }

    bool Contains(uint32_t v) const noexcept {
        const uint32_t at = LowerBound(v);
        return at < count && items[at] == v;
    }
    // Inserts at the sorted place; false when present or full.
    bool Insert(uint32_t v) noexcept {
        const uint32_t at = LowerBound(v);
        if ((at < count && items[at] == v) || count == Capacity)
            return false;
        for (uint32_t i = count; i > at; --i)
            items[i] = items[i - 1];
        items[at] = v;
        ++count;
        return true;
    }
    bool Erase(uint32_t v) noexcept {
        const uint32_t at = LowerBound(v);
        if (at == count || items[at] != v)
            return false;
        for (uint32_t i = at + 1; i < count; ++i)
            items[i - 1] = items[i];
        --count;
        return true;
    }
    void Clear() noexcept { count = 0; }

private:
    uint32_t LowerBound(uint32_t v) const noexcept {
        uint32_t lo = 0;
        uint32_t hi = count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (items[mid] < v)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    std::array<uint32_t, Capacity> items{};
    uint32_t count = 0;
};

// First-in first-out list of notes with a fixed capacity. Never allocates.
template <uint32_t Capacity>
class NoteQueue {
public:
    uint32_t Size() const noexcept { return count; }
    bool Push(const NoteInfo& n) noexcept {
        if (count == Capacity)
            return false;
        items[(head + count) % Capacity] = n;
        ++count;
        return true;
    }
    // Takes the front entry off; the queue must not be empty.
    NoteInfo Pop() noexcept {
        const NoteInfo n = items[head];
        head = (head + 1) % Capacity;
        --count;
        return n;
    }
    const NoteInfo& operator[](uint32_t i) const noexcept { return items[(head + i) % Capacity]; }

private:
    std::array<NoteInfo, Capacity> items{};
    uint32_t head = 0;
    uint32_t count = 0;
};

}  // namespace Quillon::engine
