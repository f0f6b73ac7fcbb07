/*
 * Changes the capacity of a grain index pool, empties it, and takes a chosen index out of its free
 * runs. A zero run field alone marks an index as in use, so runs and links can be rebuilt from
 * those marks. Resize must come before an Acquire can succeed, since a new pool holds nothing but
 * its terminator.
 */
#include "synth/extra/GrainPool.h"

#include <cstddef>

namespace Quillon::dsp {

GrainPool::GrainPool(bool withLiveList) : hasLiveList(withLiveList) { entries.assign(1, Entry{}); }

void GrainPool::Resize(uint16_t lastIndex) {
    // kNone stands for an absent link, so it cannot be a terminator; the largest capacity is
    // 65534.
    if (lastIndex == kNone || lastIndex == terminator)
        return;
    if (lastIndex > terminator) {
        const uint16_t t = terminator;
        entries.resize(std::size_t(lastIndex) + 1);
        for (uint32_t i = t; i < lastIndex; ++i)
            MakeInterior(uint16_t(i));
        entries[lastIndex] = Entry{};
        if (hasLiveList)
            links.resize(lastIndex);
        terminator = lastIndex;
        // A free run touching the old end absorbs the new indices, which keeps runs maximal: with
        // 6 and 7 free at capacity 8, growing to 12 gives one run 6..11 of length 6.
        if (t > 0 && entries[t - 1].run != 0) {
            const uint16_t start = RunStart(uint16_t(t - 1));
            const Entry head = entries[start];
            if (uint16_t(t - 1) != start)
                MakeInterior(uint16_t(t - 1));
            SetRun(start, uint16_t(lastIndex - 1), head.next, head.prev);
        } else {
            SetRun(t, uint16_t(lastIndex - 1), kNone, lastFree);
            SetNextOfRunEndingAt(lastFree, t);
        }
        lastFree = uint16_t(lastIndex - 1);
        return;
    }
    // Shrinking: indices in use past the new end leave the live list.
    for (uint32_t i = lastIndex; i < terminator; ++i)
        if (entries[i].run == 0) {
            // Unlinking reads and writes links, so it has to happen before links is cut below.
            if (hasLiveList)
                UnlinkLive(uint16_t(i));
            --activeCount;
        }
    terminator = lastIndex;
    entries.resize(std::size_t(lastIndex) + 1);
    entries[lastIndex] = Entry{};
    if (hasLiveList)
        links.resize(lastIndex);
    // The new end may cut through a run, whose length and lastFree would then reach past the
    // terminator.
    RebuildRuns();
}

void GrainPool::RebuildRuns() noexcept {
    firstFree = kNone;
    lastFree = kNone;
    uint32_t i = 0;
    while (i < terminator) {
        if (entries[i].run == 0) {
            ++i;
            continue;
        }
        uint32_t end = i;
        while (end + 1 < terminator && entries[end + 1].run != 0)
            ++end;
        for (uint32_t k = i; k <= end; ++k)
            MakeInterior(uint16_t(k));
        // Runs are found in ascending order, so lastFree is the end of the preceding run; while it
        // is still kNone, the next call sets firstFree instead.
        SetRun(uint16_t(i), uint16_t(end), kNone, lastFree);
        SetNextOfRunEndingAt(lastFree, uint16_t(i));
        lastFree = uint16_t(end);
        i = end + 1;
    }
}

void GrainPool::Reset() noexcept {
    liveHead = kNone;
    liveTail = kNone;
    // With nothing in use the pool already is one run with clean interior
    // entries: releases and acquisitions keep interiors clean.
    if (activeCount == 0 && (terminator == 0 || firstFree == 0))
        return;
    const uint16_t t = terminator;
    for (uint32_t i = 0; i < t; ++i)
        MakeInterior(uint16_t(i));
    entries[t] = Entry{};
    firstFree = kNone;
    lastFree = kNone;
    if (t > 0) {
        SetRun(0, uint16_t(t - 1), kNone, kNone);
        firstFree = 0;
        lastFree = uint16_t(t - 1);
    }
    activeCount = 0;
    liveHead = kNone;
    liveTail = kNone;
}

GrainPool::AcquireResult GrainPool::Acquire(uint16_t hint, uint16_t index) noexcept {
    AcquireResult result;
    result.index = index;
    if (index >= terminator || entries[index].run == 0) {
        result.neighbour = hint < index ? hint : kNone;
        return result;
    }
    const bool isFirst = index == 0 || entries[index - 1].run == 0;
    const bool isLast = entries[index + 1].run == 0;
    const Entry self = entries[index];
    if (isFirst && isLast) {
        // A run of length 1 disappears: its neighbours are linked to each other, and firstFree or
        // lastFree is updated where a neighbour is missing.
        SetNextOfRunEndingAt(self.prev, self.next);
        SetPrevOfRunStartingAt(self.next, self.prev);
    } else if (isFirst) {
        const uint16_t end = RunEnd(index);
        SetRun(uint16_t(index + 1), end, self.next, self.prev);
        SetNextOfRunEndingAt(self.prev, uint16_t(index + 1));
    } else if (isLast) {
        const uint16_t start = RunStart(index);
        SetRun(start, uint16_t(index - 1), self.next, self.prev);
        SetPrevOfRunStartingAt(self.next, uint16_t(index - 1));
    } else {
        // Inside a run: find its first entry along the run list, starting at
        // the hint's run when the hint starts one.
        uint16_t start = firstFree;
        // A hint beyond index would skip its run, and one inside a run has no links to follow, so
        // both fall back to firstFree.
        if (hint != kNone && hint <= index && entries[hint].run != 0 && (hint == 0 || entries[hint - 1].run == 0))
            start = hint;
        while (start != kNone && RunEnd(start) < index)
            start = entries[start].next;
        result.neighbour = start;
        // The end and the head are read first because SetRun overwrites the entry at start. Taking
        // 5 out of 2..9 leaves 2..4 with next 6, and 6..9 with prev 4.
        const uint16_t end = RunEnd(start);
        const Entry head = entries[start];
        SetRun(start, uint16_t(index - 1), uint16_t(index + 1), head.prev);
        SetRun(uint16_t(index + 1), end, head.next, uint16_t(index - 1));
    }
    entries[index] = Entry{0, kNone, kNone};
    ++activeCount;
    if (hasLiveList)
        LinkLive(index);
    result.taken = true;
    return result;
}

}  // namespace Quillon::dsp
