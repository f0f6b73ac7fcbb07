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
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "bench/aax/WrapperCycleRig.h"

namespace {

using Quillon::bench::Clock;
using Quillon::bench::Nanoseconds;
using Quillon::bench::WrapperCycleRig;

constexpr int32_t kFrames = WrapperCycleRig::kFrames;

std::string NullBundle() {
    // <bundle>/Contents/x86_64-linux/NullVst2.so
    return std::filesystem::path(TZ_NULL_VST2_SO).parent_path().parent_path().parent_path().string();
}

void BM_WrapperCycleVST2(benchmark::State& state) {
    WrapperCycleRig rig(
        "vst",
        [](const std::string&, AAXWrapper_Parameters* owner, const std::string&) {
            return std::make_unique<CFakeHostVST2>(owner, NullBundle());
        },
        uint32_t(state.range(0)));
    auto* host = static_cast<CFakeHostVST2*>(rig.effect->GetFakeHost());
    AEffect* plugin = host ? host->GetEffect() : nullptr;
    if (!plugin) {
        state.SkipWithError("plug-in not hosted");
        return;
    }
    const std::vector<AAX_CMidiPacket>& packets = rig.packets;
    float** inputs = rig.inputs;
    float** outputs = rig.outputs;

    // The direct call: all notes in one event list.
    std::vector<VstMidiEvent> midi(packets.size());
    std::vector<char> listBytes(offsetof(VstEvents, events) + sizeof(VstEvent*) * (packets.size() + 2));
    auto* list = reinterpret_cast<VstEvents*>(listBytes.data());

    double wrapperNs = 0.0, directNs = 0.0, perPacketNs = 0.0;
    for (auto _ : state) {
        rig.ArmCycle();
        const auto t0 = Clock::now();
        rig.Cycle();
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
        rig.Advance();
        wrapperNs += Nanoseconds(t1 - t0);
        directNs += Nanoseconds(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        benchmark::DoNotOptimize(rig.out0.data());
    }
    rig.Report(state, wrapperNs, directNs);
    state.counters["per_packet_ns"] = perPacketNs / double(state.iterations());
    state.counters["ratio_per_packet"] = wrapperNs / perPacketNs;
}
BENCHMARK(BM_WrapperCycleVST2)->Arg(0)->Arg(16)->Arg(256)->UseManualTime();

}  // namespace
