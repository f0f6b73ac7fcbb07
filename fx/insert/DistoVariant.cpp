/*
 * Runs one of four distortion models per block behind a shared set of controls. The constructor
 * gives three of them a common drive range and links the macros to their parameters. On an update,
 * a changed type position becomes a model and, where it applies, a curve; Route then reorders the
 * input pointers for that model and the block goes to ModuleVariant. Process routes again the same
 * way and may trim the overdrive's output. Both share routed_, which persists between blocks.
 */
#include "fx/insert/DistoVariant.h"

#include <vector>

#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::Processor {

namespace {
// Model parameters by the selector's flat id.
enum DistoId : uint32_t {
    // Flat ids count through the models in child order, so adding a parameter to one model shifts
    // the ids of the models after it and the selector's own ids from 35 up.
    kShaperDrive = 0,
    kShaperOutGain = 1,
    kShaperWet = 2,
    kShaperStereo = 4,
    kShaperAutoComp = 5,
    kOdDryWet = 6,
    kOdDrive = 7,
    kOdLevel = 9,
    kOdInGainCompensated = 11,
    kFolderWet = 14,
    kFolderDrive = 15,
    kFolderOutputGain = 16,
    kFolderStereo = 18,
    kFolderAutoComp = 21,
    kMultiStereo = 25,
    kMultiDistType = 26,
    kMultiDrive = 27,
    kMultiOutputGain = 28,
    kMultiAutoComp = 29,
};
constexpr uint32_t kLinearMapping = 1;
// "InternalDistoType" 0 is the overdrive, 3 the waveshaper, 9 the wavefolder;
// the other thirteen are the multi-type model's curves 0..12 in order.
constexpr uint32_t kOverdriveType = 0, kWaveshaperType = 3, kWavefolderType = 9;
}  // namespace

DistoVariant::DistoVariant(const std::string& name, bool linkOutputGain)
    : ModuleVariant(name, std::string("Waveshaper"), std::string("TS808"), std::string("Wavefolder"),
                    std::string("MultiDist")) {
    AddParameters(DistoVariantOwnParameters());
    // Seven inputs cover routed indices 0 to 6, because this model reads its output gain at 6; the
    // multi-type model's highest index is 5, hence six.
    Child<kWavefolder>().numInputs = 7;
    Child<kWavefolder>().numOutputs = 2;
    Child<kMultiDist>().numInputs = 6;
    Child<kMultiDist>().numOutputs = 2;
    RefreshInputLayout();

    SetParameterPlain(kOdInGainCompensated, -10.0f);
    SetParameter(kOdDryWet, 1.0f);
    // Redefining a range resets the value to its bottom, so a starting value must be set
    // afterwards. With 0..48 linear, a "Drive" position of 0.25 means 12 dB.
    RedefineParameter(kShaperDrive, kLinearMapping, false, 0.0f, 48.0f, 1.0f, 0.5f);
    RedefineParameter(kShaperOutGain, kLinearMapping, false, -24.0f, 3.0f, 1.0f, 0.5f);
    SetParameter(kShaperStereo, 1.0f);
    SetParameter(kShaperWet, 1.0f);
    RedefineParameter(kFolderDrive, kLinearMapping, false, 0.0f, 48.0f, 1.0f, 0.5f);
    RedefineParameter(kFolderOutputGain, kLinearMapping, false, -24.0f, 3.0f, 1.0f, 0.5f);
    SetParameter(kFolderStereo, 1.0f);
    SetParameter(kFolderWet, 1.0f);
    SetParameter(kMultiStereo, 1.0f);
    RedefineParameter(kMultiDrive, kLinearMapping, false, 0.0f, 48.0f, 1.0f, 0.5f);
    // The thirteen steps give the values 0 to 12, the same numbers CurveOfType returns.
    SetParameterStepCount(kMultiDistType, kMultiCurves, 0.0f, 1.0f);
    std::vector<uint32_t> curves(kMultiCurves);
    for (uint32_t k = 0; k < kMultiCurves; ++k)
        curves[k] = k;
    Child<kMultiDist>().SetTypeIds(curves);

    const uint32_t own = FirstOwnId();
    for (const uint32_t id : {kFolderDrive, kShaperDrive, kOdDrive, kMultiDrive})
        LinkParameter(kDrive - own, id);
    // The overdrive has no entry here; Process applies its "AutoGain" cut instead.
    for (const uint32_t id : {kShaperAutoComp, kFolderAutoComp, kMultiAutoComp})
        LinkParameter(kAutoGain - own, id);
    if (linkOutputGain)
        for (const uint32_t id : {kShaperOutGain, kFolderOutputGain, kOdLevel, kMultiOutputGain})
            LinkParameter(kOutputGain - own, id);
}

// Positions past 15 also land on the multi-type model, but CurveOfType returns -1 for them, so its
// curve stays as it was.
uint32_t DistoVariant::ModelOfType(uint32_t type) noexcept {
    switch (type) {
    case kOverdriveType: return kOverdrive;
    case kWaveshaperType: return kWaveshaper;
    case kWavefolderType: return kWavefolder;
    default: return kMultiDist;
    }
}

// Subtracts the number of single-model types below the given one: type 5 lies above 0 and 3,
// giving curve 3; type 12 lies above 0, 3 and 9, giving curve 9.
int32_t DistoVariant::CurveOfType(uint32_t type) noexcept {
    if (type == kOverdriveType || type == kWaveshaperType || type == kWavefolderType || type >= kNumTypes)
        return -1;
    // Types 1, 2 are curves 0, 1; 4..8 are 2..6; 10..15 are 7..12.
    return int32_t(type) - (type < kWaveshaperType ? 1 : (type < kWavefolderType ? 2 : 3));
}

uint32_t DistoVariant::RoutedModel() noexcept {
    const uint64_t t = SelectedType();
    // The routing stays with the model that still runs until the fade switches.
    return uint32_t(t != GetCurrent() && Flag(kFadeOnModuleChange) ? GetCurrent() : t);
}

// Routing per model (routed index <- own input): 0 and 1 audio always; the
// waveshaper: 2 <- 2 (wet), 3 <- 3 (drive), 4 <- 5 (output gain); the
// overdrive: 2..5 <- 2..5 (wet, drive, tone, level); the wavefolder: 2 <- 2,
// 3 <- 3, 6 <- 5; the multi-type model: 2 <- 3 (drive), 5 <- 5 (output gain).
// Entries a model does not use keep what they held; they are cleared whenever
// "InternalDistoType" is applied.
dsp::ProcessContext DistoVariant::Route(const dsp::ProcessContext& context) noexcept {
    const auto in = [&](uint32_t i) { return i < context.numInputs ? context.inputs[i] : nullptr; };
    routed_[0] = in(0);
    routed_[1] = in(1);
    switch (RoutedModel()) {
    case kWaveshaper:
        routed_[2] = in(2);
        routed_[3] = in(3);
        routed_[4] = in(5);
        break;
    case kOverdrive:
        for (uint32_t i = 2; i <= 5; ++i)
            routed_[i] = in(i);
        break;
    case kWavefolder:
        routed_[2] = in(2);
        routed_[3] = in(3);
        routed_[6] = in(5);
        break;
    case kMultiDist:
        routed_[2] = in(3);
        routed_[5] = in(5);
        break;
    default: break;
    }
    // The copy points at the member array, so it stays valid after returning, but the next Route
    // call overwrites the entries it sees.
    dsp::ProcessContext sub = context;
    sub.inputs = routed_.data();
    sub.numInputs = kNumInputs;
    return sub;
}

bool DistoVariant::UpdateParameters(const dsp::ProcessContext& context) {
    if (IsOwnParameterChanged(kInternalDistoType - FirstOwnId())) {
        const auto type = uint32_t(GetOwnParameterValue(kInternalDistoType - FirstOwnId()));
        SetParameterPlain(kModuleTypeId, float(ModelOfType(type)));
        // For the other models the curve is left alone, so a multi-type model still fading out
        // keeps its sound.
        if (const int32_t curve = CurveOfType(type); curve >= 0)
            Child<kMultiDist>().SetParameterPlain(dsp::MultiDist::kDistType, float(curve));
        routed_.fill(nullptr);
    }
    ModuleVariant::UpdateParameters(Route(context));
    return true;
}

bool DistoVariant::Process(const dsp::ProcessContext& context) {
    const bool result = ModuleVariant::Process(Route(context));
    // Rounds down to a multiple of four: 64 frames stay 64, 10 become 8, and fewer than four skip
    // the trim.
    const uint32_t n = context.numFrames & ~3u;
    if (RoutedModel() == kOverdrive && OwnNormalised(kAutoGain) > 0.5f && n > 0)
        for (uint32_t c = 0; c < 2 && c < context.numOutputs; ++c)
            if (float* out = context.outputs[c])
                for (uint32_t i = 0; i < n; ++i)
                    out[i] *= kOverdriveTrim;
    return result;
}

}  // namespace Quillon::Processor
