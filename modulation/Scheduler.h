#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/framework/UnitModule.h"
#include "modulation/ProcessingOrder.h"

namespace Quillon::dsp {

// Keeps the processing order of N nodes (modulators) in step with their
// dependencies. Edits change an edit matrix from any thread; once per block
// the audio thread copies it for the "DSP Scheduler" thread, which computes
// the new order (ProcessingOrder) and hands it back. The audio thread never
// waits: until a new order is ready it keeps using the previous one.
//
// Hand-over through one atomic state word: 0 stop, 1 idle, 2 recompute
// requested, 3 new order ready.
// - Process (audio): with edits pending and the state 1 or 3, clears the
//   pending flag, copies the edit matrix into the work matrix and moves the
//   state to 2 by compare-and-swap (a ready order not yet taken is dropped).
// - the thread: in state 2 computes from the work matrix into the next order,
//   then moves the state 2 -> 3 by compare-and-swap; otherwise it sleeps for
//   the poll period (10 ms) or until Terminate wakes it.
// - GetProcessingOrder (audio): moves 3 -> 1 by compare-and-swap and takes
//   the next order (a swap of two lists); always returns the current order.
// - Terminate: stores 0 by exchange, wakes the thread and joins it.
// Because the audio side only ever moves the state by compare-and-swap from
// the value it saw, a stop can never be overwritten: Terminate during Process
// always stops and joins the thread. The work matrix is written only by the
// audio thread in states 1 and 3 (the thread does not read it then, and in
// state 0 a computation may still be running, so nothing is copied) and read
// only by the thread in state 2; the next order is written only by the thread
// in state 2 and taken only by the audio thread in state 3.
//
// Entries of the edit matrix are atomic bytes and the pending flag is atomic:
// an edit racing with the copy sets the flag again and is copied next block.
//
// A unit module named "Scheduler" with no parameters and no channels. The
// thread starts in the constructor (announced as "DSP Scheduler" through
// AnnounceThreadStart; a failure to start throws std::system_error "thread
// constructor failed") and is stopped by Terminate or the destructor.
class Scheduler : public UnitModule {
public:
    enum State : int32_t { kStop = 0, kIdle = 1, kRecompute = 2, kReady = 3 };
    static constexpr std::chrono::milliseconds kPollPeriod{10};
    static constexpr const char* kThreadName = "DSP Scheduler";

    explicit Scheduler(uint32_t nodeCount);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // --- Module -------------------------------------------------------------
    void Terminate() override;
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    // Audio thread: requests a new order when edits are pending (see above).
    bool Process(const ProcessContext& context) override;

    // Audio thread, after Process: every node 0..N-1 once, dependencies first.
    const std::vector<uint32_t>& GetProcessingOrder() noexcept;

    // Any thread: `node` depends on `dependsOn` (runs after it) or not.
    // Returns whether the entry changed; a change marks the edits pending.
    bool SetDependency(uint32_t node, uint32_t dependsOn, bool on) noexcept;
    bool HasDependency(uint32_t node, uint32_t dependsOn) const noexcept {
        return edit_[size_t(node) * nodes_ + dependsOn].load(std::memory_order_relaxed) != 0;
    }

    uint32_t GetNodeCount() const noexcept { return nodes_; }
    int32_t GetState() const noexcept { return state_.load(std::memory_order_acquire); }
    // Orders completed by the thread so far.
    uint64_t GetComputationCount() const noexcept { return computations_.load(std::memory_order_acquire); }
    bool IsThreadRunning() const noexcept { return thread_.joinable(); }

private:
    void Run();

    const uint32_t nodes_;
    std::vector<uint8_t> work_;
    std::unique_ptr<std::atomic<uint8_t>[]> edit_;
    std::atomic<bool> pending_{true};  // the root row counts as an edit
    ProcessingOrder solver_;           // the thread's
    std::vector<uint32_t> next_;
    std::vector<uint32_t> current_;
    std::atomic<int32_t> state_{kIdle};
    std::atomic<uint64_t> computations_{0};
    std::mutex wakeMutex_;  // only between the thread and Terminate, never the audio thread
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::thread thread_;
};

}  // namespace Quillon::dsp
