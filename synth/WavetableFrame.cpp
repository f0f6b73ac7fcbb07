/*
 * Builds frames with silent levels, and moves a frame by handing over its work buffer and copying
 * its 73728 bytes of levels.
 */
#include "synth/WavetableFrame.h"

#include <cstring>

#include "synth/MipMapKernels.h"

namespace Quillon::Processor {

WavetableFrame::WavetableFrame() : fftScratch(kScratchSize), levelData{} { MipMapKernels::Get(); }

WavetableFrame::WavetableFrame(WavetableFrame&& other) noexcept : fftScratch(std::move(other.fftScratch)) {
    std::memcpy(levelData, other.levelData, sizeof(levelData));
}

WavetableFrame& WavetableFrame::operator=(WavetableFrame&& other) noexcept {
    // Self-assignment would give memcpy overlapping source and destination, which is undefined.
    if (this != &other) {
        fftScratch = std::move(other.fftScratch);
        std::memcpy(levelData, other.levelData, sizeof(levelData));
    }
    return *this;
}

}  // namespace Quillon::Processor
