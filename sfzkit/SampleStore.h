#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sfzkit/SampleMemory.h"
#include "sfzkit/SfzParser.h"

// Decoded samples shared by path between all players of the process.
//
// Load decodes the head of each sample (its first preload frames) into
// storage of the head's size on the loading thread; the rest is decoded by the
// kit's one streaming thread into storage it allocates itself, and published
// through `available` (release store; the audio side loads it with acquire,
// reads the tail storage only for frames below it, and never past it).
// Published frames never move. Frames are interleaved as the file holds them;
// non-finite samples are stored as 0.
namespace Quillon::sfz {

struct Sample {
    std::string path;
    uint32_t channels = 0;  // 1 or 2
    double rate = 0.0;
    uint64_t frames = 0;
    uint64_t headFrames = 0;
    SampleMemory head;  // headFrames x channels
    SampleMemory tail;  // (frames - headFrames) x channels, set by the streaming thread
    std::atomic<uint64_t> available{0};
    std::atomic<bool> streamQueued{false};  // handed to the streaming thread once
    // The file's first loop, inclusive frame bounds.
    bool hasLoop = false;
    uint64_t loopStart = 0;
    uint64_t loopEnd = 0;
    uint64_t ResidentBytes() const { return headFrames * channels * sizeof(float); }
    // Frame f's first channel; f must be below `available`.
    const float* Frame(uint64_t f) const {
        return f < headFrames ? head.get() + f * channels : tail.get() + (f - headFrames) * channels;
    }
    float* Frame(uint64_t f) { return const_cast<float*>(static_cast<const Sample*>(this)->Frame(f)); }
};

class SampleStore {
public:
    // The sample of path with at least preloadFrames-long head (decoded now
    // unless a player already holds it). Null with a reason when the file is
    // missing, not a regular file, undecodable, or has other than 1 or 2
    // channels. `headBudget` is the resident memory still allowed; a sample
    // whose head needs more is refused with tooLarge set.
    static std::shared_ptr<Sample> Acquire(const std::string& path, double preloadSeconds, uint64_t headBudget,
                                           std::string& error, bool& tooLarge);

    // Starts the streaming thread when it is not running yet (first load).
    static void EnsureStreamer();
    static bool StreamerRunning();
    // Hands a sample's remaining frames to the streaming thread.
    static void Stream(const std::shared_ptr<Sample>& sample);
    // Blocks until the streaming thread has nothing queued or in progress
    // (tests and benchmarks).
    static void WaitStreamingIdle();
};

}  // namespace Quillon::sfz
