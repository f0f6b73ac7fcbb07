#pragma once
#include <cstdint>

#include "synth/WavetableFrame.h"

namespace Quillon::Processor {

// The table a wavetable loader falls back to when no file is given or the file
// cannot be used: four frames of one cycle each, frame 0 a sine, 1 a triangle
// (0 at sample 0, +1 at 512, 0 at 1024, -1 at 1536), 2 a falling saw from
// +0.999 to -0.999, 3 a square (+1 for the first half, -1 for the second).
//
// The samples and their nine levels are built once per process, on first
// use, on the thread that asks first (the others wait), and then only read.
// Nothing here is for the audio thread.
struct BuiltInWavetable {
    static constexpr uint32_t kFrames = 4;

    // kFrames x 2048 samples, frame after frame.
    static const float* Samples();
    // Level `level` (0..8) of frame `frame`, 2048 samples.
    static const float* Level(uint32_t frame, uint32_t level);
};

}  // namespace Quillon::Processor
