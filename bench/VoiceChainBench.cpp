// The per-voice chain of a layer at 48 kHz (two part amplifiers, the pan
// mixer, the voice filter's multimode face and the voice fader) and each of
// its units alone, reported as time per voice-sample ("per_sample" counter).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "voice/MultiModeFilter.h"
#include "voice/MultiModeFilterPresets.h"
#include "voice/PanMixer.h"
#include "voice/VCA.h"
#include "voice/VoiceKiller.h"

namespace {

using Quillon::dsp::AlignedFloatVector;
using Quillon::dsp::Module;
using Quillon::dsp::MultiModeFilter;
using Quillon::dsp::MultiModeFilterPresetVesperFilter;
using Quillon::dsp::ProcessContext;
using Quillon::engine::VoiceKiller;
using Quillon::engine::VoiceKillers;
using Quillon::Processor::PanMixer;
using Quillon::Processor::PanMixers;
using Quillon::Processor::VCA;
using Quillon::Processor::VCAs;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
constexpr uint32_t kVoices = 16;

// The rate flag multiplies by the iteration count and divides by the elapsed time; kInvert turns
// samples per second into seconds per sample. With 768 samples per iteration, 1000 iterations in
// 7.68 ms report 10 ns.
benchmark::Counter PerSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A block-sized channel with room for the modulation marker in front.
struct Channel {
    // Four extra floats lie before the audio, so a module given data() can look just in front of
    // its first sample. Pass data() and never storage.data(), or the marker would be looked for
    // outside the buffer. The room starts at zero.
    AlignedFloatVector storage = AlignedFloatVector(kBlock + 4, 0.0f);
    float* data() { return storage.data() + 4; }
};

// Writes one block of a sine with amplitude 0.5. The benchmarks fill their inputs once and replay
// them, so the tone doesn't run on across blocks: 48 samples of 220 Hz are 0.22 of a cycle, after
// which it jumps back to its start.
void FillTone(float* x, double hz, double phase) {
    for (uint32_t i = 0; i < kBlock; ++i)
        x[i] = float(0.5 * std::sin(2.0 * 3.14159265358979 * hz * double(i) / kRate + phase));
}

// Wraps the pointer arrays in a fresh context for one call, so they may be locals of the caller.
// The counts must match the arrays' lengths; a null entry marks an input left unconnected. The
// result of RunBlock is passed on, though the callers here ignore it.
bool Run(Module& m, const float* const* in, uint32_t numIn, float* const* out, uint32_t numOut) {
    ProcessContext c;
    c.inputs = in;
    c.numInputs = numIn;
    c.outputs = out;
    c.numOutputs = numOut;
    c.numFrames = kBlock;
    return m.RunBlock(c);
}

// Sixteen voices, each: part 1 and part 2 through their amplifiers, the pan
// mixer, the voice filter's multimode face, the voice fader (in place).
struct VoiceChain {
    // Settings are made once on each cloner, while rendering goes through GetClone(v), which picks
    // the voice's own instance of the unit.
    VCAs amp1{""};
    VCAs amp2{""};
    PanMixers pan{"Filter"};
    Quillon::engine::ModuleCloner<MultiModeFilterPresetVesperFilter, kVoices> filter{"", "MultiModeBiquad"};
    VoiceKillers fader{"", "VoiceKiller"};

    // Audio moves from part to mixed, voice and filtered, with separate buffers per voice. That is
    // 12 channels of 52 floats each, so one pass over the 16 voices touches about 40 KB of samples
    // besides the modules' own state. The amplitude and partGain channels are shared by the voices
    // and only read.
    Channel part[kVoices][4];   // part 1 L/R, part 2 L/R (the engines' output)
    Channel amplitude;          // envelope, 1
    Channel partGain;           // layer part volume, 1
    Channel mixed[kVoices][4];  // amplifier outputs
    Channel voice[kVoices][2];  // pan mixer / filter output
    Channel filtered[kVoices][2];

    VoiceChain(float facePosition, bool driven, bool audioRate) {
        for (VCAs* a : {&amp1, &amp2}) {
            a->SetParameterPlain(VCA::kVolume, -6.0f);
            a->SetParameter(VCA::kVeloModAmount, 0.5f);
            a->SetParameter(VCA::kVelocity, 0.8f);
        }
        pan.SetParameter(PanMixer::kPart1Pan, 0.3f);
        pan.SetParameter(PanMixer::kPart2Pan, 0.7f);
        // This goes to the face's own kMode id, while BM_MultiModeFilter sets
        // MultiModeFilter::kMode, so don't carry mode numbers from one argument list to the other.
        filter.SetParameterPlain(MultiModeFilterPresetVesperFilter::kMode, facePosition);
        filter.SetParameter(MultiModeFilterPresetVesperFilter::kFreq, 0.6f);
        filter.SetParameter(MultiModeFilterPresetVesperFilter::kQ, 0.3f);
        filter.SetParameterPlain(MultiModeFilterPresetVesperFilter::kStereo, 1.0f);
        filter.SetParameterPlain(MultiModeFilter::kBassComp, driven ? 1.0f : 0.0f);
        filter.SetParameterPlain(MultiModeFilter::kConfFMAudioRate, audioRate ? 1.0f : 0.0f);
        // The FM depth is nonzero only together with the audio-rate switch, so the plain cases
        // have the source connected but at depth 0.
        filter.SetParameterPlain(MultiModeFilterPresetVesperFilter::kFMAmount, audioRate ? 0.2f : 0.0f);
        // Runs after the settings above, so each unit is initialised with its parameters already
        // in place.
        for (Module* m : std::initializer_list<Module*>{&amp1, &amp2, &pan, &filter, &fader})
            m->Init(kBlock, kRate);
        // Gives each voice and channel its own pitch and start phase: voice 0 gets 27.5, 55, 82.5
        // and 110 Hz, voice 15 gets 440 to 1760 Hz.
        for (uint32_t v = 0; v < kVoices; ++v)
            for (uint32_t k = 0; k < 4; ++k)
                FillTone(part[v][k].data(), 110.0 * (v + 1) * (k + 1) / 4.0, 0.1 * k);
        std::fill(amplitude.data(), amplitude.data() + kBlock, 1.0f);
        std::fill(partGain.data(), partGain.data() + kBlock, 1.0f);
    }

    // Renders one block of voice v. The order of the calls matters, as each stage reads what the
    // one before wrote in this same call; swapping two would feed a unit the previous pass's
    // audio. Voices don't read each other's buffers, so they can be rendered in any order.
    void RenderVoice(uint32_t v) {
        const float* a1[4] = {part[v][0].data(), part[v][1].data(), amplitude.data(), nullptr};
        float* o1[2] = {mixed[v][0].data(), mixed[v][1].data()};
        Run(amp1.GetClone(v), a1, 4, o1, 2);
        const float* a2[4] = {part[v][2].data(), part[v][3].data(), amplitude.data(), nullptr};
        float* o2[2] = {mixed[v][2].data(), mixed[v][3].data()};
        Run(amp2.GetClone(v), a2, 4, o2, 2);
        // Four audio channels, then one gain channel per part. Both gain slots point at the same
        // buffer because the layer volume is the same for the two parts here.
        const float* p[8] = {mixed[v][0].data(),
                             mixed[v][1].data(),
                             mixed[v][2].data(),
                             mixed[v][3].data(),
                             partGain.data(),
                             partGain.data(),
                             nullptr,
                             nullptr};
        float* po[2] = {voice[v][0].data(), voice[v][1].data()};
        Run(pan.GetClone(v), p, 8, po, 2);
        // The voice filter's inputs: audio, then cutoff, Q, FM-depth
        // modulation, the FM source (the voice's own left signal here) and
        // bell-gain modulation.
        const float* f[7] = {
            voice[v][0].data(), voice[v][1].data(), nullptr, nullptr, nullptr, part[v][0].data(), nullptr};
        float* fo[2] = {filtered[v][0].data(), filtered[v][1].data()};
        Run(filter.GetClone(v), f, 7, fo, 2);
        const float* k[2] = {filtered[v][0].data(), filtered[v][1].data()};
        // Input and output are the same two buffers. The filter rewrites them on the next pass, so
        // whatever the fader does to them doesn't build up.
        Run(fader.GetClone(v), k, 2, fo, 2);
    }
};

// Args: the face's "Mode" position (1 low-pass 12, 2 low-pass 24, 3 low-pass
// 36, 10 band-pass 3 stages), driven, audio-rate modulation.
void BM_VoiceChain(benchmark::State& state) {
    // Built before the loop, so construction, Init and the tone tables stay out of the measured
    // time.
    VoiceChain chain(float(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    for (auto _ : state) {
        for (uint32_t v = 0; v < kVoices; ++v)
            chain.RenderVoice(v);
        benchmark::DoNotOptimize(chain.filtered[kVoices - 1][1].data());
        benchmark::ClobberMemory();
    }
    // One iteration renders 16 voices of 48 frames, hence the division by 768 voice-samples.
    state.counters["per_sample"] = PerSample(kVoices * kBlock);
}
// The last case repeats the 24 dB low-pass with audio-rate modulation on, so its distance from {2,
// 0, 0} is the cost of that modulation.
BENCHMARK(BM_VoiceChain)
    ->ArgNames({"mode", "driven", "fm"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({3, 0, 0})
    ->Args({10, 1, 0})
    ->Args({2, 0, 1});

// ------------------------------------------------------------- units alone

// Args: 0 settled (the fast path), 1 the volume moving every block.
void BM_VCA(benchmark::State& state) {
    VCA vca;
    vca.SetParameterPlain(VCA::kVolume, -6.0f);
    vca.Init(kBlock, kRate);
    Channel l, r, amp, outL, outR;
    FillTone(l.data(), 220.0, 0.0);
    FillTone(r.data(), 330.0, 0.0);
    std::fill(amp.data(), amp.data() + kBlock, 1.0f);
    const float* in[4] = {l.data(), r.data(), amp.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    const bool moving = state.range(0) != 0;
    float db = -6.0f;
    for (auto _ : state) {
        if (moving) {
            // Climbs in 0.5 dB steps to 0.5 dB, then drops to -12 dB, so two blocks in a row never
            // have the same volume. The parameter call lies inside the timed loop and counts
            // towards the moving case.
            db = db > 0.0f ? -12.0f : db + 0.5f;
            vca.SetParameterPlain(VCA::kVolume, db);
        }
        Run(vca, in, 4, out, 2);
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_VCA)->ArgName("moving")->Arg(0)->Arg(1);

void BM_PanMixer(benchmark::State& state) {
    PanMixer mixer;
    mixer.SetParameter(PanMixer::kPart1Pan, 0.3f);
    mixer.SetParameter(PanMixer::kPart2Pan, 0.7f);
    mixer.Init(kBlock, kRate);
    Channel ch[6], outL, outR;
    for (uint32_t k = 0; k < 4; ++k)
        FillTone(ch[k].data(), 110.0 * (k + 1), 0.0);
    // The two part gains are separate buffers of ones here, whereas VoiceChain passes one buffer
    // twice.
    std::fill(ch[4].data(), ch[4].data() + kBlock, 1.0f);
    std::fill(ch[5].data(), ch[5].data() + kBlock, 1.0f);
    const float* in[8] = {ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data(),
                          ch[4].data(), ch[5].data(), nullptr,      nullptr};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        Run(mixer, in, 8, out, 2);
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_PanMixer);

// Args: filter mode, stereo, driven, audio-rate modulation.
void BM_MultiModeFilter(benchmark::State& state) {
    MultiModeFilter f("MultiModeFilter");
    f.SetParameterPlain(MultiModeFilter::kMode, float(state.range(0)));
    f.SetParameter(MultiModeFilter::kFreq, 0.6f);
    f.SetParameter(MultiModeFilter::kQ, 0.3f);
    // Set for each mode, so the argument list can pick a mode without further setup.
    f.SetParameterPlain(MultiModeFilter::kCombFreq, 300.0f);
    f.SetParameterPlain(MultiModeFilter::kStereo, state.range(1) ? 1.0f : 0.0f);
    f.SetParameterPlain(MultiModeFilter::kBassComp, state.range(2) ? 1.0f : 0.0f);
    f.SetParameterPlain(MultiModeFilter::kConfFMAudioRate, state.range(3) ? 1.0f : 0.0f);
    f.SetParameterPlain(MultiModeFilter::kFMAmount, state.range(3) ? 0.2f : 0.0f);
    f.Init(kBlock, kRate);
    Channel l, r, fm, outL, outR;
    FillTone(l.data(), 220.0, 0.0);
    FillTone(r.data(), 330.0, 0.0);
    // Within one block the 5 Hz tone only climbs from 0 to about 0.015, then repeats. It is
    // connected at index 2 in each case, also with fm at 0; that argument changes the audio-rate
    // switch and the FM amount.
    FillTone(fm.data(), 5.0, 0.0);
    const float* in[7] = {l.data(), r.data(), fm.data(), nullptr, nullptr, nullptr, nullptr};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        Run(f, in, 7, out, 2);
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
// Mode 1 appears in mono and stereo to show the cost of the second channel; modes 0 and 2 appear
// with and without audio-rate modulation.
BENCHMARK(BM_MultiModeFilter)
    ->ArgNames({"mode", "stereo", "driven", "fm"})
    ->Args({0, 1, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({2, 1, 0, 0})
    ->Args({3, 1, 0, 0})
    ->Args({8, 1, 0, 0})
    ->Args({11, 1, 1, 0})
    ->Args({18, 1, 0, 0})
    ->Args({19, 1, 0, 0})
    ->Args({2, 1, 0, 1})
    ->Args({0, 1, 0, 1});

// Args: 0 pass (in place), 1 fading.
void BM_VoiceKiller(benchmark::State& state) {
    VoiceKiller fader("VoiceKiller");
    fader.Init(kBlock, kRate);
    Channel l, r, outL, outR;
    FillTone(l.data(), 220.0, 0.0);
    FillTone(r.data(), 330.0, 0.0);
    const bool fading = state.range(0) != 0;
    // In place as in the layer while passing; a fade writes apart from its
    // input so the signal does not decay block after block.
    const float* in[2] = {l.data(), r.data()};
    // While passing, the outputs are the input buffers themselves, so the replayed tone has to
    // come through unchanged for the blocks to stay alike.
    float* out[2] = {fading ? outL.data() : l.data(), fading ? outR.data() : r.data()};
    for (auto _ : state) {
        // Once the state has left 1.0, the fader is reset and the state set to 1 again, so the
        // loop keeps measuring a fade and not what follows it. The restart is part of the measured
        // time.
        if (fading && fader.GetState() != 1.0f) {
            fader.DoReset(false);
            fader.SetParameterPlain(VoiceKiller::kState, 1.0f);
        }
        Run(fader, in, 2, out, 2);
        benchmark::DoNotOptimize(out[1]);
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}
BENCHMARK(BM_VoiceKiller)->ArgName("fading")->Arg(0)->Arg(1);

}  // namespace
