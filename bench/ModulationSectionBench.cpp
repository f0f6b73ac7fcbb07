// The modulation section's share of a 16-voice patch: per block (48 kHz,
// 48 frames) the section's own update, the matrix, the scheduler hand-over,
// the four amplifier envelopes at audio rate (only the one the patch uses is
// shaped; the other three run idle as in the instrument), both filter
// envelopes per voice, the vibrato and tremolo LFOs and the evaluation of
// their destinations, for 16 held voices. Beside it, a lean reference written
// here that does the same musical work by hand: one linear-segment ADSR per
// voice at audio rate, one filter ADSR value per voice and block, one shared
// sine vibrato and the eight weighted sums of the default routing per voice.
//
// Counters: "per_voice_sample" (time per voice-sample) and
// "rt_budget_percent" (the block's time over its audio time, 1 ms: the share of
// one core the 16 voices take).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "bench/RealTimeBudget.h"
#include "dsp/framework/AlignedVector.h"
#include "modulation/Modulations.h"

namespace {

using Quillon::dsp::DADSR;
using Quillon::dsp::IGenerator;
using Quillon::dsp::LFO;
using Quillon::dsp::ProcessContext;
using Quillon::Processor::ADSREnvelope;
using Quillon::Processor::ModulationMatrix;
using Quillon::Processor::Modulations;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
constexpr uint32_t kVoices = 16;
constexpr double kBlockSeconds = double(kBlock) / double(kRate);

void PerVoiceSample(benchmark::State& state) {
    state.counters["per_voice_sample"] = benchmark::Counter(
        double(kVoices * kBlock), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

float TimeKnob(float seconds, float min) { return float(std::pow((seconds - min) / (20.0f - min), 0.25f)); }
uint32_t EnvelopeId(uint32_t e, uint32_t local) {
    return Modulations::kFirstEnvelopeId + e * Modulations::kEnvelopeIds + local;
}

// A virtual-analog patch's modulation: amplifier envelope of "Synth1", per
// voice filter envelopes, vibrato on, velocity on the filter cutoff.
std::unique_ptr<Modulations> MakePatch() {
    auto m = std::make_unique<Modulations>();
    m->Init(kBlock, kRate);
    for (uint32_t e : {uint32_t(Modulations::kSynth1VCAEnv), uint32_t(Modulations::kLayerBFilterEnv)}) {
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kAttack), TimeKnob(0.01f, 0.0f));
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kDecay), TimeKnob(0.3f, 0.001f));
        m->SetParameter(EnvelopeId(e, DADSR::kSustain), 0.6f);
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kRelease), TimeKnob(0.4f, 0.001f));
    }
    m->SetParameter(Modulations::kLayerBVCFPoly, 1.0f);
    m->SetParameter(LFO::kAmp, 0.5f);                                 // vibrato depth
    m->SetParameter(IGenerator::kRateUnSynced, 0.6f);                 // a few Hz
    m->SetMatrixParameter(ModulationMatrix::PairIndex(3, 57), 0.8f);  // velocity to layer B cutoff
    for (uint32_t v = 0; v < kVoices; ++v)
        m->StartVoice(v, uint8_t(48 + v), uint8_t(64 + 3 * v), v + 1, false);
    return m;
}

void BM_ModulationSection16Voices(benchmark::State& state) {
    auto m = MakePatch();
    std::array<uint32_t, kVoices> voices{};
    for (uint32_t v = 0; v < kVoices; ++v)
        voices[v] = v;
    ProcessContext c;
    c.numFrames = kBlock;
    for (int b = 0; b < 200; ++b)  // into the sustain
        m->ProcessVoices(c, voices.data(), kVoices);
    Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        m->RefreshCurveTables();
        m->ProcessVoices(c, voices.data(), kVoices);
        benchmark::DoNotOptimize(m->GetEnvelopeBuffer(0, 15)[kBlock - 1]);
        benchmark::ClobberMemory();
    }
    budget.Report(state);
    PerVoiceSample(state);
}
BENCHMARK(BM_ModulationSection16Voices);

// The same work written lean: what a hand-made engine would spend.
class LeanReference {
public:
    LeanReference() {
        for (uint32_t v = 0; v < kVoices; ++v) {
            voice_[v].velocity = float(64 + 3 * v) / 127.0f;
            amp_[v].assign(kBlock, 0.0f);
        }
    }
    void Block() {
        // Shared vibrato, one value per block.
        phase_ += 5.0 * kBlockSeconds;
        phase_ -= std::floor(phase_);
        const float vibrato = 0.2f * float(std::sin(2.0 * std::numbers::pi * phase_));
        for (uint32_t v = 0; v < kVoices; ++v) {
            Voice& s = voice_[v];
            float* out = amp_[v].data();
            for (uint32_t i = 0; i < kBlock; ++i)
                out[i] = s.amp.Tick();
            s.filter.Tick(kBlock);
            // The default routing: vibrato on four fine-pitch destinations,
            // tremolo (off) on four levels, and velocity on the cutoff.
            for (uint32_t d = 0; d < 4; ++d) {
                s.fine[d] = vibrato;
                s.level[d] = -0.0f * vibrato;
            }
            s.cutoff = 0.6f * s.velocity;
        }
        benchmark::DoNotOptimize(amp_[15][kBlock - 1]);
        benchmark::DoNotOptimize(voice_[15].filter.level);
    }

private:
    // Linear-segment ADSR (attack 10 ms, decay 300 ms, sustain 0.6).
    struct Adsr {
        float level = 0.0f;
        int stage = 0;
        float Tick(uint32_t frames = 1) {
            const float attack = float(frames) / (0.01f * kRate);
            const float decay = float(frames) * 0.4f / (0.3f * kRate);
            if (stage == 0) {
                level += attack;
                if (level >= 1.0f) {
                    level = 1.0f;
                    stage = 1;
                }
            } else if (stage == 1) {
                level -= decay;
                if (level <= 0.6f) {
                    level = 0.6f;
                    stage = 2;
                }
            }
            return level;
        }
    };
    struct Voice {
        Adsr amp, filter;
        float velocity = 0.0f;
        float fine[4] = {};
        float level[4] = {};
        float cutoff = 0.0f;
    };
    std::array<Voice, kVoices> voice_{};
    std::array<Quillon::dsp::AlignedFloatVector, kVoices> amp_;
    double phase_ = 0.0;
};

void BM_ModulationLeanReference16Voices(benchmark::State& state) {
    LeanReference r;
    Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state)
        r.Block();
    budget.Report(state);
    PerVoiceSample(state);
}
BENCHMARK(BM_ModulationLeanReference16Voices);

}  // namespace
