// Member definitions of ModulationsBase, included by the file that
// instantiates the matrix (ModulationMatrix.cpp).
#pragma once
#include <algorithm>
#include <cmath>

#include "modulation/FastExp.h"
#include "modulation/ModulationsBase.h"

namespace Quillon::dsp {

namespace modulation_detail {

// Normalised knob position to plain value through a mapping holder, as a
// parameter record computes it: inverted first, clamped to [0, 1], mapped,
// scaled to the holder's range unless the mapping is absolute.
inline float MapNormalized(const MappingTools::PotardMappingVariant& m, float x) noexcept {
    float y = m.IsInverted() ? 1.0f - x : x;
    y = std::clamp(y, 0.0f, 1.0f);
    const float v = m.Map(y);
    return m.IsAbsolute() ? v : m.GetMin() + (m.GetMax() - m.GetMin()) * v;
}

// The way back: plain value to a knob position in [0, 1].
inline float UnmapPlain(const MappingTools::PotardMappingVariant& m, float v) noexcept {
    if (!m.IsAbsolute()) {
        const float lo = std::min(m.GetMin(), m.GetMax());
        const float hi = std::max(m.GetMin(), m.GetMax());
        const float span = m.GetMax() - m.GetMin();
        v = span == 0.0f ? 0.0f : (std::clamp(v, lo, hi) - m.GetMin()) / span;
    }
    float y = m.Unmap(v);
    if (m.IsInverted())
        y = 1.0f - y;
    return std::clamp(y, 0.0f, 1.0f);
}

// Curve factor 1 / (e^k - 1) with the same fast exponential (and the same
// product k x log2e) as the evaluation kernel.
inline float CurveFactor(float k) noexcept { return 1.0f / (FastExp2(k * kLog2e) - 1.0f); }

}  // namespace modulation_detail

template <uint32_t S, uint32_t D, class P>
ModulationsBase<S, D, P>::ModulationsBase(std::string moduleName, const SourceSet& defaultChangedSources)
    : Module(std::move(moduleName), 0, 0), changedSources_(defaultChangedSources),
      defaultChangedSources_(defaultChangedSources), activated_(std::make_unique<AtomicBitSet<D>[]>(S)),
      assigned_(std::make_unique<AtomicBitSet<D>[]>(S)), feeding_(std::make_unique<AtomicBitSet<S>[]>(D)),
      amounts_(std::make_unique<std::atomic<float>[]>(kNumPairs)),
      effective_(std::make_unique<std::atomic<float>[]>(kNumPairs)),
      curves_(std::make_unique<CurveRecord[]>(kNumPairs)) {
    for (uint32_t s = 0; s < S; ++s)
        activated_[s].Store(DestinationSet::All());
    // Amounts: linear over -1..+1; curves: linear over -20..+20 until the
    // owner installs its own mapping (SetCurveMapping). Id -1: no identifier.
    MappingTools::CreatePotardMapping(amountMapping_, 1, -1, -1.0f, 1.0f, 0.0f, 0.0f);
    MappingTools::CreatePotardMapping(curveMapping_, 1, -1, -20.0f, 20.0f, 0.0f, 0.0f);
}

template <uint32_t S, uint32_t D, class P>
bool ModulationsBase<S, D, P>::SetParameter(uint32_t id, float normalised) {
    if (std::isnan(normalised))
        return false;
    if (id < kFirstActivationId)
        SetAmount(id, modulation_detail::MapNormalized(amountMapping_, normalised));
    else if (id < kFirstCurveId)
        SetActivated(id - kFirstActivationId, normalised > 0.5f);
    else if (id < kNumParameters)
        SetCurve(id - kFirstCurveId, modulation_detail::MapNormalized(curveMapping_, normalised));
    return true;
}

template <uint32_t S, uint32_t D, class P>
bool ModulationsBase<S, D, P>::SetParameterPlain(uint32_t id, float plain) {
    if (!std::isfinite(plain))
        return false;
    if (id < kFirstActivationId)
        SetAmount(id, plain);
    else if (id < kFirstCurveId)
        SetActivated(id - kFirstActivationId, plain > 0.5f);
    else if (id < kNumParameters)
        SetCurve(id - kFirstCurveId, plain);
    return true;
}

template <uint32_t S, uint32_t D, class P>
float ModulationsBase<S, D, P>::GetParameter(uint32_t id) {
    if (id < kFirstActivationId)
        return modulation_detail::UnmapPlain(amountMapping_, amounts_[id].load(std::memory_order_relaxed));
    if (id < kFirstCurveId) {
        const uint32_t p = id - kFirstActivationId;
        return activated_[p % S].Test(p / S) ? 1.0f : 0.0f;
    }
    if (id < kNumParameters)
        return modulation_detail::UnmapPlain(curveMapping_,
                                             curves_[id - kFirstCurveId].curve.load(std::memory_order_relaxed));
    return 0.0f;
}

template <uint32_t S, uint32_t D, class P>
float ModulationsBase<S, D, P>::GetParameterValue(uint32_t id) const noexcept {
    if (id < kFirstActivationId)
        return amounts_[id].load(std::memory_order_relaxed);
    if (id < kFirstCurveId) {
        const uint32_t p = id - kFirstActivationId;
        return activated_[p % S].Test(p / S) ? 1.0f : 0.0f;
    }
    if (id < kNumParameters)
        return curves_[id - kFirstCurveId].curve.load(std::memory_order_relaxed);
    return 0.0f;
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::GetParameterName(uint32_t id, ParameterNameSink& out) {
    if (id >= kNumParameters)
        return;
    const uint32_t block = id / kNumPairs;
    const uint32_t p = id - block * kNumPairs;
    const uint32_t d = p / S;
    const uint32_t s = p - d * S;
    if (!name.empty()) {
        out.Append(name);
        out.Append("_", 1);
    }
    AppendDestinationName(d, out);
    out.Append("_", 1);
    AppendSourceName(s, out);
    static constexpr const char* kSuffix[] = {"_Amount", "_Activated", "_RemapCurve"};
    out.Append(kSuffix[block]);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::AppendSourceName(uint32_t source, ParameterNameSink& out) {
    out.Append("Src", 3);
    out.AppendNumber(uint64_t(source) + 1);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::AppendDestinationName(uint32_t destination, ParameterNameSink& out) {
    out.Append("Dst", 3);
    out.AppendNumber(uint64_t(destination) + 1);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::SetAmount(uint32_t pair, float amount) noexcept {
    if (amount == amounts_[pair].load(std::memory_order_relaxed))
        return;
    amounts_[pair].store(amount, std::memory_order_relaxed);
    const uint32_t d = pair / S;
    const uint32_t s = pair - d * S;
    Refresh(s, d, activated_[s].Test(d) ? amount : 0.0f);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::SetActivated(uint32_t pair, bool on) noexcept {
    const uint32_t d = pair / S;
    const uint32_t s = pair - d * S;
    // The set's own read-modify-write tells whether this call flipped it.
    const bool flipped = on ? activated_[s].Set(d) : activated_[s].Clear(d);
    if (!flipped)
        return;
    Refresh(s, d, on ? amounts_[pair].load(std::memory_order_relaxed) : 0.0f);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::SetCurve(uint32_t pair, float curve) noexcept {
    CurveRecord& r = curves_[pair];
    if (curve == r.curve.load(std::memory_order_relaxed))
        return;
    const float k = std::fabs(curve) > kStraightCurve ? curve : 0.0f;
    // Factor first: an evaluation that sees the new curve also sees its factor
    // (both are relaxed; the dirty mark below re-runs the evaluation anyway).
    if (k != 0.0f)
        r.factor.store(modulation_detail::CurveFactor(k), std::memory_order_relaxed);
    r.curve.store(k, std::memory_order_release);
    dirty_.Set(pair / S);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::Refresh(uint32_t s, uint32_t d, float effective) noexcept {
    effective_[PairIndex(s, d)].store(effective, std::memory_order_relaxed);
    const bool assigned = effective != 0.0f;
    const bool flipped = assigned ? assigned_[s].Set(d) : assigned_[s].Clear(d);
    if (flipped) {
        feeding_[d].Assign(s, assigned);
        for (ModulationsListener* l : listeners_)
            l->OnModulationAssigned(s, d, assigned);
    }
    dirty_.Set(d);
}

template <uint32_t S, uint32_t D, class P>
typename ModulationsBase<S, D, P>::DestinationSet ModulationsBase<S, D, P>::GetModulatedDestinations() const noexcept {
    DestinationSet any;
    for (uint32_t s = 0; s < S; ++s)
        assigned_[s].OrInto(any);
    return any;
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::AddListener(ModulationsListener* listener) {
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::SetCurveMapping(const MappingTools::PotardMappingVariant& mapping) {
    curveMapping_ = mapping;
    curveMapping_.SetInverted(false);
    const float lo = std::min(curveMapping_.GetMin(), curveMapping_.GetMax());
    const float hi = std::max(curveMapping_.GetMin(), curveMapping_.GetMax());
    for (uint32_t p = 0; p < kNumPairs; ++p) {
        const float k = curves_[p].curve.load(std::memory_order_relaxed);
        if (k >= lo && k <= hi)
            continue;
        const float clamped = std::clamp(k, lo, hi);
        const float stored = std::fabs(clamped) > kStraightCurve ? clamped : 0.0f;
        if (stored != 0.0f)
            curves_[p].factor.store(modulation_detail::CurveFactor(stored), std::memory_order_relaxed);
        curves_[p].curve.store(stored, std::memory_order_relaxed);
        dirty_.Set(p / S);
    }
}

template <uint32_t S, uint32_t D, class P>
float ModulationsBase<S, D, P>::EvaluateDestination(uint32_t destination, const float* const* row) const noexcept {
    const std::atomic<float>* amounts = &effective_[size_t(destination) * S];
    const CurveRecord* curves = &curves_[size_t(destination) * S];
    float sum = 0.0f;
    feeding_[destination].Load().ForEach([&](uint32_t s) {
        const float a = amounts[s].load(std::memory_order_relaxed);
        if (a == 0.0f || a != a)  // switched off meanwhile (a NaN amount counts as none)
            return;
        const float x = row[s][0];
        const float k = curves[s].curve.load(std::memory_order_acquire);
        float r = x;
        if (k != 0.0f)
            r = (FastExp2((k * kLog2e) * x) - 1.0f) * curves[s].factor.load(std::memory_order_relaxed);
        sum = sum + r * a;
    });
    return sum;
}

template <uint32_t S, uint32_t D, class P>
void ModulationsBase<S, D, P>::EvaluateDestination4(uint32_t destination, const float* const* const rows[4],
                                                    float out[4]) const noexcept {
    using O = simd::NativeOps;
    using V = O::V;
    const std::atomic<float>* amounts = &effective_[size_t(destination) * S];
    const CurveRecord* curves = &curves_[size_t(destination) * S];
    V sum = O::Set1(0.0f);
    feeding_[destination].Load().ForEach([&](uint32_t s) {
        const float a = amounts[s].load(std::memory_order_relaxed);
        if (a == 0.0f || a != a)
            return;
        const float xs[4] = {rows[0][s][0], rows[1][s][0], rows[2][s][0], rows[3][s][0]};
        const V x = O::Load(xs);
        const float k = curves[s].curve.load(std::memory_order_acquire);
        V r = x;
        if (k != 0.0f) {
            const V e = FastExp2Lanes<O>(O::Mul(O::Set1(k * kLog2e), x));
            r = O::Mul(O::Sub(e, O::Set1(1.0f)), O::Set1(curves[s].factor.load(std::memory_order_relaxed)));
        }
        sum = O::Add(sum, O::Mul(r, O::Set1(a)));
    });
    O::Store(out, sum);
}

template <uint32_t S, uint32_t D, class P>
bool ModulationsBase<S, D, P>::Process(const ProcessContext& context) {
    // The dirty set is taken in one exchange per word: a setter's mark that
    // arrives meanwhile is either in this request or stays for the next block.
    DestinationSet request = dirty_.Exchange(DestinationSet{});
    if (!request.Empty())
        MarkAssignedDestinations(request);
    const SourceSet changed = changedSources_.Exchange(defaultChangedSources_);
    changed.ForEach([&](uint32_t s) { assigned_[s].OrInto(request); });
    OnChangedSources(changed);
    if (context.numFrames != lastFrameCount_)
        request = DestinationSet::All();
    ComputeDestinations(request, context.numFrames);
    lastFrameCount_ = context.numFrames;
    return true;
}

}  // namespace Quillon::dsp
