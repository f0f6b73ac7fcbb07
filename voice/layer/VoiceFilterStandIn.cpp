/*
 * Builds the parameter list of a voice filter and runs a plain gain stage in place of the models.
 * The constructor hands the list to the base class once; after that, UpdateParameters turns
 * "Volume" into a linear factor and Process multiplies the audio by it. The factor is the only
 * state the two share and starts at 0, so Process writes silence until UpdateParameters has run.
 */
#include "voice/layer/VoiceFilterStandIn.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Quillon::Processor {

namespace {

constexpr uint32_t kModels = 6;

// Append order fixes the ids: a record's position must equal its value in the Param enum. The comb
// block starts at 31, for example, so its third name, "Gain", lands on kCombGain = 33. Inserting
// or moving a name shifts every later id.
std::vector<dsp::ModuleParam> Records() {
    std::vector<dsp::ModuleParam> r;
    r.reserve(VoiceFilterStandIn::kNumParameters);
    const auto add = [&r](const std::string& prefix, std::initializer_list<const char*> names) {
        for (const char* n : names)
            r.emplace_back(prefix + n);
    };
    add("SemMultiModeFilter_",
        {"Cutoff", "Resonance", "MultiMode", "BandPassSwitch", "Stereo", "FMAmount", "FMIsAudioRate"});
    add("MultiModeBiquad_MultiModeFilter_",
        {"Stereo", "Mode", "Freq", "CombFreq", "Q", "Gain", "FMAmount", "ConfBypassOnOpen", "ConfFadeOnModeChange",
         "ConfGainCompensationOn", "BassComp", "ConfFMAudioRate"});
    add("MultiModeBiquad_", {"Mode", "Freq", "Q", "GaindB", "Stereo", "FMAmount"});
    add("SurgeonFilter_", {"Freq", "Mode", "Width", "WidthBP", "Stereo", "FMAmount"});
    add("CombFilter_", {"FilterType", "Freq", "Gain", "Stereo", "KbdAmount", "DampingFreq", "AllPassFreq",
                        "SemitonesDampingFreq", "eConfDampingSemitones"});
    add("PhaserFilter_", {"Freq", "Feedback", "NPoles", "Stereo", "FMAmount"});
    add("FormantFilter_", {"FreqShift", "Vowel", "Q", "Blend", "Stereo", "Singer"});
    r.emplace_back("ModuleType", kModels, 0.0f, 1.0f);
    r.emplace_back("Bypass", 2, 0.0f, 1.0f);
    r.emplace_back("CopyOnBypass", 2, 0.0f, 1.0f);
    // Acts on the record appended last, so it must directly follow "CopyOnBypass".
    r.back().StorePlain(1.0f);
    r.emplace_back("CrossfadeOnBypass", 2, 0.0f, 1.0f);
    r.emplace_back("FadeOnModuleChange", 2, 0.0f, 1.0f);
    add("", {"Cutoff", "Resonance", "Stereo", "Master Tune Factor", "FilterMode", "SurgeonFilter_Width_Internal",
             "CombFilter_Freq_Internal", "FormantFilter_FreqShift_Internal", "Cutoff_Internal"});
    r.emplace_back("Volume", 4, false, VoiceFilterStandIn::kMinDb, 12.0f, -2.0f, 0.0f);
    r.emplace_back("EnvelopeAmount", 1, false, -1.0f, 1.0f, 0.0f, 0.0f);
    r.emplace_back("IsStereo", 2, 0.0f, 1.0f);
    return r;
}

}  // namespace

VoiceFilterStandIn::VoiceFilterStandIn() : UnitModule("Filter", kNumInputs, 2, Records()) {}

bool VoiceFilterStandIn::UpdateParameters(const dsp::ProcessContext&) {
    const float db = GetParameterValue(kVolume);
    // At the bottom the formula would still give about 0.0003, hence the explicit zero; -20 dB
    // gives 0.1.
    gain_ = db <= kMinDb ? 0.0f : std::pow(10.0f, db / 20.0f);
    return true;
}

bool VoiceFilterStandIn::Process(const dsp::ProcessContext& c) {
    if (!c.outputs)
        return true;
    for (uint32_t ch = 0; ch < std::min(c.numOutputs, 2u); ++ch) {
        float* out = c.outputs[ch];
        // A missing input yields zeros, so stale samples never remain in the output buffer.
        const float* in = c.inputs && ch < c.numInputs ? c.inputs[ch] : nullptr;
        if (!out)
            continue;
        for (uint32_t i = 0; i < c.numFrames; ++i)
            out[i] = in ? in[i] * gain_ : 0.0f;
    }
    return true;
}

}  // namespace Quillon::Processor
