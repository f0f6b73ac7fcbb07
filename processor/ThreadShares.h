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
// a block, so the split follows speeds only once they differ by a margin and
// returns to alike shares only when they are close again.
//
// Single-threaded: the renderer reports each thread's work after a pass and
// asks for the shares while it builds the next.
template <uint32_t Threads>
class ThreadShares {
public:
    using Shares = std::array<uint32_t, Threads>;

    // A thread's cost is what it takes when nothing else intervenes: a block
    // in which it was preempted moves its estimate up only a little.
    static constexpr double kWeightDown = 0.25;
    static constexpr double kWeightUp = 0.05;
    // Shares follow speeds once the slowest thread's cost per voice is this
    // many times the fastest one's, and fall back to alike shares below the
    // second.
    static constexpr double kStartSpread = 1.2;
    static constexpr double kStopSpread = 1.1;
    // Shares by speed are used only when they shorten the block by this share.
    static constexpr double kLeastGain = 0.05;

    // After a pass: `thread` rendered `voices` voices in groups that took
    // `ns` of its time.
    void Report(uint32_t thread, double ns, uint32_t voices) noexcept {
        if (thread >= Threads || voices == 0 || !(ns > 0.0))
            return;
        const double perVoice = ns / double(voices);
        double& estimate = perVoice_[thread];
        if (estimate == 0.0)
            estimate = perVoice;
        else
            estimate += (perVoice < estimate ? kWeightDown : kWeightUp) * (perVoice - estimate);
    }

    // After a pass's reports: whether the first `threads` threads differ
    // enough in speed for shares by speed.
    void EndPass(uint32_t threads) noexcept {
        threads = std::min(threads, Threads);
        double fastest = 0.0;
        double slowest = 0.0;
        for (uint32_t t = 0; t < threads; ++t) {
            if (perVoice_[t] == 0.0) {
                bySpeed_ = false;
                return;
            }
            fastest = t == 0 ? perVoice_[t] : std::min(fastest, perVoice_[t]);
            slowest = std::max(slowest, perVoice_[t]);
        }
        const double spread = threads > 1 ? slowest / fastest : 1.0;
        bySpeed_ = bySpeed_ ? spread > kStopSpread : spread >= kStartSpread;
    }

    // Voices per thread for `count` voices on the first `threads` threads, in
    // thread order (the other entries 0). Alike shares: as many as the first
    // thread's share to each thread in turn until none are left. By speed:
    // every thread at least one voice when there are enough (so that its
    // speed stays measured), and each further voice to the thread that would
    // finish it first; used only when that shortens the block.
    Shares Split(uint32_t count, uint32_t threads) const noexcept {
        threads = std::clamp(threads, 1u, Threads);
        Shares alike{};
        const uint32_t perThread = (count + threads - 1) / threads;
        for (uint32_t t = 0, left = count; t < threads; ++t) {
            alike[t] = std::min(perThread, left);
            left -= alike[t];
        }
        if (!bySpeed_)
            return alike;
        Shares fast{};
        uint32_t left = count;
        if (count >= threads) {
            for (uint32_t t = 0; t < threads; ++t)
                fast[t] = 1;
            left -= threads;
        }
        for (; left > 0; --left) {
            uint32_t best = 0;
            for (uint32_t t = 1; t < threads; ++t)
                if (double(fast[t] + 1) * perVoice_[t] < double(fast[best] + 1) * perVoice_[best])
                    best = t;
            ++fast[best];
        }
        return Span(fast, threads) < (1.0 - kLeastGain) * Span(alike, threads) ? fast : alike;
    }

    bool IsBySpeed() const noexcept { return bySpeed_; }
    // A thread's estimated cost per voice in ns; 0 while not measured.
    double GetCostPerVoice(uint32_t thread) const noexcept { return thread < Threads ? perVoice_[thread] : 0.0; }
    void Reset() noexcept {
        perVoice_ = {};
        bySpeed_ = false;
    }

private:
    // The estimated time of the block's longest share.
    double Span(const Shares& shares, uint32_t threads) const noexcept {
        double longest = 0.0;
        for (uint32_t t = 0; t < threads; ++t)
            longest = std::max(longest, double(shares[t]) * perVoice_[t]);
        return longest;
    }

    std::array<double, Threads> perVoice_{};
    bool bySpeed_ = false;
};

}  // namespace Quillon::engine
