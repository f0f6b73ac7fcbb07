#include "voice/layer/FilterVariant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quillon::Processor {

namespace {

using dsp::ModuleParam;

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kHarmonic = 12;
constexpr float kCurve2 = 0.5f;
// Front ranges.
constexpr float kCutoffMin = 20.0f;
constexpr float kCutoffMax = 20000.0f;
constexpr float kCutoffCurve = 7.1f;
constexpr float kCombMin = 20.0f;
constexpr float kCombMax = 2000.0f;
constexpr float kCombCurve = 6.0f;
constexpr float kShiftMin = 0.25f;
constexpr float kShiftMax = 4.0f;
constexpr float kHarmonicCurve = 4.0f;

// Model records the front writes, in the variant's numbering.
constexpr uint32_t kSemMultiMode = FilterVariant::kSemFirst + dsp::SemMultiModeFilter::kMultiMode;             // 2
constexpr uint32_t kSemBandPass = FilterVariant::kSemFirst + dsp::SemMultiModeFilter::kBandPassSwitch;         // 3
constexpr uint32_t kBiquadMode = FilterVariant::kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kMode;  // 19
constexpr uint32_t kSurgeonMode = FilterVariant::kSurgeonFirst + dsp::SurgeonFilter::kMode;                    // 26
constexpr uint32_t kCombFreq = FilterVariant::kCombFirst + dsp::CombFilter::kFreq;                             // 32
constexpr uint32_t kFormantShift = FilterVariant::kFormantFirst + dsp::FormantFilter::kFreqShift;              // 45

// "FilterMode" 0..3 (low-pass, notch, band-pass, high-pass) in each model's
// terms: the state-variable filter's "MultiMode" and "BandPassSwitch"
// (normalised), the biquad preset's "Mode" position (low-pass 24 dB/oct, notch
// with 2 stages, band-pass with 2 stages, high-pass 24 dB/oct) and the notch
// filter's "Mode".
struct ModeRow {
    float multiMode;
    float bandPass;
    float biquadPosition;
    float surgeonMode;
};
constexpr ModeRow kModeTable[4] = {
    {0.0f, 0.0f, 2.0f, 0.0f}, {0.5f, 0.0f, 12.0f, 2.0f}, {0.0f, 1.0f, 9.0f, 3.0f}, {1.0f, 0.0f, 6.0f, 1.0f}};

std::vector<ModuleParam> FrontRecords() {
    std::vector<ModuleParam> p;
    p.emplace_back("Cutoff", kExponential, false, kCutoffMin, kCutoffMax, kCutoffCurve, kCurve2);
    p.emplace_back("Resonance");
    p.emplace_back("Stereo");
    p.emplace_back("Master Tune Factor", kLinear, false, 0.0f, 2.0f, 0.0f, kCurve2);
    p.emplace_back("FilterMode", 4u, 0.0f, 1.0f);
    p.emplace_back("SurgeonFilter_Width_Internal");
    p.emplace_back("CombFilter_Freq_Internal", kExponential, false, kCombMin, kCombMax, kCombCurve, kCurve2);
    p.emplace_back("FormantFilter_FreqShift_Internal", kHarmonic, false, kShiftMin, kShiftMax, kHarmonicCurve, kCurve2);
    p.emplace_back("Cutoff_Internal");  // takes the cutoff mapping below, with its linked records
    return p;
}

}  // namespace

FilterVariant::FilterVariant()
    : ModuleVariant("", "SemMultiModeFilter", "MultiModeBiquad", "SurgeonFilter", "CombFilter", dsp::ChildArgs(),
                    "FormantFilter") {
    AddParameters(FrontRecords());

    // The adapters are handed the shared inputs and a slice each; their models
    // read fewer (the hidden positions are dropped on the way in).
    Child<kSurgeon>().numInputs = 7;
    Child<kComb>().numInputs = 11;
    Child<kPhaser>().numInputs = 7;
    Child<kFormant>().numInputs = 8;
    RefreshInputLayout();

    SetParameter(Ids::kCopyOnBypass, 1.0f);
    SetParameterPlain(Ids::kMasterTuneFactor, 1.0f);

    // One cutoff for four models: "Cutoff_Internal" passes its normalised value
    // on, so it and its targets share one mapping (the preset's "Freq" carries
    // it on to its filter).
    for (uint32_t target :
         {kSemFirst + dsp::SemMultiModeFilter::kCutoff, kSurgeonFirst + dsp::SurgeonFilter::kFreq,
          kPhaserFirst + dsp::PhaserFilter::kFreq, kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kFreq})
        LinkParameter(kFrontCutoffInternal, target);
    RedefineParameter(Ids::kCutoffInternal, kExponential, false, kCutoffMin, kCutoffMax, kCutoffCurve, kCurve2);

    LinkParameter(kFrontResonance, kSemFirst + dsp::SemMultiModeFilter::kResonance);
    LinkParameter(kFrontResonance, kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kQ);
    for (uint32_t target :
         {kSemFirst + dsp::SemMultiModeFilter::kStereo, kSurgeonFirst + dsp::SurgeonFilter::kStereo,
          kPhaserFirst + dsp::PhaserFilter::kStereo, kCombFirst + dsp::CombFilter::kStereo,
          kFormantFirst + dsp::FormantFilter::kStereo, kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kStereo})
        LinkParameter(kFrontStereo, target);
    SetParameter(Ids::kStereo, 1.0f);

    // The models' physical ranges.
    RedefineParameter(kSurgeonFirst + dsp::SurgeonFilter::kWidth, kLinear, false, 5.0f, 50.0f, 0.0f, kCurve2);
    RedefineParameter(kSurgeonFirst + dsp::SurgeonFilter::kWidthBP, kLinear, false, 70.0f, 200.0f, 0.0f, kCurve2);
    LinkParameter(kFrontSurgeonWidth, kSurgeonFirst + dsp::SurgeonFilter::kWidth);
    LinkParameter(kFrontSurgeonWidth, kSurgeonFirst + dsp::SurgeonFilter::kWidthBP);
    RedefineParameter(kPhaserFirst + dsp::PhaserFilter::kFeedback, kLinear, false, 0.0f, 0.975f, 0.0f, kCurve2);
    SetParameterStepCount(kPhaserFirst + dsp::PhaserFilter::kNPoles, 3u, 4.0f, 2.0f);
    RedefineParameter(kCombFreq, kExponential, false, kCombMin, kCombMax, kCombCurve, kCurve2);
    RedefineParameter(kCombFirst + dsp::CombFilter::kGain, kLinear, false, 0.0f, 0.99f, 0.0f, kCurve2);
    RedefineParameter(kCombFirst + dsp::CombFilter::kKbdAmount, kLinear, false, 0.0f, 0.5f, 0.0f, kCurve2);
    RedefineParameter(kFormantShift, kHarmonic, false, kShiftMin, kShiftMax, kHarmonicCurve, kCurve2);
    RedefineParameter(kFormantFirst + dsp::FormantFilter::kQ, kHarmonic, false, kShiftMin, kShiftMax, kHarmonicCurve,
                      kCurve2);
    RedefineParameter(kFormantFirst + dsp::FormantFilter::kBlend, kExponential, false, -120.0f, 0.0f, -6.0f, kCurve2);
    RedefineParameter(kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kQ, kExponential, false, 0.5f, 15.0f, 5.0f,
                      kCurve2);
    SetParameterStepCount(kBiquadMode, 14u, 0.0f, 1.0f);
}

void FilterVariant::TranslateFront(bool all) {
    auto changed = [&](uint32_t k) { return all || IsOwnParameterChanged(k); };
    const float factor = GetOwnParameterValue(kFrontMasterTuneFactor);
    const bool factorChanged = changed(kFrontMasterTuneFactor);
    if (factorChanged || changed(kFrontCutoff))
        SetParameterPlain(Ids::kCutoffInternal,
                          std::clamp(GetOwnParameterValue(kFrontCutoff) * factor, kCutoffMin, kCutoffMax));
    if (factorChanged || changed(kFrontCombFreq))
        SetParameterPlain(kCombFreq, std::clamp(GetOwnParameterValue(kFrontCombFreq) * factor, kCombMin, kCombMax));
    if (factorChanged || changed(kFrontFormantFreqShift))
        SetParameterPlain(kFormantShift,
                          std::clamp(GetOwnParameterValue(kFrontFormantFreqShift) * factor, kShiftMin, kShiftMax));
    if (changed(kFrontFilterMode)) {
        const float m = std::trunc(GetOwnParameterValue(kFrontFilterMode));
        const ModeRow& row = m >= 1.0f && m <= 3.0f ? kModeTable[size_t(m)] : kModeTable[0];
        SetParameter(kSemMultiMode, row.multiMode);
        SetParameter(kSemBandPass, row.bandPass);
        SetParameterPlain(kBiquadMode, row.biquadPosition);
        SetParameterPlain(kSurgeonMode, row.surgeonMode);
    }
}

void FilterVariant::Init(uint32_t blockSize, float sampleRate) {
    TranslateFront(true);
    ModuleVariant::Init(blockSize, sampleRate);
}

void FilterVariant::Reset(bool hard) {
    if (AnyOwnParameterChanged())
        TranslateFront(false);
    ModuleVariant::Reset(hard);
}

bool FilterVariant::UpdateParameters(const dsp::ProcessContext& context) {
    if (AnyOwnParameterChanged())
        TranslateFront(false);
    return ModuleVariant::UpdateParameters(context);
}

bool FilterVariant::Process(const dsp::ProcessContext& context) {
    const bool result = ModuleVariant::Process(context);
    if (context.numOutputs >= 2 && context.outputs)
        CopyMonoOutput(context.outputs[0], context.outputs[1], context.numFrames);
    return result;
}

uint32_t FilterVariant::RunningModelChannels() noexcept {
    const uint64_t k = GetCurrent();
    return k < kNumModels ? VisitChild(size_t(k), [](auto& model) { return model.GetChannelCount(); }) : 2u;
}

// The front's "Stereo" and the running model's own record normally agree, but
// a host may write the model's record, and the two read a value of exactly 0.5
// apart: a model that rendered one channel has it copied whatever the front
// says, so output 1 never keeps what the buffer held before.
void FilterVariant::CopyMonoOutput(float* left, float* right, uint32_t frames) noexcept {
    const bool mono = OwnParam(kFrontStereo).GetNormalizedValue() < 0.5f || RunningModelChannels() < 2;
    if (mono && left && right && left != right)
        std::memcpy(right, left, sizeof(float) * frames);
}

}  // namespace Quillon::Processor
