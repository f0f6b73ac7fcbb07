// The chorus and the two bucket-brigade models in stereo at 48 kHz with
// 512-frame blocks, each beside a lean loop of its inner work in the same run:
// - BM_Chorus3Voices against BM_LeanChorusLoop (per line and sample: the
//   all-pass interpolated read with its modulated position, the two loop
//   one-poles and the write; goal: within 1.3x);
// - BM_EnsembleFastestClock against BM_LeanEnsembleEdges (the manual mode's
//   shortest sweep end, 0.1 ms over 512 cells: about 107 clock edges a sample;
//   the lean loop runs the same edge loop and band-limited read-out at that
//   clock; goal: within 1.3x);
// - BM_VintageFlangerFastestClock against BM_LeanVintageEdges (CV 5.45,
//   about 578 kHz: 12 edges a sample; same goal).
// Each reports "rt_budget_percent", its share of one core's real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "bench/RealTimeBudget.h"
#include "bench/StereoBlockContext.h"
#include "fx/modulation-delay-filter/BucketBrigadeFilters.h"
#include "fx/modulation-delay-filter/Chorus.h"
#include "fx/modulation-delay-filter/FlangerBelLite.h"
#include "fx/modulation-delay-filter/Juno6Chorus.h"

namespace {

using namespace Quillon;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;
// Audio time of one block: 512 / 48000 s, about 10.67 ms. It is what every budget below measures
// against, so it has to follow kFrames and kRate.
constexpr double kBlockSeconds = kFrames / double(kRate);

// Times RunBlock on a module the caller has already set up and initialised for kFrames at kRate.
// The module isn't reset between iterations, so its delay lines and filters carry on from block to
// block as in continuous playing. `inputs` is the number of input channels the context offers.
template <class M>
void RunModule(benchmark::State& state, M& m, uint32_t inputs) {
    bench::StereoBlockContext io(inputs, kFrames);
    bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        m.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    budget.Report(state);
}

void BM_Chorus3Voices(benchmark::State& state) {
    dsp::Chorus chorus("Chorus", 1);
    chorus.SetParameterPlain(dsp::Chorus::kVoices, 3.0f);
    chorus.SetParameterPlain(dsp::Chorus::kFeedback, 0.5f);
    chorus.SetParameter(dsp::Chorus::kStereoMode, 1.0f);
    chorus.SetParameter(dsp::Chorus::kLPFOn, 1.0f);
    chorus.SetParameter(dsp::Chorus::kHPFOn, 1.0f);
    chorus.SetParameterPlain(dsp::Chorus::kLPFfc, 8000.0f);
    chorus.SetParameterPlain(dsp::Chorus::kHPFfc, 100.0f);
    chorus.Init(kFrames, kRate);
    RunModule(state, chorus, 9);
}
BENCHMARK(BM_Chorus3Voices);

// Six lines, three per channel, stand for the three stereo voices. They are static, so a repeated
// call of this function goes on from the cells the last one left.
void BM_LeanChorusLoop(benchmark::State& state) {
    // The length must stay a power of two: the unsigned difference `write - d` may wrap below
    // zero, and the mask brings it back into the ring. With write 0 and d 240 the read lands on
    // cell 1808.
    constexpr uint32_t kLength = 2048, kMask = kLength - 1;
    struct Line {
        float cells[kLength] = {};
        uint32_t write = 0;
        float allpass = 0.0f, low = 0.0f, high = 0.0f;
    };
    static Line lines[6];
    bench::StereoBlockContext io(9, kFrames);
    float modulation[3][kFrames];
    // The positions are worked out before timing, so no sine is measured. They stay between 140
    // and 820 samples, which keeps both reads inside the ring and off the cell about to be
    // written. Each block replays the same table.
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t i = 0; i < kFrames; ++i)
            modulation[v][i] = float(v) * 240.0f + 240.0f + 100.0f * std::sin(0.001f * float(i) + float(v));
    const float lb = 0.3f, la = -0.4f, hb = 0.99f, ha = -0.98f, fb = 0.5f;
    bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            for (uint32_t i = 0; i < kFrames; ++i) {
                const float x = in[i];
                float acc = 0.0f;
                for (uint32_t v = 0; v < 3; ++v) {
                    Line& line = lines[3 * c + v];
                    const float position = modulation[v][i];
                    const float whole = float(int32_t(position));
                    const float f = position - whole;
                    const auto d = uint32_t(whole);
                    const float a = line.cells[(line.write - d) & kMask];
                    const float b = line.cells[(line.write - d - 1) & kMask];
                    // First-order all-pass interpolation between the cells d and d + 1 back.
                    // Position 240.25 gives f = 0.25 and a coefficient of 0.75 / 1.25 = 0.6.
                    float y = (a - line.allpass) * (1.0f - f) / (1.0f + f) + b;
                    line.allpass = y;
                    // Low-pass with unity gain at DC: 2 * 0.3 / (1 - 0.4) = 1. The state is
                    // updated from the new output, so z must come first.
                    float z = lb * y + line.low;
                    line.low = lb * y - la * z;
                    y = z;
                    // High-pass with zero gain at DC and 2 * 0.99 / 1.98 = 1 at the top of the
                    // band, so the loop gain is set by fb alone.
                    z = hb * y + line.high;
                    line.high = -hb * y - ha * z;
                    y = z;
                    line.cells[line.write] = x - fb * y;
                    line.write = (line.write + 1) & kMask;
                    // The dry signal is added once per voice, so it reaches the output at 1.5
                    // times its level.
                    acc += 0.5f * x + 0.577f * y;
                }
                out[i] = acc;
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    budget.Report(state);
}
BENCHMARK(BM_LeanChorusLoop);

void BM_EnsembleFastestClock(benchmark::State& state) {
    dsp::Juno6Chorus chorus(false, 512u, 1u);
    chorus.SetParameterPlain(dsp::Juno6Chorus::kModeSelector, 3.0f);
    chorus.SetParameterPlain(dsp::Juno6Chorus::kDepthMs, 10.0f);
    // Pins the sweep to one end, so every block runs at the same clock; a moving sweep would mix
    // slower, cheaper clocks into the time.
    chorus.HoldSweepForTest(true, -1.0f);
    chorus.Init(kFrames, kRate);
    RunModule(state, chorus, 6);
}
BENCHMARK(BM_EnsembleFastestClock);

// The shared edge loop and read-out at a fixed rate of `edges` per sample, on
// a ring of `cells`.
template <uint32_t Cells>
void LeanEdges(benchmark::State& state, float edges) {
    static float ring[2][Cells];
    // Cells hold the signal shifted by -7, so -7 is silence. The ring is static and is refilled on
    // each call.
    for (auto& r : ring)
        for (float& v : r)
            v = -7.0f;
    uint32_t index[2] = {0, 0};
    // h1 to h3 are the last three values clocked out, newest first, and p is the previous shifted
    // input. The h values start at 0, but both callers' rates give more than three edges in the
    // first sample, which push them out before the first read-out.
    float phase[2] = {0.0f, 0.0f}, h1[2] = {}, h2[2] = {}, h3[2] = {}, p[2] = {};
    bench::StereoBlockContext io(2, kFrames);
    const float inc = edges, invInc = 1.0f / inc, O = 1.0f / inc;
    bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            float* cell = ring[c];
            uint32_t R = index[c];
            float ph = phase[c];
            for (uint32_t i = 0; i < kFrames; ++i) {
                const float v = in[i] - 7.0f;
                ph += inc;
                while (ph >= 1.0f) {
                    // Shift the history oldest first, and save the outgoing cell before it is
                    // overwritten. A value therefore leaves the ring exactly `Cells` edges after
                    // it entered.
                    h3[c] = h2[c];
                    h2[c] = h1[c];
                    h1[c] = cell[R];
                    // The input is interpolated linearly to the moment of the edge. Starting at
                    // phase 0.5 with 4 edges a sample, ph runs 4.5, 3.5, 2.5, 1.5 and the
                    // fractions are 0.125, 0.375, 0.625, 0.875.
                    cell[R] = p[c] + (v - p[c]) * (1.0f + (1.0f - ph) * invInc);
                    R = (R + 1) % Cells;
                    ph -= 1.0f;
                }
                // After the loop, X is the value being held and V, W, U are the next three to come
                // out. They are already in the ring, so the read-out can look ahead without extra
                // delay.
                const float X = cell[R], V = cell[(R + 1) % Cells], W = cell[(R + 2) % Cells],
                            U = cell[(R + 3) % Cells];
                // Distances in samples to the last edge and to the next one; further edges lie O
                // apart. At 12 edges a sample and ph 0.25 they are about 0.021 and 0.063.
                const float tp = ph * O, tf = (1.0f - ph) * O;
                using dsp::bbd::StepKernel;
                // The held value plus a correction for each of the three steps behind and three
                // ahead, weighted by distance. Equal cells cancel every correction, and the 7
                // undoes the input shift.
                out[i] = X + 7.0f -
                         (StepKernel(tp) * (h1[c] - X) + StepKernel(tp + O) * (h2[c] - h1[c]) +
                          StepKernel(tp + 2.0f * O) * (h3[c] - h2[c]) + StepKernel(tf) * (V - X) +
                          StepKernel(tf + O) * (W - V) + StepKernel(tf + 2.0f * O) * (U - W));
                // Only now, since every edge of this sample interpolates from the previous input.
                p[c] = v;
            }
            index[c] = R;
            phase[c] = ph;
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    budget.Report(state);
}

// The rate is about 106.67 edges a sample, so the edge loop runs 106 or 107 times and passes
// through the whole ring in 4.8 samples.
void BM_LeanEnsembleEdges(benchmark::State& state) {
    // 0.1 ms over 512 cells: 5.12 MHz of cell clock.
    LeanEdges<512>(state, 512.0f / 0.0001f / kRate);
}
BENCHMARK(BM_LeanEnsembleEdges);

void BM_VintageFlangerFastestClock(benchmark::State& state) {
    dsp::FlangerBelLite flanger("FlangerBelLite", 1u);
    flanger.SetParameter(dsp::FlangerBelLite::kMixWet, 0.7f);
    flanger.SetParameter(dsp::FlangerBelLite::kRegen, 0.5f);
    flanger.Init(kFrames, kRate);
    RunModule(state, flanger, 7);
}
BENCHMARK(BM_VintageFlangerFastestClock);

// The rate comes from the module's own clock function, so this reference follows any change to it.
// At about 12 edges a sample the 256 cells take some 21 samples to pass.
void BM_LeanVintageEdges(benchmark::State& state) {
    LeanEdges<256>(state, dsp::FlangerBelLite::ClockOf(5.45f) / kRate);
}
BENCHMARK(BM_LeanVintageEdges);

}  // namespace
