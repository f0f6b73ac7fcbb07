#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/util/AlignedFloatBuffer.h"
#include "dsp/util/RealFFT.h"

namespace Quillon::dsp {

// One channel of one stage of the partitioned convolution: a uniformly
// partitioned frequency-domain delay line.
//
// The stage convolves with the IR segment [irOffset, irOffset + M N) cut into M
// partitions of N samples. Input arrives N samples at a time; each completed
// frame (the previous N samples and the new N) is transformed with a real FFT
// of 2N points into a ring of the last M input spectra, multiplied with the M
// partition spectra and summed (ring slots still empty since the last reset
// are skipped), and transformed back; by overlap-save the second half of the
// result holds N valid output samples, which belong at the time of the frame's
// first new input sample plus irOffset.
//
// Spectra are CCS-packed (2N + 2 floats), padded with two zeros to 2N + 4 so the
// spectral sum runs over whole groups of four floats. Init allocates; Push,
// ReadOutput and Reset never allocate, lock or throw.
//
// A push may be abandoned part way (the cancellation check of PushBlock); the
// delay line is then inconsistent until its next Reset.
class FDL {
public:
    // Allocates and fills the IR spectra from ir[offset, offset + count * size)
    // (samples past irLength are zero). size: a power of two >= 2. Throws
    // std::bad_alloc; on a throw the FDL is left empty.
    void Init(const float* ir, size_t irLength, size_t size, size_t count, size_t offset);
    // Forgets all input: the ring marked empty, the frame history zeroed, the
    // input count and output cleared. Stored spectra stay; the empty marks keep
    // them out of the sums.
    void Reset() noexcept;

    // Takes n samples (at most N; more does nothing and returns true). When they
    // complete a frame, computes its N outputs (readable with ReadOutput, at
    // GetOutputTime). cancelled() is asked before each step of the frame's
    // computation and after each partition of the spectral sum; when it answers
    // true the push returns false at once.
    template <class Cancelled>
    bool PushBlock(const float* source, size_t n, Cancelled&& cancelled) noexcept;
    bool PushBlock(const float* source, size_t n) noexcept {
        return PushBlock(source, n, [] { return false; });
    }

    // Copies the next n computed outputs to destination when that many are
    // left, advancing the output time; otherwise copies nothing (false).
    bool ReadOutput(float* destination, size_t n) noexcept;

    size_t GetSize() const noexcept { return size; }
    size_t GetCount() const noexcept { return irSpectra.size(); }
    size_t GetIROffset() const noexcept { return irOffset; }
    // Time (input samples since the last reset, plus the IR offset) of the
    // next output sample ReadOutput gives.
    uint64_t GetOutputTime() const noexcept { return outputTime; }

private:
    // The frame in inputFrame is complete: transform, sum, transform back.
    template <class Cancelled>
    bool ComputeFrame(Cancelled& cancelled) noexcept;

    size_t size = 0;         // N
    size_t irOffset = 0;     // first IR sample of this stage's segment
    size_t frameLength = 0;  // 2N
    RealFFT fft;             // 2N points, forward unscaled, inverse divided by 2N
    std::vector<AlignedFloatBuffer> irSpectra;     // M x (2N + 4)
    std::vector<AlignedFloatBuffer> inputSpectra;  // ring of the last M input spectra
    std::vector<uint8_t> slotEmpty;                // 1: the ring slot holds nothing since the reset
    size_t ringHead = 0;                           // slot that receives the next spectrum
    AlignedFloatBuffer inputFrame;                 // previous N samples, then the frame being filled
    AlignedFloatBuffer accumulator;                // summed spectrum, then the output frame
    size_t fillPos = 0;                            // write position in inputFrame, N .. 2N
    size_t readPos = 0;                            // next output in accumulator[N ..], N: none left
    uint64_t inputCount = 0;                       // input samples since the last reset
    uint64_t outputTime = 0;                       // time of accumulator[N + readPos]
};

// The two channels of one stage, identical in size, partitioning and offset.
struct StereoFDL {
    FDL left;
    FDL right;
};

template <class Cancelled>
bool FDL::PushBlock(const float* source, size_t n, Cancelled&& cancelled) noexcept {
    if (n > size || size == 0)
        return true;
    float* frame = inputFrame.Data();
    if (fillPos + n < frameLength) {
        for (size_t i = 0; i < n; ++i)
            frame[fillPos + i] = source[i];
        fillPos += n;
        inputCount += n;
        return true;
    }
    if (cancelled())
        return false;
    const size_t first = frameLength - fillPos;
    for (size_t i = 0; i < first; ++i)
        frame[fillPos + i] = source[i];
    if (!ComputeFrame(cancelled))
        return false;
    // The frame's first new sample came in at inputCount - (fillPos - N).
    outputTime = inputCount - fillPos + size + irOffset;
    readPos = 0;
    for (size_t i = 0; i < size; ++i)
        frame[i] = frame[size + i];
    fillPos = size;
    for (size_t i = first; i < n; ++i)
        frame[fillPos++] = source[i];
    inputCount += n;
    return true;
}

template <class Cancelled>
bool FDL::ComputeFrame(Cancelled& cancelled) noexcept {
    const size_t m = irSpectra.size();
    const uint64_t spectrum = frameLength + 4;
    if (cancelled())
        return false;
    float* head = inputSpectra[ringHead].Data();
    fft.Forward(inputFrame.Data(), head);
    slotEmpty[ringHead] = 0;
    if (cancelled())
        return false;
    float* acc = accumulator.Data();
    MultiplySpectra(head, irSpectra[0].Data(), acc, spectrum);
    // Slot ringHead + i holds the frame i frames older than the newest.
    for (size_t i = 1; i < m; ++i) {
        if (cancelled())
            return false;
        size_t slot = ringHead + i;
        if (slot >= m)
            slot -= m;
        if (!slotEmpty[slot])
            MultiplyAccumulateSpectra(inputSpectra[slot].Data(), irSpectra[i].Data(), acc, spectrum);
    }
    if (cancelled())
        return false;
    ringHead = (ringHead != 0 ? ringHead : m) - 1;
    fft.InverseInPlace(acc);
    return !cancelled();
}

}  // namespace Quillon::dsp
