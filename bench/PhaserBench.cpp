// Cost of the phaser (12 stages, stereo, sweeping) and of the phaser filter
// for 16 voices in stereo at 48 kHz with the engine's 48-frame block, each
// against a lean loop doing the same all-pass arithmetic, timed alternately in
// the same run. Counters: "per_sample" ns per stereo frame (per voice-sample
// for the filter), "ratio" the module's time over the lean loop's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "fx/modulation-delay-filter/Phaser.h"
#include "fx/modulation-delay-filter/PhaserFilter.h"

namespace {

using namespace Quillon;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr uint32_t kVoices = 16;
// One timed stretch is 64 blocks of 48 frames, 3072 frames, which spreads the cost of the two
// clock reads around it thinly.
constexpr uint32_t kBlocksPerRound = 64;

// Owns the audio buffers and the context that points into them. The context holds the address of
// this object's own output array, so a copy would still refer to the original; build it in place
// and keep it alive while the context is used.
struct StereoBlock {
    std::vector<dsp::AlignedFloatVector> in, out;
    std::vector<const float*> inputs;
    float* outputs[2];
    dsp::ProcessContext context;
    explicit StereoBlock(uint32_t numInputs) : in(numInputs), out(2), inputs(numInputs, nullptr) {
        // Only the first two inputs get a signal, so numInputs must be at least 2; further inputs
        // keep their null pointers.
        for (uint32_t ch = 0; ch < 2; ++ch) {
            in[ch].assign(kBlock, 0.0f);
            for (uint32_t i = 0; i < kBlock; ++i)
                in[ch][i] = 0.5f * std::sin(0.07f * float(i) + float(ch));
            inputs[ch] = in[ch].data();
            out[ch].assign(kBlock, 0.0f);
            outputs[ch] = out[ch].data();
        }
        context.inputs = inputs.data();
        context.numInputs = numInputs;
        context.outputs = outputs;
        context.numOutputs = 2;
        context.numFrames = kBlock;
    }
};

// The lean reference: N first-order all-pass stages per channel with feedback,
// a coefficient per sample, compensation and mix from per-sample buffers.
struct LeanChain {
    // The state carries over from block to block: prev is the last input of the first stage, stage
    // the last output of each one. The array size limits a chain to 12 stages.
    float prev[2] = {}, stage[2][12] = {};
    // Needs stages from 1 to 12 and at least n values in each buffer. The coefficients arrive
    // ready made, so the loop's time contains no work for deriving them.
    void Run(const float* const* in, float* const* out, const float* coef, const float* fb, const float* comp,
             uint32_t stages, uint32_t n, bool mixDry) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float* s = stage[ch];
            float p = prev[ch];
            for (uint32_t i = 0; i < n; ++i) {
                // The last stage has not been updated yet, so the feedback is its output from the
                // previous sample.
                const float x = in[ch][i] + fb[i] * s[stages - 1];
                const float c = coef[i];
                float input = x, before = p;
                for (uint32_t k = 0; k < stages; ++k) {
                    const float old = s[k];
                    // Here old is this stage's previous output and before its previous input. With
                    // c = 0.9 and a step from 0 to 1, the first output is 0.9 * (0 - 1) + 0 =
                    // -0.9, the next 0.9 * (-0.9 - 1) + 1 = -0.71.
                    const float y = c * (old - input) + before;
                    s[k] = y;
                    input = y;
                    // This stage's previous output is the next stage's previous input, so one
                    // stored value per stage is enough.
                    before = old;
                }
                p = x;
                // The first form averages the compensated chain output with the untouched input;
                // the second adds the chain's own input, feedback included, and scales the sum.
                out[ch][i] = mixDry ? (input * comp[i] + in[ch][i]) * 0.5f : (x + input) * comp[i];
            }
            prev[ch] = p;
        }
    }
};

// Each iteration runs both sides back to back, so the benchmark's own time covers their sum and
// only the counters separate them. framesPerRound must count the work of all kBlocksPerRound
// calls; it cancels out of the ratio.
template <class A, class B>
void Alternate(benchmark::State& state, A&& module, B&& lean, double framesPerRound) {
    double moduleNs = 0.0, leanNs = 0.0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (uint32_t b = 0; b < kBlocksPerRound; ++b)
            module();
        auto t1 = Clock::now();
        for (uint32_t b = 0; b < kBlocksPerRound; ++b)
            lean();
        auto t2 = Clock::now();
        moduleNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        leanNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double rounds = double(state.iterations());
    state.counters["per_sample"] = moduleNs / (rounds * framesPerRound);
    state.counters["lean_per_sample"] = leanNs / (rounds * framesPerRound);
    state.counters["ratio"] = moduleNs / leanNs;
}

void BM_PhaserTwelveStagesStereo(benchmark::State& state) {
    dsp::Phaser phaser(7u);
    phaser.SetParameterPlain(dsp::Phaser::kGain, 1.0f);
    phaser.SetParameterPlain(dsp::Phaser::kNPoles, 12.0f);
    phaser.SetParameterPlain(dsp::Phaser::kFeedback, 0.5f);
    phaser.SetParameterPlain(dsp::Phaser::kLFOAmount, 0.5f);
    phaser.SetParameterPlain(dsp::Phaser::kStereo, 90.0f);
    phaser.Init(kBlock, kRate);
    StereoBlock block(dsp::Phaser::kNumInputs);
    LeanChain lean;
    dsp::AlignedFloatVector coef(kBlock, 0.9f), fb(kBlock, 0.5f), comp(kBlock, 0.97f);
    Alternate(
        state, [&] { phaser.RunBlock(block.context); benchmark::DoNotOptimize(block.out[0][0]); },
        [&] {
            lean.Run(block.inputs.data(), block.outputs, coef.data(), fb.data(), comp.data(), 12, kBlock, true);
            benchmark::DoNotOptimize(block.out[0][0]);
        },
        double(kBlocksPerRound) * kBlock);
}
BENCHMARK(BM_PhaserTwelveStagesStereo);

// 16 voices, each its own phaser filter (stereo, 4 stages, the corner moved
// every block), against a lean scalar two-channel loop per voice.
void BM_PhaserFilterSixteenVoicesStereo(benchmark::State& state) {
    // Also passed to the lean chain, so an added argument must stay within its 12 stages.
    const uint32_t stages = uint32_t(state.range(0));
    std::vector<std::unique_ptr<dsp::PhaserFilter>> voices;
    for (uint32_t v = 0; v < kVoices; ++v) {
        auto f = std::make_unique<dsp::PhaserFilter>();
        f->SetParameter(dsp::PhaserFilter::kStereo, 1.0f);
        f->SetParameterPlain(dsp::PhaserFilter::kNPoles, float(stages));
        f->SetParameterPlain(dsp::PhaserFilter::kFeedback, 0.5f);
        // These spaced values, 500 to 2000, hold only until the first timed call, which gives all
        // voices one common value.
        f->SetParameterPlain(dsp::PhaserFilter::kFreq, 500.0f + 100.0f * float(v));
        f->Init(kBlock, kRate);
        voices.push_back(std::move(f));
    }
    StereoBlock block(dsp::PhaserFilter::kNumInputs);
    std::vector<LeanChain> lean(kVoices);
    dsp::AlignedFloatVector coef(kBlock, 0.9f), fb(kBlock, 0.5f), comp(kBlock, 0.49f);
    float freq = 0.3f;
    Alternate(
        state,
        [&] {
            // Runs once per block: the value climbs by 0.001 from 0.3 to just past 0.7 and then
            // restarts, a sweep of about 400 blocks or six rounds.
            freq = freq > 0.7f ? 0.3f : freq + 0.001f;
            for (auto& v : voices) {
                v->SetParameter(dsp::PhaserFilter::kFreq, freq);
                v->RunBlock(block.context);
            }
            benchmark::DoNotOptimize(block.out[0][0]);
        },
        [&] {
            // Each voice keeps its own chain state but writes to the same outputs, so the last
            // voice's result remains.
            for (auto& v : lean)
                v.Run(block.inputs.data(), block.outputs, coef.data(), fb.data(), comp.data(), stages, kBlock, false);
            benchmark::DoNotOptimize(block.out[0][0]);
        },
        double(kBlocksPerRound) * kBlock * kVoices);
}
BENCHMARK(BM_PhaserFilterSixteenVoicesStereo)->Arg(4)->Arg(12);

}  // namespace
