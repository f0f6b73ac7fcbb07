#include "fx/master/ConvolutionEngine.h"

#include <algorithm>

namespace Quillon::dsp {

const ConvoEngineConfig& DefaultConvoEngineConfig() {
    static const ConvoEngineConfig config{2048, {{1024, 4, 0}, {4096, 8, 0}, {32768, 8, 1}, {65536, 8, 1}}};
    return config;
}

ConvoEngineConfigFunction MakeConvoEngineConfig(const ConvoEngineConfig& config) {
    return [config](size_t length, size_t, float) {
        ConvoEngineConfig fitted;
        fitted.headLength = length;
        (void)config;
        return fitted;
    };
}

ConvolutionEngine::ConvolutionEngine(const std::string& name) : UnitModule(name, 2, 2, {}) {}

void ConvolutionEngine::DoInit(uint32_t blockSize, float) {
    length_ = irLeft.size();
    historyLeft_.assign(length_ + blockSize, 0.0f);
    historyRight_.assign(length_ + blockSize, 0.0f);
}

void ConvolutionEngine::DoReset(bool) {
    std::fill(historyLeft_.begin(), historyLeft_.end(), 0.0f);
    std::fill(historyRight_.begin(), historyRight_.end(), 0.0f);
}

bool ConvolutionEngine::Process(const ProcessContext& c) {
    if (length_ == 0 || c.numInputs < 1 || !c.inputs[0])
        return true;
    const uint32_t n = c.numFrames;
    const float* inL = c.inputs[0];
    const float* inR = c.numInputs > 1 && c.inputs[1] ? c.inputs[1] : inL;
    float* outL = c.numOutputs > 0 ? c.outputs[0] : nullptr;
    float* outR = c.numOutputs > 1 ? c.outputs[1] : nullptr;
    const AlignedFloatVector& right = irRight.empty() ? irLeft : irRight;
    const size_t keep = length_ - 1;
    std::copy(inL, inL + n, historyLeft_.begin() + keep);
    std::copy(inR, inR + n, historyRight_.begin() + keep);
    for (uint32_t i = 0; i < n; ++i) {
        float l = 0.0f, r = 0.0f;
        for (size_t k = 0; k < length_; ++k) {
            l += irLeft[k] * historyLeft_[keep + i - k];
            r += right[k] * historyRight_[keep + i - k];
        }
        if (outL)
            outL[i] = l;
        if (outR)
            outR[i] = r;
    }
    std::copy(historyLeft_.begin() + n, historyLeft_.begin() + n + keep, historyLeft_.begin());
    std::copy(historyRight_.begin() + n, historyRight_.begin() + n + keep, historyRight_.begin());
    return true;
}

}  // namespace Quillon::dsp
