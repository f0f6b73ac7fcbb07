// The overdrive, waveshaper, wavefolder and bit crusher at 48 kHz in stereo
// with 512-frame blocks, each beside a lean loop doing the same per-sample
// work with fixed gains in the same run (goal: each model within 1.3x of its
// loop), and the anti-aliased paths beside their plain forms:
// - BM_Waveshaper / BM_LeanWaveshaper: 24 dB drive, make-up on; the clipper
//   with antiderivative anti-aliasing at twice the rate;
//   BM_LeanPlainClipper: the same curve at the base rate, no anti-aliasing;
// - BM_Overdrive / BM_LeanOverdrive: drive 0.7, tone 0.5;
// - BM_Wavefolder (triangle, anti-aliased, oversampled) / BM_LeanWavefolder;
//   BM_WavefolderPlain: the module with "Upsmp" and "AntiAl" off;
//   BM_WavefolderOversampledOnly: "Upsmp" on, "AntiAl" off;
// - BM_BitCrusher (8 bits, "Downsample" 4, hold, companding, anti-aliasing
//   filter) / BM_LeanBitCrusher; BM_BitCrusherNoFilter: the filter off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "bench/StereoBlockContext.h"
#include "fx/insert/BitCrusher.h"
#include "fx/insert/DistortionTools.h"
#include "fx/insert/TubeScreamer808.h"
#include "fx/insert/Wavefolder.h"
#include "fx/insert/Waveshaper.h"

namespace {

using namespace Quillon;
using namespace Quillon::dsp::distortion;

// Measures how long distortion effects take to process a stereo block, and times hand-written
// loops of similar arithmetic beside them. The module benchmarks set parameters first, then pass
// the module to RunModule, which initialises it, runs one untimed block and times the rest. The
// lean loops build no effect module: they work out coefficients ahead of the timed loop and call
// shared per-sample helpers directly. Filter memory lives in locals outside the timed loop, so it
// carries on from block to block. Settings are written out separately in both halves of a pair, so
// a change to one has to be repeated in the other.
constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;

template <class M>
void RunModule(benchmark::State& state, M& m, uint32_t inputs) {
    m.Init(kFrames, kRate);
    bench::StereoBlockContext io(inputs, kFrames);
    // This block runs before timing starts, so work done only on the first block after Init stays
    // out of the figure.
    m.RunBlock(io.context);
    for (auto _ : state) {
        m.RunBlock(io.context);
        // Letting the output pointer escape and then clobbering memory makes the compiler treat
        // the written samples as read, so it cannot drop the work.
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}

// --- Waveshaper -------------------------------------------------------------

void BM_Waveshaper(benchmark::State& state) {
    dsp::Waveshaper m("Waveshaper");
    // SetParameter takes a knob position from 0 to 1, so 1.0 turns a switch fully on;
    // SetParameterPlain takes the value in its own unit, here 24 dB.
    m.SetParameter(dsp::Waveshaper::kWet, 1.0f);
    m.SetParameter(dsp::Waveshaper::kStereo, 1.0f);
    m.SetParameter(dsp::Waveshaper::kAutoComp, 1.0f);
    m.SetParameterPlain(dsp::Waveshaper::kDrive, 24.0f);
    RunModule(state, m, dsp::Waveshaper::kNumInputs);
}
BENCHMARK(BM_Waveshaper);

void BM_LeanWaveshaper(benchmark::State& state) {
    bench::StereoBlockContext io(2, kFrames);
    // Each channel has its own filter memories. previous holds the last double-rate sample of a
    // block, which the first clipper call of the next block needs.
    float up[2][4] = {}, down[2][4] = {}, previous[2] = {};
    const float drive = DbToGain(24.0f), gain = 0.24f, wet = 1.0f;
    // The overload envelope (one pole, 50 rad/s).
    const float t = std::tan(50.0f / kRate), k = t / (1.0f + t), p = 1.0f / (1.0f + t);
    // p equals 1 - k (about 0.99896 and 0.00104), so a constant level settles at that level. One
    // state serves both channels and runs on from the first to the second within a block.
    float envelope = 0.0f, envState = 0.0f;
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            float prev = previous[c];
            for (uint32_t i = 0; i < kFrames; ++i) {
                const float v = in[i] * drive;
                envelope = k * std::fabs(v) + envState;
                envState = p * envelope;
                // Doubling the rate feeds the real sample and then a zero through the same filter,
                // which gives two samples, a and b, per input.
                const float a = OversamplingFilter::Up(v, up[c]);
                const float b = OversamplingFilter::Up(0.0f, up[c]);
                // Each call covers the step between two neighbouring double-rate samples: prev to
                // a, then a to b. b then becomes prev, so no step is skipped between frames.
                const float y1 = CubicClipAntialiased(prev, a);
                const float y2 = CubicClipAntialiased(a, b);
                prev = b;
                const float w = OversamplingFilter::Down(y1, down[c]);
                // One of the two samples is dropped to return to the base rate, but y2 still has
                // to pass through the filter to keep its memory right.
                OversamplingFilter::Down(y2, down[c]);
                out[i] = w * wet * gain + (1.0f - wet) * in[i];
            }
            previous[c] = prev;
        }
        // The output does not use the envelope, so without this line the compiler could remove its
        // computation.
        benchmark::DoNotOptimize(envelope);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanWaveshaper);

void BM_LeanPlainClipper(benchmark::State& state) {
    bench::StereoBlockContext io(2, kFrames);
    // Drive and gain equal those of BM_LeanWaveshaper, so the gap between the two is the cost of
    // the doubled rate, the antiderivative form, the envelope and the mix.
    const float drive = DbToGain(24.0f), gain = 0.24f;
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            for (uint32_t i = 0; i < kFrames; ++i)
                out[i] = CubicClip(in[i] * drive) * gain;
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanPlainClipper);

// --- Overdrive --------------------------------------------------------------

void BM_Overdrive(benchmark::State& state) {
    dsp::TubeScreamer808 m("TS808");
    m.SetParameter(dsp::TubeScreamer808::kDryWet, 1.0f);
    m.SetParameter(dsp::TubeScreamer808::kDrive, 0.7f);
    m.SetParameter(dsp::TubeScreamer808::kTone, 0.5f);
    m.SetParameter(dsp::TubeScreamer808::kLevel, 0.8f);
    RunModule(state, m, dsp::TubeScreamer808::kNumInputs);
}
BENCHMARK(BM_Overdrive);

void BM_LeanOverdrive(benchmark::State& state) {
    bench::StereoBlockContext io(2, kFrames);
    const float fs = kRate;
    // Coefficients of a high-pass: bHp is about 0.9973 and aHp about -0.9985 at 48 kHz, so under a
    // steady input h fades to zero.
    const float c = 0.027594f * fs, bHp = 0.02754f * fs / (1.0f + c), aHp = (1.0f - c) / (1.0f + c);
    const float rF = 9803921408.0f / fs;
    const float k1 = (500000.0f / fs) / (10000.0f + 500000.0f / fs);
    const float k2 = 2.0f * (10638298.0f / fs) / (4700.0f + 10638298.0f / fs);
    const float k3 = 0.5f * fs / 10638298.0f;
    // rD follows the drive setting: 500000 * 0.7 + 51000 = 401000. k4, twoRIs and c0 depend on it
    // through g, so another drive means working them all out again.
    const float rD = 500000.0f * 0.7f + 51000.0f, e = rD / (rF + rD), g = 0.568f + e * rF;
    const float k4 = 0.5f * e * rF / g, twoRIs = 5.04e-9f * g;
    const float c0 = std::log(5.5620887e-8f * g) + 5.5620887e-8f * g;
    dsp::overdrive::ToneFilter tone;
    // Compute has to run before the first Tick. One filter object serves both channels because
    // each passes its own memory, ts[ch], to Tick.
    tone.Compute(0.5f, fs);
    float hp[2] = {}, sA[2] = {}, sB[2] = {}, sC[2] = {}, ts[2][2] = {};
    const float wetGain = 0.8f * 0.9783966f;
    for (auto _ : state) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const float* in = io.in[ch].data();
            float* out = io.out[ch].data();
            for (uint32_t i = 0; i < kFrames; ++i) {
                const float u = bHp * in[i];
                const float h = hp[ch] + u;
                hp[ch] = -(aHp * h + u);
                // For a steady h, sA drifts to -h, so t, q and r go to zero and this stage blocks
                // a constant offset too.
                const float t = h + sA[ch];
                const float q = k1 * t;
                sA[ch] -= 2.0f * q;
                const float r = t - q;
                const float p = (sB[ch] + r) * k2;
                sB[ch] -= p;
                const float vd = k3 * p * rD;
                const float a = (vd - sC[ch]) * e - vd;
                // a depends on this sample's vd and on sC from the sample before, so one call
                // gives b. sC may be updated only after that, once v is known.
                const float b = dsp::overdrive::DiodePairReflect(a, twoRIs, c0);
                const float v = (a - b) * k4 - a;
                sC[ch] = 2.0f * v - sC[ch];
                // The clipped v and the unclipped r are summed ahead of the tone filter. The 0.8
                // in wetGain repeats the level set in BM_Overdrive.
                out[i] = tone.Tick(v + r, ts[ch]) * wetGain;
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanOverdrive);

// --- Wavefolder -------------------------------------------------------------

void RunFolder(benchmark::State& state, bool oversampled, bool antialiased) {
    dsp::Wavefolder m("Wavefolder");
    m.SetParameter(dsp::Wavefolder::kWet, 1.0f);
    m.SetParameter(dsp::Wavefolder::kStereo, 1.0f);
    m.SetParameter(dsp::Wavefolder::kType, 1.0f);
    // The callers separate the costs: both switches off, then the doubled rate alone, then
    // anti-aliasing on top of it.
    m.SetParameter(dsp::Wavefolder::kUpsmp, oversampled ? 1.0f : 0.0f);
    m.SetParameter(dsp::Wavefolder::kAntiAl, antialiased ? 1.0f : 0.0f);
    m.SetParameterPlain(dsp::Wavefolder::kDrive, 24.0f);
    RunModule(state, m, dsp::Wavefolder::kNumInputs);
}
void BM_Wavefolder(benchmark::State& state) { RunFolder(state, true, true); }
BENCHMARK(BM_Wavefolder);
void BM_WavefolderOversampledOnly(benchmark::State& state) { RunFolder(state, true, false); }
BENCHMARK(BM_WavefolderOversampledOnly);
void BM_WavefolderPlain(benchmark::State& state) { RunFolder(state, false, false); }
BENCHMARK(BM_WavefolderPlain);

void BM_LeanWavefolder(benchmark::State& state) {
    bench::StereoBlockContext io(2, kFrames);
    float up[2][4] = {}, down[2][4] = {}, previous[2] = {};
    // 24 dB is a gain of about 15.85, so r is about 1.995 and post about 0.501. The input is
    // raised by the extra r and the output lowered by it, so the two cancel wherever the folder is
    // linear.
    const float gain = DbToGain(24.0f), r = std::pow(gain, 0.25f), post = 1.0f / r;
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            float prev = previous[c];
            for (uint32_t i = 0; i < kFrames; ++i) {
                const float a = OversamplingFilter::Up(in[i] * gain * r, up[c]);
                const float b = OversamplingFilter::Up(0.0f, up[c]);
                const float y1 = dsp::folder::TriangleFoldAntialiased(prev, a);
                const float y2 = dsp::folder::TriangleFoldAntialiased(a, b);
                prev = b;
                const float w = OversamplingFilter::Down(y1, down[c]);
                OversamplingFilter::Down(y2, down[c]);
                out[i] = w * post;
            }
            previous[c] = prev;
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanWavefolder);

// --- Bit crusher ------------------------------------------------------------

void RunCrusher(benchmark::State& state, bool filter) {
    dsp::BitCrusher m("BitCrusher", 1u);
    m.SetParameter(dsp::BitCrusher::kWet, 1.0f);
    m.SetParameterPlain(dsp::BitCrusher::kBitdepth, 8.0f);
    m.SetParameterPlain(dsp::BitCrusher::kDownsample, 4.0f);
    m.SetParameterPlain(dsp::BitCrusher::kMode, 1.0f);
    m.SetParameter(dsp::BitCrusher::kConfScale, 1.0f);
    m.SetParameterPlain(dsp::BitCrusher::kScale, 50.0f);
    // The lean loop below always filters, so its counterpart is the run with filter true.
    m.SetParameter(dsp::BitCrusher::kConfAliasing, filter ? 1.0f : 0.0f);
    RunModule(state, m, dsp::BitCrusher::kNumInputs);
}
void BM_BitCrusher(benchmark::State& state) { RunCrusher(state, true); }
BENCHMARK(BM_BitCrusher);
void BM_BitCrusherNoFilter(benchmark::State& state) { RunCrusher(state, false); }
BENCHMARK(BM_BitCrusherNoFilter);

void BM_LeanBitCrusher(benchmark::State& state) {
    bench::StereoBlockContext io(2, kFrames);
    // The same high-pass form as in BM_LeanOverdrive, so a constant offset fades before it reaches
    // the quantiser.
    const float fs = kRate, bDc = fs / (fs + 31.415928f), aDc = (31.415928f - fs) / (fs + 31.415928f);
    const float period = fs / (44100.0f / 4.0f);
    const float g = std::tan(1.5671835f * (44100.0f / 4.0f) / fs);
    const float a1 = 1.0f / ((1.4142071f + g) * g + 1.0f), a2 = a1 * g, a3 = g * a2;
    const float mu = 50.0f, norm = 1.0f / dsp::crusher::FastLog2(1.0f + mu);
    const float expandLog = dsp::crusher::FastLog2Cubic(1.0f + mu);
    const float half = 128.0f, step = 2.0f / 256.0f, halfStep = 1.0f / 256.0f, dz = 1.0f / 256.0f;
    float dc[2] = {}, phase[2] = {}, held[2] = {}, ic[2][4] = {};
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            float* out = io.out[c].data();
            const float* in = io.in[c].data();
            for (uint32_t i = 0; i < kFrames; ++i) {
                const float u = bDc * in[i];
                float h = dc[c] + u;
                dc[c] = -(aDc * h + u);
                // Two passes of one low-pass, each with its own pair of states in ic: 0 and 1,
                // then 2 and 3. It runs on every sample ahead of the hold, because content folded
                // down by the hold can no longer be filtered out.
                for (int s = 0; s < 2; ++s) {
                    float& i1 = ic[c][2 * s];
                    float& i2 = ic[c][2 * s + 1];
                    const float w3 = h - i2;
                    const float w1 = a1 * i1 + a2 * w3;
                    const float w2 = i2 + a2 * i1 + a3 * w3;
                    i1 = 2.0f * w1 - i1;
                    i2 = 2.0f * w2 - i2;
                    h = w2;
                }
                phase[c] += 1.0f;
                float y = held[c];
                // The phase counts samples against a period of about 4.354. From zero, the fifth
                // sample is taken and leaves 0.646; the next is taken four samples later at 4.646
                // and leaves 0.293. Subtracting the period instead of clearing the phase keeps the
                // average spacing exact. One subtraction is enough, as the period is longer than
                // the step of 1.
                if (phase[c] > period) {
                    phase[c] -= period;
                    y = h;
                }
                y = std::clamp(y, -1.0f, 1.0f);
                held[c] = y;
                // An exact zero skips the curve, so silence stays zero whatever the approximate
                // logarithm gives at 1.
                if (y != 0.0f)
                    y = std::copysign(dsp::crusher::FastLog2(1.0f + mu * std::fabs(y)) * norm, y);
                // Values nearer zero than 1/256 become 0; the others are cut to a grid of 1/128
                // and moved outwards by 1/256. An input of 0.1 compresses to about 0.4557, lands
                // on 58/128 + 1/256 = 0.4570 and expands to about 0.1006.
                float q = 0.0f;
                if (!(y > -dz && y < dz))
                    q = std::copysign(step * std::trunc(half * std::fabs(y)) + halfStep, y);
                if (q != 0.0f)
                    q = std::copysign((dsp::crusher::FastPow2(std::fabs(q) * expandLog) - 1.0f) / mu, q);
                // Full scale overshoots: 1 quantises to 1 + 1/256 and expands to about 1.016, so
                // the output has to be limited again.
                out[i] = std::clamp(q, -1.0f, 1.0f);
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanBitCrusher);

}  // namespace
