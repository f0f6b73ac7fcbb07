#pragma once
#include <cstdint>
#include <vector>

#include "synth/WavetableFrame.h"

namespace Quillon::Processor {

// The frame-table fields of a wavetable oscillator: the table in use (its
// first record), one pointer per frame to its level 0 (level l starts
// 2048 l floats further on), the frame count, and a flag that a new table
// arrived, which the oscillator clears once it has taken the table.
//
// The pointer vector is reserved for the largest table at construction, so
// installing a table at block start (Install, on the audio thread) never
// allocates, locks or throws; a table larger than that capacity is cut to it.
struct WavetableFields {
    static constexpr uint32_t kMaxFrames = 256;

    WavetableFields() { frames.reserve(kMaxFrames); }

    // Points the fields at count records from table on (null or 0: no table;
    // the flag is set either way).
    void Install(const WavetableFrame* table, uint64_t count) noexcept {
        const uint64_t n = table == nullptr ? 0 : (count < kMaxFrames ? count : kMaxFrames);
        frameBase = n > 0 ? table : nullptr;
        frames.resize(n);  // within the reserved capacity: no allocation
        for (uint64_t i = 0; i < n; ++i)
            frames[i] = table[i].Level(0);
        frameCount = uint32_t(n);
        tableChanged = true;
    }

    const WavetableFrame* frameBase = nullptr;
    std::vector<const float*> frames;
    uint32_t frameCount = 0;
    bool tableChanged = true;
};

}  // namespace Quillon::Processor
