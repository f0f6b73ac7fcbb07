#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Quillon::dsp {

// Seeds for the engine's random generators.
//
// A generator asked to seed itself (seed 0) takes MakeSeed(0): the steady
// clock mixed with a process-wide counter through a 64-bit finaliser, so two
// generators built within one clock tick, or two processors built in the same
// second, still get different sequences. A non-zero request is kept as it is,
// so tests and presets that inject a seed get a reproducible sequence.
// MixSeed spreads one base over many generators (base, slot) without two slots
// of one base colliding. Neither returns 0, which would leave a shift-register
// or multiplicative generator stuck. Construction and set-up only.
inline uint32_t MixSeed(uint64_t base, uint64_t slot) noexcept {
    uint64_t z = base + 0x9E3779B97F4A7C15ull * (slot + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const auto seed = uint32_t(z ^ (z >> 32));
    return seed != 0 ? seed : 0x6D2B79F5u;
}

inline uint32_t MakeSeed(uint32_t requested) noexcept {
    if (requested != 0)
        return requested;
    static std::atomic<uint64_t> counter{0};
    const auto now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return MixSeed(now, counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace Quillon::dsp
