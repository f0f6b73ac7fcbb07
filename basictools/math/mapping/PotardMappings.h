#pragma once
#include <cmath>
#include <cstdint>

#include "basictools/math/mapping/IPotardMapping.h"
#include "basictools/math/Simd.h"

// The built-in knob mappings. Each one is a small object of floats that fits the
// 32-byte inline storage of a parameter record (checked in PotardMappingUtils).
//
// Buffer mapping: every class maps every value of a buffer exactly as Map does.
// The vectorised classes define MapV (four lanes through a simd back end) and
// derive MapBufferT<Ops> from VectorisedPotardMapping: groups of four through
// MapV, a tail of fewer than four values through the scalar Map.
// The vector exp/log are accurate to a few ulp, so the buffer and scalar results
// agree to float accuracy.
//
// Degenerate shapes are mapped to their limits instead of NaN/inf: an
// exponential curve of (almost) 0 is the straight line it tends to, and a
// variable centre or piecewise breakpoint at 0 or 1 collapses the empty segment.
namespace Quillon::MappingTools {

namespace detail {

// Groups of four through MapV, then the tail through the scalar Map.
template <class O, class Mapping>
inline void MapGroups(const Mapping& m, float* values, uint32_t n) noexcept {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4)
        O::Store(values + i, m.template MapV<O>(O::Load(values + i)));
    for (; i < n; ++i)
        values[i] = m.Map(values[i]);
}

// Below this magnitude an exponential curve is treated as the straight line it
// converges to (the second-order term k*x^2/2 is then under float resolution).
inline constexpr float kLinearCurveLimit = 1e-6f;

}  // namespace detail

// Base of the vectorised mappings: MapBuffer runs Derived::MapV over groups of
// four on the native back end; MapBufferT lets tests pick the back end.
template <class Derived>
class VectorisedPotardMapping : public IPotardMapping {
public:
    template <class O>
    void MapBufferT(float* values, uint32_t n) const noexcept {
        detail::MapGroups<O>(static_cast<const Derived&>(*this), values, n);
    }
    void MapBuffer(float* values, uint32_t n) const override { MapBufferT<simd::NativeOps>(values, n); }
};

class LinearPotardMapping final : public IPotardMapping {
public:
    float Map(float x) const override { return x; }
    float Unmap(float y) const override { return y; }
    void MapBuffer(float*, uint32_t) const override {}  // identity
};

class ReversePotardMapping final : public VectorisedPotardMapping<ReversePotardMapping> {
public:
    float Map(float x) const override { return 1.0f - x; }
    float Unmap(float y) const override { return 1.0f - y; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        return O::Sub(O::Set1(1.0f), x);
    }
};

// x^p.
class PolynomialPotardMapping final : public VectorisedPotardMapping<PolynomialPotardMapping> {
public:
    explicit PolynomialPotardMapping(float p) : p_(p), pow0_(std::pow(0.0f, p)) {}
    float Map(float x) const override { return std::pow(x, p_); }
    float Unmap(float y) const override { return std::pow(y, 1.0f / p_); }
    float GetCurve() const override { return p_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        return simd::PowNonNegative<O>(x, p_, pow0_);
    }

private:
    float p_;
    float pow0_;  // 0^p as std::pow gives it (1 for p = 0)
};

// 1 - (1 - x)^p.
class InvPolynomialPotardMapping final : public VectorisedPotardMapping<InvPolynomialPotardMapping> {
public:
    explicit InvPolynomialPotardMapping(float p) : p_(p), pow0_(std::pow(0.0f, p)) {}
    float Map(float x) const override { return 1.0f - std::pow(1.0f - x, p_); }
    float Unmap(float y) const override { return 1.0f - std::pow(1.0f - y, 1.0f / p_); }
    float GetCurve() const override { return p_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        const auto one = O::Set1(1.0f);
        return O::Sub(one, simd::PowNonNegative<O>(O::Sub(one, x), p_, pow0_));
    }

private:
    float p_;
    float pow0_;
};

// (e^(k x) - 1) * s with s = 1 / (e^k - 1), so 0 -> 0 and 1 -> 1. Computed with
// expm1/log1p so that small curves keep full precision.
class ExponentialPotardMapping final : public VectorisedPotardMapping<ExponentialPotardMapping> {
public:
    ExponentialPotardMapping(float k, float s) : k_(k), s_(s) {}
    explicit ExponentialPotardMapping(float k) : ExponentialPotardMapping(k, ScaleFor(k)) {}
    static float ScaleFor(float k) { return float(1.0 / std::expm1(double(k))); }

    float Map(float x) const override {
        if (IsStraight())
            return x;
        return std::expm1(k_ * x) * s_;
    }
    float Unmap(float y) const override {
        if (IsStraight())
            return y;
        return std::log1p(y / s_) / k_;
    }
    float GetCurve() const override { return k_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        if (IsStraight())
            return x;
        return O::Mul(simd::Expm1<O>(O::Mul(O::Set1(k_), x)), O::Set1(s_));
    }

private:
    bool IsStraight() const noexcept { return !(std::fabs(k_) >= detail::kLinearCurveLimit); }
    float k_;
    float s_;
};

// Exponential on each half around the centre 0.5 (x <= 0.5 takes the lower
// branch), so the knob is finest near the centre for k > 0.
class BipolarExpPotardMapping final : public VectorisedPotardMapping<BipolarExpPotardMapping> {
public:
    explicit BipolarExpPotardMapping(float k) : k_(k), s_(ExponentialPotardMapping::ScaleFor(k)) {}

    float Map(float x) const override {
        if (IsStraight())
            return x;
        if (x > 0.5f)
            return 0.5f + 0.5f * s_ * std::expm1(k_ * (2.0f * x - 1.0f));
        return 0.5f - 0.5f * s_ * std::expm1(k_ * (1.0f - 2.0f * x));
    }
    float Unmap(float y) const override {
        if (IsStraight())
            return y;
        if (y > 0.5f)
            return 0.5f + std::log1p((2.0f * y - 1.0f) / s_) * 0.5f / k_;
        return 0.5f - std::log1p((1.0f - 2.0f * y) / s_) * 0.5f / k_;
    }
    float GetCurve() const override { return k_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        if (IsStraight())
            return x;
        const auto upper = O::Gt(x, O::Set1(0.5f));
        const auto two = O::Set1(2.0f);
        const auto one = O::Set1(1.0f);
        const auto t = O::Select(upper, O::Sub(O::Mul(two, x), one), O::Sub(one, O::Mul(two, x)));
        const auto e = O::Mul(O::Mul(O::Set1(0.5f), O::Set1(s_)), simd::Expm1<O>(O::Mul(O::Set1(k_), t)));
        return O::Select(upper, O::Add(O::Set1(0.5f), e), O::Sub(O::Set1(0.5f), e));
    }

private:
    bool IsStraight() const noexcept { return !(std::fabs(k_) >= detail::kLinearCurveLimit); }
    float k_;
    float s_;
};

// 0.5 + 0.5 * sign(t) * |t|^p with t = 2x - 1. Buffer form: the scalar Map.
class BipolarPolynomialPotardMapping final : public IPotardMapping {
public:
    explicit BipolarPolynomialPotardMapping(float p) : p_(p) {}
    float Map(float x) const override { return Shape(2.0f * x - 1.0f, p_); }
    float Unmap(float y) const override { return Shape(2.0f * y - 1.0f, 1.0f / p_); }
    float GetCurve() const override { return p_; }

private:
    static float Shape(float t, float e) {
        const float sign = t > 0.0f ? 1.0f : (t < 0.0f ? -1.0f : 0.0f);
        return 0.5f + 0.5f * sign * std::pow(std::fabs(t), e);
    }
    float p_;
};

// Power curve on each side of a movable centre c: above c the curve bends
// towards 1 as 1 - ((1 - x) / (1 - c))^p, below it as (x / c)^p (x <= c lower).
// With c at 0 or 1 the empty side maps to c itself instead of dividing by 0.
class BipolarVariableCenterInvPowPotardMapping final
    : public VectorisedPotardMapping<BipolarVariableCenterInvPowPotardMapping> {
public:
    BipolarVariableCenterInvPowPotardMapping(float p, float c) : p_(p), c_(c), pow0_(std::pow(0.0f, p)) {}
    float Map(float x) const override { return Shape(x, p_); }
    float Unmap(float y) const override { return Shape(y, 1.0f / p_); }
    float GetCurve() const override { return p_; }
    float GetCurve2() const override { return c_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        const auto one = O::Set1(1.0f);
        const auto c = O::Set1(c_);
        const auto upper = O::Gt(x, c);
        // Denominators are replaced by 1 where their side is empty; those lanes
        // are overridden by c below.
        const float upDen = c_ < 1.0f ? 1.0f - c_ : 1.0f;
        const float loDen = c_ > 0.0f ? c_ : 1.0f;
        const auto base = O::Select(upper, O::Div(O::Sub(one, x), O::Set1(upDen)), O::Div(x, O::Set1(loDen)));
        const auto pw = simd::PowNonNegative<O>(O::Max(base, O::Set1(0.0f)), p_, pow0_);
        auto up = O::Add(c, O::Mul(O::Set1(1.0f - c_), O::Sub(one, pw)));
        auto lo = O::Mul(c, pw);
        if (!(c_ < 1.0f))
            up = c;
        if (!(c_ > 0.0f))
            lo = c;
        return O::Select(upper, up, lo);
    }

private:
    float Shape(float x, float e) const {
        if (x > c_)
            return c_ < 1.0f ? c_ + (1.0f - c_) * (1.0f - std::pow((1.0f - x) / (1.0f - c_), e)) : c_;
        return c_ > 0.0f ? c_ * std::pow(x / c_, e) : c_;
    }
    float p_;
    float c_;
    float pow0_;
};

// Envelope time: piecewise-linear through 21 points at x = 0, 0.05, ..., 1.
class EnveloppeTimeMapping final : public IPotardMapping {
public:
    static constexpr int kPoints = 21;
    static const float kTable[kPoints];
    float Map(float x) const override;
    float Unmap(float y) const override;
};

// Mixer time: piecewise-linear through 10 points at x = 0, 1/9, ..., 1.
class MixerTimeMapping final : public IPotardMapping {
public:
    static constexpr int kPoints = 10;
    static const float kTable[kPoints];
    float Map(float x) const override;
    float Unmap(float y) const override;
};

// Meter display: Map is a switch (1 only at x = 1); Unmap turns a level y in
// decades of 10^-3 into a segmented meter position.
class VuMeterMapping final : public IPotardMapping {
public:
    float Map(float x) const override { return x == 1.0f ? 1.0f : 0.0f; }
    float Unmap(float y) const override;
};

// Ratio knob with centre 1: 0 -> 1/a, 0.5 -> 1, 1 -> a (absolute).
class HarmonicMapping final : public VectorisedPotardMapping<HarmonicMapping> {
public:
    explicit HarmonicMapping(float a) : a_(a) {}
    float Map(float x) const override {
        if (x < 0.5f)
            return 1.0f / (2.0f * x * (1.0f - a_) + a_);
        if (x == 0.5f)
            return 1.0f;
        return (a_ - 1.0f) * (2.0f * x - 1.0f) + 1.0f;
    }
    float Unmap(float y) const override {
        if (y < 1.0f)
            return (1.0f / y - a_) / (2.0f - 2.0f * a_);
        if (y == 1.0f)
            return 0.5f;
        return (y - 1.0f) / (2.0f * a_ - 2.0f) + 0.5f;
    }
    float GetCurve() const override { return a_; }
    bool IsAbsolute() const override { return true; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        const auto one = O::Set1(1.0f);
        const auto half = O::Set1(0.5f);
        const auto a = O::Set1(a_);
        const auto lo = O::Div(one, O::Add(O::Mul(O::Mul(O::Set1(2.0f), x), O::Set1(1.0f - a_)), a));
        const auto hi = O::Add(O::Mul(O::Set1(a_ - 1.0f), O::Sub(O::Mul(O::Set1(2.0f), x), one)), one);
        return O::Select(O::Lt(x, half), lo, O::Select(O::Eq(x, half), one, hi));
    }

private:
    float a_;
};

// Two straight segments meeting at (0.75, c): the lower three quarters of the
// knob cover 0..c, the top quarter c..1.
class PiecewiseLinearPotardMapping final : public VectorisedPotardMapping<PiecewiseLinearPotardMapping> {
public:
    explicit PiecewiseLinearPotardMapping(float c) : c_(c) {}
    float Map(float x) const override {
        if (x >= 0.75f)
            return c_ + (1.0f - c_) * (4.0f * x - 3.0f);
        return x * 1.3333334f * c_;  // 1.3333334 = 1 / 0.75
    }
    float Unmap(float y) const override {
        float x;
        if (y >= c_)
            x = c_ < 1.0f ? 0.75f + 0.25f * (y - c_) / (1.0f - c_) : 0.75f;
        else
            x = c_ > 0.0f ? 0.75f * y / c_ : 0.0f;
        return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    }
    float GetCurve() const override { return c_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        const auto c = O::Set1(c_);
        const auto hi = O::Add(c, O::Mul(O::Set1(1.0f - c_), O::Sub(O::Mul(O::Set1(4.0f), x), O::Set1(3.0f))));
        const auto lo = O::Mul(O::Mul(x, O::Set1(1.3333334f)), c);
        return O::Select(O::Ge(x, O::Set1(0.75f)), hi, lo);
    }

private:
    float c_;
};

// Frequency over a span of semitones: f0 * 2^(x * span / 12) (absolute).
class SemiToneToFreqMapping final : public VectorisedPotardMapping<SemiToneToFreqMapping> {
public:
    SemiToneToFreqMapping(float f0, float span)
        : f0_(f0), span_(span), invTwelve_(1.0f / 12.0f), invF0_(1.0f / f0), invSpan_(1.0f / span) {}
    float Map(float x) const override { return f0_ * std::exp2(x * span_ * invTwelve_); }
    float Unmap(float y) const override { return 12.0f * std::log2(y * invF0_) * invSpan_; }
    float GetCurve() const override { return f0_; }
    float GetCurve2() const override { return span_ + 1.0f; }
    bool IsAbsolute() const override { return true; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        const float scale = span_ * invTwelve_ * 0.693147180559945309f;  // ln 2
        return O::Mul(O::Set1(f0_), simd::Exp<O>(O::Mul(x, O::Set1(scale))));
    }

private:
    float f0_;
    float span_;
    float invTwelve_;
    float invF0_;
    float invSpan_;
};

}  // namespace Quillon::MappingTools
