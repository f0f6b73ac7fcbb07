#pragma once
#include <cstddef>
#include <cstdint>

#include "basictools/math/mapping/IPotardMapping.h"

namespace Quillon::MappingTools {

// Holder of one knob mapping, stored inline (no heap) for the built-in kinds and
// by pointer, not owned, for custom mappings. It also carries the output range
// [min, max] that the parameter record scales a non-absolute shape to, and the
// inverted flag of the knob.
//
// Variant index: 0 empty, 1..15 the built-in classes (1 Linear, 2 Reverse,
// 3 Polynomial, 4 InvPolynomial, 5 Exponential, 6 BipolarExp,
// 7 BipolarPolynomial, 8 BipolarVariableCenterInvPow, 9 EnveloppeTime,
// 10 MixerTime, 11 VuMeter, 12 Harmonic, 13 PiecewiseLinear, 14 Inverse,
// 15 SemiToneToFreq), 16 custom. A default-constructed or moved-from holder
// holds the linear mapping over 0..1.
class PotardMappingVariant {
public:
    static constexpr size_t kStorageBytes = 32;
    static constexpr int32_t kIndexEmpty = 0;
    static constexpr int32_t kIndexLinear = 1;
    static constexpr int32_t kIndexCustom = 16;

    PotardMappingVariant() noexcept;
    PotardMappingVariant(const PotardMappingVariant& other) noexcept;
    PotardMappingVariant(PotardMappingVariant&& other) noexcept;
    PotardMappingVariant& operator=(const PotardMappingVariant& other) noexcept;
    PotardMappingVariant& operator=(PotardMappingVariant&& other) noexcept;
    ~PotardMappingVariant();

    const IPotardMapping& Get() const noexcept { return *active_; }
    float Map(float x) const { return active_->Map(x); }
    float Unmap(float y) const { return active_->Unmap(y); }
    void MapBuffer(float* values, uint32_t n) const { active_->MapBuffer(values, n); }

    int32_t GetIndex() const noexcept { return index_; }
    float GetMin() const noexcept { return min_; }
    float GetMax() const noexcept { return max_; }
    bool IsAbsolute() const noexcept { return isAbsolute_ != 0; }
    bool IsInverted() const noexcept { return inverted_ != 0; }
    int32_t GetId() const noexcept { return id_; }

    void SetRange(float min, float max) noexcept {
        min_ = min;
        max_ = max;
    }
    void SetInverted(bool inverted) noexcept { inverted_ = inverted ? 1 : 0; }
    // Points at a mapping owned elsewhere (which must outlive this holder); the
    // range becomes the mapping's own [GetMin, GetMax].
    void SetCustom(const IPotardMappingCustom* mapping) noexcept;

private:
    friend void CreatePotardMapping(PotardMappingVariant&, uint32_t, int32_t, float, float, float, float);
    void Destroy() noexcept;
    void ResetToLinear() noexcept;
    void CopyFrom(const PotardMappingVariant& other) noexcept;
    void* Storage() noexcept { return storage_; }

    const IPotardMapping* active_ = nullptr;
    int32_t index_ = kIndexEmpty;
    alignas(8) unsigned char storage_[kStorageBytes];
    float min_ = 0.0f;
    float max_ = 1.0f;
    int32_t id_ = -1;
    int32_t id2_ = -1;  // second identifier; kept equal to id_, read by nothing
    uint8_t isAbsolute_ = 0;
    uint8_t inverted_ = 0;
};

// Builds the mapping of `kind` in out (replacing what it held): range [min, max],
// both identifiers = id, not inverted, IsAbsolute taken from the mapping; kind 0
// is the linear mapping with its range forced to 0..1. Kinds and their shape
// arguments:
//   0, 1 linear; 2 polynomial (p = curve); 3 inverse polynomial (p = curve);
//   4 exponential (k = curve); 5 bipolar exponential (k = curve);
//   6 bipolar polynomial (p = curve); 7 variable-centre power (p = curve,
//   centre = curve2); 8 exponential with fixed k = 4.4294891; 9 envelope time;
//   10 mixer time; 11 VU meter; 12 harmonic (a = curve); 13 reverse;
//   14 piecewise linear (breakpoint value = curve); 15 inverse over min..max;
//   16 semitones to frequency (f0 = curve, span = curve2 - 1 semitones).
// Throws Quillon::CException "Potard Mapping not found." for a kind above 16 and
// the inverse mapping's range errors; out then holds the linear mapping.
void CreatePotardMapping(PotardMappingVariant& out, uint32_t kind, int32_t id, float min, float max, float curve,
                         float curve2);

}  // namespace Quillon::MappingTools
