// The digital delay in stereo at 48 kHz with 512-frame blocks, "Feedback"
// 0.5, both loop filters in use, beside lean loops of the same work in the
// same run (two circular buffers, the same reads, a high-pass and a low-pass
// biquad per channel, the wet/dry mix):
// - BM_DelaySettled: the time at rest, whole-sample reads
//   (goal: within 1.3x BM_LeanDelaySettled);
// - BM_DelayGliding: the time changes every block, so it glides and every
//   read is interpolated (goal: within 1.3x BM_LeanDelayGliding, which
//   glides with the same one-pole trajectory and the same fifth-order
//   4-point interpolation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "fx/modulation-delay-filter/Delay.h"

namespace {

using namespace Quillon;
using dsp::Delay;

constexpr uint32_t kFrames = 512;
constexpr float kRate = 48000.0f;
// 14400 samples at 48 kHz, a whole number, so the settled lean loop loses nothing by reading
// without interpolation.
constexpr float kTimeMs = 300.0f;
constexpr float kOtherTimeMs = 310.0f;
constexpr float kFeedback = 0.5f;
constexpr float kHp = 80.0f;
constexpr float kLp = 6000.0f;

struct Io : bench::StereoBlockContext {
    Io() : StereoBlockContext(Delay::kNumInputs, kFrames) {}
};

void SetUp(Delay& d) {
    d.SetParameterPlain(Delay::kDelayTimeMs, kTimeMs);
    d.SetParameterPlain(Delay::kFeedback, kFeedback);
    d.SetParameterPlain(Delay::kWet, 0.5f);
    d.SetParameterPlain(Delay::kHPFreq, kHp);
    d.SetParameterPlain(Delay::kLPFreq, kLp);
    d.SetParameter(Delay::kStereoWidth, 0.5f);
    d.Init(kFrames, kRate);
}

void BM_DelaySettled(benchmark::State& state) {
    Delay d("Delay");
    SetUp(d);
    Io io;
    for (auto _ : state) {
        d.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DelaySettled);

void BM_DelayGliding(benchmark::State& state) {
    Delay d("Delay");
    SetUp(d);
    Io io;
    bool other = false;
    for (auto _ : state) {
        // Flipped before the first block, so even that one moves away from the time set in SetUp.
        other = !other;
        d.SetParameterPlain(Delay::kDelayTimeMs, other ? kOtherTimeMs : kTimeMs);
        d.RunBlock(io.context);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DelayGliding);

// ---------------------------------------------------------------- lean loops

struct LeanBiquad {
    float b0, b1, b2, a1, a2;
    float x1[2] = {0, 0}, x2[2] = {0, 0}, y1[2] = {0, 0}, y2[2] = {0, 0};
    LeanBiquad(float f, bool highPass) {
        const float w0 = 6.2831855f * f / kRate;
        const float c = std::cos(w0), alpha = std::sin(w0) * 0.70710355f, norm = 1.0f + alpha;
        // b1 comes first because b0 and b2 derive from it. The high-pass b terms sum to zero,
        // which blocks DC; the low-pass passes DC at unity gain.
        b1 = highPass ? -(1.0f + c) / norm : (1.0f - c) / norm;
        b0 = b2 = highPass ? -b1 * 0.5f : b1 * 0.5f;
        a1 = -2.0f * c / norm;
        a2 = (1.0f - alpha) / norm;
    }
};

// Circular buffer in which pos is the next slot to write, so before a write Read(1) is the newest
// sample and Read(size) the oldest.
struct LeanLine {
    std::vector<float> data;
    int64_t size;
    int64_t pos = 0;
    explicit LeanLine(size_t n) : data(n, 0.0f), size(int64_t(n)) {}
    float Read(int64_t d) const {
        int64_t i = pos - d;
        // A single wrap is enough only while d is at most size; a larger delay could still leave
        // the index negative.
        if (i < 0)
            i += size;
        return data[size_t(i)];
    }
    // Moves from y0 at x = 0 to y1 at x = 1, since c3 + c4 + c5 cancels and c1 + c2 equals y1 -
    // y0. Touches delays d - 1 to d + 2, so d must be at least 1 and at most size - 2.
    float ReadInterpolated(int64_t d, float x) const {
        const float ym1 = Read(d - 1), y0 = Read(d), y1 = Read(d + 1), y2 = Read(d + 2);
        const float d10 = y1 - y0, dm2 = ym1 - y2;
        const float c1 = (y1 - ym1) * 0.5f, c2 = (ym1 + y1) * 0.5f - y0;
        const float c3 = 4.5f * d10 + 1.5f * dm2, c4 = -7.5f * d10 - 2.5f * dm2, c5 = 3.0f * d10 + dm2;
        return y0 + x * (c1 + x * (c2 + x * (c3 + x * (c4 + x * c5))));
    }
    void Write(float v) {
        data[size_t(pos)] = v;
        if (++pos == size)
            pos = 0;
    }
};

template <bool Gliding>
void LeanDelay(benchmark::State& state) {
    const size_t length = size_t(4.0f * kRate);
    // 192005 slots on the left and 1.2 times the length plus 5 on the right, whose delay is 1.1
    // times as long. The longest delay used, about 16368 samples, stays far inside both.
    LeanLine left(length + 5), right(size_t(float(length) * 1.2f) + 5);
    LeanBiquad hp(kHp, true), lp(kLp, false);
    const float width = 0.1f;
    double current = kTimeMs * kRate * 0.001, target = current;
    // Per-sample factor that leaves exp(-5), about 0.7 % of the distance, after 0.2 s (9600
    // samples). One 512-frame block covers only about 23 %, so with the target flipping every
    // block the glide does not come to rest.
    const double pole = std::exp(-5.0 / (0.2 * kRate));
    std::vector<float> time(kFrames);
    Io io;
    bool other = false;
    for (auto _ : state) {
        if (Gliding) {
            other = !other;
            target = (other ? kOtherTimeMs : kTimeMs) * kRate * 0.001;
            for (uint32_t k = 0; k < kFrames; ++k) {
                // current carries over from block to block, so each glide starts where the last
                // one stopped.
                current = target + (current - target) * pole;
                time[k] = float(current);
            }
        }
        const float* inL = io.in[0].data();
        const float* inR = io.in[1].data();
        float* outL = io.out[0].data();
        float* outR = io.out[1].data();
        for (uint32_t k = 0; k < kFrames; ++k) {
            const float d = Gliding ? time[k] : float(current);
            // The right channel runs 10 % longer: 14400 samples on the left become 15840 on the
            // right.
            const float dR = (width + 1.0f) * d;
            float r[2];
            if (Gliding) {
                // The whole part picks the sample and the remainder is the interpolation position:
                // 14400.25 reads a quarter of the way from delay 14400 to 14401.
                const float di = std::trunc(d), dRi = std::trunc(dR);
                r[0] = left.ReadInterpolated(int64_t(di), d - di);
                r[1] = right.ReadInterpolated(int64_t(dRi), dR - dRi);
            } else {
                r[0] = left.Read(int64_t(d));
                r[1] = right.Read(int64_t(dR));
            }
            float y[2];
            for (int ch = 0; ch < 2; ++ch) {
                const float h = hp.b0 * r[ch] + hp.b1 * hp.x1[ch] + hp.b2 * hp.x2[ch] - hp.a1 * hp.y1[ch] -
                                hp.a2 * hp.y2[ch];
                // The older value is shifted before the newer one is overwritten; in the other
                // order both would hold the same sample.
                hp.x2[ch] = hp.x1[ch];
                hp.x1[ch] = r[ch];
                hp.y2[ch] = hp.y1[ch];
                hp.y1[ch] = h;
                // The filters run in series: the high-pass output h is the low-pass input.
                const float l = lp.b0 * h + lp.b1 * lp.x1[ch] + lp.b2 * lp.x2[ch] - lp.a1 * lp.y1[ch] -
                                lp.a2 * lp.y2[ch];
                lp.x2[ch] = lp.x1[ch];
                lp.x1[ch] = h;
                lp.y2[ch] = lp.y1[ch];
                lp.y1[ch] = l;
                y[ch] = l;
            }
            // Written after both reads, so delays count back from the previous frame's sample. The
            // filtered signal is what feeds back, so every repeat passes both filters again and is
            // scaled by 0.5 once more.
            left.Write(inL[k] + kFeedback * y[0]);
            right.Write(inR[k] + kFeedback * y[1]);
            outL[k] = inL[k] + y[0];
            outR[k] = inR[k] + y[1];
        }
        benchmark::DoNotOptimize(io.out[0].data());
        // Makes the compiler treat the output as read, so the stores of each block cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}

void BM_LeanDelaySettled(benchmark::State& state) { LeanDelay<false>(state); }
BENCHMARK(BM_LeanDelaySettled);
void BM_LeanDelayGliding(benchmark::State& state) { LeanDelay<true>(state); }
BENCHMARK(BM_LeanDelayGliding);

}  // namespace
