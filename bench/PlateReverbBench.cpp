// The plate tank (DattorroCore) at 48 kHz with the processor's 48-frame
// blocks, beside a lean loop of the same network in the same run: the same
// four diffusers, two halves with sine-modulated all-passes read linearly,
// damping one-poles, all-passes, delays and fourteen taps, at fixed whole
// lengths (size 1) in power-of-two buffers, no predelay, no smoothing.
// - BM_PlateCoreSettled: defaults, size at rest, whole-sample reads
//   (goal: within 1.3x BM_LeanPlateLoop);
// - BM_PlateCoreGliding: "E_Size" changes every block, so the size never
//   settles: every length is recomputed each sample and every line read
//   fractionally.
// Counter "s/sample": time per frame (shown as e.g. 25n for 25 ns).
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/StereoBlockContext.h"
#include "fx/master/DattorroCore.h"
#include "fx/master/PolySine.h"

namespace {

using namespace Quillon;
using dsp::DattorroCore;

constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;

void CountFrames(benchmark::State& state) {
    state.counters["s/sample"] = benchmark::Counter(double(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Rig {
    DattorroCore core{""};
    bench::StereoBlockContext io{DattorroCore::kNumCoreInputs, kFrames};
    Rig() {
        core.Init(kFrames, kRate);
        // Warm up until every line has been filled once (the steady state).
        for (int b = 0; b < 2000; ++b)
            core.RunBlock(io.context);
    }
};

void BM_PlateCoreSettled(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        rig.core.RunBlock(rig.io.context);
        benchmark::DoNotOptimize(rig.io.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_PlateCoreSettled);

void BM_PlateCoreGliding(benchmark::State& state) {
    Rig rig;
    bool other = false;
    for (auto _ : state) {
        other = !other;
        rig.core.SetParameterPlain(DattorroCore::kSize, other ? 1.2f : 0.8f);
        rig.core.RunBlock(rig.io.context);
        benchmark::DoNotOptimize(rig.io.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_PlateCoreGliding);

// ---------------------------------------------------------------- lean loop

struct LeanLine {
    std::vector<float> cells;
    uint32_t mask, write = 0;
    explicit LeanLine(uint32_t length) : cells(std::bit_ceil(length + 4), 0.0f), mask(uint32_t(cells.size()) - 1) {}
    float At(uint32_t d) const { return cells[(write - d) & mask]; }
    void Push(float v) {
        cells[write] = v;
        write = (write + 1) & mask;
    }
};

struct LeanPlate {
    static uint32_t L(float reference) { return uint32_t(reference * kRate / 29761.0f); }
    LeanLine i1{L(142)}, i2{L(407)}, i3{L(379)}, i4{L(277)}, a1{L(908) + 64}, a2{L(4217)}, a3{L(2656)},
        a4{L(3163)}, b1{L(672) + 64}, b2{L(4453)}, b3{L(1800)}, b4{L(3720)};
    uint32_t li1 = L(142), li2 = L(407), li3 = L(379), li4 = L(277), la1 = L(908), la2 = L(4217), la3 = L(2656),
             la4 = L(3163), lb1 = L(672), lb2 = L(4453), lb3 = L(1800), lb4 = L(3720);
    uint32_t t[14] = {L(266), L(2974), L(1913), L(1996), L(1990), L(187), L(1066),
                      L(353), L(3627), L(1228), L(2673), L(2111), L(335), L(121)};
    float sA = 0, sB = 0, p1 = 0, p2 = 1;
    const float decay = 0.4625f, damp = 0.0005f, id1 = 0.75f, id2 = 0.625f, dd1 = 0.7f, dd2 = 0.5f;
    const float excursion = 0.8f * 0.001f * kRate, w1 = 6.2831855f / kRate, w2 = 0.98f * w1;

    static float AllPass(LeanLine& line, uint32_t d, float g, float x) {
        const float z = line.At(d);
        const float v = x - g * z;
        line.Push(v);
        return g * v + z;
    }
    static float Modulated(LeanLine& line, float delay, float g, float x) {
        const uint32_t d = uint32_t(delay);
        const float f = delay - float(d);
        const float v0 = line.At(d), v1 = line.At(d + 1);
        const float z = v0 + (v1 - v0) * f;
        const float v = x - g * z;
        line.Push(v);
        return g * v + z;
    }

    void Run(const float* in, float* out0, float* out1, uint32_t n) {
        float o1[kFrames], o2[kFrames];
        for (uint32_t k = 0; k < n; ++k) {
            p1 += w1;
            p2 += w2;
            o1[k] = dsp::PolySin(p1) * excursion;
            o2[k] = dsp::PolySin(p2) * excursion;
        }
        p1 = std::fmod(p1, 6.2831855f);
        p2 = std::fmod(p2, 6.2831855f);
        for (uint32_t k = 0; k < n; ++k) {
            float u = AllPass(i1, li1, id1, in[k]);
            u = AllPass(i2, li2, id1, u);
            u = AllPass(i3, li3, id2, u);
            u = AllPass(i4, li4, id2, u);
            const float xA = Modulated(a1, float(la1) + o1[k], -dd1, u + decay * b4.At(lb4 - 1));
            const float rA = a2.At(la2);
            a2.Push(xA);
            sA = damp * sA + (1.0f - damp) * rA;
            a4.Push(AllPass(a3, la3, dd2, sA));
            const float xB = Modulated(b1, float(lb1) + o2[k], -dd1, u + decay * a4.At(la4 - 1));
            const float rB = b2.At(lb2);
            b2.Push(xB);
            sB = damp * sB + (1.0f - damp) * rB;
            b4.Push(AllPass(b3, lb3, dd2, sB));
            out0[k] = a2.At(t[0]) + a2.At(t[1]) - a3.At(t[2]) + a4.At(t[3]) - b2.At(t[4]) - b3.At(t[5]) - b4.At(t[6]);
            out1[k] = b2.At(t[7]) + b2.At(t[8]) - b3.At(t[9]) + b4.At(t[10]) - a2.At(t[11]) - a3.At(t[12]) -
                      a4.At(t[13]);
        }
    }
};

void BM_LeanPlateLoop(benchmark::State& state) {
    LeanPlate plate;
    bench::StereoBlockContext io(1, kFrames);
    for (int b = 0; b < 2000; ++b)
        plate.Run(io.in[0].data(), io.out[0].data(), io.out[1].data(), kFrames);
    for (auto _ : state) {
        plate.Run(io.in[0].data(), io.out[0].data(), io.out[1].data(), kFrames);
        benchmark::DoNotOptimize(io.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_LeanPlateLoop);

}  // namespace
