#pragma once
// Drives a VA3Osc as the synth engine does: the engine's re-mapping of the
// parameters, one voice, stereo outputs plus the modulator output, and
// modulation inputs with their marker.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <vector>

#include "synth/VA3Osc.h"

namespace Quillon::test {

// The synth engine's re-mapping of the oscillator's parameters (values back
// to normalised 0), then "Osc1Volume" at 0 dB.
inline void ApplyEngineMapping(dsp::Module& osc) {
    using V = dsp::VA3Osc;
    constexpr uint32_t kLinear = 1, kExponential = 4;
    osc.RedefineParameter(V::kCoarseTune, kLinear, false, -24.0f, 24.0f, 0.0f, 0.0f);
    for (uint32_t k = 0; k < 3; ++k) {
        osc.RedefineParameter(V::kOsc1Range + k, kLinear, false, -36.0f, 36.0f, 0.0f, 0.0f);
        osc.RedefineParameter(V::kOsc1PulseWidth + k, kLinear, false, 0.5f, 0.975f, 0.0f, 0.0f);
        osc.RedefineParameter(V::kOsc1Volume + k, kExponential, false, -70.0f, 0.0f, -1.5f, 0.0f);
    }
    osc.RedefineParameter(V::kNoiseGain, kExponential, false, -70.0f, 0.0f, -1.5f, 0.0f);
    for (uint32_t id : {V::kOsc2Detune, V::kOsc3Detune})
        osc.RedefineParameter(id, kLinear, false, -1.0f, 1.0f, 0.0f, 0.0f);
    for (uint32_t id : {V::kOsc2FreqOffset, V::kOsc3FreqOffset})
        osc.RedefineParameter(id, kLinear, false, -3.5f, 3.5f, 0.0f, 0.0f);
    for (uint32_t id : {V::kModMix, V::kFMGain})
        osc.RedefineParameter(id, kExponential, false, 0.0f, 1.0f, 4.0f, 0.0f);
    osc.RedefineParameter(V::kPitchDriftST, kExponential, false, 0.0f, 1.0f, 3.0f, 0.0f);
    osc.RedefineParameter(V::kUnisonDetune, kExponential, false, 0.0f, 100.0f, 4.39f, 0.0f);
    osc.SetParameterPlain(V::kOsc1Volume, 0.0f);
}

// A neutral patch on the engine's ranges: no transposition, detune or offset.
inline void CentreTuning(dsp::Module& osc) {
    using V = dsp::VA3Osc;
    osc.SetParameterPlain(V::kCoarseTune, 0.0f);
    for (uint32_t k = 0; k < 3; ++k)
        osc.SetParameterPlain(V::kOsc1Range + k, 0.0f);
    for (uint32_t id : {V::kOsc2Detune, V::kOsc3Detune, V::kOsc2FreqOffset, V::kOsc3FreqOffset})
        osc.SetParameterPlain(id, 0.0f);
}

class VA3OscRig {
public:
    static constexpr uint32_t kHeader = 4;

    explicit VA3OscRig(float rate = 48000.0f, uint32_t block = 48, uint32_t seed = 1234, bool engineMapping = true)
        : rate_(rate), block_(block), osc_(std::make_unique<dsp::VA3Osc>("VA3Osc", seed)) {
        if (engineMapping) {
            ApplyEngineMapping(*osc_);
            CentreTuning(*osc_);
        }
        storage_.assign(dsp::VA3Osc::kNumInputs, std::vector<float>(kHeader + block_, 0.0f));
        inputs_.assign(dsp::VA3Osc::kNumInputs, nullptr);
        for (auto& o : outputStorage_)
            o.assign(block_, 0.0f);
    }
    void Init() { osc_->Init(block_, rate_); }

    dsp::VA3Osc& osc() { return *osc_; }
    float rate() const { return rate_; }
    uint32_t block() const { return block_; }

    // Modulation input: the value in every sample, with the marker set.
    void SetModulation(uint32_t input, float value) {
        auto& s = storage_[input];
        std::fill(s.begin(), s.end(), value);
        s[kHeader - 1] = 1.0f;
        inputs_[input] = s.data() + kHeader;
    }
    void ClearInput(uint32_t input) { inputs_[input] = nullptr; }
    // Audio input: one value per frame, from fn(frame index since the start).
    template <class Fn>
    void SetAudio(uint32_t input, Fn fn) {
        audio_.emplace_back(input, std::function<float(uint64_t)>(fn));
        inputs_[input] = storage_[input].data() + kHeader;
    }

    // Renders n frames in blocks of at most `block` (or `split` when given);
    // returns left, right and the modulator output.
    struct Output {
        std::vector<float> left, right, modulator;
    };
    Output Render(size_t frames, uint32_t split = 0) {
        Output out;
        const uint32_t step = split ? split : block_;
        for (size_t done = 0; done < frames;) {
            const auto n = uint32_t(std::min<size_t>(step, frames - done));
            for (auto& [input, fn] : audio_)
                for (uint32_t i = 0; i < n; ++i)
                    storage_[input][kHeader + i] = fn(position_ + i);
            float* outs[3] = {outputStorage_[0].data(), outputStorage_[1].data(), outputStorage_[2].data()};
            dsp::ProcessContext c;
            c.inputs = inputs_.data();
            c.numInputs = dsp::VA3Osc::kNumInputs;
            c.outputs = outs;
            c.numOutputs = 3;
            c.numFrames = n;
            osc_->RunBlock(c);
            out.left.insert(out.left.end(), outs[0], outs[0] + n);
            out.right.insert(out.right.end(), outs[1], outs[1] + n);
            out.modulator.insert(out.modulator.end(), outs[2], outs[2] + n);
            done += n;
            position_ += n;
        }
        return out;
    }

private:
    float rate_;
    uint32_t block_;
    std::unique_ptr<dsp::VA3Osc> osc_;
    std::vector<std::vector<float>> storage_;
    std::vector<const float*> inputs_;
    std::vector<std::pair<uint32_t, std::function<float(uint64_t)>>> audio_;
    std::vector<float> outputStorage_[3];
    uint64_t position_ = 0;
};

}  // namespace Quillon::test
