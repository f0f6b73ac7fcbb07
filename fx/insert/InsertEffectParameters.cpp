/*
 * Builds the parameter tables of the compressor, bit crusher, equaliser, four distortion models
 * and two compound distortion levels, and returns each by value to the code that constructs the
 * effect. An entry's position in its list fixes its id, so inserting, removing or reordering one
 * moves the later ids, including those written out as constants elsewhere. Each call builds a new
 * list and no state is shared, so the functions can be called in any order. Ranges and values here
 * are starting points: the distortion selector changes several of them once its models exist.
 */
#include "fx/insert/InsertEffectParameters.h"

#include <string>

#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

using namespace records;

// The slot reserves 23 ids (48 to 70) for the compressor: one record of the frame, then these 22.
// The thirteenth entry, "OutGainReduction", is therefore slot id 48 + 1 + 12 = 61.
std::vector<ModuleParam> CompressorParameters() {
    return {Pass("Wet"),
            Lin("InGainCompensated", -36.0f, 36.0f).WithDefaultPlain(0.0f),
            Lin("InputGain", -18.0f, 18.0f).WithDefaultPlain(0.0f),
            Lin("OutputGain", -36.0f, 36.0f),
            Exp("Attack", 0.01f, 1000.0f, 10.0f),
            Exp("Release", 1.0f, 2000.0f, 3.0f),
            Lin("Threshold", -80.0f, 0.0f),
            Exp("Ratio", 1.0f, 100.0f, 9.0f),
            Steps("RatioInfinite", 2),
            Lin("KneeWidth", 0.0f, 20.0f),
            Steps("Makeup", 2),
            Steps("StereoMode", 2),
            Pass("OutGainReduction"),
            Steps("LevelMeasureSmoothAR", 2),
            Lin("LevelMeasureAtMs", 0.01f, 1000.0f).WithDefaultPlain(0.1f),
            Lin("LevelMeasureReMs", 0.01f, 1000.0f).WithDefaultPlain(1.0f),
            Steps("LookaheadEnable", 2),
            Exp("LookaheadTimeMs", 0.01f, 10.0f, 3.0f),
            Steps("ConfStereo", 2).WithDefaultPlain(1.0f),
            Steps("SideChain", 2),
            Steps("GRLimitEnable", 2),
            Lin("GRLimit", -140.0f, 0.0f)};
}

// Plain defaults are in the record's own range, normalised ones in 0 to 1: plain 0 in -40 to 40 is
// 0.5 normalised, and a "JitterRate" of 100 in 20 to 3000 is about 0.027.
std::vector<ModuleParam> BitCrusherParameters() {
    return {Pass("Wet"),
            Mapped("Bitdepth", 13, 1.5f, 16.0f),
            Exp("Downsample", 1.0f, 80.0f, 3.0f),
            Exp("Frequency", 200.0f, 44100.0f, 5.4f),
            Pass("StereoBC").WithDefaultNormalized(1.0f),
            Exp("Aliasing", 0.0f, 1.0f, 3.0f),
            Lin("Jitter", 0.0f, 100.0f),
            Lin("JitterRate", 20.0f, 3000.0f).WithDefaultPlain(100.0f),
            Steps("JitterMode", 2),
            Steps("Mode", 2),
            Lin("Scale", 0.1f, 255.0f),
            Steps("ConfDownSample", 2),
            Pass("ConfAliasing"),
            Pass("ConfScale"),
            Pass("ConfFeedbackOn"),
            Lin("InGainCompensated", -40.0f, 40.0f).WithDefaultPlain(0.0f)};
}

// Ids are grouped by kind, not by band, so one band's records lie five apart: band 3 has "On3" at
// 6, "Mode3" at 11, "Gain3" at 16, "Cutoff3" at 21 and "Q3" at 26.
std::vector<ModuleParam> ParamEqParameters() {
    std::vector<ModuleParam> r{Steps("Stereo", 2).WithDefaultNormalized(1.0f), Pass("Scale"), Pass("SmoothOn"),
                               Pass("FMAmount")};
    // Must agree with the band count of the slot's ParamEq<5u>; 4 + 5 * 5 = 29 records fill slot
    // ids 19 to 47 exactly.
    constexpr int kBands = 5;
    for (int b = 1; b <= kBands; ++b)
        r.push_back(Steps("On" + std::to_string(b), 2));
    for (int b = 1; b <= kBands; ++b)
        r.push_back(Steps("Mode" + std::to_string(b), 6));
    for (int b = 1; b <= kBands; ++b)
        r.push_back(Lin("Gain" + std::to_string(b), -20.0f, 20.0f));
    for (int b = 1; b <= kBands; ++b)
        r.push_back(Lin("Cutoff" + std::to_string(b), 20.0f, 20000.0f));
    for (int b = 1; b <= kBands; ++b)
        r.push_back(Lin("Q" + std::to_string(b), 0.1f, 20.0f));
    return r;
}

std::vector<ModuleParam> WaveshaperParameters() {
    return {Pass("Drive"), Pass("OutGain"), Pass("Wet"), Pass("Overload"), Steps("Stereo", 2), Pass("AutoComp")};
}

// DistoVariant moves "InGainCompensated" from this 0 to -10 and sets "DryWet" to 1.
std::vector<ModuleParam> TubeScreamer808Parameters() {
    return {Pass("DryWet"),
            Pass("Drive"),
            Pass("Tone"),
            Pass("Level"),
            Pass("Stereo").WithDefaultNormalized(1.0f),
            Lin("InGainCompensated", -40.0f, 40.0f).WithDefaultPlain(0.0f),
            Pass("ClippingLED")};
}

std::vector<ModuleParam> WavefolderParameters() {
    return {Pass("Type"),
            Pass("Wet"),
            Pass("Drive"),
            Pass("OutputGain"),
            Pass("Overload"),
            Steps("Stereo", 2),
            Pass("Upsmp").WithDefaultNormalized(1.0f),
            Pass("AntiAl").WithDefaultNormalized(1.0f),
            Pass("AutoComp"),
            Pass("eConfFeedbackOn"),
            Lin("ConfGainStagingIn", -60.0f, 60.0f).WithDefaultPlain(0.0f),
            Lin("ConfGainStagingOut", -60.0f, 60.0f).WithDefaultPlain(0.0f)};
}

// In the selector the upper end of "Drive" drops from 60 to 48 and "DistType" from 17 steps to 13.
// "OutputGain" is not centred on its default: 0 lies at 24 / 27, about 0.89 of the range.
std::vector<ModuleParam> MultiDistParameters() {
    return {Steps("Stereo", 2).WithDefaultNormalized(1.0f),
            Steps("DistType", 17).WithDefaultPlain(1.0f),
            Lin("Drive", 0.0f, 60.0f).WithDefaultPlain(0.0f),
            Lin("OutputGain", -24.0f, 3.0f).WithDefaultPlain(0.0f),
            Steps("AutoComp", 2).WithDefaultNormalized(1.0f),
            Steps("ConfFeedbackOn", 2),
            Lin("ConfGainStagingIn", -60.0f, 60.0f).WithDefaultPlain(0.0f),
            Lin("ConfGainStagingOut", -60.0f, 60.0f).WithDefaultPlain(0.0f),
            Steps("ConfAntiAl", 2),
            Steps("ConfUpsamp", 2).WithDefaultNormalized(1.0f)};
}

}  // namespace Quillon::dsp

namespace Quillon::Processor {

using namespace dsp::records;

// The container links its "Type" to "InternalDistoType", so the two step counts, both 16, have to
// change together.
std::vector<dsp::ModuleParam> DistoVariantOwnParameters() {
    return {Steps("InternalDistoType", 16), Pass("Drive"), Pass("AutoGain"), Lin("OutputGain", -24.0f, 3.0f)};
}

// The prefix goes into five names only, never into the ids: "Filter" gives "Filter_Routing", and
// an empty name leaves "_Routing".
std::vector<dsp::ModuleParam> DistoContainerOwnParameters(const std::string& filterName) {
    return {Pass("DryWet"),
            Steps("Type", 16),
            Steps(filterName + "_Routing", 2),
            Steps(filterName + "_OnOff", 2),
            Steps(filterName + "_Type", 3),
            Steps(filterName + "_Slope", 3),
            Steps(filterName + "_DarkOn", 2),
            Lin("__InGainCompensated", -40.0f, 40.0f).WithDefaultPlain(0.0f)};
}

}  // namespace Quillon::Processor
