#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/util/AlignedFloatBuffer.h"

namespace Quillon::Processor {

// One frame of a wavetable as the loader builds it and the wavetable
// oscillator reads it: the frame's FFT work buffer, then the frame (level 0)
// and its eight band-limited copies (levels 1..8), 2048 samples each.
//
// The layout is shared with the oscillator, which addresses the records of a
// table by byte offsets: 16 bytes of work-buffer record (pointer and length),
// then the levels, level l of frame i at table start + 73744 i + 16 + 8192 l.
//
// A record owns its work buffer (32772 floats: the largest transform length,
// 32768, plus room for the packed spectrum), allocated zeroed with the record
// and used only while the levels are computed. Records move (the buffer
// pointer moves, the levels are copied) and are never copied. Construction
// allocates and also builds the process-wide kernel spectra on first use, so
// it belongs to the loader thread; reading the levels is free on any thread.
struct WavetableFrame {
    static constexpr uint32_t kSamples = 2048;       // one period
    static constexpr uint32_t kLevels = 9;           // the frame and eight band-limited copies
    static constexpr uint64_t kScratchSize = 32772;  // largest transform (32768) + 4

    WavetableFrame();
    WavetableFrame(WavetableFrame&& other) noexcept;
    WavetableFrame& operator=(WavetableFrame&& other) noexcept;
    WavetableFrame(const WavetableFrame&) = delete;
    WavetableFrame& operator=(const WavetableFrame&) = delete;
    ~WavetableFrame() = default;

    float* Level(uint32_t level) noexcept { return levelData[level]; }
    const float* Level(uint32_t level) const noexcept { return levelData[level]; }

    dsp::AlignedFloatBuffer fftScratch;
    float levelData[kLevels][kSamples];
};
static_assert(sizeof(WavetableFrame) == 73744, "the oscillator addresses records by this size");
static_assert(offsetof(WavetableFrame, levelData) == 16, "levels follow the 16-byte work-buffer record");

// A frame table: the records of a wavetable in order, contiguous.
using WavetableTable = std::vector<WavetableFrame>;

}  // namespace Quillon::Processor
