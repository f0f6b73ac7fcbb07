/*
 * Converts a parameter between its normalised and plain sides, one value at a time or over a
 * block. Both directions branch on the record's kind first, so the mapping object is consulted
 * only for mapped records. Modulation is added to the normalised side, clamped, and only then
 * mapped, so it follows the knob's curve. Setters elsewhere leave one side stale, so code here
 * refreshes the normalised value through its getter before using the field directly.
 */
#include "dsp/framework/ModuleParam.h"

#include <algorithm>
#include <cstring>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

namespace {
// NaN reads as 0, as in the four-lane clamps (max takes the second operand when
// either is NaN): a NaN modulation sample must not reach a module's smoothers
// or filter state, which would keep it for good.
inline float Clamp01(float x) noexcept { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
}  // namespace

ModuleParam::ModuleParam(std::string paramName) : name(std::move(paramName)) {}

ModuleParam::ModuleParam(std::string paramName, uint32_t count, float start, float stepSize)
    : name(std::move(paramName)), kind(kStepped), stepCount(float(count)), step(stepSize) {
    // The last value, not one past it: 4 values from 3 by -1 end at 0, giving lo 0, hi 3 and plain
    // 3.
    const float end = start + (float(count) - 1.0f) * stepSize;
    lo = stepSize >= 0.0f ? start : end;
    hi = stepSize >= 0.0f ? end : start;
    plain = start;
}

ModuleParam::ModuleParam(std::string paramName, uint32_t mappingKind, bool inverted, float min, float max, float curve,
                         float curve2)
    : name(std::move(paramName)) {
    Redefine(mappingKind, inverted, min, max, curve, curve2);
}

ModuleParam::ModuleParam(std::string paramName, const MappingTools::IPotardMappingCustom* custom, bool inverted)
    : name(std::move(paramName)), kind(kCustomMapping) {
    // The custom mapping must be set before its range is read below.
    mapping.SetCustom(custom);
    mapping.SetInverted(inverted);
    lo = mapping.GetMin();
    hi = mapping.GetMax();
    plain = custom->Map(inverted ? 1.0f : 0.0f);
}

void ModuleParam::Redefine(uint32_t mappingKind, bool inverted, float min, float max, float curve, float curve2) {
    // Built aside, so if creation throws, the record keeps its old mapping and fields.
    MappingTools::PotardMappingVariant fresh;
    MappingTools::CreatePotardMapping(fresh, mappingKind, -1, min, max, curve, curve2);
    fresh.SetInverted(inverted);
    mapping = std::move(fresh);
    kind = int32_t(mappingKind);
    stepCount = 2.0f;
    step = 1.0f;
    lo = min;
    hi = max;
    normalised = 0.0f;
    // The plain value the knob's bottom maps to (the top of the range for a
    // reverse or inverted mapping), so a fresh record reads as it would after
    // its normalised value was saved and restored.
    plain = NormalizedToPlain(0.0f);
    state = kBothCurrent;
}

// Leaves the old mapping in place, since the conversions test for the stepped kind before they
// reach it.
void ModuleParam::MakeStepped(uint32_t count, float start, float stepSize) noexcept {
    kind = kStepped;
    stepCount = float(count);
    step = stepSize;
    const float end = start + (float(count) - 1.0f) * stepSize;
    lo = std::min(start, end);
    hi = std::max(start, end);
    normalised = 0.0f;
    plain = lo;
    state = kBothCurrent;
}

float ModuleParam::NormalizedToPlain(float n) const noexcept {
    if (kind == kPassThrough)
        return n;
    if (kind == kStepped)
        return SteppedPlain(n);
    // Inversion comes before the clamp, so a NaN still ends at 0 here rather than at 1.
    const float x = Clamp01(mapping.IsInverted() ? 1.0f - n : n);
    const float m = mapping.Map(x);
    if (mapping.IsAbsolute())
        return m;
    // A relative mapping yields a fraction of the range: with -60 to 6, a result of 0.5 becomes
    // -27.
    return mapping.GetMin() + (mapping.GetMax() - mapping.GetMin()) * m;
}

float ModuleParam::PlainToNormalized(float p) const noexcept {
    if (kind == kPassThrough)
        return p;
    if (kind == kStepped) {
        // A one-value record has no span to divide by: it always sits at 0.
        if (!(hi != lo))
            return 0.0f;
        return step < 0.0f ? (hi - p) / (hi - lo) : (p - lo) / (hi - lo);
    }
    float x;
    if (mapping.IsAbsolute()) {
        x = p;
    } else {
        const float min = mapping.GetMin();
        const float max = mapping.GetMax();
        // An empty range would divide by zero. The clamp sorts its bounds because min may exceed
        // max: from 10 down to 0, plain 4 gives (4 - 10) / (0 - 10) = 0.6.
        if (max == min)
            x = 0.0f;
        else
            x = (std::clamp(p, std::min(min, max), std::max(min, max)) - min) / (max - min);
    }
    // Undoes the forward steps in reverse order: curve first, then inversion.
    float u = mapping.Unmap(x);
    if (mapping.IsInverted())
        u = 1.0f - u;
    return Clamp01(u);
}

float ModuleParam::ModulatedValue(float modulation) noexcept {
    return NormalizedToPlain(Clamp01(GetNormalizedValue() + modulation));
}

void ModuleParam::GetModulatedBuffer(const ProcessContext& context, uint32_t input, float* out) noexcept {
    const uint32_t frames = context.numFrames;
    if (!IsModulationInput(context, input)) {
        std::fill(out, out + frames, GetValue());
        return;
    }
    using O = simd::NativeOps;
    const float* mod = context.inputs[input];
    // This read also brings the normalised field up to date, which the scalar tail below relies
    // on.
    const auto base = O::Set1(GetNormalizedValue());
    const auto zero = O::Set1(0.0f);
    const auto one = O::Set1(1.0f);
    uint32_t i = 0;
    // Whole groups of four only; with 10 frames, the last two go to the scalar loop.
    for (; i + 4 <= frames; i += 4)
        O::Store(out + i, O::Min(O::Max(O::Add(O::Load(mod + i), base), zero), one));
    for (; i < frames; ++i)
        out[i] = Clamp01(mod[i] + normalised);
    // Maps in place, so out needs no scratch buffer.
    MapNormalizedBuffer(out, out, frames);
}

void ModuleParam::MapNormalizedBuffer(float* dst, const float* src, uint32_t n) const noexcept {
    // Copied as is, without the clamp that mapped records get.
    if (kind == kPassThrough) {
        if (dst != src)
            std::memmove(dst, src, size_t(n) * sizeof(float));
        return;
    }
    if (kind == kStepped) {
        for (uint32_t i = 0; i < n; ++i)
            dst[i] = SteppedPlain(src[i]);
        return;
    }
    using O = simd::NativeOps;
    const auto zero = O::Set1(0.0f);
    const auto one = O::Set1(1.0f);
    const bool inverted = mapping.IsInverted();
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        auto x = O::Load(src + i);
        if (inverted)
            x = O::Sub(one, x);
        O::Store(dst + i, O::Min(O::Max(x, zero), one));
    }
    for (; i < n; ++i)
        dst[i] = Clamp01(inverted ? 1.0f - src[i] : src[i]);
    // The curve runs on values already inverted and clamped to [0, 1].
    mapping.MapBuffer(dst, n);
    // An absolute mapping has already produced plain values; scaling them again would be wrong.
    if (mapping.IsAbsolute())
        return;
    const auto min = O::Set1(mapping.GetMin());
    const auto span = O::Set1(mapping.GetMax() - mapping.GetMin());
    for (i = 0; i + 4 <= n; i += 4)
        O::Store(dst + i, O::Add(min, O::Mul(span, O::Load(dst + i))));
    for (; i < n; ++i)
        dst[i] = mapping.GetMin() + (mapping.GetMax() - mapping.GetMin()) * dst[i];
}

}  // namespace Quillon::dsp
