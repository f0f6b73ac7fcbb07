#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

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
//
// Reproducible renders: when the environment variable TZ_SEED holds a decimal
// number when the first seed is made, that number replaces the clock as the
// process-wide seed base (FixedSeedBase), so a process that builds the same
// generators in the same order gets the same sequences run after run.
inline constexpr const char* kSeedBaseVariable = "TZ_SEED";

inline uint32_t MixSeed(uint64_t base, uint64_t slot) noexcept {
    uint64_t z = base + 0x9E3779B97F4A7C15ull * (slot + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const auto seed = uint32_t(z ^ (z >> 32));
    return seed != 0 ? seed : 0x6D2B79F5u;
}

// The seed base TZ_SEED names (read once per process); none when it is unset
// or not a plain decimal number.
inline std::optional<uint64_t> FixedSeedBase() noexcept {
    static const std::optional<uint64_t> base = []() -> std::optional<uint64_t> {
        const char* text = std::getenv(kSeedBaseVariable);
        if (!text || *text < '0' || *text > '9')
            return std::nullopt;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (*end != 0)
            return std::nullopt;
        return uint64_t(v);
    }();
    return base;
}

inline uint32_t MakeSeed(uint32_t requested) noexcept {
    if (requested != 0)
        return requested;
    static std::atomic<uint64_t> counter{0};
    const uint64_t slot = counter.fetch_add(1, std::memory_order_relaxed);
    if (const auto fixed = FixedSeedBase())
        return MixSeed(*fixed, slot);
    const auto now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return MixSeed(now, slot);
}

}  // namespace Quillon::dsp
