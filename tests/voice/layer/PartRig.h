#pragma once
// Drives one part as a layer does: its input table (the voices' amplitude
// signals and volume modulation after the engine inputs), its 32 outputs,
// rendered in one call (Process) or as the render jobs split it
// (UpdateVoices, ProcessVoice per voice, ClearParameterChanges).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ParameterNameSink.h"
#include "tests/voice/layer/LayerTestSupport.h"

namespace Quillon::test {

enum class RenderPath { Single, Jobs };

inline std::string ParameterName(dsp::Module& m, uint32_t id) {
    char buffer[256];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

template <class Part>
class PartRig {
public:
    static constexpr uint32_t kVoices = 16;
    static constexpr uint32_t kHead = 4;

    explicit PartRig(uint32_t blockSize = 48, float rate = 48000.0f, const std::string& name = "Synth1")
        : part(name), blockSize_(blockSize), inputs_(Part::kNumInputs, nullptr) {
        const uint32_t stride = blockSize + kHead;
        storage_.assign(size_t(stride) * (kVoices * 2 + 32), 0.0f);
        for (uint32_t v = 0; v < kVoices; ++v) {
            amplitude_[v] = storage_.data() + size_t(v) * stride + kHead;
            engineInput_[v] = storage_.data() + size_t(kVoices + v) * stride + kHead;
            std::fill(amplitude_[v], amplitude_[v] + blockSize, 1.0f);
            std::fill(engineInput_[v], engineInput_[v] + blockSize, 1.0f);
            inputs_[Part::AmplitudeInput(v)] = amplitude_[v];
        }
        for (uint32_t ch = 0; ch < 32; ++ch)
            outputs_[ch] = storage_.data() + size_t(2 * kVoices + ch) * stride + kHead;
        part.Init(blockSize, rate);
        // The voices play until a test says otherwise (an amplitude envelope
        // that never ends).
        part.SetVoiceFinishedTest([](uint32_t) { return false; });
        part.SetParameterPlain(Part::kVolume, 0.0f);  // 0 dB
        part.SetParameter(Part::kVeloModAmount, 0.0f);
    }

    // Voice v's amplitude signal, filled with `value` (the block's frames).
    float* Amplitude(uint32_t v) { return amplitude_[v]; }
    void SetAmplitude(uint32_t v, float value) { std::fill(amplitude_[v], amplitude_[v] + blockSize_, value); }
    // Voice v's first engine input (the test engines scale their output by it).
    void ConnectEngineInput(uint32_t v, float value) {
        std::fill(engineInput_[v], engineInput_[v] + blockSize_, value);
        inputs_[v * Part::Engine::kInputsPerVoice] = engineInput_[v];
    }
    void SetInput(uint32_t index, const float* channel) { inputs_[index] = channel; }

    dsp::ProcessContext Context(uint32_t frames) {
        dsp::ProcessContext c;
        c.inputs = inputs_.data();
        c.numInputs = uint32_t(inputs_.size());
        c.outputs = outputs_.data();
        c.numOutputs = 32;
        c.numFrames = frames;
        return c;
    }

    // One block; outputs hold `fill` before it. Jobs run their voices last
    // listed first, so the order of the voice jobs cannot matter.
    void Render(const std::vector<uint32_t>& voices, RenderPath path, uint32_t frames = 0, float fill = 7.0f) {
        if (frames == 0)
            frames = blockSize_;
        for (float* out : outputs_)
            std::fill(out, out + blockSize_, fill);
        const dsp::ProcessContext c = Context(frames);
        if (path == RenderPath::Single) {
            part.Process(c, voices);
        } else {
            part.UpdateVoices(c, voices);
            for (auto it = voices.rbegin(); it != voices.rend(); ++it)
                part.ProcessVoice(c, *it);
            part.ClearParameterChanges();
        }
    }
    const float* Output(uint32_t v, uint32_t ch) const { return outputs_[2 * v + ch]; }
    // Appends voice v's channel ch of the last block (frames) to `out`.
    void Append(std::vector<float>& out, uint32_t v, uint32_t ch, uint32_t frames = 0) const {
        out.insert(out.end(), Output(v, ch), Output(v, ch) + (frames ? frames : blockSize_));
    }
    uint32_t BlockSize() const { return blockSize_; }

    Part part;

private:
    uint32_t blockSize_;
    dsp::AlignedFloatVector storage_;
    std::vector<const float*> inputs_;
    std::array<float*, 32> outputs_{};
    std::array<float*, kVoices> amplitude_{};
    std::array<float*, kVoices> engineInput_{};
};

}  // namespace Quillon::test
