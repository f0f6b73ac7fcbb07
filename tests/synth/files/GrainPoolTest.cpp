/*
 * Exercises a pool that hands out indices, keeps the free ones as runs in an entry array and links
 * the used ones in a live list in acquisition order. Each test drives the pool through acquire,
 * release, resize or reset and passes the indices that should now be free to one structural
 * checker, which rebuilds the runs from the entries and compares them with the stored lengths and
 * links. A second helper walks the live list so that its order can be compared too. The last test
 * replaces hand-picked cases with random steps mirrored in a simple model.
 */
#include "synth/extra/GrainPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <set>
#include <vector>

namespace Quillon::dsp {
namespace {

constexpr uint16_t kNone = GrainPool::kNone;
constexpr uint16_t kGrains = 258;

// Walks the entry array and the run list and checks every structural promise:
// maximal runs with their length and links at both ends, interior entries
// without links, runs linked in ascending order from firstFree to lastFree,
// and the free set equal to `free`.
void ExpectConsistent(const GrainPool& pool, const std::set<uint16_t>& free) {
    const auto& e = pool.GetEntries();
    const uint16_t t = pool.GetCapacity();
    ASSERT_EQ(e.size(), size_t(t) + 1);
    // The extra entry past the capacity always has run 0. The scan for a run's end below reads
    // e[end + 1] without a bounds check and relies on it to stop.
    EXPECT_EQ(e[t].run, 0);
    EXPECT_EQ(pool.GetActiveCount(), t - free.size());
    for (uint16_t i = 0; i < t; ++i)
        ASSERT_EQ(e[i].run != 0, free.count(i) == 1) << "index " << i;
    // Rebuilt only from which entries are non-zero, so neighbouring free indices always count as
    // one run. Two adjacent runs left unmerged then fail the length check: with 7, 8 and 9 free,
    // both 7 and 9 must say 3.
    std::vector<std::pair<uint16_t, uint16_t>> runs;  // [first, last]
    for (uint16_t i = 0; i < t;) {
        if (e[i].run == 0) {
            ++i;
            continue;
        }
        uint16_t end = i;
        while (e[end + 1].run != 0)
            ++end;
        runs.emplace_back(i, end);
        i = uint16_t(end + 1);
    }
    EXPECT_EQ(pool.GetFirstFree(), runs.empty() ? kNone : runs.front().first);
    EXPECT_EQ(pool.GetLastFree(), runs.empty() ? kNone : runs.back().second);
    for (size_t r = 0; r < runs.size(); ++r) {
        const auto [first, last] = runs[r];
        const uint16_t length = uint16_t(last - first + 1);
        // Links point at the near end of the neighbour: next is the following run's first index,
        // prev the preceding run's last. With {2, 8, 9, 10, 11} free, entry 2 has next 8, and
        // entries 8 and 11 both have prev 2.
        const uint16_t next = r + 1 < runs.size() ? runs[r + 1].first : kNone;
        const uint16_t prev = r > 0 ? runs[r - 1].second : kNone;
        for (const uint16_t end : {first, last}) {
            EXPECT_EQ(e[end].run, length) << "run at " << first;
            EXPECT_EQ(e[end].next, next) << "run at " << first;
            EXPECT_EQ(e[end].prev, prev) << "run at " << first;
        }
        for (uint16_t i = uint16_t(first + 1); i < last; ++i) {
            EXPECT_NE(e[i].run, 0);
            EXPECT_EQ(e[i].next, kNone);
            EXPECT_EQ(e[i].prev, kNone);
        }
    }
}

std::vector<uint16_t> LiveList(const GrainPool& pool) {
    std::vector<uint16_t> live;
    // The size bound ends the walk after kGrains + 1 entries, so a list linked into a cycle gives
    // a wrong result instead of hanging the test.
    for (uint16_t i = pool.GetLiveHead(); i != kNone && live.size() <= kGrains; i = pool.NextLive(i))
        live.push_back(i);
    return live;
}

GrainPool MakePool(uint16_t size = kGrains) {
    GrainPool pool;
    pool.Resize(size);
    pool.Reset();
    return pool;
}

TEST(GrainPool, AcquiresLowestFirstAndKeepsTheLiveListInOrder) {
    GrainPool pool = MakePool();
    std::vector<uint16_t> taken;
    for (int i = 0; i < kGrains; ++i)
        taken.push_back(pool.AcquireLowest());
    std::vector<uint16_t> expected(kGrains);
    for (uint16_t i = 0; i < kGrains; ++i)
        expected[i] = i;
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(LiveList(pool), expected);
    EXPECT_TRUE(pool.IsFull());
    ExpectConsistent(pool, {});

    // Released in descending order, so a pool that reused indices in release order would return 5
    // first.
    pool.Release(5);
    pool.Release(3);
    EXPECT_EQ(pool.AcquireLowest(), 3);
    EXPECT_EQ(pool.AcquireLowest(), 5);
    // Live list: the survivors in acquisition order, then 3 and 5.
    const std::vector<uint16_t> live = LiveList(pool);
    ASSERT_EQ(live.size(), size_t(kGrains));
    EXPECT_EQ(live[3], 4);
    EXPECT_EQ(live[kGrains - 2], 3);
    EXPECT_EQ(live[kGrains - 1], 5);
}

TEST(GrainPool, ReleaseMergesBothSidesAndTakingAnIndexInUseChangesNothing) {
    GrainPool pool = MakePool(16);
    for (int i = 0; i < 16; ++i)
        pool.AcquireLowest();
    pool.Release(7);
    pool.Release(9);
    pool.Release(8);  // joins 7 and 9
    ExpectConsistent(pool, {7, 8, 9});
    EXPECT_EQ(pool.GetEntries()[7].run, 3);
    EXPECT_EQ(pool.GetEntries()[9].run, 3);

    // A copy, not a reference, so it keeps the state from before the refused acquisition.
    const auto before = pool.GetEntries();
    const GrainPool::AcquireResult r = pool.Acquire(kNone, 3);
    EXPECT_FALSE(r.taken);
    EXPECT_EQ(pool.GetActiveCount(), 13);
    EXPECT_EQ(pool.GetEntries().size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(pool.GetEntries()[i].run, before[i].run);
}

TEST(GrainPool, AcquiringInsideARunSplitsIt) {
    GrainPool pool = MakePool(10);
    // The hint 0 is the start of the run 0..9 that holds 4. Taking 4 leaves 0..3 and 5..9.
    const GrainPool::AcquireResult r = pool.Acquire(0, 4);
    EXPECT_TRUE(r.taken);
    ExpectConsistent(pool, {0, 1, 2, 3, 5, 6, 7, 8, 9});
    EXPECT_EQ(pool.Acquire(kNone, 9).taken, true);  // last entry of the right run
    EXPECT_EQ(pool.Acquire(kNone, 5).taken, true);  // first entry of the right run
    ExpectConsistent(pool, {0, 1, 2, 3, 6, 7, 8});
    EXPECT_EQ(LiveList(pool), (std::vector<uint16_t>{4, 9, 5}));
}

TEST(GrainPool, ResizeGrowsAndShrinksKeepingRunsConsistent) {
    GrainPool pool;
    // A pool without capacity counts as full.
    EXPECT_TRUE(pool.IsFull());
    pool.Resize(8);
    ExpectConsistent(pool, {0, 1, 2, 3, 4, 5, 6, 7});
    for (int i = 0; i < 8; ++i)
        pool.AcquireLowest();
    pool.Release(2);
    pool.Resize(12);  // the last index is in use: a new run after run {2}
    ExpectConsistent(pool, {2, 8, 9, 10, 11});
    pool.Release(7);  // now the run 7..11 crosses the next shrink point
    pool.Resize(10);
    ExpectConsistent(pool, {2, 7, 8, 9});
    pool.Resize(2);  // drops the in-use 2..6 and the free 7..9
    ExpectConsistent(pool, {});
    // Before the shrink 0, 1, 3, 4, 5 and 6 were in use; the live list must drop 3..6 and keep the
    // rest in order.
    EXPECT_EQ(LiveList(pool), (std::vector<uint16_t>{0, 1}));
    pool.Reset();
    ExpectConsistent(pool, {0, 1});
}

// Property test: random acquisitions (the lowest index, or any index with or
// without a hint), releases and resets against a set and a list as the model.
TEST(GrainPool, MatchesASimpleModelOverRandomSequences) {
    std::mt19937 rng(20261217);
    for (int round = 0; round < 20; ++round) {
        const auto size = uint16_t(1 + rng() % kGrains);
        GrainPool pool = MakePool(size);
        std::set<uint16_t> free;
        for (uint16_t i = 0; i < size; ++i)
            free.insert(i);
        std::list<uint16_t> live;
        for (int step = 0; step < 600; ++step) {
            // Actions 0 to 2 take the lowest index, 3 tries any index and 4 to 7 release. With
            // nothing free, 0 to 2 fall through to the second case, where the acquisition must be
            // refused.
            const uint32_t action = rng() % 8;
            if (rng() % 97 == 0) {
                pool.Reset();
                for (uint16_t i = 0; i < size; ++i)
                    free.insert(i);
                live.clear();
            } else if (action < 3 && !free.empty()) {
                const uint16_t expected = *free.begin();
                ASSERT_EQ(pool.AcquireLowest(), expected);
                free.erase(free.begin());
                live.push_back(expected);
            } else if (action < 4) {
                const auto index = uint16_t(rng() % size);
                const bool wasFree = free.count(index) == 1;
                uint16_t hint = kNone;
                // wasFree is tested first because it guarantees that the set is not empty when its
                // first element is read.
                if (wasFree && rng() % 2 && *free.begin() <= index)
                    hint = *free.begin();
                ASSERT_EQ(pool.Acquire(hint, index).taken, wasFree);
                if (wasFree) {
                    free.erase(index);
                    live.push_back(index);
                }
            } else if (!live.empty()) {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                pool.Release(*it);
                free.insert(*it);
                live.erase(it);
            }
            ExpectConsistent(pool, free);
            ASSERT_EQ(LiveList(pool), std::vector<uint16_t>(live.begin(), live.end()));
            // A failed ASSERT inside ExpectConsistent leaves only that helper, so the test stops
            // itself here at the first bad step.
            if (HasFatalFailure() || HasFailure())
                return;
        }
    }
}

}  // namespace
}  // namespace Quillon::dsp
