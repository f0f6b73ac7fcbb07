// Amplifier envelopes: 16 voices of one per-voice envelope cloner at audio rate
// (48 kHz, blocks of 48), run as the modulation section runs them (the voice
// list through ProcessVoices). Reported as time per voice-sample
// ("per_voice_sample").
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "modulation/ADSREnvelope.h"

namespace {

using Quillon::dsp::AlignedFloatVector;
using Quillon::dsp::DADSR;
using Quillon::dsp::ProcessContext;
using Quillon::Processor::ADSREnvelope;
using Quillon::Processor::VoiceEnvelopeCloner;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
constexpr uint32_t kVoices = 16;

benchmark::Counter PerVoiceSample() {
    return benchmark::Counter(double(kVoices * kBlock),
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The knob position of a time on the x^4 knobs (0.001..20 s).
float TimeKnob(float seconds) { return float(std::pow((seconds - 0.001f) / 19.999f, 0.25f)); }

class Voices {
public:
    Voices() : cloner_(std::make_unique<VoiceEnvelopeCloner>("Synth1_VCAEnv")) {
        storage_.assign(2 * kVoices, AlignedFloatVector(kBlock, 0.0f));
        for (uint32_t k = 0; k < 2 * kVoices; ++k)
            outputs_[k] = storage_[k].data();
        for (uint32_t v = 0; v < kVoices; ++v)
            voices_[v] = v;
        cloner_->Init(kBlock, kRate);
        cloner_->SetParameter(ADSREnvelope::kCtrlRate, 0.0f);
        context_.inputs = inputs_.data();
        context_.numInputs = uint32_t(inputs_.size());
        context_.outputs = outputs_.data();
        context_.numOutputs = uint32_t(outputs_.size());
        context_.numFrames = kBlock;
    }
    VoiceEnvelopeCloner& cloner() { return *cloner_; }
    void Times(float attack, float decay, float sustain, float release, float releaseCurve) {
        auto& c = *cloner_;
        c.SetParameter(ADSREnvelope::kAttack, TimeKnob(attack));
        c.SetParameter(ADSREnvelope::kDecay, TimeKnob(decay));
        c.SetParameter(DADSR::kSustain, sustain);
        c.SetParameter(ADSREnvelope::kRelease, TimeKnob(release));
        c.SetParameterPlain(DADSR::kAttackCurve, -4.0f);
        c.SetParameterPlain(DADSR::kDecayCurve, -6.0f);
        c.SetParameterPlain(DADSR::kReleaseCurve, releaseCurve);
    }
    void Block() {
        cloner_->ProcessVoices(context_, kVoices, voices_.data());
        benchmark::DoNotOptimize(storage_[0].data());
        benchmark::ClobberMemory();
    }

private:
    std::unique_ptr<VoiceEnvelopeCloner> cloner_;
    std::array<const float*, kVoices * ADSREnvelope::kNumInputs> inputs_{};
    std::array<float*, kVoices * ADSREnvelope::kNumOutputs> outputs_{};
    std::vector<AlignedFloatVector> storage_;
    std::array<uint32_t, kVoices> voices_{};
    ProcessContext context_;
};

// Every voice held in its sustain: the steady state of a played chord.
void BM_AmplifierEnvelopesSustain(benchmark::State& state) {
    Voices voices;
    voices.Times(0.005f, 0.05f, 0.7f, 0.3f, -5.0f);
    for (uint32_t v = 0; v < kVoices; ++v)
        voices.cloner().GetClone(v).SetGate(true);
    for (int b = 0; b < 1000; ++b)
        voices.Block();
    for (auto _ : state)
        voices.Block();
    state.counters["per_voice_sample"] = PerVoiceSample();
}
BENCHMARK(BM_AmplifierEnvelopesSustain);

// Every voice in a curved stage for the whole run (a 200 s release): the
// per-sample curve, the costliest steady case.
void BM_AmplifierEnvelopesCurvedRelease(benchmark::State& state) {
    Voices voices;
    voices.Times(0.0f, 0.001f, 0.9f, 20.0f, -5.0f);
    voices.cloner().SetParameter(ADSREnvelope::kTimeMultiplier, 1.0f);  // x 10
    for (uint32_t v = 0; v < kVoices; ++v)
        voices.cloner().GetClone(v).SetGate(true);
    for (int b = 0; b < 10; ++b)
        voices.Block();
    for (uint32_t v = 0; v < kVoices; ++v)
        voices.cloner().GetClone(v).SetGate(false);
    voices.Block();
    for (auto _ : state)
        voices.Block();
    state.counters["per_voice_sample"] = PerVoiceSample();
}
BENCHMARK(BM_AmplifierEnvelopesCurvedRelease);

// Playing: each voice is gated on for 0.5 s and off for 0.5 s, the voices
// staggered, so every stage and every stage change occur, as in a passage of
// notes (20 ms attack, 300 ms decay, 500 ms release).
void BM_AmplifierEnvelopesPlaying(benchmark::State& state) {
    Voices voices;
    voices.Times(0.02f, 0.3f, 0.6f, 0.5f, -5.0f);
    constexpr uint32_t kPeriod = 1000;  // blocks: one second
    uint32_t block = 0;
    for (auto _ : state) {
        for (uint32_t v = 0; v < kVoices; ++v) {
            const uint32_t t = (block + v * (kPeriod / kVoices)) % kPeriod;
            if (t == 0)
                voices.cloner().GetClone(v).SetGate(true);
            else if (t == kPeriod / 2)
                voices.cloner().GetClone(v).SetGate(false);
        }
        voices.Block();
        ++block;
    }
    state.counters["per_voice_sample"] = PerVoiceSample();
}
BENCHMARK(BM_AmplifierEnvelopesPlaying);

}  // namespace
