// Voices through the layers at 48 kHz, 48-frame blocks:
// - BM_SixteenVoices: the processor with the saw preset (presets/saw.tzp, set
//   by parameter name), sixteen held notes, "Multicore" off (0: each layer
//   renders its voices in turn) and on (1: render jobs on the workers and the
//   audio thread). rt_budget_percent is the wall-clock time of a block as a
//   share of its 1 ms (the audio thread's budget); cpu_percent the CPU time
//   of all the process's threads per block, as a share of one core.
// - BM_LayerVoices: one layer alone with two test parts whose voices render a
//   constant (next to no engine work), rendered in one call: the voice path's
//   own cost (two amplifiers, the pan mixer, the voice fader, the sum and the
//   layer's output stage), as time per voice-sample ("per_voice_sample").
// - BM_Voices16ThreeSawsProcessor: the patch (three saws, resonant
//   low-pass voice filter, amplifier envelope, vibrato) through the processor
//   on one thread, sixteen held notes, beside BM_Voices16LeanReference
//   (bench/ModulationSectionBench.cpp), the same work written by hand: run
//   both in one filter ('Voices16') for their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/RealTimeBudget.h"
#include "dsp/framework/AlignedVector.h"
#include "processor/Kestrion.h"
#include "tests/processor/PresetValues.h"
#include "tests/voice/layer/LayerRig.h"

namespace {

using namespace Quillon::Processor;

constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;
constexpr double kBlockSeconds = double(kFrames) / kRate;
constexpr uint32_t kVoices = 16;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// What the sixteen voices play: a shipped preset, then settings by parameter
// name over it (normalised values), and the held notes (firstNote, then every
// noteStep semitones).
struct Patch {
    std::string preset = "saw.tzp";
    std::vector<std::pair<std::string, float>> overrides;
    uint8_t firstNote = 45;
    uint8_t noteStep = 2;
};

struct SixteenVoices {
    SixteenVoices(bool multicore, const Patch& patch = {})
        : k(std::make_unique<Kestrion>()), storage(2 * kFrames, 0.0f) {
        k->Init(kFrames, kRate);
        const auto ids = Quillon::test::ParameterIdsByName(*k);
        const auto preset = Quillon::test::ReadPresetValues(std::string(TZ_PRESET_DIR) + "/" + patch.preset);
        for (const auto* settings : {&preset, &patch.overrides})
            for (const auto& [name, value] : *settings) {
                if (const auto it = ids.find(name); it != ids.end())
                    k->SetParameter(it->second, value);
                else
                    unknownNames.push_back(name);
            }
        presetRead = !preset.empty();
        k->SetParameterPlain(Kestrion::kFirstProcessorParameterId + ProcessorParams::kMulticore,
                             multicore ? 1.0f : 0.0f);
        outs[0] = storage.data();
        outs[1] = storage.data() + kFrames;
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = kFrames;
        context.midiIn = &in;
        in.Clear();
        for (uint8_t n = 0; n < kVoices; ++n) {
            const uint8_t on[3] = {0x90, uint8_t(patch.firstNote + patch.noteStep * n), 100};
            in.Push(MidiEventQueue::kKindMidi, 0, on);
        }
        for (int b = 0; b < 20; ++b)
            Block();
    }
    void Block() {
        k->RunBlock(context);
        in.Clear();
    }
    // The output's RMS over one block, both channels.
    double Rms() const {
        double sum = 0.0;
        for (const float x : storage)
            sum += double(x) * double(x);
        return std::sqrt(sum / double(storage.size()));
    }
    std::unique_ptr<Kestrion> k;
    bool presetRead = false;
    std::vector<std::string> unknownNames;  // names of the patch the processor does not know
    Quillon::dsp::AlignedFloatVector storage;
    float* outs[2] = {};
    MidiEventQueue in;
    Quillon::dsp::ProcessContext context;
};

void BM_SixteenVoices(benchmark::State& state) {
    SixteenVoices p(state.range(0) != 0);
    const Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        p.Block();
        benchmark::DoNotOptimize(p.storage.data());
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    budget.Report(state);
    constexpr double kPercent = 100.0;
    state.counters["cpu_percent"] = kPercent * cpu / (double(state.iterations()) * kBlockSeconds);
    state.counters["voices"] = double(p.k->GetActiveVoices().Size());
    state.counters["job_blocks"] = double(p.k->GetJobRenderedBlockCount());
}
BENCHMARK(BM_SixteenVoices)->ArgName("multicore")->Arg(0)->Arg(1)->UseRealTime();

// The demo patch (presets/demo.tzp: resonant state-variable low-pass voice
// filter with its envelope, amplifier envelope, vibrato) with its three
// oscillators as rising saws at 0, +7 and +12 semitones, each at -9.5 dB, no
// unison: the patch BM_Voices16LeanReference plays by hand, on the same notes.
Patch ThreeSawsFilterEnvelopeVibrato() {
    constexpr float kRisingSaw = 0.75f;    // fourth of five waves
    constexpr float kMinus9p5Db = 0.742f;  // on the -70..0 dB knob, exponential curve -1.5
    // Ranges on the -36..36 semitone knob.
    constexpr float kUnison = 0.5f, kFifth = 43.0f / 72.0f, kOctave = 48.0f / 72.0f;
    Patch patch;
    patch.preset = "demo.tzp";
    const std::string osc = "Synth1_Engine_VA3Osc_Osc";
    int k = 1;
    for (const float range : {kUnison, kFifth, kOctave}) {
        const std::string prefix = osc + std::to_string(k++);
        patch.overrides.emplace_back(prefix + "Wave", kRisingSaw);
        patch.overrides.emplace_back(prefix + "Range", range);
        patch.overrides.emplace_back(prefix + "Volume", kMinus9p5Db);
    }
    patch.overrides.emplace_back("Synth1_Engine_VA3Osc_Unison_On", 0.0f);
    patch.firstNote = 48;
    patch.noteStep = 1;
    return patch;
}

// The patch above through the processor, one thread ("Multicore" off), 16
// held notes: rt_budget_percent is the share of one core, per_voice_sample the
// time per voice-sample; peak and rms of the last block show that it sounds.
void BM_Voices16ThreeSawsProcessor(benchmark::State& state) {
    SixteenVoices p(false, ThreeSawsFilterEnvelopeVibrato());
    if (!p.presetRead || !p.unknownNames.empty()) {
        state.SkipWithError("the patch names a parameter the processor does not know, or its preset is missing");
        return;
    }
    for (int b = 0; b < 500; ++b)  // 0.5 s: past the envelopes' attacks and decays (up to 400 ms)
        p.Block();
    const Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        p.Block();
        benchmark::DoNotOptimize(p.storage.data());
    }
    budget.Report(state);
    state.counters["per_voice_sample"] = benchmark::Counter(
        double(kVoices) * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    float peak = 0.0f;
    for (const float x : p.storage)
        peak = std::max(peak, std::abs(x));
    state.counters["peak"] = peak;
    state.counters["rms"] = p.Rms();
    state.counters["voices"] = double(p.k->GetActiveVoices().Size());
}
BENCHMARK(BM_Voices16ThreeSawsProcessor);

void BM_LayerVoices(benchmark::State& state) {
    const auto voices = uint32_t(state.range(0));
    Quillon::test::LayerRig<> rig(kFrames, kRate);
    std::vector<uint32_t> list;
    for (uint32_t v = 0; v < voices; ++v) {
        rig.StartDcVoice(v, 0.3f, 0.2f, uint8_t(45 + 2 * v));
        list.push_back(v);
    }
    for (auto _ : state) {
        rig.Render(list, Quillon::test::RenderPath::Single);
        benchmark::DoNotOptimize(rig.Output(0));
    }
    state.counters["per_voice_sample"] = benchmark::Counter(
        double(voices) * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LayerVoices)->ArgName("voices")->Arg(1)->Arg(16);

}  // namespace
