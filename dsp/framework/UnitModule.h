#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/Module.h"
#include "dsp/framework/ModuleParam.h"

namespace Quillon::dsp {

// Leaf module that owns its parameter records; the index of a record in
// `params` is the parameter's id. Every record has a changed flag; an
// any-changed flag lets UpdateParameters and the block protocol skip the flag
// scan when nothing was set.
//
// Declaring a module:
//
//   class Drive final : public UnitModule {
//   public:
//       enum Param : uint32_t { kGain, kMode, kNumParams };
//       explicit Drive(const std::string& name)
//           : UnitModule(name, 2, 2, {ModuleParam("Gain", 1, false, 0.0f, 24.0f, 0.0f, 0.0f),
//                                     ModuleParam("Mode", 3, 0.0f, 1.0f)}) {}
//       void DoInit(uint32_t blockSize, float sampleRate) override;  // allocate here
//       void DoReset(bool hard) override;
//       bool UpdateParameters(const ProcessContext&) override {
//           if (IsParameterChanged(kGain)) gain_ = GetParameterValue(kGain);
//           return true;
//       }
//       bool Process(const ProcessContext& c) override;
//   };
//
// Setters clamp normalised values to [0, 1] and ignore NaN (returning false);
// plain values are stored unclamped, NaN ignored. Indices are not range-checked:
// containers and the processor check before forwarding.
class UnitModule : public Module {
public:
    UnitModule(const std::string& name, uint32_t numInputs, uint32_t numOutputs, std::vector<ModuleParam>&& params);

    void Init(uint32_t blockSize, float sampleRate) override;
    void Reset(bool hard) override;
    // Inline, so calls on a unit of known type (a parent's member) cost no call.
    bool SetParameter(uint32_t index, float normalised) override {
        if (std::isnan(normalised))
            return false;
        if (params[index].SetNormalizedTracked(std::clamp(normalised, 0.0f, 1.0f), parameterChanged[index]))
            anyParameterChanged = 1;
        return true;
    }
    bool SetParameterPlain(uint32_t index, float plain) override {
        if (std::isnan(plain))
            return false;
        if (params[index].SetPlainTracked(plain, parameterChanged[index]))
            anyParameterChanged = 1;
        return true;
    }
    float GetParameter(uint32_t index) override { return params[index].GetNormalizedValue(); }
    void GetParameterName(uint32_t index, ParameterNameSink& out) override;
    // Final: the block protocol below relies on it touching the flags alone.
    void SetAllParametersChanged(bool changed) final {
        if (anyParameterChanged || changed)
            FillParametersChanged(changed);
        anyParameterChanged = changed ? 1 : 0;
    }
    // Module::RunBlock's steps for a unit called by its own type (a parent's
    // member, a cloner's copy): the same result, with the flags cleared inline
    // and nothing called for them when no parameter was set.
    bool RunBlock(const ProcessContext& context) {
        return RunBlockClearing(context, [this] { UnitModule::SetAllParametersChanged(false); });
    }
    uint32_t GetNumParameters() const override { return uint32_t(params.size()); }
    ModuleParam* GetParameterRecord(uint32_t index) override {
        return index < params.size() ? &params[index] : nullptr;
    }
    bool RedefineParameter(uint32_t index, uint32_t kind, bool inverted, float min, float max, float curve,
                           float curve2) override;
    using Module::SetParameterStepCount;
    bool SetParameterStepCount(uint32_t index, uint32_t count, float start, float step) override;

    // Plain value of a parameter (converted and cached when the normalised value
    // is newer).
    float GetParameterValue(uint32_t index) noexcept { return params[index].GetValue(); }
    void AddParameter(ModuleParam&& param);

    // Whether UpdateParameters must read parameter `index` this block.
    bool IsParameterChanged(uint32_t index) const noexcept { return refreshAllParameters || parameterChanged[index]; }
    // Whether any parameter may need reading this block.
    bool AnyParameterChanged() const noexcept { return refreshAllParameters || anyParameterChanged; }
    // Plain value set only when the record does not already hold exactly it as
    // its plain value: per-block writes of resting values cost a comparison.
    void SetParameterPlainIfDiffers(uint32_t index, float plain) noexcept {
        const ModuleParam& p = params[index];
        if (p.state != ModuleParam::kNormalizedNewer && p.plain == plain)
            return;
        UnitModule::SetParameterPlain(index, plain);
    }
    // Normalised value set only when the record does not already hold exactly it.
    void SetParameterIfDiffers(uint32_t index, float normalised) noexcept {
        const ModuleParam& p = params[index];
        if (p.state != ModuleParam::kPlainNewer && p.normalised == normalised)
            return;
        UnitModule::SetParameter(index, normalised);
    }

    std::vector<ModuleParam> params;
    uint8_t anyParameterChanged = 0;
    std::vector<uint8_t> parameterChanged;

private:
    void FillParametersChanged(bool changed) noexcept;
};

}  // namespace Quillon::dsp
