#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ResourceManager.h"
#include "samples/SamplePath.h"

namespace Quillon::dsp {

// Stand-in for the master bus's convolution reverb until the master-bus
// subsystem lands: it takes impulse-response paths and has its own "Resource
// worker" decode them into a new response, which the audio side takes over
// (ApplyPendingResponses) and whose predecessor the worker frees. It convolves
// nothing.
//
// Requests: a path is a latest-value parameter. The host posts it into a
// mailbox and queues at most one "load the latest path" command; the worker
// takes whatever path is newest when it runs, so a burst of paths costs one
// or two loads and the host never waits for the worker or the audio side.
//
// What the stand-in reads: the worker copies the path and opens it only when
// it is a regular file (a FIFO, device or folder is refused with a log line
// and the reverb is left without a response, so the worker never blocks) and
// decodes it with the audio-file reader, at most kMaxMilliseconds. An empty
// path clears the response. A file that cannot be decoded leaves the previous
// response.
//
// Threads: SetImpulseResponse on a host thread (one at a time), the worker on
// its own thread, ApplyPendingResponses and GetResponse on the audio side.
// The deferred release and the result queue are those of
// dsp::ResourceManager.
class ConvolutionReverb {
public:
    struct Response {
        uint32_t channels = 0;
        float sampleRate = 0.0f;
        AlignedFloatVector left;
        AlignedFloatVector right;  // empty for one channel
    };
    static constexpr uint64_t kMaxMilliseconds = 20000;
    static constexpr size_t kCommandBytes = 328;
    static constexpr size_t kQueueCapacity = 10;
    using Resources = ResourceManager<kCommandBytes, kQueueCapacity>;

    // Starts the "Resource worker" (announced first, see
    // Processor::AnnounceThreadStart); throws std::system_error when it cannot
    // be started.
    ConvolutionReverb();
    ~ConvolutionReverb();
    ConvolutionReverb(const ConvolutionReverb&) = delete;
    ConvolutionReverb& operator=(const ConvolutionReverb&) = delete;

    // Host side: records the path (at most 256 bytes) and asks the worker to
    // build the response; never waits. The two integers and v are the real
    // reverb's arguments; the stand-in keeps v. False when the path is too
    // long or the worker has been stopped.
    bool SetImpulseResponse(const char* path, size_t length, int32_t channelMode, int32_t slot, float v);
    // Audio side: takes over the responses the worker finished.
    void ApplyPendingResponses() noexcept;
    // Stops the worker (its pending requests are dropped); a second call does
    // nothing.
    void Terminate();

    // Audio side: the current response, or null.
    const Response* GetResponse() const noexcept { return response_.get(); }
    // Any thread: a path was set whose outcome the audio side has not taken
    // over yet.
    bool IsLoading() const noexcept {
        return completed_.load(std::memory_order_acquire) != requested_.load(std::memory_order_acquire);
    }
    // The value the reverb keeps with its response (v of SetImpulseResponse).
    float GetHeldValue() const noexcept { return heldValue_; }
    Resources& GetResources() noexcept { return resources_; }

private:
    void LoadLatestOnWorker() noexcept;
    void Load(const engine::SamplePath& path, uint32_t generation) noexcept;
    void PostResult(std::shared_ptr<Response> response, bool replace, uint32_t generation) noexcept;
    void TakeResponse(std::shared_ptr<Response> response, bool replace, uint32_t generation) noexcept;

    // Audio side.
    std::shared_ptr<Response> response_;
    // Host side.
    float heldValue_ = 1.0f;
    engine::PathMailbox requests_;
    // Paths set (host) and the newest one whose outcome the audio side took.
    std::atomic<uint32_t> requested_{0};
    std::atomic<uint32_t> completed_{0};
    // A load command waits in the worker queue.
    std::atomic<bool> commandQueued_{false};
    engine::SamplePath workerPath_;  // worker only
    std::atomic<bool> stopped_{false};
    // Last: its worker stops before the members above go.
    Resources resources_;
};

}  // namespace Quillon::dsp
