#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "samples/SamplePath.h"
#include "synth/WavetableFrame.h"

namespace Quillon::Processor {

// A synth part's wavetable loader: turns the part's wavetable file into a
// frame table of band-limited mip-map levels on its own "WavetableLoader"
// thread, and frees the tables the audio side hands back.
//
// Files are read through the audio-file reader (regular files only, so a FIFO
// or a device never blocks the thread) and cut into frames of 2048 sample
// frames: at most 256 frames, an incomplete last frame dropped; mono as is,
// stereo by its left channel, any other channel count as silent frames.
// Non-finite samples become 0. An empty path, a file that does not open or is
// shorter than one frame, and any failure while loading (an exception of the
// reader or of a level computation) give the built-in four-frame table
// (BuiltInWavetable); a load that cannot produce even that leaves the result
// empty, which the owner must not install.
//
// Hand-over (no lock anywhere on the owner's side), driven by the owner at
// block start or in its idle work, never on two threads at once:
// - while the state is idle the owner may set the path and exchange the
//   result with the table in use (GetResult); after an exchange that gave a
//   non-empty table back it sets the release flag, and the thread frees that
//   table within about 10 ms, unless a request comes first: the next load then
//   reuses its records and clears the flag;
// - RequestLoad (an atomic exchange) hands the path and the result to the
//   thread, which polls every 10 ms, loads, and sets the state back to idle
//   (an atomic exchange) once the result is complete. Every request completes.
// The levels are computed by the loader thread and three short-lived tasks, a
// quarter of the frames each (ComputeMipMapTable).
//
// Destruction stops the thread at its next check: a load in progress is
// abandoned at its next frame and its result emptied.
class WavetableLoader {
public:
    enum State : uint32_t { kIdle = 0, kRequested = 1 };
    static constexpr uint64_t kMaxFrames = 256;
    static constexpr uint32_t kMipMapParts = 4;  // three tasks and the loader thread

    // Announces the thread (AnnounceThreadStart, which may throw) and starts
    // it; throws std::system_error when it cannot be started.
    WavetableLoader();
    ~WavetableLoader();
    WavetableLoader(const WavetableLoader&) = delete;
    WavetableLoader& operator=(const WavetableLoader&) = delete;

    // Loads the path (or the built-in table) into the result. Runs on the
    // loader thread for a request, and once on the owner's thread before any
    // request (the first table). Never throws.
    void Load() noexcept;
    // The frames of the file at the path, n x 2048 samples, n reported in
    // frameCount; false when the file does not open or holds less than one
    // frame. May throw (the reader's library missing, memory).
    bool ReadWavetableFile(std::vector<float>& samples, uint64_t& frameCount);
    // Makes the result hold count frames computed from count x 2048 samples.
    void ComputeMipMaps(const float* frames, uint64_t count);

    // Owner side, while the state is idle.
    void SetPath(const engine::SamplePath& path) noexcept { path_ = path; }
    const engine::SamplePath& GetPath() const noexcept { return path_; }
    void RequestLoad() noexcept { state_.exchange(kRequested, std::memory_order_seq_cst); }
    bool IsIdle() const noexcept { return state_.load(std::memory_order_acquire) == kIdle; }
    uint32_t GetState() const noexcept { return state_.load(std::memory_order_acquire); }
    WavetableTable& GetResult() noexcept { return table_; }
    void SetReleasePending(bool pending) noexcept { release_.store(pending ? 1 : 0, std::memory_order_release); }
    bool IsReleasePending() const noexcept { return release_.load(std::memory_order_acquire) != 0; }
    bool IsThreadRunning() const noexcept { return thread_.joinable(); }

    // Any thread: loads completed since construction (requests and direct
    // calls), and the threads that computed the levels of the last one.
    uint64_t GetCompletedLoads() const noexcept { return loads_.load(std::memory_order_acquire); }
    uint32_t GetLastThreadsUsed() const noexcept { return threadsUsed_.load(std::memory_order_relaxed); }

private:
    void RunLoaderThread();
    void InstallBuiltInTable();
    void LoadOrThrow();

    engine::SamplePath path_;
    WavetableTable table_;
    std::atomic<uint32_t> state_{kIdle};
    std::atomic<bool> stop_{false};
    std::atomic<uint8_t> release_{0};
    std::atomic<uint64_t> loads_{0};
    std::atomic<uint32_t> threadsUsed_{0};
    std::mutex sleepMutex_;  // only for the poll's sleep, so the destructor can wake it
    std::condition_variable wake_;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace Quillon::Processor
