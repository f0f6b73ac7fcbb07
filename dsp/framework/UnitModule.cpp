/*
 * Keeps parameter records and their changed flags in step outside the inline setters. Redefining a
 * record raises its own flag and the any-changed flag together, because clearing skips the flag
 * scan while the latter is 0. Init and a hard Reset raise only the latter.
 */
#include "dsp/framework/UnitModule.h"

#include <algorithm>
#include <cmath>

namespace Quillon::dsp {

// The class declares params before parameterChanged, so the records are already moved in when
// params.size() sizes the flags.
UnitModule::UnitModule(const std::string& moduleName, uint32_t inputs, uint32_t outputs,
                       std::vector<ModuleParam>&& records)
    : Module(moduleName, inputs, outputs), params(std::move(records)), parameterChanged(params.size(), 0) {}

void UnitModule::Init(uint32_t blockSize, float sampleRate) {
    Module::Init(blockSize, sampleRate);
    anyParameterChanged = 1;
}

void UnitModule::Reset(bool hard) {
    Module::Reset(hard);
    if (hard)
        anyParameterChanged = 1;
}

// Module "Drive" with record "Gain" yields "Drive_Gain"; an unnamed module yields "Gain".
void UnitModule::GetParameterName(uint32_t index, ParameterNameSink& out) {
    if (!name.empty()) {
        out.Append(name);
        out.Append("_", 1);
    }
    out.Append(params[index].GetName());
}

void UnitModule::FillParametersChanged(bool changed) noexcept {
    std::fill(parameterChanged.begin(), parameterChanged.end(), uint8_t(changed ? 1 : 0));
}

bool UnitModule::RedefineParameter(uint32_t index, uint32_t kind, bool inverted, float min, float max, float curve,
                                   float curve2) {
    if (index >= params.size())
        return false;
    params[index].Redefine(kind, inverted, min, max, curve, curve2);
    parameterChanged[index] = 1;
    anyParameterChanged = 1;
    return true;
}

bool UnitModule::SetParameterStepCount(uint32_t index, uint32_t count, float start, float step) {
    if (index >= params.size())
        return false;
    params[index].MakeStepped(count, start, step);
    parameterChanged[index] = 1;
    anyParameterChanged = 1;
    return true;
}

// Both vectors must grow together; growth can invalidate pointers obtained from
// GetParameterRecord.
void UnitModule::AddParameter(ModuleParam&& param) {
    params.push_back(std::move(param));
    parameterChanged.push_back(0);
}

}  // namespace Quillon::dsp
