/*
 * Builds the partition spectra of one convolution stage, clears its streaming state and hands out
 * finished samples. Init has to run first, since it sizes the buffers and ends in Reset. PushBlock
 * then leaves each computed frame in accumulator, and ReadOutput drains it by moving readPos.
 */
#include "fx/master/FDL.h"

#include <algorithm>
#include <cstring>

namespace Quillon::dsp {

void FDL::Init(const float* ir, size_t irLength, size_t partitionSize, size_t count, size_t offset) {
    *this = FDL();
    try {
        const size_t frame = 2 * partitionSize;
        // The buffers first: a size that cannot be held fails here, before the
        // transform is planned for it.
        inputFrame.Resize(frame);
        accumulator.Resize(frame + 4);
        irSpectra.resize(count);
        inputSpectra.resize(count);
        for (size_t i = 0; i < count; ++i) {
            irSpectra[i].Resize(frame + 4);
            inputSpectra[i].Resize(frame + 4);
        }
        slotEmpty.assign(count, 1);
        fft.Init(frame);
        size = partitionSize;
        irOffset = offset;
        frameLength = frame;
        for (size_t i = 0; i < count; ++i) {
            // With partitions of 4, offset 0 and irLength 10, partition 2 starts at p = 8 and
            // copies only min(4, 2) = 2 samples.
            const size_t p = offset + i * partitionSize;
            float* spectrum = irSpectra[i].Data();
            if (p < irLength)
                std::memcpy(spectrum, ir + p, sizeof(float) * std::min(partitionSize, irLength - p));
            fft.ForwardInPlace(spectrum);
        }
    } catch (...) {
        *this = FDL();
        throw;
    }
    Reset();
}

void FDL::Reset() noexcept {
    std::fill(slotEmpty.begin(), slotEmpty.end(), uint8_t(1));
    ringHead = slotEmpty.empty() ? 0 : slotEmpty.size() - 1;
    fillPos = size;
    readPos = size;
    // Only the history half needs clearing, because PushBlock overwrites the second half before a
    // frame is transformed.
    if (!inputFrame.Empty())
        std::memset(inputFrame.Data(), 0, sizeof(float) * size);
    inputCount = 0;
    outputTime = 0;
}

bool FDL::ReadOutput(float* destination, size_t n) noexcept {
    // readPos stays within 0 .. size, so the subtraction cannot wrap.
    if (size - readPos < n)
        return false;
    std::memcpy(destination, accumulator.Data() + size + readPos, sizeof(float) * n);
    readPos += n;
    outputTime += n;
    return true;
}

}  // namespace Quillon::dsp
