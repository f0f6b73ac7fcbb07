#pragma once
// Drives one modulator block by block: input buffers with the modulation marker
// in the float before their first sample (as the matrix lays them out), output
// buffers, and the host transport fields of the context.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ProcessContext.h"

namespace Quillon::test {

// The full name a module gives parameter `id`.
inline std::string NameOfParameter(dsp::Module& module, uint32_t id) {
    char buffer[256];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    module.GetParameterName(id, sink);
    return std::string(sink.View());
}

class ModulatorRig {
public:
    static constexpr float kMarker = 1.23456f;  // the matrix's "assigned" marker

    ModulatorRig(uint32_t inputs, uint32_t outputs, uint32_t maxFrames)
        : frames_(maxFrames), in_(inputs), out_(outputs), inPtr_(inputs, nullptr), outPtr_(outputs, nullptr) {
        for (uint32_t i = 0; i < inputs; ++i) {
            in_[i].assign(kHead + maxFrames, 0.0f);
            inPtr_[i] = in_[i].data() + kHead;
        }
        for (uint32_t o = 0; o < outputs; ++o) {
            out_[o].assign(maxFrames, 0.0f);
            outPtr_[o] = out_[o].data();
        }
    }

    // Input `input` carries modulation `value` on every sample.
    void Modulate(uint32_t input, float value) {
        in_[input][kHead - 1] = kMarker;
        for (uint32_t i = 0; i < frames_; ++i)
            in_[input][kHead + i] = value;
    }
    // Input `input` is present but unassigned (marker 0), holding `value`.
    void Unmodulated(uint32_t input, float value = 0.0f) {
        in_[input][kHead - 1] = 0.0f;
        for (uint32_t i = 0; i < frames_; ++i)
            in_[input][kHead + i] = value;
    }

    dsp::ProcessContext Context(uint32_t frames) const {
        dsp::ProcessContext c;
        c.inputs = inPtr_.empty() ? nullptr : inPtr_.data();
        c.outputs = outPtr_.empty() ? nullptr : const_cast<float* const*>(outPtr_.data());
        c.numInputs = uint32_t(inPtr_.size());
        c.numOutputs = uint32_t(outPtr_.size());
        c.numFrames = frames;
        c.tempo = tempo;
        c.songPosition = songPosition;
        c.isPlaying = playing ? 1 : 0;
        return c;
    }

    // One block through the block protocol; the outputs are cleared first. While
    // playing, the song position advances by the block.
    bool Run(dsp::Module& module, uint32_t frames, float sampleRate) {
        for (auto& o : out_)
            std::fill(o.begin(), o.end(), 0.0f);
        const bool result = module.RunBlock(Context(frames));
        if (playing)
            songPosition += float(double(tempo) / 60.0 / double(sampleRate) * frames);
        return result;
    }

    float Out(uint32_t channel, uint32_t frame = 0) const { return out_[channel][frame]; }
    const float* OutBuffer(uint32_t channel) const { return out_[channel].data(); }

    float tempo = 120.0f;
    float songPosition = 0.0f;
    bool playing = false;

private:
    static constexpr uint32_t kHead = 4;  // floats before each input (keeps alignment, holds the marker)
    uint32_t frames_;
    std::vector<dsp::AlignedFloatVector> in_;
    std::vector<dsp::AlignedFloatVector> out_;
    std::vector<const float*> inPtr_;
    std::vector<float*> outPtr_;
};

}  // namespace Quillon::test
