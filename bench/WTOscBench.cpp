// Wavetable oscillator: one voice's block in the heaviest configurations
// (eight stereo unison copies, morph across a 64-frame table, a phase
// transform or the gap, fold, FM or ring modulation from audible modulation
// oscillators, phase modulation, internal sync, audio-rate pitch
// modulation), a plain playing configuration, and, for the ratio, a plain
// interpolated table-read loop (one phase, one level, no oversampling).
// Counter per_copy_sample: time per unison copy and output sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "synth/MipMapKernels.h"
#include "synth/WTOsc.h"

namespace {

using namespace Quillon;
using dsp::WTOsc;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
constexpr uint32_t kFrames = 64;

// Reports time per unit of work: the invariant rate gives units per second and kInvert flips it.
// The callers decide the unit by what they pass, here output samples times unison copies.
benchmark::Counter PerSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Frames from a saw to a square, every harmonic present.
const Processor::WavetableTable& Table() {
    // Built on the first call and kept until the program ends, so later benchmarks reuse it and
    // pointers into it stay valid.
    static const auto table = [] {
        std::vector<float> s(size_t(kFrames) * 2048);
        for (uint32_t f = 0; f < kFrames; ++f) {
            // Dividing by kFrames - 1 makes the ends exact: frame 0 is the pure falling saw, frame
            // 63 the pure square, and frame 21 has a third of the square.
            const double w = double(f) / (kFrames - 1);
            for (uint32_t i = 0; i < 2048; ++i) {
                const double x = i / 2048.0;
                s[size_t(f) * 2048 + i] = float((1.0 - w) * (1.0 - 2.0 * x) + w * (x < 0.5 ? 1.0 : -1.0));
            }
        }
        auto t = std::make_unique<Processor::WavetableTable>();
        Processor::ComputeMipMapTable(*t, s.data(), kFrames, 4);
        return t;
    }();
    return *table;
}

enum class Config { kPlain, kHeavyLinearFm, kHeavyExpFm, kHeavyRing, kHeavyGap };

// Returns an initialised oscillator. The ranges are redefined first, so the plain values that
// follow are given against the new ranges. kPlain stops after the common settings; the heavy
// configurations add theirs on top and replace some, such as the frequency factor, which goes from
// 1 to 1.5.
std::unique_ptr<WTOsc> MakeOsc(Config config) {
    auto osc = std::make_unique<WTOsc>("WTOsc");
    // The synth engine's mapping of the levels, the frequency factor, the
    // fold and the FM depth.
    osc->RedefineParameter(WTOsc::kMainVolume, 4, false, -70.0f, 0.0f, -1.5f, 0.5f);
    osc->RedefineParameter(WTOsc::kModOscVolume, 4, false, -70.0f, 0.0f, -1.5f, 0.5f);
    osc->RedefineParameter(WTOsc::kFreqCoeff, 12, false, 0.015625f, 64.0f, 64.0f, 0.5f);
    osc->RedefineParameter(WTOsc::kFold, 1, false, 0.0f, 6.0f, 1.0f, 0.5f);
    osc->RedefineParameter(WTOsc::kFMAmount, 4, false, 0.0f, 1.0f, 4.0f, 0.5f);
    osc->RedefineParameter(WTOsc::kUnisonDetune, 4, false, 0.0f, 100.0f, 4.39f, 0.5f);
    osc->SetParameterPlain(WTOsc::kFreqCoeff, 1.0f);
    osc->SetParameterPlain(WTOsc::kFine, 0.0f);
    osc->SetParameter(WTOsc::kKeyTrack, 1.0f);
    osc->SetParameterPlain(WTOsc::kFreq, 220.0f);
    osc->SetParameter(WTOsc::kMainVolume, 1.0f);
    // The table outlives the oscillator because Table() holds it in a static.
    osc->wavetable.Install(Table().data(), Table().size());
    if (config != Config::kPlain) {
        osc->SetParameterPlain(WTOsc::kUnisonVoices, 8.0f);
        osc->SetParameterPlain(WTOsc::kUnisonDetune, 20.0f);
        osc->SetParameter(WTOsc::kUnisonStereo, 1.0f);
        osc->SetParameter(WTOsc::kMorph, 1.0f);
        osc->SetParameter(WTOsc::kFrameIndex, 0.37f);
        // The gap configuration leaves the phase transform at 0, while the other heavy ones use
        // transform 2.
        osc->SetParameterPlain(WTOsc::kPhaseTransform, config == Config::kHeavyGap ? 0.0f : 2.0f);
        osc->SetParameter(WTOsc::kPhaseDist, 0.4f);
        osc->SetParameter(WTOsc::kPDAmount, 0.2f);
        osc->SetParameterPlain(WTOsc::kFold, 2.5f);
        osc->SetParameter(WTOsc::kFoldAmount, 0.3f);
        osc->SetParameter(WTOsc::kModOscCoarse, 0.5f);
        osc->SetParameter(WTOsc::kModOscFine, 0.5f);
        osc->SetParameterPlain(WTOsc::kModOscWf, 1.0f);  // triangle: band-limited
        osc->SetParameter(WTOsc::kModOscVolume, 0.8f);
        osc->SetParameter(WTOsc::kPMAmount, 0.2f);
        osc->SetParameterPlain(WTOsc::kSync, 2.0f);
        osc->SetParameterPlain(WTOsc::kFreqCoeff, 1.5f);
        osc->SetParameter(WTOsc::kConfPitchARModOn, 1.0f);
        osc->SetParameter(WTOsc::kPitchARModAmount, 0.01f);
        osc->SetParameter(WTOsc::kConfModOscOutOn, 1.0f);
        // Exponential FM sets its modulation type and falls through to the shared FM amount.
        // Linear FM and the gap leave the type as it was. The default branch is the ring case,
        // since kPlain never gets here; it sets a ring amount and no FM amount.
        switch (config) {
        case Config::kHeavyExpFm: osc->SetParameterPlain(WTOsc::kModType, 1.0f); [[fallthrough]];
        case Config::kHeavyLinearFm:
        case Config::kHeavyGap: osc->SetParameterPlain(WTOsc::kFMAmount, 0.1f); break;
        default:
            osc->SetParameterPlain(WTOsc::kModType, 2.0f);
            osc->SetParameterPlain(WTOsc::kRMAmount, 0.5f);
            break;
        }
    }
    osc->Init(kBlock, kRate);
    return osc;
}

// Measures one configuration. copies only scales the counter and sets nothing in the oscillator,
// so it must agree with the voice count MakeOsc chooses, which is 8 for the heavy cases.
void RunOsc(benchmark::State& state, Config config, uint32_t copies) {
    auto osc = MakeOsc(config);
    dsp::AlignedFloatVector out[3], pitch(kBlock);
    for (auto& o : out)
        o.assign(kBlock, 0.0f);
    // One full sine cycle per block, 1 kHz at this rate, so the repeated buffer joins without a
    // jump.
    for (uint32_t i = 0; i < kBlock; ++i)
        pitch[i] = float(std::sin(2.0 * std::numbers::pi * i / kBlock));
    std::vector<const float*> inputs(WTOsc::kNumInputs, nullptr);
    // Connected for the plain configuration too, but MakeOsc switches pitch modulation on just for
    // the heavy ones.
    inputs[WTOsc::kPitchIn] = pitch.data();
    float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
    dsp::ProcessContext c;
    c.inputs = inputs.data();
    c.numInputs = WTOsc::kNumInputs;
    c.outputs = outs;
    c.numOutputs = 3;
    c.numFrames = kBlock;
    // 200 blocks of 48 frames are 9600 samples, or 200 ms, and stay outside the timed loop.
    for (int i = 0; i < 200; ++i)  // until all copies have faded in
        osc->RunBlock(c);
    for (auto _ : state) {
        osc->RunBlock(c);
        benchmark::DoNotOptimize(out[0].data());
        benchmark::ClobberMemory();
    }
    // Eight copies count as 384 copy-samples per block, which makes the result comparable with the
    // single-copy runs.
    state.counters["per_copy_sample"] = PerSample(double(kBlock) * copies);
}

void BM_WTOscPlain(benchmark::State& state) { RunOsc(state, Config::kPlain, 1); }
void BM_WTOscHeavyLinearFm(benchmark::State& state) { RunOsc(state, Config::kHeavyLinearFm, 8); }
void BM_WTOscHeavyExpFm(benchmark::State& state) { RunOsc(state, Config::kHeavyExpFm, 8); }
void BM_WTOscHeavyRing(benchmark::State& state) { RunOsc(state, Config::kHeavyRing, 8); }
void BM_WTOscHeavyGap(benchmark::State& state) { RunOsc(state, Config::kHeavyGap, 8); }

// The reference: one interpolated read of one level per output sample.
void BM_PlainTableReadLoop(benchmark::State& state) {
    // The loop indexes 2048 samples of this level, so the level chosen must hold that many.
    const float* level = Table()[17].Level(3);
    dsp::AlignedFloatVector out(kBlock, 0.0f);
    // Table samples per output sample: 220 Hz gives about 9.39.
    const float increment = 220.0f / kRate * 2048.0f;
    float phase = 0.0f;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            const auto k = uint32_t(phase);
            // The phase stays in [0, 2048), so k is at most 2047 and just its neighbour needs the
            // mask. At 2047.5 the result is halfway between the last sample and the first.
            const float a = level[k], b = level[(k + 1) & 2047];
            out[i] = a + (b - a) * (phase - float(k));
            phase += increment;
            // One subtraction is enough because the increment is far below 2048: 2040 + 9.39 wraps
            // to about 1.39. The phase carries over between blocks, so the tone is continuous.
            phase = phase >= 2048.0f ? phase - 2048.0f : phase;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_copy_sample"] = PerSample(kBlock);
}

BENCHMARK(BM_WTOscPlain);
BENCHMARK(BM_WTOscHeavyLinearFm);
BENCHMARK(BM_WTOscHeavyExpFm);
BENCHMARK(BM_WTOscHeavyRing);
BENCHMARK(BM_WTOscHeavyGap);
BENCHMARK(BM_PlainTableReadLoop);

}  // namespace
