#include "synth/extra/SampleGranularOsc.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "samples/SmartSampleData.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kPolynomial = 2;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kReverse = 13;
constexpr float kSecond = 0.5f;  // second shape value of every mapped record

ModuleParam Pass(const std::string& name, float value = 0.0f) { return ModuleParam(name).WithDefaultPlain(value); }
ModuleParam Stepped(const std::string& name, uint32_t count, float value = 0.0f) {
    return ModuleParam(name, count, 0.0f, 1.0f).WithDefaultPlain(value);
}
ModuleParam Mapped(const std::string& name, uint32_t kind, float min, float max, float curve, float value) {
    return ModuleParam(name, kind, false, min, max, curve, kSecond).WithDefaultPlain(value);
}
ModuleParam Linear(const std::string& name, float min, float max, float value) {
    return Mapped(name, kLinear, min, max, 1.0f, value);
}

// The own records, ids 22..168 in order, at their construction values.
std::vector<ModuleParam> OwnParams() {
    constexpr float kSemitones = 36.0f;
    constexpr float kMaxHz = 40000.0f;
    constexpr float kMinHz = 0.01f;
    constexpr float kMiddleCHz = 261.626f;
    constexpr float kVolumeFloorDb = -70.0f;
    constexpr float kVolumeCurve = -1.5f;
    std::vector<ModuleParam> p;
    p.reserve(SampleGranularOsc::kNumParams - SampleGranularOsc::kFirstOwnId);
    p.push_back(Pass("Start"));
    p.push_back(Linear("Speed", -2.0f, 2.0f, 0.0f));
    p.push_back(Linear("Freq", kMinHz, kMaxHz, kMinHz));
    p.push_back(Mapped("Coarse", kExponential, -kSemitones, kSemitones, 1.0f, 0.0f));
    p.push_back(Pass("Quantize"));
    p.push_back(Stepped("Scale", 4096, 4095.0f));
    p.push_back(Linear("Fine", -1.0f, 1.0f, 0.0f));
    p.push_back(Linear("Filter", -1.0f, 1.0f, 0.0f));
    // Per slot, six records each, "Slot<n>_<suffix>".
    const auto perSlot = [&p](const char* suffix, auto make) {
        for (uint32_t n = 1; n <= SampleGranularOsc::kNumSlots; ++n)
            p.push_back(make("Slot" + std::to_string(n) + "_" + suffix));
    };
    perSlot("Transpose", [&](const std::string& n) { return Linear(n, -kSemitones, kSemitones, 0.0f); });
    perSlot("Fine", [](const std::string& n) { return Linear(n, -1.0f, 1.0f, 0.0f); });
    perSlot("RootNote", [&](const std::string& n) { return Linear(n, kMinHz, kMaxHz, kMiddleCHz); });
    perSlot("TrimStart", [](const std::string& n) { return Pass(n); });
    perSlot("TrimStop", [](const std::string& n) { return Pass(n, 1.0f); });
    perSlot("LoopStart", [](const std::string& n) { return Pass(n); });
    perSlot("LoopStop", [](const std::string& n) { return Pass(n, 1.0f); });
    perSlot("LoopOn", [](const std::string& n) { return Pass(n); });
    perSlot("LoopType", [](const std::string& n) { return Stepped(n, 2); });
    perSlot("Reverse", [](const std::string& n) { return Pass(n); });
    perSlot("Gain", [](const std::string& n) { return Linear(n, -20.0f, 20.0f, 0.0f); });
    perSlot("Pan", [](const std::string& n) { return Pass(n, 0.5f); });
    perSlot("CrossFade", [](const std::string& n) { return Pass(n); });
    p.push_back(Stepped("SampleMode", 6));
    p.push_back(Stepped("RoundRobinRandomPerKey", 2));
    p.push_back(Stepped("SinglePick", 6));
    p.push_back(Stepped("KeyMap", 5));
    p.push_back(Stepped("KVKeyMap", 8));
    p.push_back(Stepped("KVVeloMap", 128));
    p.push_back(Pass("SamplePick"));
    p.push_back(Stepped("RoundRobinCounter", 6));
    p.push_back(Pass("GranularOn"));
    p.push_back(Stepped("DensityType", 4));
    p.push_back(Mapped("RandomDensity", kPolynomial, 0.0f, 1.0f, 1.5f, 0.0f));
    p.push_back(Stepped("RandomDensityArrow", 2));
    p.push_back(Mapped("RandomStart", kPolynomial, 0.0f, 1.0f, 2.0f, 0.1f));
    p.push_back(Stepped("RandomStartArrow", 3, 1.0f));
    p.push_back(Mapped("RandomPitch", kPolynomial, 0.0f, 1.0f, 2.6f, 0.1f));
    p.push_back(Stepped("RandomPitchArrow", 3, 2.0f));
    p.push_back(Pass("RandomDirection", 1.0f));
    p.push_back(Stepped("SizeMode", 6));
    p.push_back(Mapped("GrainSizeAbsolute", kExponential, 1.0f, 1000.0f, 4.4145f, 200.0f));
    p.push_back(Stepped("GrainSizeSynced", 7, 3.0f));
    p.push_back(Stepped("GrainSizeRatio", 7, 2.0f));
    p.push_back(Mapped("GrainSizeRatioContinuous", kExponential, 0.0625f, 4.0f, 4.15f, 1.5f));
    p.push_back(Mapped("RandomSize", kExponential, 0.0f, 1.0f, 1.5f, 0.0f));
    p.push_back(Stepped("RandomSizeArrow", 3, 2.0f));
    p.push_back(Pass("RandomPan"));
    p.push_back(Stepped("PanMode", 2, 1.0f));
    p.push_back(Pass("RandomVolume"));
    p.push_back(Stepped("Envelope", 8));
    p.push_back(Pass("EnvelopeParam", 0.5f));
    p.push_back(Linear("MasterTuneFactor", 0.0f, 2.0f, 1.0f));
    p.push_back(Stepped("MidiNote", 128));
    p.push_back(Stepped("Velocity", 128));
    p.push_back(Stepped("MaxGrains", 10, 9.0f));
    p.push_back(Pass("IsStereo"));
    p.push_back(Mapped("MainVolume", kExponential, kVolumeFloorDb, 0.0f, kVolumeCurve, 0.0f));
    p.push_back(Mapped("ModOscVolume", kExponential, kVolumeFloorDb, 0.0f, kVolumeCurve, kVolumeFloorDb));
    p.push_back(Stepped("ModOscWf", 10));
    p.push_back(Stepped("ModOscTuningMode", 4));
    p.push_back(Pass("ModOscCoarse"));
    p.push_back(Mapped("ModOscFreq", kExponential, 0.1f, 20000.0f, 8.0f, 1.0f));
    p.push_back(Linear("ModOscFine", -1.0f, 1.0f, 0.0f));
    p.push_back(Stepped("ModOscRatio", 50, 2.0f));
    p.push_back(Pass("FXOn"));
    p.push_back(Stepped("FXType", 5));
    p.push_back(Pass("RingModAmount"));
    p.push_back(Pass("ResonatorDryWet"));
    p.push_back(Linear("ResonatorFcCoarse", -kSemitones, kSemitones, 0.0f));
    p.push_back(
        ModuleParam("ResonatorQ", kExponential, false, 1.0f, 1000.0f, 5.0f, kSecond).WithDefaultNormalized(0.3f));
    p.push_back(Linear("ResonatorInharmonicity", -1.0f, 1.0f, 0.0f));
    p.push_back(Mapped("BitCrushDecimate", kExponential, 1.0f, 80.0f, 3.0f, 1.0f));
    p.push_back(Stepped("BitCrushMode", 2));
    p.push_back(Mapped("BitCrushBitDepth", kReverse, 1.5f, 16.0f, 1.0f, 16.0f));
    p.push_back(Pass("BitCrushPitchFollow"));
    p.push_back(Mapped("FMAmount", kExponential, 0.0f, 1.0f, 4.0f, 0.0f));
    p.push_back(Stepped("GateOut", 2));
    p.push_back(Mapped("Width", kPolynomial, 0.0f, 1.0f, 3.0f, 0.5f));
    p.push_back(Pass("KeyTrack"));
    p.push_back(Stepped("BehaviorOnNewSample", 3, 1.0f));
    p.push_back(Pass("CrossModConnected"));
    p.push_back(Pass("DoubleCrossModConnected"));
    p.push_back(Pass("ConfModOscOutOn"));
    return p;
}

// The grain clock's tempo ratios in whole notes: 2, 1, 1/2 .. 1/256.
const std::vector<float>& GrainClockRates() {
    static const std::vector<float> rates = {2.0f,         1.0f,         0.5f,         0.25f,         0.125f,
                                             1.0f / 16.0f, 1.0f / 32.0f, 1.0f / 64.0f, 1.0f / 128.0f, 1.0f / 256.0f};
    return rates;
}

}  // namespace

SampleGranularOsc::SampleGranularOsc()
    : ModuleContainer("SampleGranularOsc", kNumInputs, kNumOutputs, ModuleParamSet(OwnParams()), kMaxUnisonVoices,
                      ChildArgs()) {
    // Unison: off, one voice, no supersaw mix, stereo, chord 1.
    Unison& unison = Child<0>();
    unison.SetParameter(Unison::kOn, 0.0f);
    unison.SetParameter(Unison::kVoices, 0.0f);
    unison.SetParameter(Unison::kMix, 0.0f);
    unison.SetParameter(Unison::kStereo, 1.0f);
    unison.SetParameter(Unison::kChord, 1.0f);
    // Grain clock: looping, free rate 0.05..250 Hz (25 Hz), synced table of ten
    // tempo ratios (entry 0 selected), rate modulated once per block by input 0.
    GranularPhaseHelper& clock = Child<1>();
    clock.SetSyncRateTable(GrainClockRates());
    clock.SetParameterPlain(IGenerator::kMode, 1.0f);
    clock.RedefineParameter(IGenerator::kRateUnSynced, 4, false, 0.05f, 250.0f, 6.0f, kSecond);
    clock.SetParameterPlain(IGenerator::kRateUnSynced, 25.0f);
    clock.SetParameter(IGenerator::kRateSynced, 0.125f);
    clock.SetRateInput(IGenerator::kRateInputPerBlock, 0);
}

bool SampleGranularOsc::Process(const ProcessContext& context) {
    for (uint32_t c = 0; c < context.numOutputs; ++c)
        if (context.outputs[c])
            std::memset(context.outputs[c], 0, sizeof(float) * context.numFrames);
    return true;
}

void SampleGranularOsc::SetSlotSample(const SmartSampleData* sample, uint32_t slot) noexcept {
    if (slot >= kNumSlots)
        return;
    slotSamples_[slot] = sample && sample->GetNumChannels() > 0 ? sample : nullptr;
    loadedCount_ = 0;
    for (uint32_t s = 0; s < kNumSlots; ++s)
        if (slotSamples_[s])
            loadedSlots_[loadedCount_++] = s;
}

}  // namespace Quillon::dsp
