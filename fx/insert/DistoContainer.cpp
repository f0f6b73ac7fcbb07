/*
 * Runs a selectable distortion with an optional filter before or after it, then an optional fixed
 * low-pass and a dry/wet mix. UpdateParameters caches the routing, filter mode and gains that
 * Process reads. Process copies the amplified input to gained_, passes it through the child
 * modules by way of between_, and finishes in place on the output buffers. DoInit must run first,
 * since the work buffers are slices of storage_.
 */
#include "fx/insert/DistoContainer.h"

#include <algorithm>
#include <cmath>

#include "fx/insert/DistortionTools.h"
#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::Processor {

namespace {
using Filter = dsp::MultiModeFilter;
// Filter mode by "Filter_Type" (low-, high-, band-pass) and "Filter_Slope"
// (one, two, three stages).
constexpr uint32_t kFilterModes[3][3] = {
    {Filter::kLowPass12, Filter::kLowPass24, Filter::kLowPass36},
    {Filter::kHighPass12, Filter::kHighPass24, Filter::kHighPass36},
    {Filter::kBandPass1, Filter::kBandPass2, Filter::kBandPass3},
};
// Dry/wet settling time by distortion type.
constexpr double kSlowDryWet = 0.05;    // overdrive and wavefolder types (0, 9)
constexpr double kFastDryWet = 0.002;   // waveshaper type (3)
constexpr double kShaperDryWet = 0.005;  // the multi-type model's curves
}  // namespace

DistoContainer<DistoDefaultFilterModes>::DistoContainer(const std::string& name, const std::string& selectorName,
                                                        const std::string& filterName, bool linkOutputGain)
    : ModuleContainer(name, kNumInputs, 2, dsp::ModuleParamSet(DistoContainerOwnParameters(filterName)),
                      dsp::ChildArgs(selectorName, linkOutputGain), filterName) {
    // Passes the container's type on to the selector; UpdateParameters itself uses the type just
    // to choose the dry/wet settling time.
    LinkParameter(kType - FirstOwnId(), DistoVariant::kInternalDistoType);
    Filter().SetParameter(Filter::kStereo, 1.0f);
    Filter().SetParameter(Filter::kFMAmount, 0.0f);
    // Filter modes are then chosen by their position in this list, which is why UpdateParameters
    // goes through GetModePosition.
    Filter().SetAvailableModes({1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    SetParameter(kFilterDarkOn, 0.0f);
}

void DistoContainer<DistoDefaultFilterModes>::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    rate_ = sampleRate;
    const uint32_t padded = dsp::PaddedBlockSize(blockSize);
    // One allocation is cut into five equal slices. With 64 padded frames it holds 320 floats,
    // wet_ starts at 128 and gained_[0] at 192. The pointers must be set again whenever storage_
    // is reassigned.
    storage_.assign(size_t(5) * padded, 0.0f);
    float* p = storage_.data();
    for (float** b : {&between_[0], &between_[1], &wet_, &gained_[0], &gained_[1]}) {
        *b = p;
        p += padded;
    }
    // Low-pass biquad at 6 kHz, Q 1 (alpha = sin(w) / 2).
    const float w = 2.0f * 3.14159265f * float(kDarkFrequency) / sampleRate;
    // All coefficients are divided by a0, and the gain at 0 Hz is 1. At 48 kHz, w is pi/4, b0 is
    // about 0.108, b1 0.216, a1 -1.045 and a2 0.478.
    const float alpha = std::sin(w) * 0.5f;
    const float cosine = std::cos(w);
    const float a0 = 1.0f + alpha;
    b0_ = b2_ = (1.0f - cosine) / (2.0f * a0);
    b1_ = (1.0f - cosine) / a0;
    a1_ = -2.0f * cosine / a0;
    a2_ = (1.0f - alpha) / a0;
    dryWet_.SetRate(double(sampleRate));
    dryWet_.SetTicks(1);
    // Reapplies the time kept from the last type change, so a new sample rate does not lose it.
    dryWet_.SetTime(dryWetTime_);
    dryWet_.SetRampLength(std::max(blockSize, 1u));
    dryWet_.UpdateCoefficients();
}

void DistoContainer<DistoDefaultFilterModes>::DoReset(bool) {
    for (auto& s : darkState_)
        s[0] = s[1] = 0.0f;
    dryWet_.Reset(Own(kDryWet));
}

bool DistoContainer<DistoDefaultFilterModes>::UpdateParameters(const dsp::ProcessContext&) {
    if (OwnChanged(kFilterOnOff))
        filterOn_ = OwnNormalised(kFilterOnOff) >= 0.5f;
    if (OwnChanged(kFilterRouting))
        filterFirst_ = int32_t(Own(kFilterRouting)) == 0;
    if (OwnChanged(kFilterType) || OwnChanged(kFilterSlope)) {
        // Both indices are capped at 2 to stay inside the 3 by 3 mode table; a negative mode
        // position falls back to 0 below.
        const auto type = std::min(uint32_t(Own(kFilterType)), 2u);
        const auto slope = std::min(uint32_t(Own(kFilterSlope)), 2u);
        Filter().SetParameterPlain(Filter::kMode, std::max(0.0f, Filter().GetModePosition(kFilterModes[type][slope])));
    }
    if (OwnChanged(kType)) {
        const auto type = uint32_t(Own(kType));
        dryWetTime_ = type == 0 || type == 9 ? kSlowDryWet : (type == 3 ? kFastDryWet : kShaperDryWet);
        dryWet_.SetTime(dryWetTime_);
        dryWet_.UpdateCoefficients();
    }
    if (OwnChanged(kFilterDarkOn)) {
        // The low-pass state stands still while the switch is off, so it is cleared on switching
        // on; otherwise old samples would leak into the first output.
        dark_ = OwnNormalised(kFilterDarkOn) > 0.5f;
        if (dark_)
            for (auto& s : darkState_)
                s[0] = s[1] = 0.0f;
    }
    if (OwnChanged(kInGainCompensated)) {
        gain_ = dsp::distortion::DbToGain(Own(kInGainCompensated));
        inverseGain_ = 1.0f / gain_;
    }
    return true;
}

// Frames beyond blockSize_ are not processed, because the work buffers are sized for that many.
bool DistoContainer<DistoDefaultFilterModes>::Process(const dsp::ProcessContext& context) {
    const uint32_t n = std::min(context.numFrames, blockSize_);
    const auto in = [&](uint32_t i) { return i < context.numInputs ? context.inputs[i] : nullptr; };
    float* out[2] = {context.numOutputs > 0 ? context.outputs[0] : nullptr,
                     context.numOutputs > 1 ? context.outputs[1] : nullptr};

    // OwnParam takes an index local to the container, whereas Own takes the full id, hence the
    // subtraction here. Input 2 is used up by this modulation, so the selector gets null in that
    // slot.
    dryWet_.SetTarget(OwnParam(kDryWet - FirstOwnId()).GetModulatedValue(context, 2));
    dryWet_.ProcessBlock(wet_, n);
    for (uint32_t c = 0; c < 2; ++c) {
        const float* x = in(c);
        // A missing input becomes silence, so the children get valid audio buffers. The copy is
        // made before any output is written and later serves as the dry signal, so the container
        // can work in place.
        for (uint32_t i = 0; i < n; ++i)
            gained_[c][i] = x ? gain_ * x[i] : 0.0f;
    }

    // The chain; every child through the block protocol on its sub-context.
    dsp::ProcessContext sub = context;
    sub.numFrames = n;
    const float* filterInputs[Filter::kNumInputs] = {nullptr, nullptr, nullptr, in(6), in(7), nullptr, nullptr};
    const float* selectorInputs[DistoVariant::kNumInputs] = {nullptr, nullptr, nullptr, in(3),
                                                             in(4),   in(5),   in(6),   in(7)};
    float* betweenOutputs[2] = {between_[0], between_[1]};
    // Both lambdas share one sub-context, so each sets all four input and output fields; otherwise
    // a child would run on the other's buffers.
    const auto runFilter = [&](const float* l, const float* r, float* const* outputs, uint32_t numOutputs) {
        filterInputs[0] = l;
        filterInputs[1] = r;
        sub.inputs = filterInputs;
        sub.numInputs = Filter::kNumInputs;
        sub.outputs = const_cast<float**>(outputs);
        sub.numOutputs = numOutputs;
        RunChild<1>(sub);
    };
    const auto runSelector = [&](const float* l, const float* r, float* const* outputs, uint32_t numOutputs) {
        selectorInputs[0] = l;
        selectorInputs[1] = r;
        sub.inputs = selectorInputs;
        sub.numInputs = DistoVariant::kNumInputs;
        sub.outputs = const_cast<float**>(outputs);
        sub.numOutputs = numOutputs;
        RunChild<0>(sub);
    };
    // The first module writes to between_ and the last one straight to the container's outputs.
    // With the filter off, child 1 is not run at all.
    if (filterOn_ && filterFirst_) {
        runFilter(gained_[0], gained_[1], betweenOutputs, 2);
        runSelector(between_[0], between_[1], context.outputs, context.numOutputs);
    } else if (filterOn_) {
        runSelector(gained_[0], gained_[1], betweenOutputs, 2);
        runFilter(between_[0], between_[1], context.outputs, context.numOutputs);
    } else {
        runSelector(gained_[0], gained_[1], context.outputs, context.numOutputs);
    }

    for (uint32_t c = 0; c < 2; ++c) {
        float* y = out[c];
        if (!y)
            continue;
        // Runs before the mix, so the dry signal is not darkened.
        if (dark_) {
            float s1 = darkState_[c][0], s2 = darkState_[c][1];
            for (uint32_t i = 0; i < n; ++i) {
                const float x = y[i];
                const float v = b0_ * x + s1;
                // Transposed direct form II: s1 takes the old s2, so it must be updated first. The
                // states are written back after the loop so the filter continues in the next
                // block.
                s1 = b1_ * x - a1_ * v + s2;
                s2 = b2_ * x - a2_ * v;
                y[i] = v;
            }
            darkState_[c][0] = s1;
            darkState_[c][1] = s2;
        }
        // The dry signal still carries the input gain here, so one division restores the level of
        // both shares. With gain 2, input 0.25, y = 0.8 and wet 0.5, the mix is 0.65 and the
        // output 0.325.
        const float* x = gained_[c];
        for (uint32_t i = 0; i < n; ++i)
            y[i] = ((y[i] - x[i]) * wet_[i] + x[i]) * inverseGain_;
    }
    return true;
}

}  // namespace Quillon::Processor
