#pragma once
#include <cstdint>

namespace Quillon::dsp {

// The constant tables of the wavetable oscillator, filled once per process
// and shared read-only by every voice copy (Get()).
//
// Phase-transform tables (2049 entries each, entry 0 = 0): a 2048-point
// curve S_t(x), x = i / 2048, unwrapped against the previous entry by whole
// units so that no two neighbours differ by more than 0.5; the 2049th entry
// (the curve at x = 0 again, unwrapped) lets a reader interpolate past the
// last point without wrapping. Curves 1..5 end at 1, curve 6 at 8:
//   1 two exponential half-cycles meeting at 0.5 (rate 36),
//   2 an exponential rise to 0.25 (rate 70), a ramp to the centre, mirrored,
//   3 a fast start (8x up to 1/16), then slow,
//   4 up to 0.5 by 1/32, back down to 0 at 0.5, then a straight second half,
//   5 1 - e^(-30x),
//   6 four fast, then two, then two slower cycles of a saw phase.
//
// Fold-source tables (2049 entries each): one cycle of the shape over
// entries 0..2047 at theta = 2 pi i / 2048, then 0 (the value at a full
// cycle): sine, triangle, and 0.81 (sin t + 0.5 sin 3t + 0.25 sin 4t).
//
// Building them allocates nothing and takes well under a millisecond; the
// first Get() builds them (thread-safe static), later calls only read.
struct WTOscTables {
    static constexpr uint32_t kTableSize = 2049;  // 2048 points and one for interpolation
    static constexpr uint32_t kPoints = 2048;
    static constexpr uint32_t kNumTransforms = 6;
    static constexpr uint32_t kNumFoldSources = 3;

    float phaseTransforms[kNumTransforms][kTableSize];
    float foldSources[kNumFoldSources][kTableSize];

    // Fills every table.
    void Fill() noexcept;

    // The process-wide instance, filled on first use.
    static const WTOscTables& Get();
};

}  // namespace Quillon::dsp
