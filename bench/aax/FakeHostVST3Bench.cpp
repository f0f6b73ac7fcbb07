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
#include <string>
#include <vector>

#include "aaxwrapper/src/vst3/CFakeHostVST3.h"
#include "bench/aax/WrapperCycleRig.h"
#include "tests/aaxwrapper/vst3/fixture/FixturePlugin.h"

namespace {

using namespace Quillon::test;
using namespace Steinberg;
using namespace Steinberg::Vst;
using Quillon::bench::Clock;
using Quillon::bench::Nanoseconds;
using Quillon::bench::WrapperCycleRig;

constexpr int32_t kFrames = WrapperCycleRig::kFrames;

std::string FixtureBundle() {
    // <bundle>/Contents/x86_64-linux/Fixture.so
    return std::filesystem::path(TZ_FIXTURE_VST3_SO).parent_path().parent_path().parent_path().string();
}

void BM_WrapperCycle(benchmark::State& state) {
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

    auto rig = std::make_unique<WrapperCycleRig>(
        "vst3",
        [](const std::string&, AAXWrapper_Parameters* owner, const std::string&) {
            return std::make_unique<CFakeHostVST3>(owner, FixtureBundle());
        },
        uint32_t(state.range(0)));
    auto* host = static_cast<CFakeHostVST3*>(rig->effect->GetFakeHost());
    if (!host || !host->GetLoader() || !host->GetLoader()->GetAudioProcessor()) {
        state.SkipWithError("fixture not hosted");
        return;
    }
    const std::vector<AAX_CMidiPacket>& packets = rig->packets;

    // The direct call: the same plug-in, the same notes as events.
    IAudioProcessor* processor = host->GetLoader()->GetAudioProcessor();
    EventList events(2048);
    ParameterChanges noChanges(4);
    ProcessContext processContext;
    AudioBusBuffers inputBus, outputBus;
    inputBus.numChannels = outputBus.numChannels = 2;
    inputBus.channelBuffers32 = rig->inputs;
    outputBus.channelBuffers32 = rig->outputs;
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
        rig->ArmCycle();
        const auto t0 = Clock::now();
        rig->Cycle();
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
        rig->Advance();
        wrapperNs += Nanoseconds(t1 - t0);
        directNs += Nanoseconds(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        benchmark::DoNotOptimize(rig->out0.data());
    }
    rig->Report(state, wrapperNs, directNs);
    rig.reset();
    install(nullptr);
    ::dlclose(image);
}
BENCHMARK(BM_WrapperCycle)->Arg(0)->Arg(16)->Arg(256)->UseManualTime();

}  // namespace
