// How a block's voices are split into render jobs: every listed voice in one
// group, groups of consecutive voices and at most four, and no thread named
// for more voices than its share of the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "processor/RendererLayerJobs.h"
#include "processor/ThreadShares.h"

namespace {

using VoiceList = std::vector<uint32_t>;

// Records the jobs instead of running them on threads.
struct RecordingRenderer {
    static constexpr std::size_t kMaxDependencies = 16;
    static constexpr std::size_t kWorkerCount = 3;
    static constexpr uint32_t kAnyThread = ~0u;
    struct Job {
        std::function<void()> run;
        uint32_t thread;
        uint32_t voices;
    };
    uint64_t wakeCount = 0;
    std::deque<Job> jobs;  // addresses stay valid as jobs are added

    uint64_t GetWakeCount() const { return wakeCount; }
    template <class F>
    Job* AddJob(F&& callable, uint32_t thread = kAnyThread, uint32_t voices = 0) {
        jobs.push_back({std::forward<F>(callable), thread, voices});
        return &jobs.back();
    }
    bool AddDependency(Job*, Job*) { return true; }
};

// Keeps the groups it is asked to render, with the thread their job names.
struct GroupLayer {
    struct Group {
        std::vector<uint32_t> voices;
        uint32_t thread;
    };
    std::vector<Group> groups;
    uint32_t runningThread = 0;

    void UpdateVoices(const Quillon::dsp::ProcessContext&, const VoiceList&) {}
    void ProcessVoiceGroup(const Quillon::dsp::ProcessContext&, std::span<const uint32_t> group) {
        groups.push_back({std::vector<uint32_t>(group.begin(), group.end()), runningThread});
    }
    void MixVoices(const Quillon::dsp::ProcessContext&, const VoiceList&) {}
    void UpdateMeters(const Quillon::dsp::ProcessContext&) {}
    void ClearParameterChanges() {}
};

TEST(RenderJobs, EveryVoiceOnceInGroupsOfAtMostFourAndAlikeSharesPerThread) {
    using Task = Quillon::engine::LayerRenderTask<GroupLayer, VoiceList>;
    for (const uint32_t voices : {1u, 2u, 3u, 5u, 7u, 8u, 13u, 16u})
        for (const uint64_t workers : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << voices << " voices, " << workers << " workers");
            VoiceList list;
            for (uint32_t v = 0; v < voices; ++v)
                list.push_back(15 - v);  // any voice indices, in list order
            RecordingRenderer renderer;
            renderer.wakeCount = workers;
            GroupLayer layer;
            const Quillon::dsp::ProcessContext context;
            const std::array<Task, 1> tasks{Task{&layer, &context, &list}};
            Quillon::engine::BuildLayerRenderJobs(renderer, tasks, false);
            for (auto& job : renderer.jobs) {
                layer.runningThread = job.thread;
                job.run();
            }

            const uint32_t threads = uint32_t(workers) + 1;
            const uint32_t share = (voices + threads - 1) / threads;
            VoiceList rendered;
            std::map<uint32_t, uint32_t> perThread;
            std::map<uint32_t, std::vector<size_t>> sizesPerThread;
            for (const GroupLayer::Group& g : layer.groups) {
                EXPECT_GE(g.voices.size(), 1u);
                EXPECT_LE(g.voices.size(), 4u);
                EXPECT_LT(g.thread, threads);
                rendered.insert(rendered.end(), g.voices.begin(), g.voices.end());
                perThread[g.thread] += uint32_t(g.voices.size());
                sizesPerThread[g.thread].push_back(g.voices.size());
            }
            EXPECT_EQ(rendered, list) << "each voice once, groups of consecutive voices in list order";
            for (const auto& [thread, count] : perThread)
                EXPECT_LE(count, share) << "thread " << thread;
            for (const auto& [thread, sizes] : sizesPerThread) {
                const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
                EXPECT_LE(*largest - *smallest, 1u) << "groups of one thread are sized alike, thread " << thread;
            }
        }
}

using Shares = Quillon::engine::ThreadShares<4>;

// Reports one pass in which each thread rendered four voices at its cost per
// voice.
void ReportPass(Shares& shares, const std::array<double, 4>& perVoice) {
    for (uint32_t t = 0; t < 4; ++t)
        shares.Report(t, 4.0 * perVoice[t], 4);
    shares.EndPass(4);
}

double Span(const Shares::Shares& split, const std::array<double, 4>& perVoice) {
    double longest = 0.0;
    for (uint32_t t = 0; t < 4; ++t)
        longest = std::max(longest, split[t] * perVoice[t]);
    return longest;
}

TEST(ThreadShares, SlowerThreadsGetFewerVoicesOnlyWhenThatShortensTheBlock) {
    struct Case {
        const char* name;
        std::array<double, 4> perVoice;
        uint32_t voices;
        Shares::Shares expected;  // {} when any split that shortens the block will do
    };
    const Case cases[] = {
        {"alike speeds", {6000, 6000, 6000, 6000}, 16, {4, 4, 4, 4}},
        {"within the margin", {6000, 6500, 6300, 6900}, 16, {4, 4, 4, 4}},
        {"alike speeds, uneven count", {6000, 6000, 6000, 6000}, 13, {4, 4, 4, 1}},
        {"one worker a half slower", {6000, 6000, 9000, 6000}, 16, {}},
        {"the audio thread twice as slow", {12000, 6000, 6000, 6000}, 16, {}},
        {"a slower thread that no split helps", {6000, 6000, 6000, 7300}, 4, {1, 1, 1, 1}},
        {"fewer voices than threads", {15000, 6000, 6000, 6000}, 3, {0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shares shares;
        ReportPass(shares, c.perVoice);
        const Shares::Shares split = shares.Split(c.voices, 4);
        uint32_t total = 0;
        for (const uint32_t n : split)
            total += n;
        EXPECT_EQ(total, c.voices);
        if (c.expected != Shares::Shares{}) {
            EXPECT_EQ(split, c.expected);
            continue;
        }
        const Shares::Shares alike = Shares().Split(c.voices, 4);
        EXPECT_LT(Span(split, c.perVoice), 0.95 * Span(alike, c.perVoice));
        const auto slowest = uint32_t(std::max_element(c.perVoice.begin(), c.perVoice.end()) - c.perVoice.begin());
        EXPECT_LT(split[slowest], alike[slowest]);
        for (uint32_t t = 0; t < 4; ++t)
            EXPECT_GE(split[t], 1u) << "every thread keeps a voice, so its speed stays measured";
    }
}

// Voices that change threads cost a block of cache misses: the split moves
// only on a clear and lasting difference, and a run of preempted blocks does
// not move it. A thread that looked fast while it rendered cheap voices (released
// voices ringing out) loses its larger share within a few blocks once its
// voices cost as much as the others' again.
TEST(ThreadShares, TheSplitFollowsLastingDifferencesOnlyAndInBothDirections) {
    const Shares::Shares alike{4, 4, 4, 4};
    Shares shares;
    for (int block = 0; block < 50; ++block)
        ReportPass(shares, {6000, 6000, 6000, 6000});
    for (int block = 0; block < 7; ++block) {
        ReportPass(shares, {6000, 6000, 18000, 6000});  // preempted
        EXPECT_EQ(shares.Split(16, 4), alike) << "preempted block " << block;
    }
    const auto blocksUntil = [&](const std::array<double, 4>& perVoice, auto done) {
        int blocks = 0;
        while (!done() && blocks < 1000) {
            ReportPass(shares, perVoice);
            ++blocks;
        }
        return blocks;
    };
    EXPECT_LE(blocksUntil({6000, 6000, 9000, 6000}, [&] { return shares.Split(16, 4) != alike; }), 10)
        << "a worker a half slower for good gets fewer voices within a few blocks";
    EXPECT_LT(shares.Split(16, 4)[2], 4u);
    // Back close to the others, but not within the margin: the split stays.
    for (int block = 0; block < 100; ++block)
        ReportPass(shares, {6000, 6000, 6900, 6000});
    EXPECT_TRUE(shares.IsBySpeed());
    EXPECT_LE(blocksUntil({6000, 6000, 6200, 6000}, [&] { return shares.Split(16, 4) == alike; }), 8);

    // The audio thread's voices only ring out: it looks three times as fast
    // and gets more voices; once they sound again it is back to its share.
    EXPECT_LE(blocksUntil({2000, 6000, 6000, 6000}, [&] { return shares.Split(16, 4)[0] > 4; }), 8);
    EXPECT_LE(blocksUntil({6000, 6000, 6000, 6000}, [&] { return shares.Split(16, 4) == alike; }), 10);
}

// Threads of about the same speed do not trade a voice back and forth as
// their measured costs wobble: once split by speed, the split holds.
TEST(ThreadShares, WobblingCostsKeepTheSplit) {
    Shares shares;
    for (int block = 0; block < 20; ++block)
        ReportPass(shares, {6000, 6000, 9000, 6000});
    const Shares::Shares first = shares.Split(16, 4);
    ASSERT_NE(first, (Shares::Shares{4, 4, 4, 4}));
    int changes = 0;
    Shares::Shares previous = first;
    for (int block = 0; block < 200; ++block) {
        const double wobble = (block % 3 == 0 ? 400.0 : -300.0) * (block % 2 == 0 ? 1.0 : -1.0);
        ReportPass(shares, {6000 + wobble, 6000 - wobble, 9000, 6000 + 0.5 * wobble});
        const Shares::Shares split = shares.Split(16, 4);
        changes += split != previous ? 1 : 0;
        previous = split;
    }
    EXPECT_EQ(changes, 0);
}

// A worker that comes late to every pass renders no voice, so its speed is
// not known: it keeps one voice, and the threads that are measured still
// split the rest by their speeds.
TEST(ThreadShares, AThreadNotYetMeasuredKeepsOneVoiceAndDoesNotHoldTheSplitBack) {
    Shares shares;
    for (int block = 0; block < 10; ++block) {
        shares.Report(0, 4 * 18000.0, 4);
        shares.Report(1, 4 * 6000.0, 4);
        shares.Report(2, 0.0, 0);
        shares.Report(3, 4 * 6000.0, 4);
        shares.EndPass(4);
    }
    EXPECT_TRUE(shares.IsBySpeed());
    const Shares::Shares split = shares.Split(16, 4);
    EXPECT_EQ(split[0] + split[1] + split[2] + split[3], 16u);
    EXPECT_EQ(split[2], 1u);
    EXPECT_LT(split[0], 4u) << "the slow audio thread gets fewer voices";
    EXPECT_GT(split[1], 4u);
    EXPECT_GT(split[3], 4u);
    // One thread measured alone: nothing to split by.
    Shares one;
    one.Report(0, 4 * 18000.0, 4);
    one.EndPass(4);
    EXPECT_FALSE(one.IsBySpeed());
    EXPECT_EQ(one.Split(16, 4), (Shares::Shares{4, 4, 4, 4}));
}

// Builds the jobs through a renderer that splits by speed.
struct SplittingRenderer : RecordingRenderer {
    Shares::Shares shares{};
    Shares::Shares GetVoiceShares(uint32_t) const { return shares; }
};

TEST(RenderJobs, GroupsFollowTheRenderersSplitAndCarryTheirVoiceCounts) {
    using Task = Quillon::engine::LayerRenderTask<GroupLayer, VoiceList>;
    VoiceList list;
    for (uint32_t v = 0; v < 16; ++v)
        list.push_back(v);
    SplittingRenderer renderer;
    renderer.wakeCount = 3;
    renderer.shares = {6, 2, 5, 3};
    GroupLayer layer;
    const Quillon::dsp::ProcessContext context;
    const std::array<Task, 1> tasks{Task{&layer, &context, &list}};
    Quillon::engine::BuildLayerRenderJobs(renderer, tasks, false);
    std::map<uint32_t, uint32_t> perThread;
    for (auto& job : renderer.jobs) {
        const size_t before = layer.groups.size();
        layer.runningThread = job.thread;
        job.run();
        if (layer.groups.size() > before) {
            EXPECT_EQ(job.voices, layer.groups.back().voices.size());
            EXPECT_LE(job.voices, 4u);
            perThread[job.thread] += job.voices;
        } else {
            EXPECT_EQ(job.voices, 0u) << "only voice groups carry voices";
        }
    }
    EXPECT_EQ(perThread, (std::map<uint32_t, uint32_t>{{0, 6}, {1, 2}, {2, 5}, {3, 3}}));
    VoiceList rendered;
    for (const GroupLayer::Group& g : layer.groups)
        rendered.insert(rendered.end(), g.voices.begin(), g.voices.end());
    EXPECT_EQ(rendered, list);
}

}  // namespace
