#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/Generator.h"

namespace Quillon::dsp {

// Looping random sequence from a rotating shift register. At every new cycle of
// the generator base (at most one step per computed block) the low E = "Bits"
// bits of a 32-bit register rotate left by one; the bit that wraps round from
// bit E - 1 to bit 0 is inverted with probability "Flip". The window read as a
// fraction, window / (2^E - 1), is the output (0..1). "Flip" 0 locks the loop
// (period E steps), "Flip" 1 inverts every recycled bit (period 2E, the second
// half the complements of the first). Bits above the window keep their values
// and rejoin the loop when "Bits" grows.
//
// The register is filled once, at construction (or by Seed), from 32 draws of a
// private xorshift32 state: a reset or retrigger restarts only the clock phase,
// so a locked loop survives voice starts, transport starts and host resets. A
// seed of 0 asks for a self-chosen one (MakeSeed); a non-zero seed is used as
// given. The mask for 32 bits is computed in 64-bit arithmetic.
//
// Inputs: 0 rate modulation (once per block), 1 modulation of "Flip", 2 of
// "Bits". Output 0: the value over the computed samples. "GateOut" (written as
// a plain value, not marked changed) reads 1 while the clock phase is below 0.5.
//
// Audio thread: UpdateParameters and Process neither allocate, lock nor throw.
class Turing : public IGenerator {
public:
    enum Param : uint32_t {
        kFlip = kNumGeneratorParams,  // probability that the recycled bit is inverted
        kBits,                        // loop length in bits, 1..32
        kGateOut,                     // written: 1 for the first half of each clock cycle
        kNumParams
    };
    static constexpr uint32_t kRateInput = 0;
    static constexpr uint32_t kFlipInput = 1;
    static constexpr uint32_t kBitsInput = 2;

    explicit Turing(const std::string& name, uint32_t seed = 0);

    bool Process(const ProcessContext& context) override;
    bool Generate(const ProcessContext& context) override;

    // Re-seeds the random state (0: self-chosen) and refills the register from it,
    // as construction does.
    void Seed(uint32_t seed) noexcept;
    uint32_t GetRegister() const noexcept { return shiftRegister; }
    uint32_t GetRandomState() const noexcept { return randomState; }
    float GetValue() const noexcept { return value; }
    // Mask of the low `bits` bits (clamped to 1..32).
    static uint32_t WindowMask(int32_t bits) noexcept;

private:
    uint32_t shiftRegister = 0;
    uint32_t randomState = 1;
    float value = 0.0f;
};

}  // namespace Quillon::dsp
