// The master bus at 48 kHz with the processor's 48-frame blocks, beside the
// same modules run directly in the same run:
// - BM_MasterBusPlate: effects on and settled, both stages in insert, the
//   delay stage running (the digital delay at its defaults) and
//   the plate at half wet (goal: within 1.15x BM_MasterModulesDirect);
// - BM_MasterModulesDirect: the delay selector and the reverb selector with
//   the same settings, run one after the other on the summed layers through
//   the block protocol, with nothing of the bus around them;
// - BM_MasterBusOff: effects off and the fade settled, the chain skipped
//   (goal: under 1 % of BM_MasterBusPlate).
// Counter "s/sample": time per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>

#include "dsp/framework/AlignedVector.h"
#include "fx/master/MasterFXBus.h"

namespace {

using namespace Quillon;
using Processor::MasterDelay;
using Processor::MasterFXBus;
using Processor::MasterReverb;

constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;
constexpr int kWarmUpBlocks = 4000;  // past the fades and every plate line filled once

void CountFrames(benchmark::State& state) {
    state.counters["s/sample"] = benchmark::Counter(double(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Layers {
    std::array<dsp::AlignedFloatVector, 4> in;
    std::array<dsp::AlignedFloatVector, 2> out;
    Layers() {
        for (auto& v : in)
            v.assign(kFrames, 0.0f);
        for (auto& v : out)
            v.assign(kFrames, 0.0f);
        for (uint32_t i = 0; i < kFrames; ++i) {
            in[0][i] = 0.25f * std::sin(0.031f * float(i));
            in[1][i] = 0.25f * std::sin(0.047f * float(i));
            in[2][i] = 0.25f * std::sin(0.013f * float(i));
            in[3][i] = 0.25f * std::sin(0.021f * float(i));
        }
    }
};

struct BusRig {
    std::unique_ptr<MasterFXBus> bus = std::make_unique<MasterFXBus>("MasterFX");
    Layers layers;
    std::array<const float*, MasterFXBus::kNumInputs> inputs{};
    std::array<float*, 2> outputs{};
    dsp::ProcessContext context;
    explicit BusRig(bool on) {
        bus->SetParameter(MasterFXBus::kFxEnable, on ? 1.0f : 0.0f);
        bus->SetParameter(MasterFXBus::kReverbFirst + MasterReverb::kBypass, 0.0f);
        bus->SetParameter(169, 0.5f);  // reverb stage "Wet"
        bus->SetParameter(166, 0.5f);  // reverb stage "OutputGain": 0 dB
        bus->SetParameter(82, 0.5f);   // delay stage "OutputGain": 0 dB
        bus->SetParameter(MasterFXBus::kReverbFirst + dsp::DattorroCore::kDecay, 0.6f);
        bus->Init(kFrames, kRate);
        for (uint32_t k = 0; k < 4; ++k)
            inputs[k] = layers.in[k].data();
        outputs = {layers.out[0].data(), layers.out[1].data()};
        context.inputs = inputs.data();
        context.numInputs = MasterFXBus::kNumInputs;
        context.outputs = outputs.data();
        context.numOutputs = 2;
        context.numFrames = kFrames;
        for (int b = 0; b < kWarmUpBlocks; ++b)
            bus->RunBlock(context);
    }
    ~BusRig() { bus->Terminate(); }
};

void BM_MasterBusPlate(benchmark::State& state) {
    BusRig rig(true);
    for (auto _ : state) {
        rig.bus->RunBlock(rig.context);
        benchmark::DoNotOptimize(rig.layers.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterBusPlate);

void BM_MasterBusOff(benchmark::State& state) {
    BusRig rig(false);
    for (auto _ : state) {
        rig.bus->RunBlock(rig.context);
        benchmark::DoNotOptimize(rig.layers.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterBusOff);

// The two selectors alone: the delay selector on the summed layers, the
// reverb selector on its output, with the settings the bus gives them.
struct DirectRig {
    std::unique_ptr<MasterDelay> delay = std::make_unique<MasterDelay>("");
    std::unique_ptr<MasterReverb> reverb = std::make_unique<MasterReverb>("");
    Layers layers;
    dsp::AlignedFloatVector sum[2], mid[2];
    std::array<const float*, 25> delayIn{};
    std::array<float*, 2> delayOut{};
    std::array<const float*, 13> reverbIn{};
    std::array<float*, 2> reverbOut{};
    DirectRig() {
        for (auto* v : {&sum[0], &sum[1], &mid[0], &mid[1]})
            v->assign(kFrames, 0.0f);
        reverb->SetParameterPlain(MasterReverb::kWetInternal, 0.5f);
        reverb->SetParameter(dsp::DattorroCore::kDecay, 0.6f);
        delay->Init(kFrames, kRate);
        reverb->Init(kFrames, kRate);
        delayIn[0] = sum[0].data();
        delayIn[1] = sum[1].data();
        delayOut = {mid[0].data(), mid[1].data()};
        reverbIn[0] = mid[0].data();
        reverbIn[1] = mid[1].data();
        reverbOut = {layers.out[0].data(), layers.out[1].data()};
        for (int b = 0; b < kWarmUpBlocks; ++b)
            Run();
    }
    ~DirectRig() { reverb->Terminate(); }
    void Run() {
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < kFrames; ++i)
                sum[c][i] = layers.in[c][i] + layers.in[c + 2][i];
        dsp::ProcessContext c;
        c.numFrames = kFrames;
        c.numOutputs = 2;
        c.inputs = delayIn.data();
        c.numInputs = uint32_t(delayIn.size());
        c.outputs = delayOut.data();
        delay->RunBlock(c);
        c.inputs = reverbIn.data();
        c.numInputs = uint32_t(reverbIn.size());
        c.outputs = reverbOut.data();
        reverb->RunBlock(c);
    }
};

void BM_MasterModulesDirect(benchmark::State& state) {
    DirectRig rig;
    for (auto _ : state) {
        rig.Run();
        benchmark::DoNotOptimize(rig.layers.out[0].data());
        benchmark::ClobberMemory();
    }
    CountFrames(state);
}
BENCHMARK(BM_MasterModulesDirect);

}  // namespace
