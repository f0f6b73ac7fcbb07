#pragma once
#include <cstdint>

namespace Quillon::MappingTools {

// Conversion between a normalised knob position x in [0, 1] and a value, both
// ways. Most mappings yield a shape in [0, 1] that the parameter record scales to
// its range; absolute mappings (IsAbsolute) yield the parameter's units directly.
// Map, Unmap and MapBuffer never allocate, lock or throw; construction may throw.
class IPotardMapping {
public:
    virtual ~IPotardMapping() = default;
    virtual float Map(float x) const = 0;
    virtual float Unmap(float y) const = 0;
    virtual float GetCurve() const { return 0.0f; }
    virtual float GetCurve2() const { return 0.0f; }
    // Map applied in place to every one of the n values.
    virtual void MapBuffer(float* values, uint32_t n) const {
        for (uint32_t i = 0; i < n; ++i)
            values[i] = Map(values[i]);
    }
    virtual bool IsAbsolute() const { return false; }
};

// A mapping owned outside the parameter record (the record keeps a pointer); it
// reports the range of its values itself.
class IPotardMappingCustom : public IPotardMapping {
public:
    virtual float GetMin() const = 0;
    virtual float GetMax() const = 0;
};

}  // namespace Quillon::MappingTools
