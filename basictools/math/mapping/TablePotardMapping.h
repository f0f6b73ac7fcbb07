#pragma once
#include <cstdint>
#include <vector>

#include "basictools/math/mapping/IPotardMapping.h"

namespace Quillon::MappingTools {

// Piecewise-linear mapping through N strictly increasing points spread evenly
// over the knob (absolute: the points are the parameter's values). The last
// point is stored twice so that x = 1 interpolates inside the table. Owned by
// the module that built it; parameter records point at it (custom mapping).
// Map clamps x to [0, 1] (a NaN counts as 0) so that no value reads outside the
// table. Unmap of a value above the last point gives +infinity, which the
// parameter record clamps to 1.
class TablePotardMapping final : public IPotardMappingCustom {
public:
    // Throws std::invalid_argument for an empty or not strictly increasing table.
    explicit TablePotardMapping(std::vector<float>&& table);

    float Map(float x) const override;
    float Unmap(float y) const override;
    void MapBuffer(float* values, uint32_t n) const override;
    bool IsAbsolute() const override { return true; }
    float GetMin() const override { return table_.front(); }
    float GetMax() const override { return table_[table_.size() - 2]; }

    uint32_t GetPointCount() const noexcept { return uint32_t(table_.size() - 1); }

private:
    std::vector<float> table_;  // N points + the repeated last point
};

}  // namespace Quillon::MappingTools
