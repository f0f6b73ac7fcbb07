#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/UnitModule.h"
#include "dsp/framework/WorkerThread.h"
#include "dsp/util/AlignedFloatBuffer.h"
#include "fx/master/DirectFIR.h"
#include "fx/master/FDL.h"

namespace Quillon::dsp {

// How an IR is cut for the convolution engine: a direct-form head of
// headLength samples, then stages of `count` partitions of `size` samples each,
// in order. No two entries share a size; `thread` is the worker that computes
// the stage (0 .. T-1 without gaps), -1 the calling thread.
struct ConvoEngineConfig {
    struct Partition {
        size_t size = 0;  // N, a power of two
        size_t count = 0;
        int64_t thread = -1;
        bool operator==(const Partition&) const = default;
    };
    size_t headLength = 0;
    std::vector<Partition> partitions;
    bool operator==(const ConvoEngineConfig&) const = default;
};

// The default plan: a 2048-sample head, then 4 x 1024 and 8 x 4096 on
// worker 0, 8 x 32768 and 8 x 65536 on worker 1 (the last grows as far as an
// IR needs).
const ConvoEngineConfig& DefaultConvoEngineConfig();

// Fits a plan to one IR: (IR length, block size, sample rate) -> plan.
using ConvoEngineConfigFitter = std::function<ConvoEngineConfig(size_t irLength, size_t blockSize, float sampleRate)>;

// Returns the fitter of `config` (which it copies). An IR no longer than the
// head is all head; otherwise the head is max(headLength, 2 x block) and the
// plan's partitions are taken one by one until they cover the IR, the last
// entry growing when the plan runs out. Entries of count or size 0 are
// skipped; a plan that yields no partition leaves the whole IR to the head.
// The sample rate is not used.
ConvoEngineConfigFitter MakeConvoEngineConfig(const ConvoEngineConfig& config);

// The zero-latency head: a direct-form FIR over the first `taps` IR samples per
// channel (fx/master/DirectFIR.h, the fastest kernel the processor runs),
// carrying taps - 1 samples of history from block to block. Inputs and
// outputs must be distinct buffers.
class FIRHead {
public:
    // length: H; taps = min(H, IR length). An empty right IR is a mono IR: both
    // channels filter with the left one. Allocates for blocks of maxFrames.
    void Init(const std::vector<float>& irLeft, const std::vector<float>& irRight, size_t length, size_t maxFrames);
    void Clear() noexcept;
    // Zeroes both channels' history.
    void Reset() noexcept;
    // Channel c's filter (its taps and history): input to output, frames <= maxFrames.
    void Filter(int channel, const float* input, float* output, size_t frames) noexcept;

    size_t length = 0;  // H
    bool monoIR = true;
    size_t taps = 0;

private:
    struct Channel {
        AlignedFloatBuffer reversedTaps;  // h[taps - 1 - j]
        AlignedFloatBuffer line;          // taps - 1 samples of history, then the block
    };
    Channel channels[2];
    size_t maxFrames = 0;
    fir::FilterFunction kernel = nullptr;
};

// Convolves a mono or stereo signal with an impulse response of any length
// without latency (uniformly partitioned overlap-save stages behind a direct
// head; see FDL for the stages).
//
// The IR is cut by a fitted plan (MakeConvoEngineConfig): the head filters the
// first H samples directly on the calling thread; each stage covers the next
// N x M samples with partitions of N, taking its input in requests of N
// samples. A request is filled over as many blocks as it takes, computed when
// full and mixed into the blocks that cover its output window: request j of a
// stage with offset O carries input [jN, (j + 1)N) and its output belongs at
// [jN + O, (j + 1)N + O), so a stage has about O - N samples of slack before
// its result is due. The head and the stages sum to the full convolution.
//
// Channel layouts (IR channels / input / output): 1/1/1, 1/1/2 (both outputs
// the same), 1/2/2 (each input with the one IR), 2/1/2 (the input through both
// IR channels), 2/2/2 (channel by channel). Input 1 and output 1 may be null.
//
// Threads: stages the plan gives a worker number are computed by that worker
// ("ConvoEngine" threads, one per number, started by DoInit): Process hands a
// full request over with an atomic state change, a queue write and a lock-free
// wake-up, and mixes the result when it is back, never waiting for it (a late
// result is mixed for what is left of its window, or freed). A request in
// state Computing belongs to its job; in any other state to the thread that
// runs Process, and the job's final state store publishes its samples and
// output time. A stage is pushed, read and reset by one thread at a time: its
// worker while workers are in use, the audio thread otherwise (switching to
// inline computation first waits for the worker to finish the jobs it holds;
// that happens only when the owner turns workers off, for offline rendering).
// A reset starts a new cancel epoch: jobs posted before it are discarded, a
// frame being computed stops at its next check, and each worker stage is reset
// by a job queued behind them. Each worker's queue holds every request of its
// stages plus one reset job per stage, so posting never fails. Process,
// DoReset and Terminate must not run at the same time.
//
// Audio thread: Process and DoReset never allocate, lock or throw; everything
// is sized in DoInit for blocks of at most the block size (a longer block is
// processed in pieces). Memory: per stage and channel 2 M (2N + 4) floats of
// spectra, plus the requests' 2N floats each.
class ConvolutionEngine : public UnitModule {
public:
    // A worker thread of the engine (fx/master/FDLThread.h).
    class FDLThread;

    // One block of N input samples of a stage on its way through the computation.
    struct FDLRequest {
        enum State : int32_t { kIdle = 0, kFilling = 1, kFull = 2, kComputing = 3, kReady = 4 };

        AlignedFloatBuffer buffer;  // 2R floats, R = N rounded up to a multiple of 4
        float* left = nullptr;      // buffer[0 ..): N inputs, then N outputs
        float* right = nullptr;     // buffer[R ..)
        int64_t outputTime = -1;    // time of the first output sample, -1: none
        std::atomic<int32_t> state{kIdle};
        size_t fill = 0;    // inputs collected, 0 .. N
        size_t size = 0;    // N of its stage
        size_t stage = 0;   // index of its stage
        bool stereo = false;  // right holds output too
        bool seen = false;    // Process has found it Ready before
        std::atomic<bool> cancelled{false};

        // Posts the compute job of this request (state Computing) to the
        // worker and wakes it; false when the queue had no room (the sizing
        // rules that out).
        bool Compute(StereoFDL& fdl, size_t inputChannels, size_t outputChannels, FDLThread* worker) noexcept;

        // Back to Idle: nothing collected, no output.
        void Free() noexcept {
            fill = 0;
            outputTime = -1;
            stereo = false;
            seen = false;
            cancelled.store(false, std::memory_order_relaxed);
            state.store(kIdle, std::memory_order_release);
        }
    };

    // What the workers have done since DoInit (for owners' statistics and tests).
    struct WorkerStats {
        uint64_t computed = 0;   // frames computed and handed back
        uint64_t discarded = 0;  // jobs dropped unrun by a reset
        uint64_t abandoned = 0;  // frames stopped part way by a reset
    };

    explicit ConvolutionEngine(const std::string& name = "ConvolutionEngine");
    ~ConvolutionEngine() override;

    // Sets the IR and its fitted plan for the next DoInit (the builder's step).
    // An empty right channel is a mono IR; a stereo IR has channels of equal
    // length (a longer right channel is cut, a shorter one padded with zeros).
    void SetImpulseResponse(std::vector<float> left, std::vector<float> right, const ConvoEngineConfig& plan);

    // Builds head, stages and requests for blocks of blockSize frames (the rate
    // is not used). May be called again: it rebuilds everything. Throws
    // std::bad_alloc, leaving an engine that processes nothing.
    void DoInit(uint32_t blockSize, float sampleRate) override;
    // The first reset after DoInit only clears the clock and the head; every
    // later one also drops all queued input and pending output of the stages.
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext&) override { return true; }
    // Inputs 0 and 1 (1 may be null), outputs 0 and 1 (1 may be null); inputs
    // and outputs distinct. The head writes the outputs, the stages add to them.
    bool Process(const ProcessContext& context) override;
    // Stops and joins the workers (finishing the jobs they hold); afterwards
    // every stage is computed on the calling thread.
    void Terminate() override;

    // While false (or while a block's context is offline), Process computes
    // every stage on the calling thread. The owner writes it before a block.
    bool workersEnabled = true;

    // Read-outs for owners and tests.
    bool IsInitialised() const noexcept { return initialised; }
    size_t GetHeadLength() const noexcept { return firHead.length; }
    size_t GetHeadTaps() const noexcept { return firHead.taps; }
    size_t GetStageCount() const noexcept { return stages.size(); }
    size_t GetRequestCount(size_t stage) const noexcept;
    uint64_t GetClock() const noexcept { return clock; }
    size_t GetWorkerCount() const noexcept { return workers.size(); }
    // Worker results that came back after their output window had begun, and
    // those of them freed without anything mixed (the window had passed).
    // Any thread may read them.
    uint64_t GetLateResults() const noexcept { return lateResults.load(std::memory_order_relaxed); }
    uint64_t GetUnmixedResults() const noexcept { return unmixedResults.load(std::memory_order_relaxed); }
    WorkerStats GetWorkerStats() const noexcept;
    // Input samples a stage could not take because all its requests were
    // busy (late workers); the stage takes silence in their place and keeps
    // its timing.
    uint64_t GetDroppedInput() const noexcept { return droppedInput.load(std::memory_order_relaxed); }

private:
    struct StageRange {
        size_t firstRequest = 0;
        size_t requestCount = 0;
    };

    void Clear() noexcept;
    void ProcessPiece(const float* in0, const float* in1, float* out0, float* out1, size_t frames) noexcept;
    void FeedStage(size_t stage, const float* in0, const float* inRight, bool stereoOut, size_t frames) noexcept;
    void ComputeInline(FDLRequest& request, bool stereoOut) noexcept;
    void Mix(float* out0, float* out1, size_t frames) noexcept;
    void ResetStage(size_t stage) noexcept;
    void DeleteFDLThreads() noexcept;
    void WaitForWorkers() noexcept;

    // The IR and its plan, as the builder set them.
    size_t headLength = 0;
    std::vector<float> irLeft;
    std::vector<float> irRight;
    std::vector<ConvoEngineConfig::Partition> partitions;

    FIRHead firHead;
    std::vector<StereoFDL> stages;
    std::vector<StageRange> stageRanges;
    size_t blockSize = 0;
    std::unique_ptr<FDLRequest[]> requests;
    size_t requestCount = 0;
    uint64_t clock = 0;
    // Worker number per stage, -1 for a stage computed on the calling thread.
    std::vector<int64_t> stageWorkers;
    // Per stage: a reset job waits in its worker's queue (a further reset
    // leaves it to that one).
    std::unique_ptr<std::atomic<bool>[]> stageResetPending;
    // Per stage: input samples it could not take for want of a free request,
    // fed to it as silence as soon as requests free up.
    std::vector<uint64_t> stageMissing;
    std::vector<std::unique_ptr<FDLThread>> workers;
    // Whether the last block handed stages to the workers.
    bool workersInUse = false;
    bool justInitialised = false;
    bool initialised = false;
    std::atomic<uint64_t> lateResults{0};
    std::atomic<uint64_t> unmixedResults{0};
    std::atomic<uint64_t> droppedInput{0};
};

}  // namespace Quillon::dsp
