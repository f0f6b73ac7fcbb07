// The state-variable model's channel loops run side by side in SSE lanes
// (what the layer does for its voices) give every channel exactly the samples
// the filter gives alone: filters of different settings, mono and stereo
// mixed so that groups hold channels of several filters and the last group is
// padded, block lengths that are not multiples of four or of the lanes'
// chunk, and a non-finite input that clears one filter's state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ProcessContext.h"
#include "tests/fx/modulation-delay-filter/FilterModelSetup.h"

namespace Quillon::test {
namespace {

using dsp::SemMultiModeFilter;

constexpr uint32_t kBlockSize = 128;
constexpr float kRate = 48000.0f;
constexpr uint32_t kFilters = 7;

// One filter with its own input and output buffers and its modulation inputs
// (cutoff modulation marked, the rest absent).
struct Rig {
    explicit Rig(uint32_t index) : filter(MakeSem()) {
        const bool stereo = index % 3 != 1;
        filter->SetParameter(SemMultiModeFilter::kCutoff, 0.35f + 0.08f * float(index));
        filter->SetParameter(SemMultiModeFilter::kResonance, index == 0 ? 1.0f : 0.15f * float(index));
        filter->SetParameter(SemMultiModeFilter::kMultiMode, 0.14f * float(index % 4));
        filter->SetParameter(SemMultiModeFilter::kBandPassSwitch, index == 5 ? 1.0f : 0.0f);
        filter->SetParameter(SemMultiModeFilter::kStereo, stereo ? 1.0f : 0.0f);
        filter->Init(kBlockSize, kRate);
        filter->Reset(true);
        for (auto* b : {&in, &out})
            b->assign(2 * kBlockSize, 0.0f);
        cutoffModulation.assign(kBlockSize + 4, 0.0f);
        cutoffModulation[3] = 1.23456f;  // the marker before the first sample
        for (uint32_t ch = 0; ch < 2; ++ch) {
            inputs[ch] = in.data() + ch * kBlockSize;
            outputs[ch] = out.data() + ch * kBlockSize;
        }
        inputs[SemMultiModeFilter::kCutoffInput] = cutoffModulation.data() + 4;
    }
    // A saw per channel at its own pitch, with a cutoff sweep per block.
    void Fill(uint32_t index, uint32_t block, uint32_t frames) {
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t i = 0; i < frames; ++i) {
                phase[ch] += (55.0f + 37.0f * float(index) + 13.0f * float(ch)) / kRate;
                phase[ch] -= std::floor(phase[ch]);
                in[ch * kBlockSize + i] = 2.0f * phase[ch] - 1.0f;
            }
        cutoffModulation[4] = 0.3f * std::sin(0.7f * float(block) + float(index));
    }
    dsp::ProcessContext Context(uint32_t frames) {
        dsp::ProcessContext c;
        c.inputs = inputs;
        c.numInputs = SemMultiModeFilter::kNumInputs;
        c.outputs = outputs;
        c.numOutputs = 2;
        c.numFrames = frames;
        return c;
    }
    std::unique_ptr<SemMultiModeFilter> filter;
    dsp::AlignedFloatVector in, out, cutoffModulation;
    const float* inputs[SemMultiModeFilter::kNumInputs] = {};
    float* outputs[2] = {};
    float phase[2] = {};
};

TEST(SemLanes, EveryChannelGetsTheSamplesOfTheFilterAlone) {
    std::vector<std::unique_ptr<Rig>> alone, lanes;
    for (uint32_t f = 0; f < kFilters; ++f) {
        alone.push_back(std::make_unique<Rig>(f));
        lanes.push_back(std::make_unique<Rig>(f));
    }
    const uint32_t frames[] = {48, 128, 44, 7, 100, 33, 48, 1, 64};
    uint32_t block = 0;
    for (int round = 0; round < 6; ++round) {
        for (const uint32_t n : frames) {
            SemMultiModeFilter* pending[kFilters];
            for (uint32_t f = 0; f < kFilters; ++f) {
                for (Rig* rig : {alone[f].get(), lanes[f].get()}) {
                    rig->Fill(f, block, n);
                    if (round == 2 && n == 44 && f == 3)
                        rig->in[5] = std::numeric_limits<float>::quiet_NaN();
                }
                ASSERT_TRUE(alone[f]->filter->RunBlock(alone[f]->Context(n)));
                lanes[f]->filter->SetDeferChannels(true);
                ASSERT_TRUE(lanes[f]->filter->RunBlock(lanes[f]->Context(n)));
                lanes[f]->filter->SetDeferChannels(false);
                EXPECT_TRUE(lanes[f]->filter->HasPendingChannels());
                pending[f] = lanes[f]->filter.get();
            }
            SemMultiModeFilter::RunPending(pending, kFilters);
            for (uint32_t f = 0; f < kFilters; ++f) {
                EXPECT_FALSE(lanes[f]->filter->HasPendingChannels());
                const uint32_t channels = f % 3 != 1 ? 2 : 1;
                for (uint32_t ch = 0; ch < channels; ++ch)
                    ASSERT_EQ(std::memcmp(alone[f]->outputs[ch], lanes[f]->outputs[ch], sizeof(float) * n), 0)
                        << "filter " << f << " channel " << ch << " block " << block << " (" << n << " frames)";
            }
            ++block;
        }
    }
    // The poisoned filter's state was cleared, so it sounds again.
    bool finite = true;
    for (uint32_t i = 0; i < 48; ++i)
        finite = finite && std::isfinite(lanes[3]->out[i]);
    EXPECT_TRUE(finite);
}

}  // namespace
}  // namespace Quillon::test
