#include "synth/extra/HarmonicOsc.h"

#include <cstring>
#include <utility>
#include <vector>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kBipolarExponential = 5;
constexpr float kSecond = 0.5f;  // second shape value of every mapped record

ModuleParam Linear(const char* name, float min, float max) {
    return ModuleParam(name, kLinear, false, min, max, 1.0f, kSecond);
}
ModuleParam Exponential(const char* name, float min, float max, float curve) {
    return ModuleParam(name, kExponential, false, min, max, curve, kSecond);
}
ModuleParam Stepped(const char* name, uint32_t count, float start = 0.0f) {
    return ModuleParam(name, count, start, 1.0f);
}
ModuleParam Switch(const char* name) { return Stepped(name, 2); }

std::vector<ModuleParam> HarmonicParams() {
    constexpr float kPartials = 512.0f;
    constexpr float kPartialWindow = 1024.0f;
    constexpr float kPartialCurve = 8.0f;
    constexpr float kGainDb = 60.0f;
    constexpr float kGainCurve = 5.0f;
    constexpr float kVolumeFloorDb = -70.0f;
    constexpr float kVolumeCurve = -1.5f;
    std::vector<ModuleParam> p;
    p.reserve(HarmonicOsc::kNumParams);
    p.push_back(Exponential("HarmNb", 1.0f, kPartials, kPartialCurve));
    p.push_back(Stepped("Limit", 7));
    p.push_back(Switch("AmpSmoother"));
    p.push_back(Linear("Tilt", -1.0f, 1.0f));
    p.push_back(Exponential("TiltOffset", 1.0f, kPartials, kPartialCurve));
    p.push_back(Linear("OddEven", -1.0f, 1.0f));
    p.push_back(Linear("FormSection", -1.0f, 1.0f));
    p.push_back(Linear("FormDepth", 0.0f, 2.0f));
    p.push_back(Linear("FormAB", -1.0f, 1.0f));
    p.push_back(Stepped("FormA", 12));
    p.push_back(Stepped("FormB", 12));
    p.push_back(Switch("HiPassOn"));
    p.push_back(Switch("LoPassOn"));
    p.push_back(Linear("Ratio", -1.0f, 5.0f));
    p.push_back(Linear("FM", 0.0f, 1.0f));
    p.push_back(Stepped("SelEffect", 3));
    p.push_back(Stepped("ClusterSelect", 512, 1.0f));
    p.push_back(Stepped("ClusterWindow", 512, 1.0f));
    p.push_back(Linear("ClusterSize", 1.0f, 20.0f));
    p.push_back(Exponential("ClusterDW", 0.0f, 100.0f, -5.0f));
    p.push_back(Exponential("PartialSelect", 1.0f, kPartials, kPartialCurve));
    p.push_back(Exponential("PartialWindow", 1.0f, kPartialWindow, kPartialCurve));
    p.push_back(Linear("ParSeFM", -1.0f, 1.0f));
    p.push_back(ModuleParam("ParSeGain", kBipolarExponential, false, -kGainDb, kGainDb, kGainCurve, kSecond));
    p.push_back(Exponential("ShepSelect", 1.0f, kPartials, kPartialCurve));
    p.push_back(Exponential("ShepWindow", 1.0f, kPartialWindow, kPartialCurve));
    p.push_back(Linear("ShepPhi", 0.0f, 1.0f));
    p.push_back(ModuleParam("ShepGain", kBipolarExponential, false, -kGainDb, kGainDb, kGainCurve, kSecond));
    p.push_back(Stepped("SelStereo", 3));
    p.push_back(Linear("StereoOdd", -1.0f, 1.0f));
    p.push_back(Linear("StereoEven", -1.0f, 1.0f));
    p.push_back(Linear("StereoRndDepth", 0.0f, 1.0f));
    p.push_back(Linear("StereoRndRate", 0.0f, 1.0f));
    p.push_back(Linear("StereoPerDepth", 0.0f, 1.0f));
    p.push_back(Linear("StereoPeriods", 0.0f, 1.0f));
    p.push_back(Exponential("Volume", kVolumeFloorDb, 0.0f, kVolumeCurve));
    p.push_back(Exponential("ModOscVolume", kVolumeFloorDb, 0.0f, kVolumeCurve));
    p.push_back(Stepped("ModOscWf", 10));
    p.push_back(Stepped("ModOscTuningMode", 4));
    p.push_back(Linear("ModOscCoarse", 0.0f, 1.0f));
    p.push_back(Exponential("ModOscFreq", 20.0f, 20000.0f, 4.8554702f));
    p.push_back(Linear("ModOscFine", -1.0f, 1.0f));
    p.push_back(Stepped("ModOscRatio", 50));
    p.push_back(Linear("Freq", 0.01f, 40000.0f));
    p.push_back(Linear("Coarse", -60.0f, 60.0f));
    p.push_back(Linear("Fine", -1.0f, 1.0f));
    p.push_back(Switch("Quantize"));
    p.push_back(Stepped("Scale", 4096));
    p.push_back(Switch("KeyTrack"));
    p.push_back(Linear("MasterTuneFactor", 0.0f, 2.0f).WithDefaultPlain(1.0f));
    p.push_back(Switch("CrossModConnected"));
    p.push_back(Stepped("ModType", 2));
    p.push_back(Switch("RandPhaseOn"));
    p.push_back(Switch("EnableEffect").WithDefaultNormalized(1.0f));
    p.push_back(Switch("ConfModOscOutOn"));
    return p;
}

}  // namespace

HarmonicOsc::HarmonicOsc() : UnitModule("HarmonicOsc", kNumInputs, kNumOutputs, HarmonicParams()) {}

bool HarmonicOsc::Process(const ProcessContext& context) {
    for (uint32_t c = 0; c < context.numOutputs; ++c)
        if (context.outputs[c])
            std::memset(context.outputs[c], 0, sizeof(float) * context.numFrames);
    return true;
}

}  // namespace Quillon::dsp
