/*
 * Validates the range of the reciprocal knob and precomputes the two reciprocals that its Map,
 * Unmap and MapV work with.
 */
#include "basictools/math/mapping/InversePotardMapping.h"

#include "infra/CException.h"

namespace Quillon::MappingTools {

namespace {
// The source position the range errors report.
constexpr const char* kSourceFile = "basictools/math/mapping/InversePotardMapping.cpp";
constexpr int kCrossesZeroLine = 28;
constexpr int kNotIncreasingLine = 31;
}  // namespace

InversePotardMapping::InversePotardMapping(float min, float max)
    : min_(min), invMax_(1.0f / max), max_(max), invMin_(1.0f / min) {
    const bool positive = min > 0.0f && max > 0.0f;
    const bool negative = min < 0.0f && max < 0.0f;
    // A range such as 0..1 or -1..1 fails both tests, as does one with a NaN bound.
    if (!positive && !negative)
        throw CException("Inverse Mapping range should not cross 0 value", kSourceFile, kCrossesZeroLine);
    // Equal bounds are refused too, since Map divides by max - min.
    if (!(max > min))
        throw CException("Max value must be bigger than min value", kSourceFile, kNotIncreasingLine);
}

}  // namespace Quillon::MappingTools
