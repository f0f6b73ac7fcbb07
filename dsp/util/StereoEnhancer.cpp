/*
 * Changes stereo width in two steps per block: UpdateParameters writes a smoothed width for each
 * frame into the width array, and Process applies it to the two input channels. UpdateParameters
 * must run first for the same block, and its frame check also covers Process, which relies on it.
 * DoInit sizes the array and gives the smoother its rate.
 */
#include "dsp/util/StereoEnhancer.h"

#include <cmath>
#include <vector>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;

std::vector<ModuleParam> EnhancerParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("MidSideMix", kLinearMapping, false, 0.0f, 1.0f, 0.0f, 0.0f);
    p.emplace_back("ConfGainComp", 2u, 0.0f, 1.0f);
    return p;
}

}  // namespace

StereoEnhancer::StereoEnhancer(const std::string& moduleName) : UnitModule(moduleName, 3, 2, EnhancerParams()) {
    SetParameter(kMidSideMix, 0.5f);
    SetParameter(kConfGainComp, 1.0f);
}

void StereoEnhancer::DoInit(uint32_t blockSize, float sampleRate) {
    width.assign(PaddedBlockSize(blockSize), 0.0f);
    widthSmoother.SetRate(sampleRate);
    widthSmoother.UpdateCoefficients();
}

void StereoEnhancer::DoReset(bool /*hard*/) {
    // The smoother keeps its value; the pending reset makes the next block jump.
}

bool StereoEnhancer::UpdateParameters(const ProcessContext& context) {
    if (resetPending)
        widthSmoother.Reset(params[kMidSideMix].GetModulatedValue(context, kWidthModulationInput));
    if (IsParameterChanged(kConfGainComp))
        gainCompensation = GetParameterValue(kConfGainComp) > 0.5f ? 1 : 0;
    const float w = params[kMidSideMix].GetModulatedValue(context, kWidthModulationInput);
    if (double(w) != widthSmoother.GetTarget())
        widthSmoother.SetTarget(w);
    // The new target is already set here, so a refused block moves the target but not the smoothed
    // value.
    if (context.numFrames > width.size())
        return false;  // more frames than DoInit prepared for
    widthSmoother.ProcessBlock(width.data(), context.numFrames);
    return true;
}

bool StereoEnhancer::Process(const ProcessContext& context) {
    if (!context.inputs || context.numInputs < 2 || !context.inputs[0] || !context.inputs[1] || !context.outputs ||
        context.numOutputs < 2 || !context.outputs[0] || !context.outputs[1])
        return false;
    const float* left = context.inputs[0];
    const float* right = context.inputs[1];
    float* outLeft = context.outputs[0];
    float* outRight = context.outputs[1];
    const float* w = width.data();
    const uint32_t n = context.numFrames;
    if (gainCompensation) {
        for (uint32_t i = 0; i < n; ++i) {
            // Both inputs are read before either output is written, so each frame can be processed
            // in place.
            const float l = left[i], r = right[i];
            const float side = (l - r) * w[i];
            const float mid = (l + r) * 0.5f;
            // For w in 0..1 the quotient stays within 2/3..2. With l = 1, r = 0 and w = 1, mid is
            // 0.5 and side 1, giving 1.5 and -0.5 before g = 0.816 scales them.
            const float g = std::sqrt(1.0f / (w[i] + 0.5f));
            outLeft[i] = (mid + side) * g;
            outRight[i] = (mid - side) * g;
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const float l = left[i], r = right[i];
            const float side = (l - r) * w[i];
            const float mid = (l + r) * 0.5f;
            outLeft[i] = mid + side;
            outRight[i] = mid - side;
        }
    }
    return true;
}

}  // namespace Quillon::dsp
