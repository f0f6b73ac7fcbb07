#pragma once
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "basictools/math/mapping/PotardMappingUtils.h"
#include "dsp/framework/ProcessContext.h"

namespace Quillon::dsp {

// One parameter of a module: its name, its knob mapping held inline, the
// normalised value the host sees, the plain value the DSP code uses, and which
// of the two was written last. The other side is computed lazily on first read
// and cached, so a value set once and read many times is converted once.
//
// Three kinds share the record:
// - pass-through (kind 0): plain == normalised;
// - stepped (kind 18): `stepCount` values from a start by `step` (may be < 0);
// - mapped (kind 1..16, 17 for a custom mapping): plain = min + (max - min) *
//   Map(x), or Map(x) itself for an absolute mapping, x = the normalised value
//   (1 - it when inverted) clamped to [0, 1].
//
// Modulation is added on the normalised side (GetModulatedValue/Buffer): a
// context input counts as modulation only when the float just before its first
// sample (the marker the modulation matrix writes) is non-zero and not NaN. A
// NaN sum of value and modulation clamps to 0, in every read.
//
// Records never allocate after construction (the name aside) and never throw
// after construction; building a mapped record throws what CreatePotardMapping
// throws. Not thread-safe: the owner's thread reads, setters run between blocks.
class ModuleParam {
public:
    enum Kind : int32_t {
        kPassThrough = 0,
        kCustomMapping = 17,  // a mapping owned outside the record (table mappings)
        kStepped = 18,
    };
    enum State : int32_t {
        kBothCurrent = 0,
        kNormalizedNewer = 1,
        kPlainNewer = 2,
    };

    // Pass-through record (plain == normalised), 0 at start.
    explicit ModuleParam(std::string name);
    // Stepped record: `count` values start, start + step, ...; plain = start.
    ModuleParam(std::string name, uint32_t count, float start, float step);
    // Mapped record through CreatePotardMapping(kind, min, max, curve, curve2);
    // normalised 0, plain = the mapping of 0 (min, or max when reversed or
    // inverted; both counted as current).
    ModuleParam(std::string name, uint32_t kind, bool inverted, float min, float max, float curve, float curve2);
    // Mapped record through a custom mapping owned by the caller (kind 17); the
    // range is the mapping's own.
    ModuleParam(std::string name, const MappingTools::IPotardMappingCustom* mapping, bool inverted);

    ModuleParam(const ModuleParam&) = default;
    ModuleParam(ModuleParam&&) noexcept = default;
    ModuleParam& operator=(const ModuleParam&) = default;
    ModuleParam& operator=(ModuleParam&&) noexcept = default;

    // Normalised value; recomputed from a newer plain value first.
    float GetNormalizedValue() noexcept {
        if (state == kPlainNewer) {
            normalised = kind == kPassThrough ? plain : PlainToNormalized(plain);
            state = kBothCurrent;
        }
        return normalised;
    }
    // Plain value; recomputed from a newer normalised value first.
    float GetValue() noexcept {
        if (state == kNormalizedNewer) {
            plain = kind == kPassThrough ? normalised : NormalizedToPlain(normalised);
            state = kBothCurrent;
        }
        return plain;
    }
    // The plain value without caching a conversion.
    float PeekValue() const noexcept { return state == kNormalizedNewer ? NormalizedToPlain(normalised) : plain; }

    // Plain value with the modulation of context input `input` added to the
    // normalised value (first sample of the block); not cached. An input
    // without modulation reads the cached plain value, inline.
    float GetModulatedValue(const ProcessContext& context, uint32_t input) noexcept {
        if (!IsModulationInput(context, input))
            return GetValue();
        return ModulatedValue(context.inputs[input][0]);
    }
    // Plain value of the normalised value plus `modulation` (clamped to [0, 1]).
    float ModulatedValue(float modulation) noexcept;
    // Per-sample plain values into out (context.numFrames floats): normalised +
    // modulation, clamped to [0, 1], mapped; or the plain value everywhere when
    // the input carries no modulation.
    void GetModulatedBuffer(const ProcessContext& context, uint32_t input, float* out) noexcept;
    // Normalised values to plain values, n of them (dst may equal src).
    void MapNormalizedBuffer(float* dst, const float* src, uint32_t n) const noexcept;

    float NormalizedToPlain(float n) const noexcept;
    float PlainToNormalized(float p) const noexcept;

    // Stores a normalised value and marks it newer. No clamping here: the
    // modules' setters clamp values that come from outside.
    void StoreNormalized(float v) noexcept {
        normalised = v;
        state = kNormalizedNewer;
    }
    void StorePlain(float v) noexcept {
        plain = v;
        state = kPlainNewer;
    }
    // Setter with change tracking, shared by every owner of records: a set flag
    // stays set; otherwise it is set when v differs from the current value (a
    // NaN on either side counts as equal). Returns the flag.
    bool SetNormalizedTracked(float v, uint8_t& changed) noexcept {
        if (!changed && Differs(v, GetNormalizedValue()))
            changed = 1;
        StoreNormalized(v);
        return changed != 0;
    }
    bool SetPlainTracked(float v, uint8_t& changed) noexcept {
        if (!changed && Differs(v, PeekValue()))
            changed = 1;
        StorePlain(v);
        return changed != 0;
    }

    // Retyping in place (containers' RedefineParameter, SetParameterStepCount);
    // both reset the normalised value to 0 and the plain value to what 0 maps
    // to.
    void Redefine(uint32_t kind, bool inverted, float min, float max, float curve, float curve2);
    void MakeStepped(uint32_t count, float start, float step) noexcept;

    // Default value set at declaration time, as the newer side.
    ModuleParam& WithDefaultPlain(float p) noexcept {
        StorePlain(p);
        return *this;
    }
    ModuleParam& WithDefaultNormalized(float n) noexcept {
        StoreNormalized(n);
        return *this;
    }

    // True when context input `input` carries modulation for this block.
    static bool IsModulationInput(const ProcessContext& context, uint32_t input) noexcept {
        if (input >= context.numInputs || !context.inputs)
            return false;
        const float* buffer = context.inputs[input];
        if (!buffer)
            return false;
        const float marker = buffer[-1];
        return marker != 0.0f && !std::isnan(marker);
    }

    // True when any of the listed context inputs carries modulation.
    static bool AnyModulationInput(const ProcessContext& context, std::initializer_list<uint32_t> inputs) noexcept {
        if (!context.inputs)
            return false;
        for (const uint32_t input : inputs)
            if (IsModulationInput(context, input))
                return true;
        return false;
    }

    const std::string& GetName() const noexcept { return name; }
    int32_t GetKind() const noexcept { return kind; }
    const MappingTools::PotardMappingVariant& GetMapping() const noexcept { return mapping; }

    MappingTools::PotardMappingVariant mapping;
    std::string name;
    int32_t kind = kPassThrough;
    float stepCount = 2.0f;
    float step = 1.0f;
    float lo = 0.0f;
    float hi = 1.0f;
    float normalised = 0.0f;
    float plain = 0.0f;
    int32_t state = kBothCurrent;

private:
    static bool Differs(float a, float b) noexcept { return a != b && !std::isnan(a) && !std::isnan(b); }
    float SteppedPlain(float n) const noexcept {
        const float k = std::floor(n * stepCount);
        const float v = std::fmin(std::fabs(step) * k, hi - lo);
        return step >= 0.0f ? lo + v : hi - v;
    }
};

}  // namespace Quillon::dsp
