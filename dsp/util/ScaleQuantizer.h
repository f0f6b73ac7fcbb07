#pragma once
#include <cstdint>

namespace Quillon::dsp {

// Moves a semitone offset above a scale root to the nearest allowed pitch class.
// A 12-bit mask of allowed classes is turned into a 12-entry lookup table; ties
// go down, and a class nearest to the next octave's root maps to 12. The root is
// always allowed. A plain record: nothing allocates, so it may be rebuilt on the
// audio thread.
class ScaleQuantizer {
public:
    static constexpr uint32_t kNotAllowed = 13;  // marks an unused entry of notes

    ScaleQuantizer() noexcept { SetNoteMask(1); }

    // Bit i allows pitch class i; a mask outside 1..4095 means the root alone.
    void SetNoteMask(uint32_t mask) noexcept;
    // Cumulative degree shares for the current note count, the last one 1.0.
    void UpdateDegreeThresholds() noexcept;

    // Quantizes pitch (semitones) against a scale rooted at root (semitones):
    // root + 12 * floor(d / 12) + nearest[d mod 12] with d = round(pitch - root).
    float Quantize(float pitch, float root) const noexcept;

    uint32_t nearest[12] = {};  // offset 0..12 each pitch class moves to
    uint32_t count = 1;         // allowed pitch classes, 1..12
    uint32_t notes[12] = {};    // allowed classes ascending, then kNotAllowed
    float thresholds[12] = {};  // written by UpdateDegreeThresholds
    float lowest = 0.0f;        // lowest allowed class; always 0 (the root)
    float highest = 0.0f;       // highest allowed class below 12
};

}  // namespace Quillon::dsp
