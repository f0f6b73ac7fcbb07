#pragma once
// The granular sample oscillator on its own: samples made in the test, a
// context with the 34 inputs (null unless a test marks one) and the three
// outputs, voice starts as the synth engine does them.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "samples/SmartSampleData.h"
#include "synth/extra/SampleGranularOsc.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"

namespace Quillon::test {

using Granular = dsp::SampleGranularOsc;
using SamplePtr = std::shared_ptr<dsp::SmartSampleData>;

// A sample of `frames` frames whose channel c holds f(c, frame). Storage is
// normalised to a peak of 1 by the sample itself.
inline SamplePtr MakeSample(uint32_t frames, uint32_t channels, float rate,
                            const std::function<float(uint32_t, uint32_t)>& f) {
    dsp::AlignedFloatVector left(frames), right(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] = f(0, i);
        right[i] = f(1, i);
    }
    if (channels == 1)
        return std::make_shared<dsp::SmartSampleData>(std::move(left), dsp::SmartSampleData::Instrument{}, rate);
    return std::make_shared<dsp::SmartSampleData>(std::move(left), std::move(right), dsp::SmartSampleData::Instrument{},
                                                  rate);
}

inline SamplePtr MakeSine(uint32_t frames, uint32_t channels, float rate, float hz) {
    return MakeSample(frames, channels, rate, [=](uint32_t, uint32_t i) {
        return std::sin(2.0f * std::numbers::pi_v<float> * hz * float(i) / rate);
    });
}

// The xorshift32 state whose next step gives x (the inverse of the step).
inline uint32_t XorshiftPredecessor(uint32_t x) {
    const auto undoLeft = [](uint32_t y, int s) {
        uint32_t r = y;
        for (int i = 0; i < 32 / s + 1; ++i)
            r = y ^ (r << s);
        return r;
    };
    const auto undoRight = [](uint32_t y, int s) {
        uint32_t r = y;
        for (int i = 0; i < 32 / s + 1; ++i)
            r = y ^ (r >> s);
        return r;
    };
    return undoLeft(undoRight(undoLeft(x, 5), 17), 13);
}

struct GranularRig {
    explicit GranularRig(uint32_t block = 64, float rate = 48000.0f)
        : block(block), rate(rate), osc(std::make_unique<Granular>()), inputs(Granular::kNumInputs, nullptr),
          out(3, dsp::AlignedFloatVector(block, 0.0f)) {
        for (uint32_t c = 0; c < 3; ++c)
            outPtr[c] = out[c].data();
        osc->Init(block, rate);
    }

    Granular& operator*() { return *osc; }
    Granular* operator->() { return osc.get(); }

    dsp::ProcessContext Context(uint32_t frames = 0) {
        dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = Granular::kNumInputs;
        c.outputs = outPtr;
        c.numOutputs = 3;
        c.numFrames = frames ? frames : block;
        c.tempo = tempo;
        return c;
    }
    // Marks input `index` with a constant modulation value for every block.
    void Modulate(uint32_t index, float value) {
        marked.emplace_back(block, 1.23456f, value);
        inputs[index] = marked.back().data();
    }
    void Set(uint32_t id, float plain) { osc->SetParameterPlain(id, plain); }
    void SetNormalised(uint32_t id, float n) { osc->SetParameter(id, n); }
    // A voice start: note data, a reset, then the first block's update.
    void StartVoice(int note = 60, int velocity = 100) {
        Set(Granular::kMidiNote, float(note));
        Set(Granular::kVelocity, float(velocity));
        osc->Reset(false);
    }
    // One block by the framework's protocol; false when Process did not run.
    bool Run(uint32_t frames = 0) {
        for (auto& o : out)
            std::fill(o.begin(), o.end(), -9.0f);
        return osc->RunBlock(Context(frames));
    }
    void Update() { osc->UpdateParameters(Context()); }

    uint32_t block;
    float rate;
    float tempo = 120.0f;
    std::unique_ptr<Granular> osc;
    std::vector<const float*> inputs;
    std::vector<MarkedBuffer> marked;
    std::vector<dsp::AlignedFloatVector> out;
    float* outPtr[3] = {};
};

}  // namespace Quillon::test
