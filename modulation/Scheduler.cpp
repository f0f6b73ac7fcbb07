/*
 * Keeps a processing order current while a worker thread does the solving. SetDependency edits an
 * atomic matrix and raises pending_; Process copies it to work_ and requests a computation; Run
 * solves into next_ and marks it ready; GetProcessingOrder swaps it into current_. The value of
 * state_ decides which side may touch work_ and next_, so neither has a lock.
 */
#include "modulation/Scheduler.h"

#include <cstring>
#include <system_error>

#include "infra/Thread.h"
#include "processorcore/ThreadStart.h"

namespace Quillon::dsp {

Scheduler::Scheduler(uint32_t nodeCount)
    : UnitModule("Scheduler", 0, 0, {}), nodes_(nodeCount), work_(size_t(nodeCount + 1) * nodeCount, 0),
      edit_(std::make_unique<std::atomic<uint8_t>[]>(size_t(nodeCount + 1) * nodeCount)), solver_(nodeCount) {
    // The root row: the root depends on every node.
    for (uint32_t c = 0; c < nodes_; ++c)
        edit_[size_t(nodes_) * nodes_ + c].store(1, std::memory_order_relaxed);
    next_.reserve(nodes_);
    current_.reserve(nodes_);
    // Nodes run in index order until the first computed order is swapped in.
    for (uint32_t n = 0; n < nodes_; ++n)
        current_.push_back(n);
    Processor::AnnounceThreadStart(kThreadName);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

Scheduler::~Scheduler() { Terminate(); }

void Scheduler::Terminate() {
    state_.exchange(kStop, std::memory_order_acq_rel);
    {
        // Set under the mutex so the worker cannot miss the wake-up between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool Scheduler::Process(const ProcessContext&) {
    if (!pending_.load(std::memory_order_acquire))
        return true;
    int32_t seen = state_.load(std::memory_order_acquire);
    if (seen != kIdle && seen != kReady)
        return true;  // computing (the edits wait) or stopped
    // Cleared before the copy: an edit arriving during the copy raises the flag again and is
    // picked up by a later call. Clearing it afterwards could lose that edit.
    pending_.exchange(false, std::memory_order_acq_rel);
    for (size_t i = 0; i < work_.size(); ++i)
        work_[i] = edit_[i].load(std::memory_order_relaxed);
    // Fails only when Terminate stored 0 meanwhile; the stop then stands.
    state_.compare_exchange_strong(seen, kRecompute, std::memory_order_acq_rel);
    return true;
}

const std::vector<uint32_t>& Scheduler::GetProcessingOrder() noexcept {
    int32_t expected = kReady;
    // The old order's storage goes to next_ for reuse. The returned reference stays valid, but its
    // contents change when a later call finds a new order ready.
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel))
        current_.swap(next_);
    return current_;
}

bool Scheduler::SetDependency(uint32_t node, uint32_t dependsOn, bool on) noexcept {
    const uint8_t value = on ? 1 : 0;
    // Writing the value already held returns false and triggers no recomputation.
    if (edit_[size_t(node) * nodes_ + dependsOn].exchange(value, std::memory_order_acq_rel) == value)
        return false;
    pending_.store(true, std::memory_order_release);
    return true;
}

void Scheduler::Run() {
    SetCurrentThreadName(kThreadName, std::strlen(kThreadName));
    auto stopped = [this] { return state_.load(std::memory_order_acquire) == kStop; };
    for (;;) {
        const int32_t state = state_.load(std::memory_order_acquire);
        if (state == kStop)
            return;
        if (state != kRecompute) {
            // The audio thread never signals: requests are found by polling.
            std::unique_lock<std::mutex> lock(wakeMutex_);
            wake_.wait_for(lock, kPollPeriod, [this] { return stopRequested_; });
            continue;
        }
        if (!solver_.Compute(work_.data(), next_, stopped))
            return;  // stopped during the computation: the order is dropped
        computations_.fetch_add(1, std::memory_order_acq_rel);
        int32_t expected = kRecompute;
        // Fails only when Terminate stored 0 meanwhile; the loop then ends.
        state_.compare_exchange_strong(expected, kReady, std::memory_order_acq_rel);
    }
}

}  // namespace Quillon::dsp
