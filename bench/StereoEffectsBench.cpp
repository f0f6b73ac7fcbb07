// The auto-pan and the super-unison in stereo at 48 kHz with 512-frame blocks,
// each beside a lean loop doing the same arithmetic with fixed settings, in
// the same run:
// - BM_SuperUnisonEightVoices against BM_LeanUnison (per channel a high-pass
//   biquad, eight linearly interpolated taps on swept delays, a low-pass
//   biquad): goal within 1.3x;
// - BM_StereoPanLowMono (low-mono on, linear law, LFO moving) against
//   BM_LeanPanLowMono (per channel a fourth-order low-pass and high-pass pair,
//   the panning gains and the mono low band): goal within 1.3x.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "fx/modulation-delay-filter/StereoPan.h"
#include "fx/modulation-delay-filter/SuperUnison.h"

namespace {

using namespace Quillon;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;

struct Biquad {
    float b0, b1, b2, a1, a2;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    float Run(float x) noexcept {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value moves first; storing x into x1 before this would lose the previous
        // input.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Second-order Butterworth section: alpha is sin(w) / (2Q) with Q = 1/sqrt(2). The factor k
// divides by a0 here, so Run needs no division. The low-pass has unity gain at DC, as both the b
// sum and 1 + a1 + a2 come to 2(1 - c)k.
Biquad Design(float f, bool highPass) {
    const float w = 2.0f * std::numbers::pi_v<float> * f / kRate;
    const float c = std::cos(w), alpha = std::sin(w) / std::numbers::sqrt2_v<float>, k = 1.0f / (1.0f + alpha);
    if (highPass)
        return {0.5f * (1.0f + c) * k, -(1.0f + c) * k, 0.5f * (1.0f + c) * k, -2.0f * c * k, (1.0f - alpha) * k};
    return {0.5f * (1.0f - c) * k, (1.0f - c) * k, 0.5f * (1.0f - c) * k, -2.0f * c * k, (1.0f - alpha) * k};
}

void BM_SuperUnisonEightVoices(benchmark::State& state) {
    dsp::SuperUnison unison("SuperUnison", 1u);
    unison.SetParameterPlain(dsp::SuperUnison::kVoices, 8.0f);
    unison.Init(kFrames, kRate);
    bench::StereoBlockContext io(8, kFrames);
    for (auto _ : state) {
        unison.RunBlock(io.context);
        // Lets the output pointer escape, and ClobberMemory then counts as a read of that memory,
        // so the compiler can't drop the block's work as unused.
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SuperUnisonEightVoices);

void BM_LeanUnison(benchmark::State& state) {
    bench::StereoBlockContext io(8, kFrames);
    // The length must stay a power of two, because the index wraps with & kMask instead of a
    // modulo.
    constexpr uint32_t kLength = 2048, kMask = kLength - 1;  // 30 ms at 48 kHz fits
    std::vector<float> line[2] = {std::vector<float>(kLength, 0.0f), std::vector<float>(kLength, 0.0f)};
    Biquad high[2] = {Design(250.0f, true), Design(250.0f, true)};
    Biquad low[2] = {Design(18000.0f, false), Design(18000.0f, false)};
    float delay[2][8], slope[2][8];
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t v = 0; v < 8; ++v) {
            // Delays start at 100 to 450 samples. Even taps grow and odd ones shrink by 0.01
            // sample per frame, about 5.1 samples by the block's end, then start over with the
            // next block. They stay within 100 to 450, so the cast to uint32_t rounds down and the
            // reads never reach past the line.
            delay[c][v] = 100.0f + 50.0f * float(v);
            slope[c][v] = (v & 1 ? -1.0f : 1.0f) * 0.01f;
        }
    uint32_t write[2] = {0, 0};
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            for (uint32_t j = 0; j < kFrames; ++j) {
                const float h = high[c].Run(in[j]);
                float sum = 0.0f;
                for (uint32_t v = 0; v < 8; ++v) {
                    const float d = delay[c][v] + slope[c][v] * float(j);
                    const auto whole = uint32_t(d);
                    // Unsigned wrap-around plus the mask gives the right slot even when the delay
                    // exceeds the write index: 5 - 149 becomes 1904. b is one sample older than a,
                    // so a delay of 149.9 mixes 0.1 a + 0.9 b.
                    const float a = line[c][(write[c] - whole) & kMask];
                    const float b = line[c][(write[c] - whole - 1) & kMask];
                    sum += a + (b - a) * (d - float(whole));
                }
                line[c][write[c]] = h;
                write[c] = (write[c] + 1) & kMask;
                out[j] = low[c].Run(sum) * 0.458502f;
            }
        }
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanUnison);

void BM_StereoPanLowMono(benchmark::State& state) {
    dsp::StereoPan pan("StereoPan", 1u);
    pan.SetParameterPlain(dsp::StereoPan::kAmount, 0.7f);
    pan.SetParameter(dsp::StereoPan::kLoMono, 1.0f);
    pan.SetParameterPlain(dsp::LFO::kRateUnSynced, 2.0f);
    pan.Init(kFrames, kRate);
    bench::StereoBlockContext io(6, kFrames);
    for (auto _ : state) {
        pan.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StereoPanLowMono);

void BM_LeanPanLowMono(benchmark::State& state) {
    bench::StereoBlockContext io(6, kFrames);
    // Indexed by channel, then stage. Two equal Butterworth stages in series are each 3 dB down at
    // 150 Hz, so both bands are 6 dB down there and add up again to a flat magnitude.
    Biquad low[2][2], high[2][2];
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t k = 0; k < 2; ++k) {
            low[c][k] = Design(150.0f, false);
            high[c][k] = Design(150.0f, true);
        }
    // Keeps each channel's low band for the whole block, since the mono sum needs both channels
    // and they are filtered one after the other.
    std::vector<float> lowBand[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
    float lfo = 0.0f;
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = io.in[c].data();
            float* out = io.out[c].data();
            // Opposite signs make one channel rise as the other falls: at an LFO value of 0.5 the
            // gains are 1.35 and 0.65.
            const float sign = c == 0 ? 1.0f : -1.0f;
            for (uint32_t j = 0; j < kFrames; ++j) {
                const float x = in[j];
                lowBand[c][j] = low[c][1].Run(low[c][0].Run(x));
                const float l = sign * (lfo + 1e-5f * float(j));
                out[j] = (1.0f + 0.7f * l) * high[c][1].Run(high[c][0].Run(x));
            }
        }
        // Has to follow both channel passes, which assign to the outputs; here the mean of the two
        // low bands is added on top, unpanned.
        for (uint32_t j = 0; j < kFrames; ++j) {
            const float mono = 0.5f * (lowBand[0][j] + lowBand[1][j]);
            io.out[0][j] += mono;
            io.out[1][j] += mono;
        }
        // Climbs by 0.01 per block and jumps to -0.5 once above 0.5, so the pan gains stay between
        // about 0.64 and 1.36.
        lfo = lfo > 0.5f ? -0.5f : lfo + 0.01f;
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LeanPanLowMono);

}  // namespace
