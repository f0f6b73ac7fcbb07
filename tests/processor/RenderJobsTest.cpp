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

namespace {

using VoiceList = std::vector<uint32_t>;

// Records the jobs instead of running them on threads.
struct RecordingRenderer {
    static constexpr std::size_t kMaxDependencies = 16;
    static constexpr uint32_t kAnyThread = ~0u;
    struct Job {
        std::function<void()> run;
        uint32_t thread;
    };
    uint64_t wakeCount = 0;
    std::deque<Job> jobs;  // addresses stay valid as jobs are added

    uint64_t GetWakeCount() const { return wakeCount; }
    template <class F>
    Job* AddJob(F&& callable, uint32_t thread = kAnyThread) {
        jobs.push_back({std::forward<F>(callable), thread});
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

}  // namespace
