// Sixteen voices of two microphones through the multi-sample engine (its
// transport step and the voice players: controllers and pitch, the kit render
// of both slots, the two stereo enhancers, the gains and the tilt filter)
// against the kit's renders of the same voices alone (two SfzPlayerRenderVoice
// calls per voice), both in every iteration of one run, 64-frame blocks at
// 48 kHz. Counters: engine_ns and kit_ns per block, ratio = engine / kit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "samples/MultiSampleEngine.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using Quillon::Processor::MultiSampleEngine;
using Quillon::Processor::SFZMaster;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 64;
constexpr float kRate = 48000.0f;
constexpr uint32_t kVoices = 16;

void BM_MultiSampleVoices(benchmark::State& state) {
    Quillon::test::TempFolder folder;
    std::vector<float> tone(96000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / 48000.0f);
    Quillon::test::WriteBytes(folder.Write("tone.wav"), Quillon::test::MakeWav({tone, tone}));
    const std::string text =
        "<region> sample=tone.wav lokey=0 hikey=127 pitch_keycenter=57 loop_mode=loop_continuous\n";
    const std::string paths[2] = {folder.Write("a.sfz", text), folder.Write("b.sfz", text)};

    MultiSampleEngine engine("", 1);
    engine.Init(kBlock, kRate);
    for (uint32_t s = 0; s < 2; ++s)
        engine.SetSamplePath(paths[s].size(), paths[s].data(), s);
    engine.RequestPendingLoads();
    const auto end = Clock::now() + std::chrono::seconds(10);
    while ((!engine.IsMicrophoneLoaded(0) || !engine.IsMicrophoneLoaded(1)) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!engine.IsMicrophoneLoaded(0) || !engine.IsMicrophoneLoaded(1)) {
        state.SkipWithError("the instruments did not load");
        return;
    }
    engine.SetParameterPlain(MultiSampleEngine::kVoicePlayerFreq + 32, 2.0f);  // "NbActiveLayers": both
    engine.SetParameter(MultiSampleEngine::kVoicePlayerFreq + 33, 0.5f);       // "LayerMix": both sound
    std::vector<uint32_t> voices(kVoices);
    for (uint32_t v = 0; v < kVoices; ++v) {
        voices[v] = v;
        engine.StartVoice(v, 40 + 2 * v, 100, false);
        engine.SetVoicePlayerFrequency(v, 440.0f * std::exp2((float(40 + 2 * v) - 69.0f) / 12.0f));
    }
    // Reference voices on separate players of the same instrument.
    SfzPlayer* kit[2] = {SfzPlayerCreate(kVoices, kBlock), SfzPlayerCreate(kVoices, kBlock)};
    for (SfzPlayer* p : kit) {
        SfzPlayerSetDSPSettings(p, kBlock, 0, kRate);
        SfzPlayerLoad(p, paths[0].c_str());
        for (uint32_t v = 0; v < kVoices; ++v)
            SfzPlayerStartVoice(p, v, 40 + 2 * v, 100);
    }

    Quillon::dsp::AlignedFloatVector buffers(size_t(2 * kVoices + 2) * kBlock, 0.0f);
    std::vector<float*> outputs(2 * kVoices);
    for (uint32_t c = 0; c < 2 * kVoices; ++c)
        outputs[c] = buffers.data() + size_t(c) * kBlock;
    std::vector<const float*> inputs(kVoices * MultiSampleEngine::kInputsPerVoice, nullptr);
    Quillon::dsp::ProcessContext context;
    context.inputs = inputs.data();
    context.numInputs = uint32_t(inputs.size());
    context.outputs = outputs.data();
    context.numOutputs = uint32_t(outputs.size());
    context.numFrames = kBlock;
    float* scratch[2] = {buffers.data() + size_t(2 * kVoices) * kBlock, buffers.data() + size_t(2 * kVoices + 1) * kBlock};

    double engineNs = 0.0, kitNs = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        engine.RunBlock(context);
        engine.GetVoicePlayers().ProcessVoices(context, kVoices, voices.data());
        const auto t1 = Clock::now();
        for (uint32_t v = 0; v < kVoices; ++v)
            for (SfzPlayer* p : kit)
                SfzPlayerRenderVoice(p, v, scratch, kBlock);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(buffers.data());
        engineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        kitNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    for (SfzPlayer* p : kit)
        SfzPlayerDestroy(p);
    const double n = double(state.iterations());
    state.counters["engine_ns"] = engineNs / n;
    state.counters["kit_ns"] = kitNs / n;
    state.counters["ratio"] = kitNs > 0.0 ? engineNs / kitNs : 0.0;
}
BENCHMARK(BM_MultiSampleVoices)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
