#pragma once
#include <array>
#include <atomic>
#include <cstdint>

#include "dsp/util/AlignedFloatBuffer.h"
#include "dsp/util/RealFFT.h"
#include "synth/WavetableFrame.h"

namespace Quillon::Processor {

// Band-limiting of wavetable frames into mip-map levels.
//
// Level k (1..8) of a 2048-sample frame keeps about H = 1024 / 2^k of its
// harmonics: it is the periodic convolution of the frame with a symmetric
// (zero-phase) low-pass kernel of 2 m_k + 1 taps, so the level has no delay
// against the frame. The kernels are equiripple designs (tools/mipmapkernels,
// output checked in as MipMapKernelTables.cpp): flat within +-0.04 dB up to
// harmonic 0.9 H, -10.5 dB at harmonic H, at least 100 dB (levels 1..3), 82 dB
// (4..7) or 72 dB (8) down from harmonic 1.1 H, gain 1 at DC within 0.5 %.
//
// The convolution runs as one FFT product per level: the frame's period is
// laid out 2 m_k samples before and m_k after the frame in a transform of
// N_k points (the smallest power of two of at least 4 (m_k + 1) + 2048),
// multiplied by the kernel's spectrum and transformed back; N_k is large
// enough that no wrap-around reaches the samples taken. Kernel spectra are
// built once per process, on first use, under a thread-safe one-time
// initialisation, and only read afterwards. Each computing thread owns its
// transforms (MipMapFfts) and each frame its work buffer, so several threads
// may compute disjoint frames at once.
//
// Nothing here is for the audio thread: it allocates and runs long
// transforms. Threads that compute set flush-to-zero for the computation, so
// a frame's levels are the same whichever thread computes them.
inline constexpr uint32_t kMipMapLevels = 8;  // band-limited levels after level 0
inline constexpr std::array<uint32_t, kMipMapLevels> kMipMapMargins = {50, 95, 185, 325, 600, 1250, 3000, 5000};

// Smallest power of two of at least 4 (margin + 1) + 2048.
constexpr uint32_t MipMapFftLength(uint32_t margin) {
    uint32_t n = 1;
    while (n < 4 * (margin + 1) + WavetableFrame::kSamples)
        n *= 2;
    return n;
}

// The half kernels of levels 1..8 (index 0: level 1), m_k + 1 taps each,
// centre tap first; h(-t) = h(t). Generated.
extern const float* const kMipMapKernelHalves[kMipMapLevels];

// The kernel spectra: per level, the kernel laid out as 2 m + 1 consecutive
// taps at the start of N zeros, forward transformed (packed spectrum of
// N + 2 floats, in a buffer of N + 4).
class MipMapKernels {
public:
    // Builds the set on first use (any thread; others wait for it).
    static const MipMapKernels& Get();

    const float* Spectrum(uint32_t level) const noexcept { return spectra[level - 1].Data(); }
    static constexpr uint32_t FftLength(uint32_t level) { return MipMapFftLength(kMipMapMargins[level - 1]); }

private:
    MipMapKernels();
    std::array<dsp::AlignedFloatBuffer, kMipMapLevels> spectra;
};

// The eight transforms of one computing thread, one per level.
class MipMapFfts {
public:
    // Makes sure the kernel set exists and sets every level's transform up
    // for its length (those already of that length are kept).
    void Prepare();
    // Frees every transform's buffers.
    void Release() noexcept;
    dsp::RealFFT& Level(uint32_t level) noexcept { return ffts[level - 1]; }

private:
    std::array<dsp::RealFFT, kMipMapLevels> ffts;
};

// One band-limited level: destination[j] = sum over t = -margin..margin of
// h(t) source[(j - t) mod period], through the kernel spectrum of an
// fftLength-point transform; work holds at least fftLength + 2 floats.
void FilterMipMapLevel(const float* source, uint32_t period, const float* spectrum, uint32_t fftLength,
                       float* destination, float* work, uint32_t margin, dsp::RealFFT& fft) noexcept;

// All nine levels of one frame from 2048 source samples.
void ComputeFrameMipMaps(WavetableFrame& frame, const float* source, MipMapFfts& ffts);

// A run of consecutive frames [first, end).
struct FrameRange {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t Size() const noexcept { return end - first; }
};

// The split of count frames into at most `parts` (1..kMaxMipMapParts)
// consecutive ranges of ceil(count / parts) frames, the last one shorter;
// ranges that would be empty are left out. Returns the number of ranges.
inline constexpr uint32_t kMaxMipMapParts = 16;
uint32_t SplitFrames(uint64_t count, uint32_t parts, std::array<FrameRange, kMaxMipMapParts>& ranges) noexcept;

// Makes table hold count records computed from count x 2048 consecutive
// samples at frames: the table is resized (new records zeroed, records beyond
// count freed, spare capacity given back when it shrank), the frames are split
// into `parts` ranges (SplitFrames); the first parts - 1 ranges run on
// short-lived threads of their own and a range number `parts`, when the split
// gives one, on the calling thread meanwhile (4 parts: 1 frame takes one task,
// 4 frames three tasks and the caller, 5 frames split 2, 2, 1 take three
// tasks); a range whose thread cannot be started runs on the calling thread. Waits for every task; an
// exception of a task or of the caller's own ranges is rethrown once all have
// ended. When cancel is set, the table stops growing and every range stops
// before its next frame (the records left behind are incomplete, the table
// may be short). Returns the number of threads that
// computed frames.
uint32_t ComputeMipMapTable(WavetableTable& table, const float* frames, uint64_t count, uint32_t parts,
                            const std::atomic<bool>* cancel = nullptr);

// Test seam: a function called at the start of every range of
// ComputeMipMapTable (stage kRange, on the thread that computes it) and when a
// loader installs the built-in table (stage kBuiltIn); it may throw, to stand
// for a failure inside the computation. Null (the default) calls nothing.
enum class MipMapStage { kRange, kBuiltIn };
using MipMapFaultHook = void (*)(MipMapStage stage);
void SetMipMapFaultHook(MipMapFaultHook hook) noexcept;
void RunMipMapFaultHook(MipMapStage stage);

}  // namespace Quillon::Processor
