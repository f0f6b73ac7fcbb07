#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "processor/standins/PollingThread.h"
#include "samples/SamplePath.h"

namespace Quillon::Processor {

// One band-limited wavetable frame as the loaders hand it to the voice engines:
// a 16-byte head, then the frame (2048 samples) and its eight mip-map levels.
struct WavetableFrame {
    static constexpr uint32_t kSamples = 2048;
    static constexpr uint32_t kLevels = 9;  // the frame and eight mip-map levels
    uint8_t head[16];
    float levels[kLevels][kSamples];
};
static_assert(sizeof(WavetableFrame) == 73744);

// A wavetable: its frame records in order.
using WavetableTable = std::vector<WavetableFrame>;

// STAND-IN for a synth part's wavetable loader until the synth engine lands,
// with the real loader's surface:
// - construction starts its "WavetableLoader" thread (announced first, see
//   AnnounceThreadStart), destruction stops and joins it before the tables go;
// - Load() loads the loader's path into its result list; the processor runs it
//   once on the constructing thread for the built-in table;
// - the hand-over: the drain sets the path and then the state word to 1
//   (RequestLoad, an atomic exchange); the thread, polling every 10 ms, loads
//   the result and sets the state back to 0 (release ordering); the drain then
//   exchanges the result with the part's current table (only while the state
//   is 0) and sets the release flag when the table it handed back is not
//   empty; the thread frees that table at its next step, unless a load
//   requested meanwhile replaces it first (which clears the flag).
// The stand-in reads no files: every path gives the built-in table, a single
// frame holding one sine cycle on every level.
class WavetableLoader {
public:
    enum State : uint32_t { kIdle = 0, kRequested = 1 };

    WavetableLoader();
    ~WavetableLoader() { thread_.Stop(); }
    WavetableLoader(const WavetableLoader&) = delete;
    WavetableLoader& operator=(const WavetableLoader&) = delete;

    // Loads the path into the result list (built-in table for any path here).
    void Load();

    // Drain side, while the state is idle.
    void SetPath(const engine::SamplePath& path) { path_ = path; }
    const engine::SamplePath& GetPath() const noexcept { return path_; }
    void RequestLoad() noexcept { state_.exchange(kRequested, std::memory_order_acq_rel); }
    bool IsIdle() const noexcept { return state_.load(std::memory_order_acquire) == kIdle; }
    uint32_t GetState() const noexcept { return state_.load(std::memory_order_acquire); }
    // The finished result, to be exchanged with the part's current table while
    // the loader is idle and no release is pending.
    WavetableTable& GetResult() noexcept { return result_; }
    void SetReleasePending(bool pending) noexcept { releasePending_.store(pending ? 1 : 0, std::memory_order_release); }
    bool IsReleasePending() const noexcept { return releasePending_.load(std::memory_order_acquire) != 0; }
    bool IsThreadRunning() const noexcept { return thread_.IsRunning(); }

private:
    void Step();

    engine::SamplePath path_;
    WavetableTable result_;
    std::atomic<uint32_t> state_{kIdle};
    std::atomic<uint8_t> releasePending_{0};
    standins::PollingThread thread_;  // last: stopped before the lists go
};

}  // namespace Quillon::Processor
