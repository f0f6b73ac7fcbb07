// Per-voice modulators as the modulation section runs them: four LFO banks and
// two multi-point envelope banks, 16 voices each, one value per block (control
// rate), every modulation input assigned. Reported as time per voice-block
// ("per_voice_block": the six modulators of one voice for one block).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "modulation/LFO.h"
#include "modulation/MultiPointEnvelope.h"

namespace {

using Quillon::dsp::IGenerator;
using Quillon::dsp::LFO;
using Quillon::dsp::MultiPointEnvelope;
using Quillon::dsp::ProcessContext;
using Quillon::engine::LFOBank;
using Quillon::engine::MultiPointEnvelopeBank;

constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
constexpr float kRate = 48000.0f;
constexpr uint32_t kVoices = 16;
using H = Quillon::dsp::FunctionGenerator<64, false>::Helper;

benchmark::Counter PerVoiceBlock() {
    return benchmark::Counter(kVoices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Channel buffers of one bank: `inputs` marked destination buffers (one block,
// the matrix's marker before the first sample) and `outputs` source buffers.
struct BankChannels {
    BankChannels(uint32_t inputs, uint32_t outputs) : storage((inputs + outputs) * (kBlock + 4), 0.0f) {
        for (uint32_t i = 0; i < inputs; ++i) {
            float* b = storage.data() + size_t(i) * (kBlock + 4) + 4;
            b[-1] = 1.23456f;
            in.push_back(b);
        }
        for (uint32_t o = 0; o < outputs; ++o)
            out.push_back(storage.data() + size_t(inputs + o) * (kBlock + 4) + 4);
        context.inputs = in.data();
        context.outputs = out.data();
        context.numInputs = inputs;
        context.numOutputs = outputs;
        context.numFrames = kBlock;
        context.tempo = 120.0f;
    }
    Quillon::dsp::AlignedFloatVector storage;
    std::vector<const float*> in;
    std::vector<float*> out;
    ProcessContext context;
};

void ConfigureLfo(LFOBank& bank, float rateHz, int waveform) {
    bank.SetParameterPlain(IGenerator::kControlRate, 1.0f);
    bank.SetParameterPlain(IGenerator::kMode, 1.0f);
    bank.SetParameterPlain(IGenerator::kRateUnSynced, rateHz);
    bank.SetParameterPlain(LFO::kWaveform, float(waveform));
    bank.SetParameterPlain(LFO::kSmoothRateLinked, 1.0f);
    bank.SetParameterPlain(LFO::kSmooth, 0.1f);
    bank.SetParameterPlain(LFO::kFade, 2.0f);
}

// Eight points with mixed tensions, looping from point 2 to point 6.
void ConfigureEnvelope(MultiPointEnvelopeBank& bank) {
    using Env = MultiPointEnvelope<64>;
    bank.SetParameterPlain(IGenerator::kControlRate, 1.0f);
    bank.SetParameterPlain(IGenerator::kRateUnSynced, 0.7f);
    bank.SetParameterPlain(H::Id(H::kLastActivePointIndex), 7.0f);
    for (uint32_t i = 0; i < 8; ++i) {
        bank.SetParameterPlain(H::PointXId(i), float(i) / 7.0f);
        bank.SetParameterPlain(H::PointYId(i), (i % 3) * 0.4f);
        if (i < 7)
            bank.SetParameterPlain(H::TensionId(i), float(int(i) - 3) * 2.0f);
    }
    bank.SetParameterPlain(Env::kLoopOn, 1.0f);
    bank.SetParameterPlain(Env::kLoopStartPoint, 2.0f);
    bank.SetParameterPlain(Env::kSustainPoint, 6.0f);
    bank.SetParameterPlain(Env::kSmooth, 0.01f);
}

void BM_ModulatorsPerVoice(benchmark::State& state) {
    std::vector<std::unique_ptr<LFOBank>> lfos;
    for (const char* name : {"Vibrato", "Tremolo", "LFO1", "LFO2"})
        lfos.push_back(std::make_unique<LFOBank>(name, "LFO", 0u));
    std::vector<std::unique_ptr<MultiPointEnvelopeBank>> envelopes;
    for (const char* name : {"Function1", "Function2"})
        envelopes.push_back(std::make_unique<MultiPointEnvelopeBank>(name));
    const int shapes[] = {LFO::kSine, LFO::kTriangle, LFO::kRandom, LFO::kSawDown};
    for (size_t i = 0; i < lfos.size(); ++i) {
        ConfigureLfo(*lfos[i], 0.5f + float(i), shapes[i]);
        lfos[i]->Init(kBlock, kRate);
    }
    for (auto& e : envelopes) {
        ConfigureEnvelope(*e);
        e->Init(kBlock, kRate);
        for (uint32_t k = 0; k < kVoices; ++k)
            e->GetClone(k).SetParameter(IGenerator::kGateIn, 1.0f);
    }
    BankChannels lfoChannels(51, 34), envelopeChannels(34, 17);
    // Arg: 0 all six banks, 1 the LFO banks alone, 2 the envelope banks alone.
    const bool runLfos = state.range(0) != 2;
    const bool runEnvelopes = state.range(0) != 1;
    for (auto _ : state) {
        if (runLfos)
            for (auto& l : lfos)
                l->RunBlock(lfoChannels.context);
        if (runEnvelopes)
            for (auto& e : envelopes)
                e->RunBlock(envelopeChannels.context);
        benchmark::DoNotOptimize(lfoChannels.out[0]);
        benchmark::DoNotOptimize(envelopeChannels.out[0]);
        benchmark::ClobberMemory();
    }
    state.counters["per_voice_block"] = PerVoiceBlock();
}
BENCHMARK(BM_ModulatorsPerVoice)->Arg(0)->Arg(1)->Arg(2);

// One LFO as an effect runs it: two channels per sample, sine, 48-frame blocks.
// Reported per sample.
void BM_LfoAudioRate(benchmark::State& state) {
    LFO lfo("LFO", 1u);
    lfo.SetParameterPlain(IGenerator::kRateUnSynced, 0.8f);
    lfo.SetParameterPlain(LFO::kStereo, 1.0f);
    lfo.SetParameterPlain(LFO::kStereoSpread, 90.0f);
    lfo.Init(kBlock, kRate);
    BankChannels channels(3, 2);
    for (auto _ : state) {
        lfo.RunBlock(channels.context);
        benchmark::DoNotOptimize(channels.out[0]);
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] =
        benchmark::Counter(kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LfoAudioRate);

}  // namespace
