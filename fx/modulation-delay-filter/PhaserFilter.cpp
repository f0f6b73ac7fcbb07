#include "fx/modulation-delay-filter/PhaserFilter.h"

#include <algorithm>
#include <vector>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;

std::vector<ModuleParam> PhaserFilterParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Freq", kExponential, false, 20.0f, 20000.0f, 6.0f, 0.5f);
    p.emplace_back("Feedback", kLinear, false, 0.0f, 0.99f, 0.0f, 0.5f);
    p.emplace_back("NPoles", 6u, 2.0f, 2.0f);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    p.emplace_back("FMAmount");
    return p;
}

}  // namespace

PhaserFilter::PhaserFilter() : UnitModule("PhaserFilter", kNumInputs, 2, PhaserFilterParams()) {
    SetParameterPlain(kFreq, 5000.0f);
}

void PhaserFilter::DoInit(uint32_t /*blockSize*/, float /*sampleRate*/) {}

void PhaserFilter::DoReset(bool /*hard*/) {}

bool PhaserFilter::UpdateParameters(const ProcessContext& /*context*/) {
    if (IsParameterChanged(kStereo))
        stereo_ = params[kStereo].GetNormalizedValue() > 0.5f;
    return true;
}

bool PhaserFilter::Process(const ProcessContext& c) {
    if (!c.inputs || !c.outputs)
        return false;
    const uint32_t channels = std::min({stereo_ ? 2u : 1u, c.numInputs, c.numOutputs});
    for (uint32_t ch = 0; ch < channels; ++ch) {
        const float* in = c.inputs[ch];
        float* out = c.outputs[ch];
        if (in && out && in != out)
            std::copy(in, in + c.numFrames, out);
    }
    return true;
}

}  // namespace Quillon::dsp
