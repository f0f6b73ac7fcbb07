#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/container/static_vector.hpp>

#include "dsp/framework/ResourceManager.h"
#include "log/Log.h"
#include "samples/SamplePath.h"
#include "samples/SmartSampleData.h"
#include "audiofile/sndfile_wrapper.h"

namespace Quillon::engine {

// The sample slots of the granular engines, their loads on a worker thread and
// the lock-free hand-over of decoded samples to the audio side.
//
// Threads and entry points:
// - Host (any thread): RequestSample(slot, bytes, size) records the newest path
//   of a slot in a per-slot latest-value mailbox (SamplePath.h) and returns at
//   once. Host callers are serialised by a mutex that the audio side never
//   takes. The request takes effect at the next drain.
// - Audio side: Drain(publish) at the start of every block and from the idle
//   work, never two at once. In order it (1) applies the requests posted
//   since the last drain, (2) applies finished loads, (3) calls
//   publish(slot, const Sample*) for every slot whose sample changed (null or
//   an empty sample for an emptied slot), (4) drops the references of the
//   replaced samples, (5) sends new loads to the worker. GetSample(slot) reads a
//   slot. Nothing in the drain allocates, locks, does file I/O or throws.
// - Any thread: IsLoading() is true while a request, a load or a hand-over is
//   still open (for the processor's busy query).
// - Worker ("Resource worker" of the resource manager): runs the virtual
//   LoadSampleOnWorkerThread for each load command and frees samples that only
//   the resource list still holds.
//
// Sharing: a slot asking for a path that another slot holds takes the same
// sample without a load; one asking for a path that another slot is loading
// (or waits for) waits on that load; the file is read once. When a loading
// slot is given another path, the slots that waited on it are re-homed: the
// first of them loads the old path itself and the others wait on it.
//
// Loads: each load command carries its own copy of the path (the audio side
// may rewrite the slot's paths while the worker reads) and a ticket. A result
// whose ticket the slot no longer expects (the slot was given another path
// meanwhile) is dropped; the slot's next load is sent only after the previous
// one has reported. A failed load ends the slot's loading state and its claim
// on the path, and releases the slots that waited on it, so nothing waits
// forever and a later request of the same path (in any slot, the same slot
// included) tries again. A plain file that cannot be read leaves the slot's
// previous sample; a path that is not a regular file (FIFO, device, folder)
// is refused without being read and empties the slot.
//
// Release: every sample is registered with the resource manager before it
// reaches the audio side, and the audio side keeps replaced samples in a
// fixed-capacity release list until it has published the replacements; the
// last reference therefore always drops on the worker, never on the audio
// thread.
template <class Sample, unsigned NumSlots, int DefaultLimitMs>
class SampleManager {
    static_assert(NumSlots >= 1 && NumSlots <= 64, "slots are tracked in a 64-bit mask");
    static_assert(DefaultLimitMs > 0);

public:
    using SamplePtr = std::shared_ptr<Sample>;
    static constexpr unsigned kNumSlots = NumSlots;
    // Longest stretch of a file that is read, in milliseconds; longer files are
    // cut, not refused.
    static constexpr uint64_t kReadLimitMs = static_cast<uint64_t>(DefaultLimitMs);
    // Inline bytes of one command. A load command holds its own copy of the
    // path (258 bytes) with the slot, the ticket and the callable's pointers;
    // the compiler rejects a command that does not fit.
    static constexpr size_t kCommandBytes = 320;
    using Resources = dsp::ResourceManager<kCommandBytes, NumSlots>;

    // One load, as the worker receives it.
    struct LoadRequest {
        unsigned slot = 0;
        uint32_t ticket = 0;
        SamplePath path;
    };

    enum class WorkerStart { Now, Later };

    // Slots empty. WorkerStart::Later leaves the worker to StartWorker: a
    // derived class that overrides LoadSampleOnWorkerThread passes Later, starts
    // the worker at the end of its own constructor and calls StopWorker first in
    // its destructor, so the worker never runs a half-built or half-destroyed
    // override. Throws std::system_error when the thread cannot be started.
    explicit SampleManager(WorkerStart start = WorkerStart::Now) {
        if (start == WorkerStart::Now)
            StartWorker();
    }
    // Stops the worker before anything it uses is destroyed; queued commands
    // are destroyed unrun.
    virtual ~SampleManager() { StopWorker(); }
    SampleManager(const SampleManager&) = delete;
    SampleManager& operator=(const SampleManager&) = delete;

    void StartWorker() { resources_.Start(); }
    // Sets the stop flag and joins the worker (the processor's terminate). After
    // it no load runs; a second call does nothing.
    void StopWorker() {
        stopping_.store(true, std::memory_order_release);
        resources_.Stop();
    }

    // Host side, any thread. size at most SamplePath::kCapacity (256) bytes,
    // else false and nothing recorded; an empty path clears the slot.
    bool RequestSample(unsigned slot, const void* data, size_t size) {
        if (slot >= NumSlots)
            return false;
        SamplePath path;
        if (!path.Assign(data, size))
            return false;
        std::lock_guard<std::mutex> lock(requestMutex_);
        mailboxes_[slot].Post(path);
        return true;
    }

    // Audio side: the whole hand-over, see the class comment. publish is called
    // as publish(unsigned slot, const Sample* sample) for every changed slot,
    // in the order the slots changed.
    template <class Publish>
    void Drain(Publish&& publish) {
        ApplyRequests();
        ApplyLoadedSamples();
        TakeChangedSlots();
        for (unsigned slot : notifyList_)
            publish(slot, GetSample(slot));
        ClearReleaseList();
        DispatchRequests();
        UpdateOpenWork();
    }

    // Audio side: the slot's sample, or null when empty (or slot out of range).
    const Sample* GetSample(unsigned slot) const { return slot < NumSlots ? slots_[slot].get() : nullptr; }

    // Any thread.
    bool IsLoading() const {
        for (const PathMailbox& m : mailboxes_)
            if (m.HasFresh())
                return true;
        return openWork_.load(std::memory_order_acquire);
    }

    // The worker, its queues and the registered samples. The audio side is the
    // worker queue's producer and the result queue's consumer.
    Resources& GetResources() { return resources_; }

protected:
    static constexpr const char* kCategory = "audio_engine";

    // Worker thread: decodes request.path and ends with exactly one
    // DeliverSample or DeliverFailure. An exception that escapes is logged
    // and reported as a failure that keeps the slot's sample.
    virtual void LoadSampleOnWorkerThread(const LoadRequest& request) { LoadPlainSample(request); }

    // Worker thread: reads a plain audio file with the manager's reader.
    void LoadPlainSample(const LoadRequest& request) {
        if (request.path.HasNulByte()) {
            CLog::Log(kCategory, kLogError, "SampleManager: refused a sample path with a zero byte in it");
            DeliverFailure(request, MakeEmptySample());
            return;
        }
        const std::string path = request.path.ToString();
        struct CloseReader {
            SndFileWrapper& reader;
            ~CloseReader() { reader.Close(); }
        } closeReader{reader_};

        if (!reader_.Open(path.c_str(), sndfile::SFM_READ) || !reader_.IsOpen()) {
            const bool refused = reader_.GetLastOpenFailure() == SndFileWrapper::OpenFailure::NotRegularFile;
            DeliverFailure(request, refused ? MakeEmptySample() : nullptr);
            return;
        }
        const sndfile::SF_INFO info = reader_.GetInfo();
        if (info.frames < 1 || info.samplerate <= 0) {
            DeliverFailure(request, nullptr);
            return;
        }
        SndFileWrapper::Vector left;
        SndFileWrapper::Vector right;
        sndfile::SF_INSTRUMENT instrument{};
        reader_.ReadAllFrames(left, right, kReadLimitMs);
        reader_.GetInstrument(&instrument);
        reader_.Close();
        const auto rate = static_cast<float>(info.samplerate);
        if (!LastsAtLeastOneMillisecond(left.size(), rate)) {
            DeliverFailure(request, nullptr);
            return;
        }
        SamplePtr sample;
        if (info.channels == 1)
            sample = std::make_shared<Sample>(std::move(left), instrument, rate);
        else
            sample = std::make_shared<Sample>(std::move(left), std::move(right), instrument, rate);
        DeliverSample(request, std::move(sample));
    }

    // Less than 1 ms of audio (or none) is not worth a slot.
    static bool LastsAtLeastOneMillisecond(size_t frames, float rate) {
        return rate > 0.0f && static_cast<float>(frames) / (0.001f * rate) >= 1.0f;
    }

    // Worker thread: registers the sample (so that its last reference drops
    // here, not on the audio side) and hands it to the slot.
    void DeliverSample(const LoadRequest& request, SamplePtr sample) {
        resources_.AddResource(sample);
        PostResult(request, std::move(sample), true);
    }

    // Worker thread: the load failed; replacement (null: keep the slot's
    // sample) goes to the slot and to the slots that waited for the same path.
    void DeliverFailure(const LoadRequest& request, SamplePtr replacement) noexcept {
        if (replacement) {
            try {
                resources_.AddResource(replacement);
            } catch (...) {
                replacement.reset();  // unregistered: it must not reach the audio side
            }
        }
        PostResult(request, std::move(replacement), false);
    }

    static SamplePtr MakeEmptySample() { return std::make_shared<Sample>(); }

private:
    using Command = typename Resources::Command;
    static constexpr uint64_t Bit(unsigned slot) { return uint64_t{1} << slot; }
    // Release-list bound for one drain: each slot takes at most one sample from
    // its own request, one from a finished load (as loader or as a waiter of
    // one), one from a failed load's release of waiters and one from an empty
    // path's dispatch.
    static constexpr size_t kReleaseCapacity = 4 * NumSlots;

    // ---- worker side

    void RunLoad(const LoadRequest& request) noexcept {
        try {
            LoadSampleOnWorkerThread(request);
        } catch (const std::exception& e) {
            LogLoadException(request, e.what());
            DeliverFailure(request, nullptr);
        } catch (...) {
            LogLoadException(request, "unknown exception");
            DeliverFailure(request, nullptr);
        }
    }

    static void LogLoadException(const LoadRequest& request, const char* what) noexcept {
        try {
            CLog::Log(kCategory, kLogError, "SampleManager::LoadSampleOnWorkerThread caught an exception with sample ",
                      request.path.View(), " -> ", what);
        } catch (...) {
        }
    }

    // While the result queue is full the worker sleeps 1 ms and retries; it
    // gives up only when the manager is stopping.
    void PostResult(const LoadRequest& request, SamplePtr sample, bool loaded) noexcept {
        while (!resources_.ResultQueue().Enqueue(this, &SampleManager::OnLoadFinished, request.slot, request.ticket,
                                                 sample, loaded)) {
            if (stopping_.load(std::memory_order_acquire))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // ---- audio side

    void ApplyRequests() {
        bool any = false;
        for (const PathMailbox& m : mailboxes_)
            any = any || m.HasFresh();
        if (!any)
            return;
        // Busy before the mailbox empties, so IsLoading never blinks false.
        openWork_.store(true, std::memory_order_release);
        for (unsigned slot = 0; slot < NumSlots; ++slot)
            if (const SamplePath* path = mailboxes_[slot].Take())
                ApplyRequest(slot, *path);
    }

    void ApplyRequest(unsigned d, const SamplePath& path) {
        if (path == pendingPaths_[d] && !failed_[d])
            return;
        pendingPaths_[d] = path;
        failed_[d] = false;
        // Whatever d was loading or waiting for is no longer wanted by d.
        RehomeWaitersOf(d);
        wantedTicket_[d] = 0;
        loading_[d] = false;
        waitingOn_[d] = 0;
        pendingMask_ &= ~Bit(d);
        if (!path.Empty()) {
            for (unsigned i = 0; i < NumSlots; ++i) {
                if (i == d || failed_[i] || !(pendingPaths_[i] == path))
                    continue;
                if ((pendingMask_ & Bit(i)) != 0 || loading_[i]) {
                    waitingOn_[d] = static_cast<int32_t>(i + 1);
                    return;
                }
                if (waitingOn_[i] != 0) {
                    waitingOn_[d] = waitingOn_[i];
                    return;
                }
                if (currentPaths_[i] == path) {
                    AssignSlot(d, slots_[i]);
                    currentPaths_[d] = path;
                    return;
                }
            }
        }
        MakeLoader(d);
    }

    void MakeLoader(unsigned slot) {
        pendingMask_ |= Bit(slot);
        workPending_ = true;
        loading_[slot] = true;
        waitingOn_[slot] = 0;
    }

    // The first slot waiting on d loads the awaited path itself; later ones wait
    // on that slot.
    void RehomeWaitersOf(unsigned d) {
        int32_t loader = 0;
        for (unsigned j = 0; j < NumSlots; ++j) {
            if (waitingOn_[j] != static_cast<int32_t>(d + 1))
                continue;
            if (loader == 0) {
                MakeLoader(j);
                loader = static_cast<int32_t>(j + 1);
            } else {
                waitingOn_[j] = loader;
            }
        }
    }

    void ApplyLoadedSamples() {
        // At most one result per slot can be queued; later ones wait for the
        // next drain.
        Command command;
        for (unsigned n = 0; n < NumSlots && resources_.ResultQueue().Dequeue(&command, 1) == 1; ++n) {
            command(false);
            command.Reset();
        }
    }

    // Result command: the worker finished the load with the given ticket.
    void OnLoadFinished(unsigned slot, uint32_t ticket, SamplePtr sample, bool loaded) {
        if (slot >= NumSlots || ticket == 0 || ticket != dispatchedTicket_[slot])
            return;
        dispatchedTicket_[slot] = 0;
        loadState_[slot].store(0, std::memory_order_release);
        if (ticket != wantedTicket_[slot])
            return;  // the slot has been given another path meanwhile
        wantedTicket_[slot] = 0;
        loading_[slot] = false;
        if (loaded && sample)
            SwapSampleIntoSlot(slot, sample);
        else
            FailSlot(slot, sample);
    }

    void SwapSampleIntoSlot(unsigned c, const SamplePtr& sample) {
        AssignSlot(c, sample);
        for (unsigned i = 0; i < NumSlots; ++i) {
            if (waitingOn_[i] != static_cast<int32_t>(c + 1))
                continue;
            waitingOn_[i] = 0;
            if (pendingPaths_[i] == currentPaths_[c]) {
                currentPaths_[i] = currentPaths_[c];
                AssignSlot(i, sample);
            } else {
                MakeLoader(i);
            }
        }
    }

    // replacement: null keeps the slot's sample, else it replaces it.
    void FailSlot(unsigned c, const SamplePtr& replacement) {
        if (replacement)
            AssignSlot(c, replacement);
        failed_[c] = true;
        currentPaths_[c].Clear();
        for (unsigned i = 0; i < NumSlots; ++i) {
            if (waitingOn_[i] != static_cast<int32_t>(c + 1))
                continue;
            waitingOn_[i] = 0;
            if (pendingPaths_[i] == pendingPaths_[c]) {
                failed_[i] = true;
                if (replacement) {
                    AssignSlot(i, replacement);
                    currentPaths_[i].Clear();
                }
            } else {
                MakeLoader(i);
            }
        }
    }

    void AssignSlot(unsigned slot, SamplePtr sample) {
        // Cannot overflow within one drain (kReleaseCapacity); a full list would
        // otherwise throw here rather than free a sample on this thread.
        releaseList_.push_back(std::move(slots_[slot]));
        slots_[slot] = std::move(sample);
        if ((changedMask_ & Bit(slot)) == 0) {
            changedMask_ |= Bit(slot);
            changedSlots_.push_back(slot);
        }
    }

    void TakeChangedSlots() {
        notifyList_ = changedSlots_;
        changedSlots_.clear();
        changedMask_ = 0;
    }

    // The resource list still holds every sample, so these drops free nothing.
    void ClearReleaseList() {
        while (!releaseList_.empty())
            releaseList_.pop_back();
    }

    void DispatchRequests() {
        if (!workPending_)
            return;
        workPending_ = false;
        for (unsigned s = 0; s < NumSlots; ++s) {
            if ((pendingMask_ & Bit(s)) == 0)
                continue;
            if (loadState_[s].load(std::memory_order_relaxed) != 0) {
                workPending_ = true;  // the previous load has not reported yet
                continue;
            }
            if (pendingPaths_[s].Empty()) {
                currentPaths_[s].Clear();
                AssignSlot(s, nullptr);
                pendingMask_ &= ~Bit(s);
                waitingOn_[s] = 0;
                loading_[s] = false;
                continue;
            }
            const LoadRequest request{s, NextTicket(), pendingPaths_[s]};
            if (!resources_.WorkerQueue().Enqueue([this, request] { RunLoad(request); }, [] {})) {
                workPending_ = true;  // full: the rest waits for the next drain
                break;
            }
            currentPaths_[s] = pendingPaths_[s];
            dispatchedTicket_[s] = request.ticket;
            wantedTicket_[s] = request.ticket;
            loadState_[s].store(1, std::memory_order_release);
            pendingMask_ &= ~Bit(s);
            waitingOn_[s] = 0;
        }
    }

    uint32_t NextTicket() {
        if (++ticketCounter_ == 0)
            ++ticketCounter_;
        return ticketCounter_;
    }

    void UpdateOpenWork() {
        // A slot emptied by this drain's dispatch is published at the next one.
        bool open = pendingMask_ != 0 || !changedSlots_.empty();
        for (unsigned s = 0; s < NumSlots; ++s)
            open = open || loadState_[s].load(std::memory_order_relaxed) != 0 || waitingOn_[s] != 0;
        openWork_.store(open, std::memory_order_release);
    }

    // Audio-side state (the drain's thread only).
    std::array<SamplePtr, NumSlots> slots_{};
    std::array<SamplePath, NumSlots> currentPaths_{};  // what the slot holds or loads
    std::array<SamplePath, NumSlots> pendingPaths_{};  // the slot's latest request
    boost::container::static_vector<unsigned, NumSlots> changedSlots_;
    uint64_t changedMask_ = 0;
    boost::container::static_vector<SamplePtr, kReleaseCapacity> releaseList_;
    boost::container::static_vector<unsigned, NumSlots> notifyList_;
    uint64_t pendingMask_ = 0;  // bit s: slot s has a load to send
    bool workPending_ = false;
    std::array<int32_t, NumSlots> waitingOn_{};          // 0, or k + 1: takes slot k's load
    std::array<bool, NumSlots> loading_{};               // the slot's own load is outstanding
    std::array<bool, NumSlots> failed_{};                // the latest request's load failed
    std::array<uint32_t, NumSlots> dispatchedTicket_{};  // load in flight, 0 none
    std::array<uint32_t, NumSlots> wantedTicket_{};      // load whose result the slot takes, 0 none
    uint32_t ticketCounter_ = 0;
    // 1 while a load command for the slot is queued or running; written by the
    // audio side only, read by IsLoading's summary.
    std::array<std::atomic<int32_t>, NumSlots> loadState_{};

    // Host to audio side.
    std::mutex requestMutex_;  // host callers only
    std::array<PathMailbox, NumSlots> mailboxes_{};
    std::atomic<bool> openWork_{false};

    // Worker side.
    SndFileWrapper reader_;
    std::atomic<bool> stopping_{false};
    Resources resources_;
};

}  // namespace Quillon::engine
