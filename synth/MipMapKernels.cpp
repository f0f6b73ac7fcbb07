/*
 * Low-passes wavetable frames into band-limited levels by multiplying spectra, and spreads a
 * table's frames over several threads. ComputeMipMapTable brings the table to its final size, then
 * hands ranges to ComputeRange, which prepares its own transforms and passes frame after frame to
 * ComputeFrameMipMaps; that runs FilterMipMapLevel once per level. The table must keep its size
 * while ranges run, because the tasks hold a reference to it and write into its records. Ranges
 * share just the kernel set, the cancel flag and the atomic fault hook.
 */
#include "synth/MipMapKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <vector>

#include "processorcore/FlushDenormals.h"

namespace Quillon::Processor {

namespace {

std::atomic<MipMapFaultHook> gFaultHook{nullptr};

// The levels of the frames of one range, with the range's own transforms.
void ComputeRange(WavetableTable& table, const float* frames, FrameRange range, const std::atomic<bool>* cancel) {
    engine::ScopedFlushDenormals flush;
    RunMipMapFaultHook(MipMapStage::kRange);
    MipMapFfts ffts;
    ffts.Prepare();
    for (uint64_t i = range.first; i < range.end; ++i) {
        // Relaxed order is enough, since the flag publishes no other data; a late view of it costs
        // at most some extra frames.
        if (cancel && cancel->load(std::memory_order_relaxed))
            break;
        // The index i counts from the start of the table, so frames is the base of the whole
        // sample block, not of this range.
        ComputeFrameMipMaps(table[i], frames + i * WavetableFrame::kSamples, ffts);
    }
}

}  // namespace

MipMapKernels::MipMapKernels() {
    for (uint32_t level = 1; level <= kMipMapLevels; ++level) {
        const uint32_t n = FftLength(level);
        const uint32_t margin = kMipMapMargins[level - 1];
        const float* half = kMipMapKernelHalves[level - 1];
        dsp::AlignedFloatBuffer taps(uint64_t(n) + 2);
        // The centre tap lands at index margin (t = 0 writes it twice), which makes the kernel
        // causal and delays its output by margin samples. FilterMipMapLevel takes that delay out
        // again.
        for (uint32_t t = 0; t <= margin; ++t) {
            taps[margin + t] = half[t];
            taps[margin - t] = half[t];
        }
        dsp::AlignedFloatBuffer& spectrum = spectra[level - 1];
        spectrum.Resize(uint64_t(n) + 4);
        dsp::RealFFT fft(n);
        fft.Forward(taps.Data(), spectrum.Data());
    }
}

const MipMapKernels& MipMapKernels::Get() {
    // If building the set throws, the static stays uninitialised and the next call tries again.
    static const MipMapKernels kernels;
    return kernels;
}

void MipMapFfts::Prepare() {
    MipMapKernels::Get();
    for (uint32_t level = 1; level <= kMipMapLevels; ++level) {
        dsp::RealFFT& fft = Level(level);
        if (fft.GetLength() != MipMapKernels::FftLength(level))
            fft.Init(MipMapKernels::FftLength(level));
    }
}

void MipMapFfts::Release() noexcept {
    for (dsp::RealFFT& fft : ffts)
        fft = dsp::RealFFT();
}

void FilterMipMapLevel(const float* source, uint32_t period, const float* spectrum, uint32_t fftLength,
                       float* destination, float* work, uint32_t margin, dsp::RealFFT& fft) noexcept {
    // The period from 2 margin samples before the frame to margin samples
    // after it; zeros up to the transform length.
    std::memset(work, 0, sizeof(float) * (size_t(fftLength) + 2));
    const uint64_t extended = uint64_t(period) + 3 * uint64_t(margin);
    // Start index 2 margin samples back, modulo the period. Level 8: 10000 % 2048 = 1808, so
    // reading starts at 240. The outer modulo turns a result of period into 0 when 2 margin is a
    // multiple of the period.
    uint64_t sourceIndex = (uint64_t(period) - (2 * uint64_t(margin)) % period) % period;
    for (uint64_t i = 0; i < extended; ++i) {
        work[i] = source[sourceIndex];
        if (++sourceIndex == period)
            sourceIndex = 0;
    }
    fft.ForwardInPlace(work);
    for (uint64_t bin = 0; bin <= fftLength / 2; ++bin) {
        const float ar = work[2 * bin], ai = work[2 * bin + 1];
        const float br = spectrum[2 * bin], bi = spectrum[2 * bin + 1];
        work[2 * bin] = ar * br - ai * bi;
        work[2 * bin + 1] = ai * br + ar * bi;
    }
    fft.InverseInPlace(work);
    // Frame sample 0 was laid at 2 margin and the kernel delays by margin, so the level starts at
    // 3 margin.
    std::memcpy(destination, work + 3 * size_t(margin), sizeof(float) * period);
}

void ComputeFrameMipMaps(WavetableFrame& frame, const float* source, MipMapFfts& ffts) {
    const MipMapKernels& kernels = MipMapKernels::Get();
    // A record that gave its buffer away (moved from) gets a new one.
    if (frame.fftScratch.Size() < WavetableFrame::kScratchSize)
        frame.fftScratch.Resize(WavetableFrame::kScratchSize);
    // Level 0 has to be in place first, because the levels are filtered from it and not from one
    // another. memmove allows source to be level 0 itself.
    std::memmove(frame.Level(0), source, sizeof(float) * WavetableFrame::kSamples);
    for (uint32_t level = 1; level <= kMipMapLevels; ++level)
        FilterMipMapLevel(frame.Level(0), WavetableFrame::kSamples, kernels.Spectrum(level),
                          MipMapKernels::FftLength(level), frame.Level(level), frame.fftScratch.Data(),
                          kMipMapMargins[level - 1], ffts.Level(level));
}

uint32_t SplitFrames(uint64_t count, uint32_t parts, std::array<FrameRange, kMaxMipMapParts>& ranges) noexcept {
    parts = std::clamp(parts, 1u, kMaxMipMapParts);
    if (count == 0)
        return 0;
    // Rounding up can give fewer ranges than parts: 17 frames in 16 parts make chunks of 2 and so
    // 9 ranges, the last of one frame.
    const uint64_t chunk = (count + parts - 1) / parts;
    uint32_t n = 0;
    for (uint64_t first = 0; first < count && n < parts; first += chunk)
        ranges[n++] = FrameRange{first, std::min(first + chunk, count)};
    return n;
}

uint32_t ComputeMipMapTable(WavetableTable& table, const float* frames, uint64_t count, uint32_t parts,
                            const std::atomic<bool>* cancel) {
    if (cancel && cancel->load(std::memory_order_relaxed))
        return 0;
    if (count < table.size()) {
        table.resize(count);
        table.shrink_to_fit();
    } else {
        // Record by record: building a record allocates and clears about
        // 200 KiB, so a large table takes a while, and a cancel is seen
        // between records.
        table.reserve(count);
        while (table.size() < count) {
            if (cancel && cancel->load(std::memory_order_relaxed))
                return 0;
            table.emplace_back();
        }
    }

    std::array<FrameRange, kMaxMipMapParts> ranges;
    // Clamped here as well as in SplitFrames, because the loop below compares with parts: with 20
    // asked for, the 16th range would otherwise go to a task too.
    parts = std::clamp(parts, 1u, kMaxMipMapParts);
    const uint32_t n = SplitFrames(count, parts, ranges);
    // Ranges 0 .. parts - 2 go to tasks; a range parts - 1 and every range
    // whose thread could not be started stay on this thread.
    std::vector<std::future<void>> tasks;
    // Reserved up front so that push_back never has to reallocate while tasks are running.
    tasks.reserve(parts);
    std::array<FrameRange, kMaxMipMapParts> own;
    uint32_t ownCount = 0;
    for (uint32_t r = 0; r < n; ++r) {
        if (r + 1 < parts) {
            try {
                tasks.push_back(
                    std::async(std::launch::async, ComputeRange, std::ref(table), frames, ranges[r], cancel));
                continue;
            } catch (const std::system_error&) {
                // No thread for this range: computed below.
            }
        }
        own[ownCount++] = ranges[r];
    }
    // A failure on this thread is held back, since the tasks still use table and frames and have
    // to end first.
    std::exception_ptr failure;
    try {
        for (uint32_t r = 0; r < ownCount; ++r)
            ComputeRange(table, frames, own[r], cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::future<void>& task : tasks) {
        try {
            task.get();
        } catch (...) {
            // The first failure wins: the caller's own, then that of the earliest task in the
            // list. Later ones are dropped.
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    // Several own ranges still count as one thread: 4 ranges of which one could not be started and
    // one was the caller's give 2 + 1 = 3.
    return uint32_t(tasks.size()) + (ownCount > 0 ? 1u : 0u);
}

void SetMipMapFaultHook(MipMapFaultHook hook) noexcept { gFaultHook.store(hook, std::memory_order_release); }

void RunMipMapFaultHook(MipMapStage stage) {
    // Loaded once, so the null test and the call see the same pointer even if the hook is changed
    // meanwhile.
    if (MipMapFaultHook hook = gFaultHook.load(std::memory_order_acquire))
        hook(stage);
}

}  // namespace Quillon::Processor
