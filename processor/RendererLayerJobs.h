#pragma once
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/framework/ProcessContext.h"
#include "processor/ThreadShares.h"

namespace Quillon::engine {

// What the render jobs call on a layer, and nothing more:
// - UpdateVoices(context, voices): the layer's per-block control work before
//   any of its voices renders;
// - ProcessVoiceGroup(context, group): renders a group of voices (a span of
//   voice indices); touches only their state and buffers, so group jobs of
//   one layer may run on different threads at once;
// - MixVoices(context, voices): sums the listed voices into the layer output;
// - UpdateMeters(context): runs the layer meters on its output;
// - ClearParameterChanges(): clears the changed-parameter and pending flags
//   the block protocol would have cleared (the layer is not run through it).
template <class Layer, class VoiceList>
concept RenderJobLayer = requires(Layer& layer, const dsp::ProcessContext& context, const VoiceList& voices,
                                  uint32_t voice) {
    layer.UpdateVoices(context, voices);
    layer.ProcessVoiceGroup(context, std::span<const uint32_t>(&voice, 1));
    layer.MixVoices(context, voices);
    layer.UpdateMeters(context);
    layer.ClearParameterChanges();
    { *voices.begin() } -> std::convertible_to<uint32_t>;
};

// One layer's share of a render pass; all three must outlive the pass.
template <class Layer, class VoiceList>
struct LayerRenderTask {
    Layer* layer = nullptr;
    const dsp::ProcessContext* context = nullptr;
    const VoiceList* voices = nullptr;
};

// Adds the jobs of one block to a renderer, inside its build callable, in this
// order: a begin job per layer (UpdateVoices); per layer one job per group of
// listed voices (ProcessVoiceGroup), each depending on its layer's begin job;
// a finish job per layer (MixVoices, UpdateMeters when updateMeters is set,
// then ClearParameterChanges), depending on each of its layer's group jobs. A
// layer without voices has no group job to order its finish after its begin,
// so there the finish job depends on the begin job directly; otherwise the
// two would run alongside each other on different threads.
//
// Each thread gets a share of the listed voices, consecutive ones: the
// renderer's split by the threads' speeds (GetVoiceShares) when it has one,
// alike shares otherwise; a share of more than four voices is split into
// alike groups of at most four. Group jobs carry their voice count, so the
// renderer can measure each thread's speed. A group holds voices that follow
// each other in the list, so that a layer renders them side by side as it
// does when it renders the whole block. Each group job names the thread of
// its share, the same every block while the voice list and the wake count
// hold, so the voices' state stays in one core's cache. The begin jobs name
// the audio thread, which starts the pass; the finish jobs name none.
//
// Every job is added after the jobs it depends on, as the renderer requires.
// With two layers of at most 16 voices this is at most 36 jobs and at most 16
// dependencies per job; voices beyond the renderer's dependency limit are not
// rendered.
// clang-format off
template <class Renderer, class Layer, class VoiceList, std::size_t LayerCount>
    requires RenderJobLayer<Layer, VoiceList>
void BuildLayerRenderJobs(Renderer& renderer, const std::array<LayerRenderTask<Layer, VoiceList>, LayerCount>& layers,
                          bool updateMeters) {
    // clang-format on
    using Job = typename Renderer::Job;
    constexpr std::size_t kMaxVoiceJobs = Renderer::kMaxDependencies;
    constexpr uint32_t kGroupSize = 4;
    const auto threads = static_cast<uint32_t>(renderer.GetWakeCount()) + 1;

    std::array<Job*, LayerCount> begin{};
    std::array<std::array<Job*, kMaxVoiceJobs>, LayerCount> voiceJobs{};
    std::array<std::size_t, LayerCount> voiceJobCount{};

    for (std::size_t l = 0; l < LayerCount; ++l) {
        const LayerRenderTask<Layer, VoiceList> task = layers[l];
        begin[l] = renderer.AddJob([task] { task.layer->UpdateVoices(*task.context, *task.voices); }, 0);
    }
    for (std::size_t l = 0; l < LayerCount; ++l) {
        const LayerRenderTask<Layer, VoiceList> task = layers[l];
        const auto listed = static_cast<uint32_t>(task.voices->end() - task.voices->begin());
        const uint32_t count = listed < kMaxVoiceJobs ? listed : static_cast<uint32_t>(kMaxVoiceJobs);
        const uint32_t* voices = count > 0 ? &*task.voices->begin() : nullptr;
        typename ThreadShares<Renderer::kWorkerCount + 1>::Shares shares{};
        if constexpr (requires { renderer.GetVoiceShares(count); })
            shares = renderer.GetVoiceShares(count);
        else
            shares = ThreadShares<Renderer::kWorkerCount + 1>().Split(count, threads);
        bool full = false;
        for (uint32_t thread = 0, first = 0; first < count && thread < shares.size() && !full; ++thread) {
            const uint32_t share = std::min(shares[thread], count - first);
            const uint32_t groups = (share + kGroupSize - 1) / kGroupSize;
            for (uint32_t g = 0; g < groups; ++g) {
                const uint32_t from = first + share * g / groups;
                const uint32_t to = first + share * (g + 1) / groups;
                const std::span<const uint32_t> group(voices + from, to - from);
                Job* job = renderer.AddJob([task, group] { task.layer->ProcessVoiceGroup(*task.context, group); },
                                           thread, to - from);
                if (job == nullptr) {
                    full = true;
                    break;
                }
                renderer.AddDependency(job, begin[l]);
                voiceJobs[l][voiceJobCount[l]++] = job;
            }
            first += share;
        }
    }
    std::array<Job*, LayerCount> finish{};
    for (std::size_t l = 0; l < LayerCount; ++l) {
        const LayerRenderTask<Layer, VoiceList> task = layers[l];
        finish[l] = renderer.AddJob([task, updateMeters] {
            task.layer->MixVoices(*task.context, *task.voices);
            if (updateMeters)
                task.layer->UpdateMeters(*task.context);
            task.layer->ClearParameterChanges();
        });
    }
    for (std::size_t l = 0; l < LayerCount; ++l) {
        for (std::size_t j = 0; j < voiceJobCount[l]; ++j)
            renderer.AddDependency(finish[l], voiceJobs[l][j]);
        if (voiceJobCount[l] == 0)
            renderer.AddDependency(finish[l], begin[l]);
    }
}

}  // namespace Quillon::engine
