#include "fx/master/MasterDelay.h"

#include <algorithm>

#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::Processor {

namespace {

constexpr uint32_t kExponential = 4;
constexpr uint32_t kLinear = 1;
// The master delays' tempo-sync table has nine note values, 1/32 .. 8 whole notes.
constexpr uint32_t kMasterSyncedSteps = 9;

struct Records {
    std::vector<dsp::ModuleParam> params;
    std::vector<std::string> names;
    void Add(const std::vector<dsp::ModuleParam>& list, const std::string& prefix) {
        for (const dsp::ModuleParam& p : list) {
            params.push_back(p);
            names.push_back(prefix + p.GetName());
        }
    }
};

Records BuildRecords() {
    Records r;
    r.Add(dsp::DelayParameters(), "Delay_");
    r.Add(dsp::PitchShiftDelayParameters(), "OctaverDelay_PitchShiftDelay1_");
    r.Add(dsp::PitchShiftDelayParameters(), "OctaverDelay_PitchShiftDelay2_");
    r.Add(dsp::OctaverDelayOwnParameters(), "OctaverDelay_");
    r.Add(dsp::TapeEchoParameters(), "TapeEcho_");
    r.Add({dsp::ModuleParam("ModuleType", MasterDelay::kNumAlternatives, 0.0f, 1.0f),
           dsp::ModuleParam("Bypass", 2, 0.0f, 1.0f), dsp::ModuleParam("CopyOnBypass", 2, 0.0f, 1.0f),
           dsp::ModuleParam("CrossfadeOnBypass", 2, 0.0f, 1.0f),
           dsp::ModuleParam("FadeOnModuleChange", 2, 0.0f, 1.0f), dsp::ModuleParam("WetInternal"),
           dsp::ModuleParam("Delay_RateType", 4, 0.0f, 1.0f), dsp::ModuleParam("OctaverDelay_RateType", 4, 0.0f, 1.0f)},
          "");
    return r;
}

// Ids of the wet amount of each delay type ("Wet", the octaver's and the tape
// echo's "DryWet").
constexpr uint32_t kWetTargets[] = {2, 47, 64};

}  // namespace

MasterDelay::MasterDelay(const std::string& name) : UnitModule(name, kNumSelectorInputs, 2, {}) {
    Records r = BuildRecords();
    params = std::move(r.params);
    names_ = std::move(r.names);
    parameterChanged.assign(params.size(), 0);

    // The master bus's ranges.
    SetParameterStepCount(kDelayFirst + 10, kMasterSyncedSteps, 0.0f);                      // "DelayTimeSynced"
    RedefineParameter(kDelayFirst + 3, kExponential, false, 20.0f, 10000.0f, 6.0f, 0.5f);  // "HPFreq"
    RedefineParameter(kDelayFirst + 4, kExponential, false, 250.0f, 20000.0f, 6.0f, 0.5f);  // "LPFreq"
    for (const uint32_t id : {kOctaverFirst + 2, kOctaverFirst + 18, kOctaverFirst + 36})  // "DelayTimeSynced"
        SetParameterStepCount(id, kMasterSyncedSteps, 0.0f);
    RedefineParameter(kOctaverFirst + 35, kExponential, false, 16.0f, 2000.0f, 3.0f, 0.5f);  // "DelayTimeMs"
    SetParameterStepCount(kTapeEchoFirst + 6, kMasterSyncedSteps, 0.0f);                   // "DelayTimeSynced"
    RedefineParameter(kTapeEchoFirst + 0, kLinear, false, -12.0f, 12.0f, 1.0f, 0.5f);      // "InputVolume"
    RedefineParameter(kTapeEchoFirst + 3, kLinear, false, 0.0f, 1.2f, 1.0f, 0.5f);         // "Intensity"
    SetParameter(kCopyOnBypass, 1.0f);
    SetParameter(kWetInternal, 0.0f);
}

bool MasterDelay::SetParameter(uint32_t index, float normalised) {
    const bool result = UnitModule::SetParameter(index, normalised);
    if (index == kWetInternal)
        ForwardWetInternal();
    return result;
}

bool MasterDelay::SetParameterPlain(uint32_t index, float plain) {
    const bool result = UnitModule::SetParameterPlain(index, plain);
    if (index == kWetInternal)
        ForwardWetInternal();
    return result;
}

void MasterDelay::ForwardWetInternal() {
    const float n = params[kWetInternal].GetNormalizedValue();
    for (const uint32_t id : kWetTargets)
        UnitModule::SetParameter(id, n);
}

void MasterDelay::GetParameterName(uint32_t index, dsp::ParameterNameSink& out) {
    if (index >= names_.size())
        return;
    if (!name.empty()) {
        out.Append(name);
        out.Append("_", 1);
    }
    out.Append(names_[index]);
}

uint64_t MasterDelay::GetRunningAlternative() noexcept {
    return std::min<uint64_t>(uint64_t(GetParameterValue(kModuleType)), kNumAlternatives - 1);
}

bool MasterDelay::Process(const dsp::ProcessContext& context) {
    if (context.numInputs < kNumSelectorInputs)
        return false;
    const bool copy = GetParameterValue(kCopyOnBypass) > 0.5f;
    const uint32_t n = context.numFrames;
    for (uint32_t ch = 0; ch < 2 && ch < context.numOutputs; ++ch) {
        float* out = context.outputs[ch];
        if (!out)
            continue;
        const float* in = context.inputs[ch];
        if (!copy || !in)
            std::fill(out, out + n, 0.0f);
        else if (in != out)
            std::copy(in, in + n, out);
    }
    return true;
}

}  // namespace Quillon::Processor
