/*
 * Two containers each wrap one MultiModeFilter behind a smaller set of parameters and inputs.
 * Their constructors restrict the filter's mode list and link the parameters that map one to one,
 * while UpdateParameters translates mode choices into positions in that list. The first container
 * hands its seven inputs to the filter in the filter's order. The second keeps the filter in
 * stereo and blends its output with the dry input, using per-frame wet amounts that
 * UpdateParameters writes and Process reads, so the update has to come first in each block. Its
 * DoInit must have sized the buffers before either runs.
 */
#include "voice/MultiModeFilterPresets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quillon::dsp {

namespace {

// Container ids continue after the filter's 12 parameters, so id 12 becomes own index 0 and id 14
// becomes 2. An id below 12 would wrap round to a huge unsigned index.
constexpr uint32_t Own(uint32_t id) { return id - MultiModeFilter::kNumParams; }

// Sets the filter's "Mode" to the position of a filter mode in its list (an
// unlisted mode selects position 0).
void SelectFilterMode(MultiModeFilter& filter, uint32_t mode) {
    // The filter's "Mode" counts places in the restricted list, not enum values: with a list of
    // {5, 1}, mode 1 sits at position 1 and mode 5 at position 0.
    const float position = filter.GetModePosition(mode);
    filter.SetParameterPlain(MultiModeFilter::kMode, position < 0.0f ? 0.0f : position);
}

// Callers may supply fewer inputs than the enum names; an index at or beyond numInputs reads as
// null instead of running past the array.
const float* InputOrNull(const ProcessContext& c, uint32_t k) {
    return c.inputs && k < c.numInputs ? c.inputs[k] : nullptr;
}

}  // namespace

// ------------------------------------------------------------- filter face

MultiModeFilterPresetVesperFilter::MultiModeFilterPresetVesperFilter(const std::string& name)
    : ModuleContainer(name, kNumInputs, 2,
                      ModuleParamSet({ModuleParam("Mode", uint32_t(kModeOfPosition.size()), 0.0f, 1.0f),
                                      ModuleParam("Freq", 4, false, 20.0f, 20000.0f, 6.0f, 0.0f),
                                      ModuleParam("Q", 4, false, 0.5f, 15.0f, 5.0f, 0.0f),
                                      ModuleParam("GaindB", 1, false, -15.0f, 15.0f, 0.0f, 0.0f), ModuleParam("Stereo"),
                                      ModuleParam("FMAmount")}),
                      "MultiModeFilter") {
    // "Mode" is left out of the links because its positions have to go through kModeOfPosition
    // first.
    LinkParameter(Own(kFreq), MultiModeFilter::kFreq);
    LinkParameter(Own(kQ), MultiModeFilter::kQ);
    LinkParameter(Own(kGaindB), MultiModeFilter::kGain);
    LinkParameter(Own(kStereo), MultiModeFilter::kStereo);
    LinkParameter(Own(kFMAmount), MultiModeFilter::kFMAmount);
    // This has to happen before the filter's DoInit, after which the list is locked and the call
    // is ignored.
    Filter().SetAvailableModes(std::vector<uint32_t>(kModeList.begin(), kModeList.end()));
    SetParameterPlain(kGaindB, 0.0f);
    SetParameterPlain(kStereo, 0.0f);
    SetParameterPlain(kFMAmount, 0.0f);
}

void MultiModeFilterPresetVesperFilter::DoInit(uint32_t, float) {}
void MultiModeFilterPresetVesperFilter::DoReset(bool) {}

bool MultiModeFilterPresetVesperFilter::UpdateParameters(const ProcessContext&) {
    if (IsOwnParameterChanged(Own(kMode))) {
        // Fractions round down, so 2.9 picks entry 2 and -0.5 becomes -1, which the range check
        // rejects before the cast to size_t. A rejected value leaves the filter's mode as it was.
        const float p = std::floor(GetOwnParameterValue(Own(kMode)));
        if (p >= 0.0f && p < float(kModeOfPosition.size()))
            SelectFilterMode(Filter(), kModeOfPosition[size_t(p)]);
    }
    return true;
}

bool MultiModeFilterPresetVesperFilter::Process(const ProcessContext& context) {
    // The filter's order: audio, FM source, then cutoff, Q, gain and FM-depth
    // modulation.
    static constexpr uint32_t kToFilter[MultiModeFilter::kNumInputs] = {
        kInLeft,        kInRight,          kInFrequencyModulation, kInFreqModulation,
        kInQModulation, kInGainModulation, kInFMAmountModulation};
    const float* inputs[MultiModeFilter::kNumInputs];
    for (uint32_t k = 0; k < MultiModeFilter::kNumInputs; ++k)
        inputs[k] = InputOrNull(context, kToFilter[k]);
    // Only the inputs are replaced in the copy; outputs and frame count stay the caller's. The
    // pointer table lives on this stack frame, so it is valid just for the call below.
    ProcessContext sub = context;
    sub.inputs = inputs;
    sub.numInputs = MultiModeFilter::kNumInputs;
    RunChild<0>(sub);
    return true;
}

// ---------------------------------------------------------------- FX face

MultiModeFilterPresetVesperFX::MultiModeFilterPresetVesperFX(const std::string& name)
    : ModuleContainer(
          name, kNumInputs, 2,
          ModuleParamSet({ModuleParam("Wet"), ModuleParam("Mode", 5, 0.0f, 1.0f),
                          ModuleParam("Freq", 4, false, 20.0f, 20000.0f, 6.0f, 0.0f),
                          ModuleParam("Q", 4, false, 0.5f, 15.0f, 5.0f, 0.0f), ModuleParam("Slope", 3, 12.0f, 12.0f),
                          ModuleParam("CombFreq", 4, false, 20.0f, 2000.0f, 6.0f, 0.0f)}),
          "MultiModeFilter") {
    LinkParameter(Own(kFreq), MultiModeFilter::kFreq);
    LinkParameter(Own(kQ), MultiModeFilter::kQ);
    LinkParameter(Own(kCombFreq), MultiModeFilter::kCombFreq);
    Filter().SetAvailableModes(std::vector<uint32_t>(kModeList.begin(), kModeList.end()));
    // Process blends both outputs, and a mono filter would leave output 1 unwritten, so stereo is
    // fixed on here.
    SetParameter(MultiModeFilter::kStereo, 1.0f);
    SetParameter(MultiModeFilter::kFMAmount, 0.0f);
}

void MultiModeFilterPresetVesperFX::DoInit(uint32_t blockSize, float sampleRate) {
    capacity_ = PaddedBlockSize(blockSize);
    // Wet amount per frame, then the dry copies for in-place processing.
    buffers_.assign(size_t(3) * capacity_, 0.0f);
    // This may reallocate, so the slice pointers are taken only afterwards. With a capacity of 64,
    // the wet amounts start at 0 and the dry copies at 64 and 128.
    buffers_.shrink_to_fit();
    wet_ = buffers_.data();
    dry_[0] = wet_ + capacity_;
    dry_[1] = dry_[0] + capacity_;
    wetSmoother_.SetRate(sampleRate);
    wetSmoother_.SetTicks(1);
    wetSmoother_.UpdateCoefficients();
    wetSmoother_.SetRampLength(blockSize);
}

// Restarts from the unmodulated "Wet" value; the next update brings the modulation back in as a
// new target.
void MultiModeFilterPresetVesperFX::DoReset(bool) { wetSmoother_.Reset(GetOwnParameterValue(Own(kWet))); }

bool MultiModeFilterPresetVesperFX::UpdateParameters(const ProcessContext& context) {
    // Set only when it changes: a repeated target would restart a running ramp.
    const float wet = OwnParam(Own(kWet)).GetModulatedValue(context, kInWetModulation);
    if (double(wet) != wetSmoother_.GetTarget())
        wetSmoother_.SetTarget(wet);
    // Runs on every update, even with an unchanged target, because Process reads wet_ each block.
    // The count is rounded down to a multiple of four (67 gives 64) and capped at the buffer size.
    wetSmoother_.ProcessBlock(wet_, std::min(context.numFrames & ~3u, capacity_));
    // The filter mode depends on both parameters together, so a change of either one evaluates the
    // pair again.
    if (IsOwnParameterChanged(Own(kMode)) || IsOwnParameterChanged(Own(kSlope))) {
        const float type = std::floor(GetOwnParameterValue(Own(kMode)));
        const float slope = std::floor(GetOwnParameterValue(Own(kSlope)));
        // Stages 1..3 from the slope; any other slope leaves the filter types alone.
        const bool validSlope = slope == 12.0f || slope == 24.0f || slope == 36.0f;
        // Relies on the enum listing each family's modes in a row: slope 24 gives 2, and kLowPass6
        // + 2 is kLowPass24. The comb types ignore the slope.
        const auto stages = uint32_t(slope / 12.0f);
        if (type == 0.0f && validSlope)
            SelectFilterMode(Filter(), MultiModeFilter::kLowPass6 + stages);
        else if (type == 1.0f && validSlope)
            SelectFilterMode(Filter(), MultiModeFilter::kHighPass6 + stages);
        else if (type == 2.0f && validSlope)
            SelectFilterMode(Filter(), MultiModeFilter::kBandPass6 + stages);
        else if (type == 3.0f)
            SelectFilterMode(Filter(), MultiModeFilter::kFeedbackComb);
        else if (type == 4.0f)
            SelectFilterMode(Filter(), MultiModeFilter::kFeedForwardComb);
    }
    return true;
}

bool MultiModeFilterPresetVesperFX::Process(const ProcessContext& context) {
    const uint32_t frames = context.numFrames & ~3u;
    const float* in[2] = {InputOrNull(context, kInLeft), InputOrNull(context, kInRight)};
    float* out[2] = {context.outputs && context.numOutputs > 0 ? context.outputs[0] : nullptr,
                     context.outputs && context.numOutputs > 1 ? context.outputs[1] : nullptr};
    // Without both channel pairs, or with a block larger than the buffers, the outputs that exist
    // are silenced and the filter is not run.
    if (!in[0] || !in[1] || !out[0] || !out[1] || frames > capacity_) {
        for (float* o : out)
            if (o)
                std::fill(o, o + frames, 0.0f);
        return true;
    }
    for (uint32_t ch = 0; ch < 2; ++ch) {
        // When input and output share memory the filter would overwrite the dry signal that the
        // blend still needs, so the input is redirected to a copy.
        if (in[ch] == out[ch]) {
            std::memcpy(dry_[ch], in[ch], sizeof(float) * frames);
            in[ch] = dry_[ch];
        }
    }
    // Audio, no frequency-modulation source, the cutoff and Q modulation.
    const float* inputs[5] = {in[0], in[1], nullptr, InputOrNull(context, kInFreqModulation),
                              InputOrNull(context, kInQModulation)};
    ProcessContext sub = context;
    sub.inputs = inputs;
    sub.numInputs = 5;
    RunChild<0>(sub);
    // Linear crossfade: wet 0 returns the input and wet 1 the filter output. With x = 1, y = 0.2
    // and wet 0.25 the result is 1 + 0.25 * (0.2 - 1) = 0.8.
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const float* x = in[ch];
        float* y = out[ch];
        for (uint32_t i = 0; i < frames; ++i)
            y[i] = x[i] + wet_[i] * (y[i] - x[i]);
    }
    return true;
}

}  // namespace Quillon::dsp
