#pragma once
#include <cstdint>
#include <vector>

namespace Quillon::dsp {

// Fixed index pool of the granular oscillator's grains: hands out the lowest
// free index first and, when built with a live list, keeps the indices in use
// in a doubly linked list in the order they were taken (oldest first).
//
// Free indices form maximal runs of consecutive indices. The first and the
// last entry of a run both hold its length and its links (next: the first
// entry of the following run; prev: the last entry of the preceding run;
// kNone for none); interior entries hold a non-zero length and no links. The
// runs are linked in ascending index order, so `firstFree` is always the
// lowest free index. An extra terminator entry past the last usable index
// reads as in use, so neighbour tests never run past the end.
//
// Acquiring the lowest free index and releasing next to a free neighbour are
// constant time; a release with no free neighbour scans down to the nearest
// free index below it (or takes the last run when that lies below).
// Capacity is fixed by Resize (construction); Reset, Acquire and Release
// allocate nothing.
class GrainPool {
public:
    static constexpr uint16_t kNone = 0xFFFF;

    struct Entry {
        uint16_t run = 0;  // 0: in use; else free (the length at both ends of a run)
        uint16_t next = kNone;
        uint16_t prev = kNone;
    };
    struct Link {
        uint16_t prev = kNone;
        uint16_t next = kNone;
    };
    struct AcquireResult {
        uint16_t index = kNone;
        uint16_t neighbour = kNone;  // the entry the run search stopped at
        bool taken = false;          // false: index was already in use
    };

    // An empty pool: a lone terminator, no usable index.
    explicit GrainPool(bool withLiveList = true);

    // lastIndex usable indices (0 .. lastIndex - 1), lastIndex the terminator.
    // Growing keeps the indices in use; shrinking drops those at or beyond
    // lastIndex. Allocates when growing past the capacity: set-up only.
    void Resize(uint16_t lastIndex);
    // Every index free in one run, the live list empty.
    void Reset() noexcept;
    // Takes index out of the free runs when it is free. hint: a free index at
    // or below index, or kNone. Appends it to the live list when there is one.
    AcquireResult Acquire(uint16_t hint, uint16_t index) noexcept;
    // The lowest free index (the pool must not be full).
    uint16_t AcquireLowest() noexcept;
    // Gives an index in use back: it joins or merges with its neighbouring
    // runs and leaves the live list. An index not in use is ignored.
    void Release(uint16_t index) noexcept;

    uint16_t GetActiveCount() const noexcept { return activeCount; }
    uint16_t GetCapacity() const noexcept { return terminator; }
    uint16_t GetFirstFree() const noexcept { return firstFree; }
    uint16_t GetLastFree() const noexcept { return lastFree; }
    bool IsFull() const noexcept { return firstFree == kNone; }
    bool IsInUse(uint16_t index) const noexcept { return entries[index].run == 0; }
    // Live list: oldest first; NextLive of the newest is kNone.
    uint16_t GetLiveHead() const noexcept { return liveHead; }
    uint16_t GetLiveTail() const noexcept { return liveTail; }
    uint16_t NextLive(uint16_t index) const noexcept { return links[index].next; }
    const std::vector<Entry>& GetEntries() const noexcept { return entries; }

private:
    uint16_t RunStart(uint16_t last) const noexcept { return uint16_t(last - entries[last].run + 1); }
    uint16_t RunEnd(uint16_t first) const noexcept { return uint16_t(first + entries[first].run - 1); }
    // Writes length and links at both ends of the run [first, last].
    void SetRun(uint16_t first, uint16_t last, uint16_t next, uint16_t prev) noexcept;
    void SetNextOfRunEndingAt(uint16_t last, uint16_t next) noexcept;
    void SetPrevOfRunStartingAt(uint16_t first, uint16_t prev) noexcept;
    void MakeInterior(uint16_t index) noexcept { entries[index] = Entry{1, kNone, kNone}; }
    // Rebuilds runs and links from the in-use marks of 0 .. terminator - 1.
    void RebuildRuns() noexcept;
    void LinkLive(uint16_t index) noexcept;
    void UnlinkLive(uint16_t index) noexcept;

    std::vector<Entry> entries;
    std::vector<Link> links;
    uint16_t terminator = 0;
    uint16_t activeCount = 0;
    uint16_t firstFree = kNone;
    uint16_t lastFree = kNone;
    uint16_t liveHead = kNone;
    uint16_t liveTail = kNone;
    bool hasLiveList;
};

inline void GrainPool::SetRun(uint16_t first, uint16_t last, uint16_t next, uint16_t prev) noexcept {
    const auto length = uint16_t(last - first + 1);
    for (const uint16_t end : {first, last}) {
        entries[end].run = length;
        entries[end].next = next;
        entries[end].prev = prev;
    }
}

inline void GrainPool::SetNextOfRunEndingAt(uint16_t last, uint16_t next) noexcept {
    if (last == kNone) {
        firstFree = next;
        return;
    }
    entries[last].next = next;
    entries[RunStart(last)].next = next;
}

inline void GrainPool::SetPrevOfRunStartingAt(uint16_t first, uint16_t prev) noexcept {
    if (first == kNone) {
        lastFree = prev;
        return;
    }
    entries[first].prev = prev;
    entries[RunEnd(first)].prev = prev;
}

inline uint16_t GrainPool::AcquireLowest() noexcept {
    // The lowest free index is the first entry of the first run: the run
    // loses its first entry (or, of length 1, leaves the list).
    // Fields are read one by one: a whole-entry load right after a field
    // store would stall on store forwarding.
    const uint16_t index = firstFree;
    const uint16_t run = entries[index].run;
    const uint16_t next = entries[index].next;
    if (run == 1) {
        firstFree = next;
        SetPrevOfRunStartingAt(next, kNone);
    } else {
        const auto rest = uint16_t(run - 1);
        entries[index + 1] = Entry{rest, next, kNone};
        entries[index + rest].run = rest;
        firstFree = uint16_t(index + 1);
    }
    entries[index] = Entry{0, kNone, kNone};
    ++activeCount;
    if (hasLiveList)
        LinkLive(index);
    return index;
}

inline void GrainPool::Release(uint16_t index) noexcept {
    if (index >= terminator || entries[index].run != 0)
        return;
    const bool leftFree = index > 0 && entries[index - 1].run != 0;
    const bool rightFree = entries[index + 1].run != 0;  // the terminator reads as in use
    if (leftFree && rightFree) {
        const uint16_t leftStart = RunStart(uint16_t(index - 1));
        const uint16_t rightEnd = RunEnd(uint16_t(index + 1));
        const uint16_t prev = entries[leftStart].prev;
        const uint16_t next = entries[index + 1].next;
        if (uint16_t(index - 1) != leftStart)
            MakeInterior(uint16_t(index - 1));
        if (uint16_t(index + 1) != rightEnd)
            MakeInterior(uint16_t(index + 1));
        MakeInterior(index);
        SetRun(leftStart, rightEnd, next, prev);
    } else if (leftFree) {
        const uint16_t leftStart = RunStart(uint16_t(index - 1));
        const uint16_t next = entries[leftStart].next;
        const uint16_t prev = entries[leftStart].prev;
        if (uint16_t(index - 1) != leftStart)
            MakeInterior(uint16_t(index - 1));
        SetRun(leftStart, index, next, prev);
        SetPrevOfRunStartingAt(next, index);
    } else if (rightFree) {
        const uint16_t rightEnd = RunEnd(uint16_t(index + 1));
        const uint16_t next = entries[index + 1].next;
        const uint16_t prev = entries[index + 1].prev;
        if (uint16_t(index + 1) != rightEnd)
            MakeInterior(uint16_t(index + 1));
        SetRun(index, rightEnd, next, prev);
        SetNextOfRunEndingAt(prev, index);
    } else {
        // A lone free entry: link it between the nearest runs below and above.
        uint16_t below = kNone;
        if (lastFree != kNone && lastFree < index) {
            below = lastFree;
        } else if (firstFree != kNone && firstFree < index) {
            for (uint16_t i = uint16_t(index - 1);; --i)
                if (entries[i].run != 0) {
                    below = i;
                    break;
                }
        }
        const uint16_t above = below == kNone ? firstFree : entries[below].next;
        SetRun(index, index, above, below);
        SetNextOfRunEndingAt(below, index);
        SetPrevOfRunStartingAt(above, index);
    }
    --activeCount;
    if (hasLiveList)
        UnlinkLive(index);
}

inline void GrainPool::LinkLive(uint16_t index) noexcept {
    links[index] = Link{liveTail, kNone};
    if (liveTail != kNone)
        links[liveTail].next = index;
    else
        liveHead = index;
    liveTail = index;
}

inline void GrainPool::UnlinkLive(uint16_t index) noexcept {
    const Link l{links[index].prev, links[index].next};
    if (l.prev != kNone)
        links[l.prev].next = l.next;
    else
        liveHead = l.next;
    if (l.next != kNone)
        links[l.next].prev = l.prev;
    else
        liveTail = l.prev;
    links[index] = Link{};
}

}  // namespace Quillon::dsp
