#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ProcessContext.h"

namespace Quillon::test {

// The processor's block size at a rate: 4 x round(rate x 11 / 44100).
inline uint32_t EngineBlockSize(float rate) { return 4u * uint32_t(std::lround(double(rate) * 11.0 / 44100.0)); }

inline std::string ParameterName(dsp::Module& m, uint32_t id) {
    char buf[256];
    dsp::ParameterNameSink sink(buf, sizeof(buf));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

// Runs one module through the block protocol on buffers of its own: inputs
// absent unless given a modulation value (marker set, every sample the value),
// outputs pre-filled with a sentinel so untouched samples can be told apart.
class BlockDriver {
public:
    static constexpr float kUntouched = -7.0f;

    BlockDriver(dsp::Module& module, float rate, uint32_t blockSize, uint32_t numInputs, uint32_t numOutputs)
        : module_(module), rate_(rate), blockSize_(blockSize) {
        inputStorage_.resize(numInputs);
        for (auto& s : inputStorage_)
            s.assign(kHeader + blockSize, 0.0f);
        inputs_.assign(numInputs, nullptr);
        outputStorage_.resize(numOutputs);
        outputs_.resize(numOutputs);
        for (uint32_t c = 0; c < numOutputs; ++c) {
            outputStorage_[c].assign(blockSize, 0.0f);
            outputs_[c] = outputStorage_[c].data();
        }
        module_.Init(blockSize, rate);
    }

    uint32_t blockSize() const { return blockSize_; }
    float rate() const { return rate_; }

    // Input k carries modulation `value` on every sample (marker set).
    void Modulate(uint32_t k, float value) {
        float* data = inputStorage_[k].data() + kHeader;
        data[-1] = 1.23456f;
        std::fill(data, data + blockSize_, value);
        inputs_[k] = data;
    }
    void ClearInput(uint32_t k) { inputs_[k] = nullptr; }

    // One block of `frames` (the block size when 0); returns output 0.
    const float* Render(uint32_t frames = 0) {
        if (frames == 0)
            frames = blockSize_;
        for (auto& o : outputStorage_)
            std::fill(o.begin(), o.end(), kUntouched);
        dsp::ProcessContext c;
        c.inputs = inputs_.empty() ? nullptr : inputs_.data();
        c.numInputs = uint32_t(inputs_.size());
        c.outputs = outputs_.empty() ? nullptr : outputs_.data();
        c.numOutputs = uint32_t(outputs_.size());
        c.numFrames = frames;
        lastResult_ = module_.RunBlock(c);
        lastFrames_ = frames;
        return outputs_.empty() ? nullptr : outputs_[0];
    }
    // Renders whole blocks for at least `seconds`, appending output 0.
    std::vector<float> RenderFor(double seconds, uint32_t frames = 0) {
        if (frames == 0)
            frames = blockSize_;
        std::vector<float> out;
        const auto total = uint64_t(std::ceil(seconds * rate_));
        while (out.size() < total) {
            const float* o = Render(frames);
            out.insert(out.end(), o, o + frames);
        }
        return out;
    }
    const float* Output(uint32_t k) const { return outputs_[k]; }
    bool lastResult() const { return lastResult_; }
    uint32_t lastFrames() const { return lastFrames_; }

private:
    static constexpr uint32_t kHeader = 4;  // floats before each input: the marker, and alignment
    dsp::Module& module_;
    float rate_;
    uint32_t blockSize_;
    std::vector<dsp::AlignedFloatVector> inputStorage_;
    std::vector<const float*> inputs_;
    std::vector<dsp::AlignedFloatVector> outputStorage_;
    std::vector<float*> outputs_;
    bool lastResult_ = false;
    uint32_t lastFrames_ = 0;
};

}  // namespace Quillon::test
