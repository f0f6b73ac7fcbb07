// The pitch-shifting delay, stereo at 48 kHz in the processor's 48-frame
// blocks (300 ms, "Feedback" 0.5, +7 semitones, no detune), with the pitch at
// rest and with the pitch gliding all the time (its target moves between +5
// and +9 every 0.2 s), beside a lean two-grain loop of the same per-sample work
// in the same run: per channel a whole-sample main read, the phase, two
// raised-cosine grain gains, two linear shifter reads, the high- and low-pass
// and the feedback write, the right channel on the left's grain timing, with
// a fixed geometry. Goal: both within 1.5x BM_LeanTwoGrainLoop. Then the
// octaver in mode 1 (both voices, cross-feedback), reported as the share of
// one core it takes ("core_share": seconds of work per second of audio).
#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/StereoBlockContext.h"
#include "dsp/framework/DelayLine.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/OctaverDelay.h"
#include "fx/modulation-delay-filter/PitchShiftDelay.h"

namespace {

using namespace Quillon;
using Voice = dsp::PitchShiftDelay;

constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;

struct Io : bench::StereoBlockContext {
    explicit Io(uint32_t inputs = 2) : StereoBlockContext(inputs, kFrames) {}
};

void SetUp(Voice& v) {
    v.SetParameterPlain(Voice::kDelayTimeMs, 300.0f);
    v.SetParameterPlain(Voice::kFeedback, 0.5f);
    v.SetParameterPlain(Voice::kPitchShift, 7.0f);
    v.SetParameterPlain(Voice::kDetune, 0.0f);
    v.SetParameterPlain(Voice::kDelayOffset, 0.0f);
    v.SetParameterPlain(Voice::kLPFreq, 12000.0f);
    v.SetParameterPlain(Voice::kWindow, 0.0f);
    v.Init(kFrames, kRate);
}

void BM_PitchShiftDelaySettled(benchmark::State& state) {
    Voice v("PitchShiftDelay", 77u);
    SetUp(v);
    Io io;
    for (auto _ : state) {
        v.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PitchShiftDelaySettled);

void BM_PitchShiftDelayMoving(benchmark::State& state) {
    Voice v("PitchShiftDelay", 77u);
    SetUp(v);
    Io io;
    uint32_t block = 0;
    for (auto _ : state) {
        if (block++ % 200 == 0)
            v.SetParameterPlain(Voice::kPitchShift, (block / 200) % 2 ? 9.0f : 5.0f);
        v.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PitchShiftDelayMoving);

// The same per-sample work with a fixed geometry (+7 semitones).
void BM_LeanTwoGrainLoop(benchmark::State& state) {
    struct Biquad {
        float b0, b1, b2, a1, a2;
        float x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
        Biquad(float f, bool highPass) {
            const float w = 6.2831855f * f / kRate, s = std::sin(w), k = std::cos(w);
            const float n = 1.0f / (1.0f + 0.70710355f * s);
            b1 = highPass ? -(1.0f + k) * n : (1.0f - k) * n;
            b0 = b2 = highPass ? -0.5f * b1 : 0.5f * b1;
            a1 = -2.0f * k * n;
            a2 = (1.0f - 0.70710355f * s) * n;
        }
        float Run(uint32_t c, float x) {
            const float y = b0 * x + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
            x2[c] = x1[c], x1[c] = x, y2[c] = y1[c], y1[c] = y;
            return y;
        }
    } hp(20.0f, true), lp(12000.0f, false);
    const auto sine = [](float t) {  // the voice's fast sine
        if (t > 3.1415927f)
            t -= 6.2831855f;
        const float y = (1.2732395f - 0.40528473f * std::fabs(t)) * t;
        return y + 0.225f * (std::fabs(y) * y - y);
    };
    const auto gain = [&](float a) {  // raised-cosine edges over the whole period
        const float u = a < 0.5f ? 2.0f * a : 2.0f * (1.0f - a);
        const float v = u * 0.5f + 0.75f;
        return 0.5f + 0.5f * sine(6.2831855f * (v - std::trunc(v)));
    };
    const Voice::Grain g = Voice::GrainFor(7.0f);
    const float window = g.length * kRate, step = g.rate / kRate;
    dsp::DelayLineBase<float> main[2], shifter[2];
    for (uint32_t c = 0; c < 2; ++c) {
        main[c].Resize(uint32_t(4.02f * kRate) + 5);
        shifter[c].Resize(uint32_t(2.0f * kRate) + 5);
    }
    const auto delay = int64_t(0.3f * kRate - 0.5f * window);
    const auto read = [](const dsp::DelayLineBase<float>& line, float p) {
        const float i = std::trunc(p);
        const float v0 = line.Read(int64_t(i)), v1 = line.Read(int64_t(i) + 1);
        return v0 + (v1 - v0) * (p - i);
    };
    float phase = 0.4999f;
    Io io;
    for (auto _ : state) {
        for (uint32_t k = 0; k < kFrames; ++k) {
            phase += step;
            phase -= std::trunc(phase);
            const float rampA = 1.0f - phase;
            float rampB = 1.5f - phase;
            rampB -= std::trunc(rampB);
            const float gA = gain(rampA), gB = gain(rampB);
            const float pA = 1.0f + window * rampA, pB = 1.0f + window * rampB;
            for (uint32_t c = 0; c < 2; ++c) {
                const float x = main[c].Read(delay);
                const float y = gA * read(shifter[c], pA) + gB * read(shifter[c], pB);
                shifter[c].Write(x);
                const float z = lp.Run(c, hp.Run(c, y));
                main[c].Write(io.in[c][k] + 0.5f * z);
                io.out[c][k] = z;
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanTwoGrainLoop);

void BM_OctaverMode1(benchmark::State& state) {
    dsp::OctaverDelay o("OctaverDelay", 99u);
    o.SetSyncedRates(dsp::SyncedDelayTable);
    o.SetParameterPlain(dsp::OctaverDelay::kMode, 1.0f);
    o.SetParameterPlain(dsp::OctaverDelay::kDelayTimeMs, 300.0f);
    o.SetParameterPlain(dsp::OctaverDelay::kFeedback, 0.6f);
    o.SetParameterPlain(dsp::OctaverDelay::kPitchShift, 5.0f);
    o.SetParameterPlain(dsp::OctaverDelay::kDetune, 10.0f);
    o.SetParameterPlain(dsp::OctaverDelay::kDryWet, 0.5f);
    o.SetParameterPlain(dsp::OctaverDelay::kLPFreq, 12000.0f);
    o.Init(kFrames, kRate);
    Io io(dsp::OctaverDelay::kNumInputs);
    for (auto _ : state) {
        o.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    state.counters["core_share"] = benchmark::Counter(double(state.iterations()) * kFrames / kRate,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OctaverMode1);

}  // namespace
