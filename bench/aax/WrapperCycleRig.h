#pragma once
// One wrapper instance hosting a plug-in through an adapter, with the AAX side
// of a 64-frame cycle at 48 kHz around it, for the adapters' cycle benchmarks:
// a controller that answers with stereo and 48 kHz, a playing transport, the
// MIDI input node with `packetCount` note packets spread over the cycle
// (note-on and note-off in turn), silent stereo inputs and outputs, and the
// algorithm context the process procedure takes.
// - ArmCycle(), Cycle(), Advance(): the packets handed to the MIDI node, one
//   call of the process procedure (the part to time), the transport moved on.
// - Report(): the counters wrapper_ns and direct_ns per cycle, ratio =
//   wrapper / direct and budget_pct = wrapper_ns as a share of the cycle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"
#include "bench/aax/StereoController.h"
#include "infra/Resources.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace Quillon::bench {

using Clock = std::chrono::steady_clock;

inline double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

struct WrapperCycleRig {
    static constexpr int32_t kFrames = 64;
    static constexpr double kCycleNs = 1e9 * kFrames / 48000.0;

    // The wrapper set up for plug-ins with `extension` ("vst3", "vst"), whose
    // adapter `makeAdapter` makes.
    WrapperCycleRig(const std::string& extension, AAXWrapper_InstanceSetup::AdapterMaker makeAdapter,
                    uint32_t packetCount)
        : resources("/nonexistent/W.aaxplugin/Contents/x86_64-linux/W.so", "/nonexistent") {
        AAXWrapper_InstanceSetup setup;
        setup.resources = &resources;
        setup.extension = extension;
        setup.makeAdapter = std::move(makeAdapter);
        effect.reset(AAXWrapper_Parameters::CreateWith(setup));
        effect->Initialize(&controller);

        transport.playing = true;
        for (uint32_t i = 0; i < packetCount; ++i)
            packets.push_back({i * kFrames / (packetCount ? packetCount : 1),
                               3,
                               {uint8_t(i % 2 ? 0x80 : 0x90), uint8_t(36 + i % 64), 100, 0},
                               false});
        effect->ResetFieldData(eAAXWrapperField_PrivateData, &privateData, sizeof privateData);
    }
    // The instance goes first: its adapter may still reach the cycle's parts.
    ~WrapperCycleRig() { effect.reset(); }
    WrapperCycleRig(const WrapperCycleRig&) = delete;
    WrapperCycleRig& operator=(const WrapperCycleRig&) = delete;

    // The cycle's packets into the MIDI node, then (timed on its own) one
    // call of the process procedure; then the transport moves on.
    void ArmCycle() { midiIn.SetPackets(packets.data(), uint32_t(packets.size())); }
    void Cycle() { AAXWrapper_AlgorithmProcessFunction(contexts, contexts + 1); }
    void Advance() { transport.Advance(kFrames, rate); }

    void Report(benchmark::State& state, double wrapperNs, double directNs) const {
        const double iterations = double(state.iterations());
        state.counters["wrapper_ns"] = wrapperNs / iterations;
        state.counters["direct_ns"] = directNs / iterations;
        state.counters["ratio"] = wrapperNs / directNs;
        state.counters["budget_pct"] = 100.0 * wrapperNs / iterations / kCycleNs;
    }

    Resources resources;
    StereoController controller;
    std::unique_ptr<AAXWrapper_Parameters> effect;
    aaxhost::HostTransport transport;
    aaxhost::HostMIDINode midiIn{AAX_eMIDINodeType_LocalInput, 1024, &transport};
    aaxhost::HostMIDINode transportNode{AAX_eMIDINodeType_Transport, 0, &transport};
    std::vector<AAX_CMidiPacket> packets;
    std::vector<float> in0 = std::vector<float>(kFrames), in1 = std::vector<float>(kFrames);
    std::vector<float> out0 = std::vector<float>(kFrames), out1 = std::vector<float>(kFrames);
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    int32_t bypass = 0, frames = kFrames;
    float rate = 48000.0f;
    AAXWrapper_PrivateData privateData{};
    AAXWrapper_AlgorithmContext context{&bypass, &rate,   &midiIn, nullptr, &transportNode, inputs,
                                        outputs, nullptr, &frames, nullptr, &privateData};
    AAXWrapper_AlgorithmContext* const contexts[1] = {&context};
};

}  // namespace Quillon::bench
