// The SFZ master's voice events and drain against the same kit calls made
// directly, both in every iteration of one run: 16 voices started, released
// and ended on two loaded microphone slots (full and light banks loaded), and
// the drain's work on the master (load requests, the busy test, sustain to
// both banks of both slots). The direct loop makes the kit calls the master
// makes, on the players it would choose, without its bookkeeping (state reads,
// the sorted voice list).
// Counters: master_ns and direct_ns per iteration, ratio = master / direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "samples/SFZMaster.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using Quillon::Processor::SFZMaster;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kVoices = SFZMaster::kMaxVoices;
constexpr uint32_t kSlots = SFZMaster::kNumMicrophones;
constexpr uint32_t kSustain = 64;

void BM_SFZMasterVoiceEvents(benchmark::State& state) {
    Quillon::test::TempFolder folder;
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(0.05f * float(i));
    Quillon::test::WriteBytes(folder.Write("tone.wav"), Quillon::test::MakeWav({tone, tone}));
    const std::string text = "<region> sample=tone.wav lokey=30 hikey=90 pitch_keycenter=60\n";
    const std::string paths[kSlots] = {folder.Write("a.sfz", text), folder.Write("b.sfz", text)};
    folder.Write("a Light.sfz", text);
    folder.Write("b Light.sfz", text);

    SFZMaster master("MultiSample1");
    for (uint32_t s = 0; s < kSlots; ++s)
        master.SetSamplePath(paths[s].size(), paths[s].data(), s);
    master.RequestPendingLoads();
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (uint32_t s = 0; s < kSlots; ++s)
        while (master.GetLoadState(SFZMaster::kFullBank, s) != SFZMaster::kLoaded && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!master.IsMicrophoneLoaded(0) || !master.IsMicrophoneLoaded(1)) {
        state.SkipWithError("the instruments did not load");
        return;
    }
    SfzPlayer* full[kSlots] = {master.GetKitPlayer(SFZMaster::kFullBank, 0),
                               master.GetKitPlayer(SFZMaster::kFullBank, 1)};
    SfzPlayer* light[kSlots] = {master.GetKitPlayer(SFZMaster::kLightBank, 0),
                                master.GetKitPlayer(SFZMaster::kLightBank, 1)};

    double masterNs = 0.0;
    double directNs = 0.0;
    uint32_t round = 0;
    for (auto _ : state) {
        const float pedal = float(round++ & 1);
        const auto t0 = Clock::now();
        master.RequestPendingLoads();
        benchmark::DoNotOptimize(master.IsLoading());
        for (uint32_t s = 0; s < kSlots; ++s)
            if (master.IsMicrophoneLoaded(s)) {
                SfzPlayerSetVoiceCC(master.GetKitPlayer(SFZMaster::kFullBank, s), kSfzAllVoices, kSustain, pedal);
                SfzPlayerSetVoiceCC(master.GetKitPlayer(SFZMaster::kLightBank, s), kSfzAllVoices, kSustain, pedal);
            }
        for (uint32_t v = 0; v < kVoices; ++v)
            master.StartVoice(v, 40 + v, 100, false);
        for (uint32_t v = 0; v < kVoices; ++v)
            master.ReleaseVoice(v);
        for (uint32_t v = 0; v < kVoices; ++v)
            master.EndVoice(v);
        const auto t1 = Clock::now();
        for (uint32_t s = 0; s < kSlots; ++s) {
            SfzPlayerSetVoiceCC(full[s], kSfzAllVoices, kSustain, pedal);
            SfzPlayerSetVoiceCC(light[s], kSfzAllVoices, kSustain, pedal);
        }
        for (uint32_t v = 0; v < kVoices; ++v)
            for (uint32_t s = 0; s < kSlots; ++s)
                SfzPlayerStartVoice(full[s], v, 40 + v, 100);
        for (uint32_t v = 0; v < kVoices; ++v)
            for (uint32_t s = 0; s < kSlots; ++s)
                SfzPlayerStopVoice(full[s], v);
        for (uint32_t v = 0; v < kVoices; ++v)
            for (uint32_t s = 0; s < kSlots; ++s)
                if (!SfzPlayerIsVoiceFree(full[s], v))
                    SfzPlayerKillVoice(full[s], v);
        const auto t2 = Clock::now();
        masterNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        directNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["master_ns"] = masterNs / n;
    state.counters["direct_ns"] = directNs / n;
    state.counters["ratio"] = directNs > 0.0 ? masterNs / directNs : 0.0;
}
BENCHMARK(BM_SFZMasterVoiceEvents)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
