// One AAX cycle through the wrapper to a plug-in that does nothing (the
// fixture plug-in loaded as a bundle, recording off): the process procedure,
// the VST3 adapter's transport and MIDI conversion, the host context's
// buffers and block, the plug-in's process.
// - BM_WrapperCycle/<packets>: 64 frames with 0, 16 or 256 note packets.
//   Beside it, in every iteration, the same plug-in's process called directly
//   with the same notes as VST3 events (an event list filled from the packets,
//   the least any host does). Counters: wrapper_ns and direct_ns per cycle,
//   ratio = wrapper / direct (goal: at most 1.2), budget_pct = wrapper_ns as a
//   share of a 64-frame cycle at 48 kHz (goal: under 2 %).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"
#include "aaxwrapper/src/vst3/CFakeHostVST3.h"
#include "infra/Resources.h"
#include "tests/aaxwrapper/vst3/fixture/FixturePlugin.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quillon::test;
using namespace Steinberg;
using namespace Steinberg::Vst;

constexpr int32_t kFrames = 64;
constexpr double kCycleNs = 1e9 * kFrames / 48000.0;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

std::string FixtureBundle() {
    // <bundle>/Contents/x86_64-linux/Fixture.so
    return std::filesystem::path(TZ_FIXTURE_VST3_SO).parent_path().parent_path().parent_path().string();
}

class Controller final : public AAX_IController {
public:
    AAX_Result GetSampleRate(float* rate) const override { return *rate = 48000.0f, AAX_SUCCESS; }
    AAX_Result GetInputStemFormat(AAX_EStemFormat* f) const override { return *f = AAX_eStemFormat_Stereo, 0; }
    AAX_Result GetOutputStemFormat(AAX_EStemFormat* f) const override { return *f = AAX_eStemFormat_Stereo, 0; }
    AAX_Result GetSignalLatency(int32_t* samples) const override { return *samples = 0, AAX_SUCCESS; }
    AAX_Result SetSignalLatency(int32_t) override { return AAX_SUCCESS; }
    AAX_Result PostPacket(AAX_CFieldIndex, const void*, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result ParameterUpdated(AAX_CParamID, double) override { return AAX_SUCCESS; }
    AAX_Result TouchParameter(AAX_CParamID) override { return AAX_SUCCESS; }
    AAX_Result ReleaseParameter(AAX_CParamID) override { return AAX_SUCCESS; }
};

void BM_WrapperCycle(benchmark::State& state) {
    const uint32_t packetCount = uint32_t(state.range(0));
    // The plug-in image, opened here too to give it a configuration.
    void* image = ::dlopen(TZ_FIXTURE_VST3_SO, RTLD_NOW | RTLD_LOCAL);
    auto install = image ? reinterpret_cast<FixtureInstallProc>(::dlsym(image, kFixtureInstallName)) : nullptr;
    if (!install) {
        state.SkipWithError("fixture bundle not loadable");
        return;
    }
    FixtureConfig config = FixtureWithParameters(4);
    config.journalProcess = false;
    config.echoChanges = false;
    auto fixture = std::make_shared<FixtureState>(config);
    install(&fixture);

    Quillon::Resources resources("/nonexistent/W.aaxplugin/Contents/x86_64-linux/W.so", "/nonexistent");
    AAXWrapper_InstanceSetup setup;
    setup.resources = &resources;
    setup.extension = "vst3";
    setup.makeAdapter = [](const std::string&, AAXWrapper_Parameters* owner, const std::string&) {
        return std::make_unique<CFakeHostVST3>(owner, FixtureBundle());
    };
    Controller controller;
    std::unique_ptr<AAXWrapper_Parameters> effect(AAXWrapper_Parameters::CreateWith(setup));
    effect->Initialize(&controller);
    auto* host = static_cast<CFakeHostVST3*>(effect->GetFakeHost());
    if (!host || !host->GetLoader() || !host->GetLoader()->GetAudioProcessor()) {
        state.SkipWithError("fixture not hosted");
        return;
    }

    // The AAX side of the cycle.
    Quillon::aaxhost::HostTransport transport;
    transport.playing = true;
    Quillon::aaxhost::HostMIDINode midiIn(AAX_eMIDINodeType_LocalInput, 1024, &transport);
    Quillon::aaxhost::HostMIDINode transportNode(AAX_eMIDINodeType_Transport, 0, &transport);
    std::vector<AAX_CMidiPacket> packets;
    for (uint32_t i = 0; i < packetCount; ++i)
        packets.push_back({i * kFrames / (packetCount ? packetCount : 1),
                           3,
                           {uint8_t(i % 2 ? 0x80 : 0x90), uint8_t(36 + i % 64), 100, 0},
                           false});
    std::vector<float> in0(kFrames), in1(kFrames), out0(kFrames), out1(kFrames);
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    int32_t bypass = 0, frames = kFrames;
    float rate = 48000.0f;
    AAXWrapper_PrivateData privateData{};
    effect->ResetFieldData(eAAXWrapperField_PrivateData, &privateData, sizeof privateData);
    AAXWrapper_AlgorithmContext context{&bypass, &rate,   &midiIn, nullptr, &transportNode, inputs,
                                        outputs, nullptr, &frames, nullptr, &privateData};
    AAXWrapper_AlgorithmContext* const contexts[] = {&context};

    // The direct call: the same plug-in, the same notes as events.
    IAudioProcessor* processor = host->GetLoader()->GetAudioProcessor();
    EventList events(2048);
    ParameterChanges noChanges(4);
    ProcessContext processContext;
    AudioBusBuffers inputBus, outputBus;
    inputBus.numChannels = outputBus.numChannels = 2;
    inputBus.channelBuffers32 = inputs;
    outputBus.channelBuffers32 = outputs;
    ProcessData direct;
    direct.numSamples = kFrames;
    direct.numInputs = direct.numOutputs = 1;
    direct.inputs = &inputBus;
    direct.outputs = &outputBus;
    direct.inputEvents = &events;
    direct.inputParameterChanges = &noChanges;
    direct.processContext = &processContext;

    double wrapperNs = 0.0, directNs = 0.0;
    for (auto _ : state) {
        midiIn.SetPackets(packets.data(), uint32_t(packets.size()));
        const auto t0 = Clock::now();
        AAXWrapper_AlgorithmProcessFunction(contexts, contexts + 1);
        const auto t1 = Clock::now();
        events.clear();
        for (const AAX_CMidiPacket& p : packets) {
            Event e;
            e.sampleOffset = int32(p.mTimestamp);
            e.type = (p.mData[0] & 0xf0) == 0x90 ? Event::kNoteOnEvent : Event::kNoteOffEvent;
            e.noteOn = {int16(p.mData[0] & 0x0f), int16(p.mData[1]), 0.0f, p.mData[2] * (1.0f / 127.0f), 0, -1};
            events.addEvent(e);
        }
        processor->process(direct);
        const auto t2 = Clock::now();
        transport.Advance(kFrames, rate);
        wrapperNs += Nanoseconds(t1 - t0);
        directNs += Nanoseconds(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        benchmark::DoNotOptimize(out0.data());
    }
    const double iterations = double(state.iterations());
    state.counters["wrapper_ns"] = wrapperNs / iterations;
    state.counters["direct_ns"] = directNs / iterations;
    state.counters["ratio"] = wrapperNs / directNs;
    state.counters["budget_pct"] = 100.0 * wrapperNs / iterations / kCycleNs;
    effect.reset();
    install(nullptr);
    ::dlclose(image);
}
BENCHMARK(BM_WrapperCycle)->Arg(0)->Arg(16)->Arg(256)->UseManualTime();

}  // namespace
