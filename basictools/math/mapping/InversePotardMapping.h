#pragma once
#include "basictools/math/mapping/PotardMappings.h"

namespace Quillon::MappingTools {

// Reciprocal knob: the record value v = min + (max - min) * Map(x) satisfies
// 1/v = 1/max + (1/min - 1/max) * x, so x = 0 gives max and x = 1 gives min, and
// equal knob steps are equal steps of 1/v (a period knob shown as a frequency).
// The range must lie on one side of 0 and be increasing (checked at
// construction, which throws Quillon::CException otherwise).
class InversePotardMapping final : public VectorisedPotardMapping<InversePotardMapping> {
public:
    InversePotardMapping(float min, float max);

    float Map(float x) const override { return (1.0f / ((invMin_ - invMax_) * x + invMax_) - min_) / (max_ - min_); }
    float Unmap(float y) const override { return (1.0f / ((max_ - min_) * y + min_) - invMax_) / (invMin_ - invMax_); }
    float GetCurve() const override { return min_; }
    float GetCurve2() const override { return max_; }
    template <class O>
    typename O::V MapV(typename O::V x) const noexcept {
        const auto r = O::Div(O::Set1(1.0f), O::Add(O::Mul(O::Set1(invMin_ - invMax_), x), O::Set1(invMax_)));
        return O::Div(O::Sub(r, O::Set1(min_)), O::Set1(max_ - min_));
    }

private:
    float min_;
    float invMax_;
    float max_;
    float invMin_;
};

}  // namespace Quillon::MappingTools
