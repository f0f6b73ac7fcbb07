#pragma once
#include <cstdint>

namespace Quillon::dsp {

// One step of the 32-bit xorshift generator (shifts 13, 17, 5) the engine's
// random draws run on: advances state and returns the new state. A state of 0
// stays 0, so seed it through MakeSeed or MixSeed (Seed.h). Real-time safe.
inline uint32_t NextXorShift32(uint32_t& state) noexcept {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace Quillon::dsp
