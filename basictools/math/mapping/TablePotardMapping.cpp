/*
 * Interpolates linearly in a table checked at construction to turn a knob position into a value,
 * and inverts that by binary search; the strict order keeps the inverse unique.
 */
#include "basictools/math/mapping/TablePotardMapping.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Quillon::MappingTools {

TablePotardMapping::TablePotardMapping(std::vector<float>&& table) : table_(std::move(table)) {
    if (table_.empty())
        throw std::invalid_argument("TablePotardMapping: empty table.");
    for (size_t i = 1; i < table_.size(); ++i)
        if (!(table_[i] > table_[i - 1]))
            throw std::invalid_argument("TablePotardMapping: table is not striclty increasing.");
    // Must follow the order check, which the repeated point would fail.
    table_.push_back(table_.back());
}

float TablePotardMapping::Map(float x) const {
    const float clamped = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;  // NaN -> 0
    const float a = float(GetPointCount() - 1) * clamped;
    const uint32_t i = uint32_t(a);
    // Points {0, 10, 40} at x = 0.75: a = 1.5, i = 1, giving 10 + 30 * 0.5 = 25.
    return table_[i] + (table_[i + 1] - table_[i]) * (a - float(i));
}

float TablePotardMapping::Unmap(float y) const {
    const uint32_t n = GetPointCount();
    const auto first = table_.begin();
    const auto it = std::lower_bound(first, first + n, y);
    if (it == first)
        return 0.0f;
    if (it == first + n)
        return std::numeric_limits<float>::infinity();
    const size_t j = size_t(it - first);
    // Here j is at least 1, so n is at least 2 and neither divisor is zero. With {0, 10, 40}, y =
    // 25 gives j = 2 and (1 + 15 / 30) / 2 = 0.75.
    return (float(j - 1) + (y - table_[j - 1]) / (table_[j] - table_[j - 1])) / float(n - 1);
}

void TablePotardMapping::MapBuffer(float* values, uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i)
        values[i] = Map(values[i]);
}

}  // namespace Quillon::MappingTools
