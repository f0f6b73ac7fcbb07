// One AAX cycle through the wrapper to a VST2 plug-in that does nothing: the
// process procedure, the VST2 adapter's time info, one effProcessEvents per
// packet and processReplacing in pieces of at most 256 frames.
// - BM_WrapperCycleVST2/<packets>: 64 frames with 0, 16 or 256 note packets.
//   Beside it, in every iteration, the same plug-in called directly with the
//   same notes: one effProcessEvents with all of them as VST2 MIDI events and
//   one processReplacing (the least any host does). Counters: wrapper_ns and
//   direct_ns per cycle, ratio = wrapper / direct (goal: at most 1.2),
//   budget_pct = wrapper_ns as a share of a 64-frame cycle at 48 kHz.
//   per_packet_ns / ratio_per_packet: the direct call with one effProcessEvents
//   per note, the request pattern the adapter keeps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"
#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "infra/Resources.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kFrames = 64;
constexpr double kCycleNs = 1e9 * kFrames / 48000.0;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

std::string NullBundle() {
    // <bundle>/Contents/x86_64-linux/NullVst2.so
    return std::filesystem::path(TZ_NULL_VST2_SO).parent_path().parent_path().parent_path().string();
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

void BM_WrapperCycleVST2(benchmark::State& state) {
    const uint32_t packetCount = uint32_t(state.range(0));
    Quillon::Resources resources("/nonexistent/W.aaxplugin/Contents/x86_64-linux/W.so", "/nonexistent");
    AAXWrapper_InstanceSetup setup;
    setup.resources = &resources;
    setup.extension = "vst";
    setup.makeAdapter = [](const std::string&, AAXWrapper_Parameters* owner, const std::string&) {
        return std::make_unique<CFakeHostVST2>(owner, NullBundle());
    };
    Controller controller;
    std::unique_ptr<AAXWrapper_Parameters> effect(AAXWrapper_Parameters::CreateWith(setup));
    effect->Initialize(&controller);
    auto* host = static_cast<CFakeHostVST2*>(effect->GetFakeHost());
    AEffect* plugin = host ? host->GetEffect() : nullptr;
    if (!plugin) {
        state.SkipWithError("plug-in not hosted");
        return;
    }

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

    // The direct call: all notes in one event list.
    std::vector<VstMidiEvent> midi(packets.size());
    std::vector<char> listBytes(offsetof(VstEvents, events) + sizeof(VstEvent*) * (packets.size() + 2));
    auto* list = reinterpret_cast<VstEvents*>(listBytes.data());

    double wrapperNs = 0.0, directNs = 0.0, perPacketNs = 0.0;
    for (auto _ : state) {
        midiIn.SetPackets(packets.data(), uint32_t(packets.size()));
        const auto t0 = Clock::now();
        AAXWrapper_AlgorithmProcessFunction(contexts, contexts + 1);
        const auto t1 = Clock::now();
        list->numEvents = VstInt32(packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            const AAX_CMidiPacket& p = packets[i];
            VstMidiEvent& e = midi[i];
            e = VstMidiEvent{};
            e.type = kVstMidiType;
            e.byteSize = sizeof(VstMidiEvent);
            e.deltaFrames = VstInt32(p.mTimestamp);
            for (int b = 0; b < 3; ++b)
                e.midiData[b] = char(p.mData[b]);
            list->events[i] = reinterpret_cast<VstEvent*>(&e);
        }
        if (!packets.empty())
            plugin->dispatcher(plugin, effProcessEvents, 0, 0, list, 0.0f);
        plugin->processReplacing(plugin, inputs, outputs, kFrames);
        const auto t2 = Clock::now();
        // The same notes one request each, as the adapter must send them.
        VstEvents one{1, 0, {nullptr, nullptr}};
        for (VstMidiEvent& e : midi) {
            one.events[0] = reinterpret_cast<VstEvent*>(&e);
            plugin->dispatcher(plugin, effProcessEvents, 0, 0, &one, 0.0f);
        }
        plugin->processReplacing(plugin, inputs, outputs, kFrames);
        const auto t3 = Clock::now();
        perPacketNs += Nanoseconds(t3 - t2);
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
    state.counters["per_packet_ns"] = perPacketNs / iterations;
    state.counters["ratio_per_packet"] = wrapperNs / perPacketNs;
    state.counters["budget_pct"] = 100.0 * wrapperNs / iterations / kCycleNs;
    effect.reset();
}
BENCHMARK(BM_WrapperCycleVST2)->Arg(0)->Arg(16)->Arg(256)->UseManualTime();

}  // namespace
