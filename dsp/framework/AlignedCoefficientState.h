#pragma once
#include <cstdint>

namespace Quillon::dsp {

// The value the modulation matrix writes into the float before a routed
// destination buffer; ModuleParam::IsModulationInput accepts any non-zero one.
inline constexpr float kModulationMarker = 1.23456f;

// A one-sample modulation input owned by the module that feeds it: a 16-byte
// aligned block of floats, all 0 but the marker in element 3, so that a pointer
// to element 4 is a context input that counts as modulated and whose first
// sample is element 4. Modules use it to hand a child an offset on one of its
// parameters through the child's ordinary modulated-value path (for example
// keyboard and velocity offsets on envelope times), without extra parameters.
//
// Held by value (no heap), so the owner stays copyable; Input() is recomputed
// from the object's own address, never stored across a copy. Reading or
// writing the value neither allocates nor locks.
class AlignedCoefficientState {
public:
    AlignedCoefficientState() noexcept = default;

    // Pointer for a context's input array.
    const float* Input() const noexcept { return block_ + 4; }
    void Set(float value) noexcept { block_[4] = value; }
    float Get() const noexcept { return block_[4]; }

private:
    // Eight floats keep the object a whole number of 16-byte groups; only the
    // first five are the input's (marker at 3, value at 4).
    alignas(16) float block_[8] = {0.0f, 0.0f, 0.0f, kModulationMarker, 0.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace Quillon::dsp
