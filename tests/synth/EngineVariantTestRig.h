#pragma once
// One synth voice's engine variant on null modulation inputs, rendered block
// by block, with the signal before and after its DC blocker kept.
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/framework/ProcessContext.h"
#include "synth/EngineVariant.h"

namespace Quillon::test {

struct EngineVariantRig {
    using EV = Processor::EngineVariant;
    using VA = dsp::VA3Osc;

    explicit EngineVariantRig(float rate = 48000.0f, uint32_t block = 48)
        : rate(rate), block(block), ev(std::make_unique<EV>()), inputs(EV::kNumInputs, nullptr), out(2) {
        for (auto& o : out)
            o.assign(block, 0.0f);
        outPtr[0] = out[0].data();
        outPtr[1] = out[1].data();
        ev->Init(block, rate);
    }

    void Set(uint32_t id, float normalised) { ev->SetParameter(id, normalised); }
    void SetPlain(uint32_t id, float plain) { ev->SetParameterPlain(id, plain); }
    float Plain(uint32_t id) {
        float v = -12345.0f;
        ev->GetParameterValue(id, &v);
        return v;
    }
    void SetEngineType(uint32_t type) { SetPlain(EV::kModuleTypeInternal, float(type)); }

    // The virtual-analog engine as one sine oscillator at `hz`, 0 dB, tuning
    // and range centred and key tracking on: the voice's output is a sine of
    // amplitude 10^(-15/20).
    void SineVoice(float hz) {
        Set(EV::kCoarse, 0.5f);
        Set(EV::kLayerTuning, 0.5f);
        Set(EV::kFine, 0.5f);
        Set(EV::kKeyTrack, 1.0f);
        Set(VA::kOsc1Range, 0.5f);
        SetPlain(VA::kOsc1Wave, 0.0f);
        SetPlain(VA::kOsc1Volume, 0.0f);
        SetPlain(VA::kFreq, hz);
        // The harmonic engine, which the switching tests select beside it,
        // stays silent: its spectral form at full depth, placed above the
        // low-pass end, mutes every partial.
        const uint32_t harmonic = EV::kFirstEngineId[EV::kHarmonic];
        SetPlain(harmonic + dsp::HarmonicOsc::kLoPassOn, 1.0f);
        SetPlain(harmonic + dsp::HarmonicOsc::kFormSection, -1.0f);
        SetPlain(harmonic + dsp::HarmonicOsc::kFormDepth, 1.0f);
    }

    bool Run(uint32_t frames = 0) {
        const uint32_t n = frames ? frames : block;
        dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = uint32_t(inputs.size());
        c.outputs = outPtr;
        c.numOutputs = 2;
        c.numFrames = n;
        const bool r = ev->RunBlock(c);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            output[ch].insert(output[ch].end(), out[ch].begin(), out[ch].begin() + n);
            const float* in = ev->GetInternalChannel(ch);
            internal[ch].insert(internal[ch].end(), in, in + n);
        }
        running.push_back(ev->GetRunningAlternative());
        return r;
    }
    void RunBlocks(uint32_t blocks) {
        for (uint32_t b = 0; b < blocks; ++b)
            Run();
    }
    void Clear() {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            output[ch].clear();
            internal[ch].clear();
        }
        running.clear();
    }

    float rate;
    uint32_t block;
    std::unique_ptr<EV> ev;
    std::vector<const float*> inputs;
    std::vector<std::vector<float>> out;
    float* outPtr[2] = {};
    std::vector<float> output[2];    // after the DC blocker
    std::vector<float> internal[2];  // before it (after -15 dB)
    std::vector<uint64_t> running;   // running alternative after each block
};

}  // namespace Quillon::test
