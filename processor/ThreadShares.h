#pragma once
#include <algorithm>
#include <array>
#include <cstdint>

namespace Quillon::engine {

// Splits a block's voices among the threads that render them, by each
// thread's measured speed.
//
// Threads can run at different speeds for long stretches: a core shared with
// another busy thread (a sibling hyperthread, another guest of a virtual
// machine's host), an efficiency core, a core held at a lower clock. A block
// of jobs ends when its slowest thread ends, so with alike shares one thread
// a third slower holds the whole block back by a third. Each thread's cost
// per voice is measured from the voice groups it renders; while the threads
// run at about the same speed every thread gets an alike share, and once they
// differ enough, a slower thread gets fewer voices whenever that shortens the
// block. Voices that change threads lose their place in the core's cache for
// a block, so the split follows speeds only once they differ by a margin,
// returns to alike shares only when they are close again, and changes only
// when the new split shortens the block by a margin: threads of about the
// same speed would otherwise trade a voice back and forth with every small
// change of their measured costs. A thread that has not rendered a voice
// yet, such as a worker that comes late to every pass on a machine with more
// busy threads than processors (the others take its jobs), keeps one voice
// in a split by speed, so that its speed shows once it renders one, and
// does not keep the threads that are measured from a split by speed.
//
// Single-threaded: the renderer reports each thread's work after a pass and
// asks for the shares while it builds the next.
template <uint32_t Threads>
class ThreadShares {
public:
    using Shares = std::array<uint32_t, Threads>;

    // A thread's cost per voice is the second cheapest of its last passes:
    // blocks in which it was preempted (up to seven of nine, as on a machine
    // with more busy threads than cores) do not move it, nor does one pass
    // that measured only cheap voices. A lasting change (the thread moved to
    // another core, its voices grew cheaper or dearer, released voices that
    // only ring out took the place of sounding ones) moves it within two
    // passes when it makes the thread faster, and within eight when slower.
    static constexpr uint32_t kPasses = 9;
    static constexpr uint32_t kRank = 1;
    // Shares follow speeds once the slowest thread's cost per voice is this
    // many times the fastest one's, and fall back to alike shares below the
    // second.
    static constexpr double kStartSpread = 1.2;
    static constexpr double kStopSpread = 1.1;
    // A split by speed replaces the split in use only when it shortens the
    // block by this share.
    static constexpr double kLeastGain = 0.1;
    // Voice counts whose split is kept from block to block.
    static constexpr uint32_t kKeptCounts = 33;

    // After a pass: `thread` rendered `voices` voices in groups that took
    // `ns` of its time.
    void Report(uint32_t thread, double ns, uint32_t voices) noexcept {
        if (thread >= Threads || voices == 0 || !(ns > 0.0))
            return;
        Recent& recent = recent_[thread];
        recent.perVoice[recent.next] = ns / double(voices);
        recent.next = (recent.next + 1) % kPasses;
        recent.count = std::min(recent.count + 1, kPasses);
        std::array<double, kPasses> sorted{};
        std::copy_n(recent.perVoice.begin(), recent.count, sorted.begin());
        const auto ranked = sorted.begin() + std::min(kRank, recent.count - 1);
        std::nth_element(sorted.begin(), ranked, sorted.begin() + recent.count);
        perVoice_[thread] = *ranked;
    }

    // After a pass's reports: whether the measured ones of the first
    // `threads` threads differ enough in speed for shares by speed.
    void EndPass(uint32_t threads) noexcept {
        threads = std::min(threads, Threads);
        double fastest = 0.0;
        double slowest = 0.0;
        uint32_t measured = 0;
        for (uint32_t t = 0; t < threads; ++t) {
            if (perVoice_[t] == 0.0)
                continue;
            fastest = measured == 0 ? perVoice_[t] : std::min(fastest, perVoice_[t]);
            slowest = std::max(slowest, perVoice_[t]);
            ++measured;
        }
        spread_ = measured > 1 ? slowest / fastest : 1.0;
        bySpeed_ = bySpeed_ ? spread_ > kStopSpread : spread_ >= kStartSpread;
    }

    // Voices per thread for `count` voices on the first `threads` threads, in
    // thread order (the other entries 0). Alike shares: as many as the first
    // thread's share to each thread in turn until none are left. By speed:
    // every thread at least one voice when there are enough (so that its
    // speed stays measured), and each further voice to the measured thread
    // that would finish it first; used only when that shortens the block
    // compared with the split last used for this count.
    Shares Split(uint32_t count, uint32_t threads) noexcept {
        threads = std::clamp(threads, 1u, Threads);
        Shares alike{};
        const uint32_t perThread = (count + threads - 1) / threads;
        for (uint32_t t = 0, left = count; t < threads; ++t) {
            alike[t] = std::min(perThread, left);
            left -= alike[t];
        }
        Kept* kept = count < kKeptCounts ? &kept_[count] : nullptr;
        uint32_t measured = 0;
        for (uint32_t t = 0; t < threads; ++t)
            measured += perVoice_[t] > 0.0 ? 1 : 0;
        if (!bySpeed_ || measured < 2) {
            if (kept)
                *kept = Kept{alike, threads};
            return alike;
        }
        const Shares& current = kept && kept->threads == threads ? kept->shares : alike;
        Shares fast{};
        uint32_t left = count;
        if (count >= threads) {
            for (uint32_t t = 0; t < threads; ++t)
                fast[t] = 1;
            left -= threads;
        }
        for (; left > 0; --left) {
            uint32_t best = threads;
            for (uint32_t t = 0; t < threads; ++t)
                if (perVoice_[t] > 0.0 &&
                    (best == threads ||
                     double(fast[t] + 1) * perVoice_[t] < double(fast[best] + 1) * perVoice_[best]))
                    best = t;
            ++fast[best];
        }
        const Shares& chosen = Span(fast, threads) < (1.0 - kLeastGain) * Span(current, threads) ? fast : current;
        if (kept)
            *kept = Kept{chosen, threads};
        return chosen;
    }

    bool IsBySpeed() const noexcept { return bySpeed_; }
    // After a pass: the slowest measured thread's cost per voice over the
    // fastest one's (1 with fewer than two measured).
    double GetSpread() const noexcept { return spread_; }

private:
    // The estimated time of the block's longest share among the measured
    // threads.
    double Span(const Shares& shares, uint32_t threads) const noexcept {
        double longest = 0.0;
        for (uint32_t t = 0; t < threads; ++t)
            longest = std::max(longest, double(shares[t]) * perVoice_[t]);
        return longest;
    }

    struct Recent {
        std::array<double, kPasses> perVoice{};
        uint32_t next = 0;
        uint32_t count = 0;
    };
    std::array<Recent, Threads> recent_{};
    // The split last used for each voice count, and for how many threads.
    struct Kept {
        Shares shares{};
        uint32_t threads = 0;
    };
    std::array<Kept, kKeptCounts> kept_{};
    std::array<double, Threads> perVoice_{};
    double spread_ = 1.0;
    bool bySpeed_ = false;
};

}  // namespace Quillon::engine
