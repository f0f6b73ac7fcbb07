// The tape echo, stereo at 48 kHz with 512-frame blocks (300 ms, "Intensity"
// 0.5, dry and wet at unity, wow, flutter and drift on), beside a lean loop
// of the same per-sample work in the same run: per channel two interpolated
// reads (tape and head), the eleven biquads (user high- and low-pass, both
// emphasis shelves, six playback low-passes, the 100 Hz high-pass), the
// saturator, the head model and the output high-pass, with fixed
// coefficients and no wobble. Goal: BM_TapeEcho within 1.3x BM_LeanTapeLoop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "bench/StereoBlockContext.h"
#include "dsp/framework/DelayLine.h"
#include "fx/modulation-delay-filter/SpaceEchoLite.h"

namespace {

using namespace Quillon;
using Echo = dsp::SpaceEchoLite;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;

struct Io : bench::StereoBlockContext {
    Io() : StereoBlockContext(2, kFrames) {}
};

void BM_TapeEcho(benchmark::State& state) {
    Echo echo("TapeEcho", 1234u);
    echo.SetParameterPlain(Echo::kDelayTime, 300.0f);
    echo.SetParameterPlain(Echo::kDelayTimeFine, 0.0f);
    echo.SetParameterPlain(Echo::kIntensity, 0.5f);
    echo.SetParameterPlain(Echo::kDryWet, 0.5f);
    echo.Init(kFrames, kRate);
    Io io;
    for (auto _ : state) {
        echo.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TapeEcho);

void BM_LeanTapeLoop(benchmark::State& state) {
    using Biquad = Echo::Biquad;
    Biquad userHP, userLP, pre, de, five[5], one, hp;
    const auto w = [](float hz) { return 6.2831855f * hz / kRate; };
    userHP.HighPass(w(20.0f), std::sin(w(20.0f)) * 0.70710355f);
    userLP.LowPass(w(20000.0f), std::sin(w(20000.0f)) * 0.70710355f);
    pre.HighShelf(w(2800.0f), 1.41253757f);
    de.HighShelf(w(2800.0f), 0.707945764f);
    for (Biquad& b : five)
        b.LowPass(w(14500.0f), std::sin(w(14500.0f)) / 1.5f);
    one.LowPass(w(5000.0f), std::sin(w(5000.0f)) / 0.8f);
    hp.HighPass(w(100.0f), std::sin(w(100.0f)));
    dsp::DelayLineBase<float> tape[2], head[2];
    for (uint32_t c = 0; c < 2; ++c) {
        tape[c].Resize(uint32_t(4 * kRate) + 5);
        head[c].Resize(uint32_t(0.162f * kRate) + 105);
    }
    const float delay = 0.3f * kRate, offset = 0.0913043395f * 0.162f * kRate, weight = 0.0045f;
    const float pos = delay - offset;
    const auto ip = int32_t(pos), io2 = int32_t(offset);
    const float fp = pos - float(ip), fo = offset - float(io2);
    float acc[2] = {}, prevIn[2] = {}, prevOut[2] = {};
    Io io;
    for (auto _ : state) {
        for (uint32_t k = 0; k < kFrames; ++k) {
            for (uint32_t c = 0; c < 2; ++c) {
                const float x = userLP.Run(c, userHP.Run(c, 10.0f * io.in[c][k]));
                const float r = tape[c].ReadInterpolated(ip, fp);
                const float s = 1.08f * r;
                float y = std::clamp(s * (s * s + 27.0f) / (9.0f * s * s + 27.0f), -1.0f, 1.0f);
                y = de.Run(c, y);
                for (Biquad& b : five)
                    y = b.Run(c, y);
                y = hp.Run(c, one.Run(c, y));
                acc[c] += y - head[c].Read(2 * io2);
                const float centre = head[c].ReadInterpolated(io2, fo);
                head[c].Write(y);
                const float p = (1.00052f - weight) * centre + weight * acc[c];
                const float o = 0.97f * (p - prevIn[c]) + 0.998f * prevOut[c];
                prevIn[c] = p;
                prevOut[c] = o;
                tape[c].Write(pre.Run(c, x) + 0.4575f * p);
                io.out[c][k] = io.in[c][k] + 0.1f * o;
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanTapeLoop);

}  // namespace
