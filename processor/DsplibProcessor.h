#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "dsp/framework/MidiEventQueue.h"
#include "dsp/framework/ModuleParam.h"
#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ProcessContext.h"
#include "processor/HostParameterExchange.h"
#include "processorcore/FlushDenormals.h"
#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"

namespace Quillon::Processor {

// Host adapter: implements the shell's IProcessor_V9 over a processor held by
// value, and adds the two pseudo-parameters of the tooltip (ids 20204 and 20205).
//
// The adapter and its processor live in one block aligned to at least 16 bytes
// (Create); the deleting destructor frees it. The MIDI queues and output record buffers are
// fixed arrays, so Process never allocates, locks or throws.
//
// Process is robust against any frame count and channel set-up the host sends:
// - more frames than the block size the tree was initialised for are rendered
//   in chunks of at most the block size (MIDI input goes to the first chunk,
//   the song position advances per chunk);
// - a chunk that is not a multiple of 4 frames, a missing (null) channel, an
//   unaligned host buffer or fewer than two outputs are rendered into scratch
//   buffers sized in SetSampleRate, and only the frames asked for are copied to
//   the host channels that exist;
// - more channels than the processor has (any audio input, more than two
//   outputs) leave the block silent; MIDI output is still published;
// - a non-finite tempo or song position reaches the tree as 120 BPM and 0.
// The tree renders with denormals flushed to zero, as the render workers do;
// the host's own setting of its thread is back when Process returns.
//
// Threads. The shell calls Process on its audio thread and, at the same time,
// sets and reads parameters, byte values and the busy state from other
// threads and runs the idle work on its idle thread. Only one thread at a
// time touches the tree: the audio thread inside Process, or a host thread
// that holds the tree while no block runs. A gate word says which: the audio
// thread marks a block as running by fetch-or (never waiting); a host thread
// takes the tree by compare-and-swap only while no block runs and no other
// host thread holds it. A block that starts while a host thread holds the
// tree stays silent and leaves the tree alone (it can meet only a write
// before the first block after Init or Terminate, or idle work while blocks
// had stopped); a host thread that cannot take the tree leaves the work to
// the next block.
// - Normalised values (SetParameter, any thread) go through a
//   HostParameterExchange: posted at once, applied at the start of the next
//   block through the processor's SetParameter (links and the "Panic" and
//   "PresetLoading" side effects included): first the records that pass
//   their value on to other ids (ProcessorT::ForEachLinkedId), from the
//   highest id down, then the others in id order, so an id written in the
//   same batch as a record linked to it keeps the value written to it, as
//   it does when the record is written before it; except a value the
//   id already holds, which changes nothing; a write of the other
//   half of an event parameter (ProcessorT::kEventParameterIds) hidden by a
//   newer one is applied first, so 1 then 0 still resets once. Before the
//   first block after Init or Terminate no block can run, and a write applies
//   at once, as it always did. Writes to ids the engine drives or derives
//   (ProcessorT::IsEngineDrivenParameter: gates, read-outs, meters, values
//   computed from other parameters) are ignored; those ids stay readable, so
//   a host that writes back every value it read changes nothing.
// - GetParameter reads the exchange: the value last written, or the value in
//   force, which the tree's thread publishes for every id it applies (and
//   every id the write reached through links, processor-level or of the
//   tree) and, after every block, for kProcessorIdsPerBlock of
//   the processor's own records and kTreeIdsPerBlock tree ids in turn (values
//   the engine changes itself). A value in force is read straight from the
//   id's record (found once, at construction) or, for an id without one,
//   through the processor's GetParameter.
// - Byte values go to the processor's mailboxes and take effect at its next
//   drain (the start of the next block); before the first block they are
//   taken at once.
// - DoIdleWork drains the load hand-over only while blocks have stopped (see
//   BlocksHaveStopped) and it holds the tree; while blocks run, each block
//   drains at its start. Before the first block it takes the tree only when
//   something waits (a write, a byte value, a load), and never once a block
//   has started.
// - SetSampleRate and Terminate wait (on the host thread) until they hold the
//   tree.
// - GetOutputPackets and GetOutputBlobs hand the lists out only while they
//   hold the tree; the records stay readable until the tree's thread pushes
//   the next packet, so the shell reads them on the audio thread between
//   blocks.
// MIDI input (AddMidiEvent, ClearEvents) belongs to the audio thread. A block
// that finds a host thread holding the tree stays silent and keeps its MIDI
// input for the next block.
//
// ProcessorT is the surface documented in processor/Kestrion.h.
// kInstrument: the processor takes no audio inputs; the only form built here.
template <class ProcessorT, bool kInstrument>
class DsplibProcessor final : public IProcessor_V9 {
    static_assert(kInstrument, "only the instrument form (no audio inputs) is built");
    static_assert(ProcessorT::kNumParameters == 20204, "ids 20204 and 20205 belong to the adapter");

public:
    static constexpr uint32_t kToolTipUpdateId = 20204;  // "ToolTipUpdate"
    static constexpr uint32_t kToolTipTextId = 20205;    // "ToolTipText", a 256-byte text
    static constexpr uint32_t kNumParameterIds = 20206;
    static constexpr uint32_t kToolTipTextBytes = 256;
    static constexpr uint32_t kNameCapacity = 256;  // ParamInfo::name
    static constexpr float kMinSampleRate = 44100.0f;
    static constexpr float kMaxSampleRate = 384000.0f;
    static constexpr int32_t kBaseBlockSize = 44;  // the block at 44.1 kHz; also the latency
    static constexpr int32_t kInterfaceVersion = 9;
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr uint32_t kNumAuxOutputs = ProcessorT::kNumAuxOutputs;
    static constexpr uint32_t kMaxSidechainInputs = 2;  // the envelope follower reads at most two
    static constexpr uint32_t kMaxOutputEvents = 256;
    static constexpr int32_t kLogLevelWarning = 2;  // level of the too-long-name message
    static constexpr float kDefaultTempo = 120.0f;  // BPM when the host's tempo is not finite

    using EventBuffer = std::array<OutputMidiEvent, kMaxOutputEvents>;
    using Exchange = HostParameterExchange<ProcessorT::kNumParameters>;
    // Ids whose value in force is republished per block, in turn: of the
    // processor's own records (engine outputs such as meters and load states,
    // all of them within 10 blocks) and of the tree (within 314 blocks).
    static constexpr uint32_t kProcessorIdsPerBlock = 16;
    static constexpr uint32_t kTreeIdsPerBlock = 64;

    // Builds the adapter and its processor in one block aligned to 16 bytes, or
    // to the processor's own alignment when that is larger (the renderer keeps
    // its shared counters on 64-byte cache lines). Returns null when the block
    // cannot be allocated; an exception of the processor's construction frees
    // the block and propagates.
    static DsplibProcessor* Create() {
        constexpr size_t kAlignment = alignof(DsplibProcessor) > 16 ? alignof(DsplibProcessor) : 16;
        void* block = nullptr;
        if (posix_memalign(&block, kAlignment, sizeof(DsplibProcessor)) != 0)
            return nullptr;
        try {
            return ::new (block) DsplibProcessor();
        } catch (...) {
            std::free(block);
            throw;
        }
    }
    // The deleting destructor returns the block of Create.
    static void operator delete(void* block) noexcept { std::free(block); }

    ~DsplibProcessor() override = default;

    // --- slots of the interface chain ------------------------------------

    bool SetSampleRate(const float& rate) override {
        TreeHold hold(gate_, TreeHold::kWait);
        sampleRateSet = true;
        const float clamped = ClampRate(rate);
        const int32_t block = BlockSizeFor(clamped);
        AllocateScratch(uint32_t(block));
        sampleRate_ = clamped;
        blockSize_ = uint32_t(block);
        processor.Init(uint32_t(block), clamped);
        carryFrames_ = 0;
        gate_.fetch_and(~kBlocksStarted, std::memory_order_release);  // writes apply at once again
        lastBlockStart_.store(kNoBlock, std::memory_order_release);
        ApplyPendingWrites();
        PublishAllValues();
        return sampleRateSet;
    }

    bool Terminate() override {
        TreeHold hold(gate_, TreeHold::kWait);
        processor.Terminate();
        gate_.fetch_and(~kBlocksStarted, std::memory_order_release);
        lastBlockStart_.store(kNoBlock, std::memory_order_release);
        ApplyPendingWrites();
        return true;
    }

    bool GetParameter(uint32_t id, float* value) override {
        if (id == kToolTipUpdateId)
            return true;
        if (!value)
            return false;
        if (id == kToolTipTextId)
            return *value != -1.0f;
        if (id > kToolTipTextId)
            return false;  // outside the id space
        const float v = values_.Read(id);
        *value = v;
        return v != -1.0f && !std::isnan(v);
    }

    bool SetParameter(uint32_t id, float value) override {
        if (id > kToolTipUpdateId)
            return false;
        if (id == kToolTipUpdateId) {
            if (!(value >= float(kNumParameterIds))) {
                tooltipText[0] = 0;  // nothing in the library fills the text
                tooltipPending.store(true, std::memory_order_release);
            }
            return true;
        }
        if (std::isnan(value))
            return true;  // the tree refuses it too: nothing is recorded
        if constexpr (requires { processor.IsEngineDrivenParameter(id); })
            if (processor.IsEngineDrivenParameter(id))
                return true;  // written by the engine (a gate, a read-out): ignored, still readable
        values_.Post(id, std::clamp(value, 0.0f, 1.0f));
        TreeHold hold(gate_, TreeHold::kBeforeBlocksOnly);
        if (hold && ApplyPendingWrites())
            PublishProcessorLevelValues();
        return true;
    }

    bool GetParameterBlob(uint32_t id, void* data, uint32_t* size) override {
        if (id >= kToolTipUpdateId)
            return id == kToolTipTextId;
        if (!size)
            return false;
        const auto blob = processor.GetParameterBlob(id);
        if (blob.size >= 1 && blob.size <= *size && data && blob.data) {
            std::memcpy(data, blob.data, blob.size);
            *size = blob.size;
            return true;
        }
        *size = blob.size;
        return false;
    }

    bool SetParameterBlob(uint32_t id, const void* data, uint32_t* size) override {
        if (id >= kToolTipUpdateId)
            return id == kToolTipTextId;  // accepted, nothing stored
        const bool accepted = processor.SetParameterBlob(id, data, size);
        if constexpr (requires { processor.TakeHostByteValues(); }) {
            TreeHold hold(gate_, TreeHold::kBeforeBlocksOnly);
            if (hold)
                processor.TakeHostByteValues();
        }
        return accepted;
    }

    bool GetParameterInfo(uint32_t id, ParamInfo* paramInfo) override {
        if (!paramInfo || id >= kNumParameterIds)
            return false;
        if (id == kToolTipUpdateId || id == kToolTipTextId) {
            const char* name = id == kToolTipUpdateId ? "ToolTipUpdate" : "ToolTipText";
            std::snprintf(paramInfo->name, sizeof(paramInfo->name), "%s", name);
            if (id == kToolTipTextId) {
                paramInfo->kind = 0;
                paramInfo->blobSize = kToolTipTextBytes;
            }
            return true;
        }
        dsp::ParameterNameSink sink(paramInfo->name, kNameCapacity);
        processor.GetParameterName(id, sink);
        if (sink.length == 0)
            return false;
        if (sink.required > kNameCapacity) {
            if (host) {
                char text[kNameCapacity + 96];
                std::snprintf(text, sizeof(text), "Param name too long: (%llu chars instead of %u) : %s",
                              static_cast<unsigned long long>(sink.required), kNameCapacity, paramInfo->name);
                host->Log(text, kLogLevelWarning);
            }
            return false;
        }
        const auto blob = processor.GetParameterBlob(id);
        if (blob.size != 0) {
            paramInfo->kind = 0;
            paramInfo->blobSize = blob.size;
        }
        return true;
    }

    bool GetParameterInfoByIndex(uint32_t index, uint32_t* id, ParamInfo* paramInfo) override {
        if (index >= kNumParameterIds)
            return false;
        if (id)
            *id = index;
        return GetParameterInfo(index, paramInfo);
    }

    uint32_t GetParameterCount() const override { return kNumParameterIds; }

    bool AddMidiEvent(const uint8_t* msg) override {
        if (msg)
            midiInQueue.Push(MidiEventQueue::kKindMidi, 0, msg);  // a full queue drops it
        return true;
    }

    bool ClearEvents() override {
        if (!holdMidiIn_)
            midiInQueue.Clear();
        holdMidiIn_ = false;
        midiOutQueue.Clear();
        for (auto& q : portQueues)
            q.Clear();
        return true;
    }

    // The lists are filled by the thread that holds the tree; a call that
    // finds a block running (or another thread holding the tree) hands out
    // nothing and leaves the packets for the next call.
    bool GetOutputPackets(void** data, int32_t* count) override {
        if (!data || !count)
            return false;
        TreeHold hold(gate_, TreeHold::kWhileNoBlockRuns);
        if (!hold) {
            *data = nullptr;
            *count = 0;
            return false;
        }
        const auto packets = processor.TakeValuePackets();
        *data = const_cast<OutputValuePacket*>(packets.data);
        *count = int32_t(packets.count);
        return packets.count > 0;
    }

    bool GetOutputBlobs(void** data, int32_t* count) override {
        if (!data || !count)
            return false;
        if (tooltipPending.exchange(false, std::memory_order_acq_rel)) {
            tooltipRecord.id = kToolTipTextId;
            tooltipRecord.size = kToolTipTextBytes;
            tooltipRecord.data = tooltipText;
            *data = &tooltipRecord;
            *count = 1;
            return true;  // the processor's list waits for the next call
        }
        TreeHold hold(gate_, TreeHold::kWhileNoBlockRuns);
        if (!hold) {
            *data = nullptr;
            *count = 0;
            return false;
        }
        const auto blobs = processor.TakeBlobPackets();
        *data = const_cast<OutputBlobPacket*>(blobs.data);
        *count = int32_t(blobs.count);
        return blobs.count > 0;
    }

    bool GetOutputExtras(void**, int32_t*) override { return false; }

    int32_t GetBlockSize(float rate) override { return BlockSizeFor(ClampRate(rate)); }
    int32_t GetExtraLatency() override { return 0; }
    int32_t Reserved32() override { return 0; }

    bool IsBusy() override { return processor.IsLoading(); }

    // Drains only while blocks have stopped (see BlocksHaveStopped); while
    // they run, each block drains at its start.
    void DoIdleWork() override {
        if (!BlocksHaveStopped())
            return;
        // Before the first block the writes apply at once: only a write that
        // met another holder, a byte value or a load can wait, and with none
        // the tree is left alone, so the idle work does not hold it when the
        // stream starts. The first block ends the idle work's turn even when
        // it starts between this check and the hold.
        const bool beforeBlocks = lastBlockStart_.load(std::memory_order_acquire) == kNoBlock;
        if (beforeBlocks && !values_.HasPending() && !HasHandOverWork())
            return;
        TreeHold hold(gate_, beforeBlocks ? TreeHold::kBeforeBlocksOnly : TreeHold::kWhileNoBlockRuns);
        if (!hold)
            return;
        ApplyPendingWrites();
        processor.DrainCommands();
        PublishProcessorLevelValues();
    }

    bool Process(ProcessData* data) override {
        if (!data)
            return true;
        ZeroChannels(data->outputs, data->numOutputs, data->numFrames);
        ZeroChannels(data->auxOutputs, data->numAuxOutputs, data->numFrames);
        const BlockScope block(gate_, lastBlockStart_, blockInterval_);
        if (!block.OwnsTree()) {
            // Another thread holds the tree: this block stays silent. When a
            // host thread holds it (the idle work, a query of the feedback
            // lists), the block's MIDI input waits for the next block.
            if (block.TreeHeldByHostThread())
                holdMidiIn_ = midiInQueue.count > 0;
            data->numMidiOut = 0;
            return true;
        }
        if (!sampleRateSet || blockSize_ == 0)  // the second: a SetSampleRate that did not finish
            return true;
        const engine::ScopedFlushDenormals noDenormals;
        ApplyPendingWrites();

        if (data->numInputs <= processor.numInputs && data->numOutputs <= processor.numOutputs)
            RenderInChunks(*data);
        else
            UpdateWithoutAudio(*data);
        PublishValuesAfterBlock();

        data->numMidiOut = Publish(midiOutQueue, midiOutEvents);
        data->midiOut = midiOutEvents.data();
        if (data->eventOutputPorts) {
            const size_t ports = std::min<size_t>(data->numEventOutputPorts, portQueues.size());
            for (size_t p = 0; p < ports; ++p) {
                EventOutputPort* port = data->eventOutputPorts[p];
                if (!port)
                    continue;
                port->count = Publish(portQueues[p], portEvents[p]);
                port->events = portEvents[p].data();
            }
        }
        return true;
    }

    // Block size of the tree for a host rate: 4 × round(rate × 11 / 44100) with
    // the rate clamped to the supported range (44 at 44.1 kHz, 48 at 48 kHz).
    static int32_t BlockSizeFor(float clampedRate) {
        constexpr float kGroupsPerHz = 11.0f / 44100.0f;  // 11 groups of 4 frames at 44.1 kHz
        const int32_t block = int32_t(std::roundf(clampedRate * kGroupsPerHz)) * 4;
        return block < 5 ? 4 : block;
    }
    static float ClampRate(float rate) {
        if (std::isnan(rate))
            return kMinSampleRate;
        return std::clamp(rate, kMinSampleRate, kMaxSampleRate);
    }

    // Read access for tests and tools in this library; the processor only
    // from the thread that holds the tree (see the class comment).
    ProcessorT& GetProcessor() { return processor; }
    uint32_t GetCurrentBlockSize() const { return blockSize_; }

private:
    // Bits of the gate word.
    static constexpr uint32_t kBlockRunning = 1;   // the audio thread is inside Process
    static constexpr uint32_t kTreeHeld = 2;       // a host thread holds the tree
    static constexpr uint32_t kBlocksStarted = 4;  // a block ran since construction, Init or Terminate

    // A host thread's hold on the tree, released when it goes out of scope.
    class TreeHold {
    public:
        enum Mode {
            kBeforeBlocksOnly,  // only while no block has run since Init or Terminate
            kWhileNoBlockRuns,  // whenever no block runs
            kWait,              // waits (yielding) until no block runs
        };
        TreeHold(std::atomic<uint32_t>& gate, Mode mode) : gate_(gate) {
            held_ = TryTake(mode);
            while (!held_ && mode == kWait) {
                std::this_thread::yield();
                held_ = TryTake(mode);
            }
        }
        ~TreeHold() {
            if (held_)
                gate_.fetch_and(~kTreeHeld, std::memory_order_release);
        }
        TreeHold(const TreeHold&) = delete;
        TreeHold& operator=(const TreeHold&) = delete;
        explicit operator bool() const noexcept { return held_; }

    private:
        bool TryTake(Mode mode) noexcept {
            uint32_t s = gate_.load(std::memory_order_relaxed);
            const uint32_t blocking = kBlockRunning | kTreeHeld | (mode == kBeforeBlocksOnly ? kBlocksStarted : 0);
            while ((s & blocking) == 0)
                if (gate_.compare_exchange_weak(s, s | kTreeHeld, std::memory_order_acquire, std::memory_order_relaxed))
                    return true;
            return false;
        }
        std::atomic<uint32_t>& gate_;
        bool held_ = false;
    };

    // The audio thread's mark of a running block for the length of Process;
    // it never waits. A Process that finds another one running (a shell
    // calling it from two threads at once) leaves the tree and the mark alone.
    class BlockScope {
    public:
        BlockScope(std::atomic<uint32_t>& gate, std::atomic<int64_t>& lastStart, std::atomic<int64_t>& interval)
            : gate_(gate) {
            const uint32_t before = gate_.fetch_or(kBlockRunning | kBlocksStarted, std::memory_order_acq_rel);
            marked_ = (before & kBlockRunning) == 0;
            ownsTree_ = marked_ && (before & kTreeHeld) == 0;
            const int64_t now = Now();
            const int64_t last = lastStart.exchange(now, std::memory_order_acq_rel);
            if (last != kNoBlock)
                interval.store(now - last, std::memory_order_relaxed);
        }
        ~BlockScope() {
            if (marked_)
                gate_.fetch_and(~kBlockRunning, std::memory_order_release);
        }
        BlockScope(const BlockScope&) = delete;
        BlockScope& operator=(const BlockScope&) = delete;
        bool OwnsTree() const noexcept { return ownsTree_; }
        // This call is the audio thread's block, and a host thread holds the tree.
        bool TreeHeldByHostThread() const noexcept { return marked_ && !ownsTree_; }

    private:
        std::atomic<uint32_t>& gate_;
        bool marked_ = false;
        bool ownsTree_ = false;
    };

    // Byte values or loads wait for the drain.
    bool HasHandOverWork() const noexcept {
        if constexpr (requires { processor.HasHandOverWork(); })
            return processor.HasHandOverWork();
        else
            return true;
    }

    static int64_t Now() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // Whether blocks have stopped: none started since construction, Init or
    // Terminate, or none for four of the latest intervals between two blocks
    // (at least 100 ms, at most a second), far longer than any block, so a
    // drain of the idle work hardly ever meets the start of a block.
    bool BlocksHaveStopped() const noexcept {
        constexpr int64_t kQuietIntervals = 4;
        constexpr int64_t kMinQuiet = 100'000'000;  // ns
        constexpr int64_t kMaxQuiet = 1'000'000'000;
        const int64_t last = lastBlockStart_.load(std::memory_order_acquire);
        if (last == kNoBlock)
            return true;
        const int64_t quiet =
            std::clamp(kQuietIntervals * blockInterval_.load(std::memory_order_relaxed), kMinQuiet, kMaxQuiet);
        return Now() - last >= quiet;
    }

    static constexpr bool IsEventParameter(uint32_t id) noexcept {
        if constexpr (requires { ProcessorT::kEventParameterIds; }) {
            for (const uint32_t e : ProcessorT::kEventParameterIds)
                if (e == id)
                    return true;
        }
        return false;
    }
    // First id of the processor's own records (published after every block);
    // the ids below are the tree's (published in turn).
    static constexpr uint32_t FirstProcessorLevelId() noexcept {
        if constexpr (requires { ProcessorT::kFirstProcessorParameterId; })
            return ProcessorT::kFirstProcessorParameterId;
        else
            return ProcessorT::kNumParameters;
    }

    float ValueInForce(uint32_t id) {
        dsp::ModuleParam* record = records_[id];
        return record ? record->GetNormalizedValue() : processor.GetParameter(id);
    }
    void PublishValue(uint32_t id) { values_.Publish(id, ValueInForce(id)); }

    // Whether a write to id passes its value on to other ids (found once, at
    // construction).
    bool PassesValueOn(uint32_t id) const noexcept {
        return id < ProcessorT::kNumParameters && (passesValueOn_[id / 64] >> (id % 64) & 1u) != 0;
    }

    // The tree's thread: every pending write into the tree, the records that
    // pass their value on first (see the class comment), then the values now
    // in force of each written id and of every id it reached through links.
    // True when an event parameter was among them (its side effects change
    // other values).
    bool ApplyPendingWrites() {
        bool events = false;
        const auto apply = [this, &events](const typename Exchange::Write& w) {
            // A value the id holds already changes nothing (its links are not
            // forwarded again, a cloner's copies keep their own values), so a
            // host writing back what it read leaves the engine as it was.
            if (!IsEventParameter(w.id) && w.value == ValueInForce(w.id)) {
                PublishValue(w.id);
                return;
            }
            // An event parameter written to the side it is on already, with no
            // hidden write of the other side, is no event: its value is stored
            // without the side effect, so writing back the "PresetLoading" 0 a
            // host read does not reset the voices.
            const bool high = w.value >= Exchange::kHalf;
            if constexpr (requires { processor.StoreEventParameter(w.id, w.value); }) {
                if (IsEventParameter(w.id) && !(high ? w.sawLow : w.sawHigh) &&
                    high == (ValueInForce(w.id) >= Exchange::kHalf)) {
                    processor.StoreEventParameter(w.id, w.value);
                    PublishValue(w.id);
                    return;
                }
            }
            if (IsEventParameter(w.id)) {
                events = true;
                // The write of the other half that the newest one hides.
                if (w.value >= Exchange::kHalf && w.sawLow)
                    processor.SetParameter(w.id, 0.0f);
                else if (w.value < Exchange::kHalf && w.sawHigh)
                    processor.SetParameter(w.id, 1.0f);
            }
            processor.SetParameter(w.id, w.value);
            PublishValue(w.id);
            if constexpr (requires { processor.ForEachLinkedId(w.id, [](uint32_t) {}); })
                processor.ForEachLinkedId(w.id, [this](uint32_t linked) { PublishValue(linked); });
        };
        values_.Apply(apply, [this](uint32_t id) { return PassesValueOn(id); });
        return events;
    }
    void PublishProcessorLevelValues() {
        for (uint32_t id = FirstProcessorLevelId(); id < ProcessorT::kNumParameters; ++id)
            PublishValue(id);
    }
    void PublishValuesAfterBlock() {
        constexpr uint32_t kFirstOwn = FirstProcessorLevelId();
        constexpr uint32_t kOwnIds = ProcessorT::kNumParameters - kFirstOwn;
        if constexpr (kOwnIds > 0) {
            for (uint32_t n = 0; n < std::min(kProcessorIdsPerBlock, kOwnIds); ++n) {
                PublishValue(kFirstOwn + ownSweep_);
                ownSweep_ = ownSweep_ + 1 < kOwnIds ? ownSweep_ + 1 : 0;
            }
        }
        if constexpr (kFirstOwn > 0) {
            for (uint32_t n = 0; n < std::min(kTreeIdsPerBlock, kFirstOwn); ++n) {
                PublishValue(treeSweep_);
                treeSweep_ = treeSweep_ + 1 < kFirstOwn ? treeSweep_ + 1 : 0;
            }
        }
        // Outputs that change with every block (the sequencer's current steps
        // and gates) are read as they happen.
        if constexpr (requires { processor.ForEachBlockOutputId([](uint32_t) {}); })
            processor.ForEachBlockOutputId([this](uint32_t id) { PublishValue(id); });
    }
    void PublishAllValues() {
        for (uint32_t id = 0; id < ProcessorT::kNumParameters; ++id)
            PublishValue(id);
    }

    DsplibProcessor() : IProcessor_V9(MakeInfoV6()) {
        midiInQueue.Clear();
        midiOutQueue.Clear();
        portQueues.resize(size_t(infoV6->numEventOutputPorts));
        portEvents.resize(size_t(infoV6->numEventOutputPorts));
        for (auto& q : portQueues)
            q.Clear();
        for (auto& buffer : portEvents)
            buffer.fill(OutputMidiEvent{});
        midiOutEvents.fill(OutputMidiEvent{});
        tooltipRecord = OutputBlobPacket{};
        tooltipRecord.id = uint32_t(-1);
        std::memset(tooltipText, 0, sizeof(tooltipText));
        tooltipPending.store(false, std::memory_order_relaxed);
        sampleRateSet = false;
        emptyQueue_.Clear();
        for (uint32_t id = 0; id < ProcessorT::kNumParameters; ++id)
            records_[id] = processor.GetParameterRecord(id);
        if constexpr (requires { processor.ForEachLinkedId(0u, [](uint32_t) {}); })
            for (uint32_t id = 0; id < ProcessorT::kNumParameters; ++id)
                processor.ForEachLinkedId(id, [&](uint32_t) { passesValueOn_[id / 64] |= uint64_t(1) << (id % 64); });
        PublishAllValues();
    }

    static Info_V6* MakeInfoV6() {
        auto* v6 = new Info_V6();
        v6->numParameters = 0;  // until Init
        v6->numOutputs = int32_t(kNumOutputs);
        v6->numInputs = 0;
        v6->numAuxOutputs = int32_t(kNumAuxOutputs);
        v6->blockSize = kBaseBlockSize;
        v6->interfaceVersion = kInterfaceVersion;
        v6->reservedValue = 0;
        v6->reservedFlag = false;
        v6->numEventOutputPorts = 0;
        v6->minSampleRate = kMinSampleRate;
        v6->maxSampleRate = kMaxSampleRate;
        return v6;
    }

    static void ZeroChannels(float** channels, uint32_t count, uint32_t frames) {
        if (!channels)
            return;
        for (uint32_t c = 0; c < count; ++c)
            if (channels[c])
                std::memset(channels[c], 0, sizeof(float) * frames);
    }

    static bool IsAligned(const float* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

    // Entries of kind 1 become output records, at most 256.
    static uint32_t Publish(const MidiEventQueue& queue, EventBuffer& out) {
        uint32_t n = 0;
        const uint32_t count = std::min(queue.count, MidiEventQueue::kCapacity);
        for (uint32_t i = 0; i < count && n < kMaxOutputEvents; ++i) {
            const auto& e = queue.events[i];
            if (e.kind != MidiEventQueue::kKindMidi)
                continue;
            OutputMidiEvent& r = out[n++];
            std::memcpy(r.data, e.data, 3);
            std::memset(r.reserved, 0, sizeof(r.reserved));
            r.size = 3;
        }
        return n;
    }

    dsp::ProcessContext BaseContext(const ProcessData& data) const {
        dsp::ProcessContext c;
        c.midiIn = const_cast<MidiEventQueue*>(&midiInQueue);
        c.midiOut = const_cast<MidiEventQueue*>(&midiOutQueue);
        c.tempo = std::isfinite(data.tempo) ? data.tempo : kDefaultTempo;
        c.songPosition = std::isfinite(data.songPosition) ? data.songPosition : 0.0f;
        uint8_t playing = 0;  // read as a byte: the shell may store any non-zero value
        std::memcpy(&playing, &data.isPlaying, 1);
        c.isPlaying = playing != 0 ? 1 : 0;
        c.offline = data.processMode == ProcessData::kProcessModeOffline ? 1 : 0;
        c.reservedInt = data.reservedInt;
        c.reservedFloat = data.reservedFloat;
        return c;
    }

    // Channels that do not fit: the tree reads its parameters (so changes are
    // not lost) but renders nothing; the outputs stay zeroed.
    void UpdateWithoutAudio(const ProcessData& data) {
        dsp::ProcessContext c = BaseContext(data);
        c.inputs = data.inputs;
        c.numInputs = data.numInputs;
        c.outputs = data.outputs;
        c.numOutputs = data.numOutputs;
        c.numFrames = std::min(data.numFrames, blockSize_) & ~3u;
        processor.RunBlock(c);  // refuses Process for these channel counts
    }

    // The tree renders whole groups of 4 frames. A host call whose frame count
    // is not a multiple of 4 gets its last group rendered in full; the frames
    // past the call's end are kept (at most 3 per channel) and handed out first
    // by the next call, so the host stream and the tree's stream stay frame for
    // frame the same whatever buffer sizes the host uses.
    void RenderInChunks(const ProcessData& data) {
        dsp::ProcessContext c = BaseContext(data);
        const double beatsPerFrame = double(c.tempo) / (60.0 * double(sampleRate_));
        // Each chunk's song position is the host's position for the call plus
        // the frames before the chunk, rounded to float once: summed chunk by
        // chunk in float, the rounding would pile up over a long call and snap
        // back at the next one, taking the tempo-synced clocks back over grid
        // lines they had already passed.
        const double callPosition = double(c.songPosition);
        uint32_t done = DeliverCarry(data);
        bool first = true;
        while (done < data.numFrames) {
            const uint32_t n = std::min(data.numFrames - done, blockSize_);
            c.midiIn = first ? &midiInQueue : &emptyQueue_;
            c.songPosition = float(callPosition + beatsPerFrame * double(done));
            RenderChunk(data, c, done, n);
            done += n;
            first = false;
        }
        // Every frame came from the carry: the tree did not run, so the MIDI
        // input of this call waits for the next one (at most 3 frames late).
        holdMidiIn_ = first && midiInQueue.count > 0;
    }

    // Hands the frames left over by the previous call to the start of this
    // one; returns how many were handed out.
    uint32_t DeliverCarry(const ProcessData& data) {
        const uint32_t k = std::min(carryFrames_, data.numFrames);
        if (k == 0)
            return 0;
        const uint32_t numAux = data.auxOutputs ? std::min(data.numAuxOutputs, kNumAuxOutputs) : 0;
        for (uint32_t ch = 0; ch < kNumOutputs + numAux; ++ch) {
            float* host = ch < kNumOutputs ? (data.outputs && ch < data.numOutputs ? data.outputs[ch] : nullptr)
                                           : data.auxOutputs[ch - kNumOutputs];
            if (host)
                std::memcpy(host, carry_[ch], sizeof(float) * k);
        }
        for (auto& channel : carry_)
            std::memmove(channel, channel + k, sizeof(float) * (kMaxCarry - k));
        carryFrames_ -= k;
        return k;
    }

    // Renders frames [offset, offset + n) of the host call, n ≤ block size.
    void RenderChunk(const ProcessData& data, dsp::ProcessContext& c, uint32_t offset, uint32_t n) {
        const uint32_t padded = (n + 3u) & ~3u;
        const bool exact = padded == n;
        const auto hostChannel = [](float* const* list, uint32_t count, uint32_t ch) -> float* {
            return list && ch < count ? list[ch] : nullptr;
        };

        // Outputs: the processor always renders its two channels.
        float* outs[kNumOutputs];
        float* copyOuts[kNumOutputs] = {};
        for (uint32_t ch = 0; ch < kNumOutputs; ++ch) {
            float* host = hostChannel(data.outputs, data.numOutputs, ch);
            if (exact && host && IsAligned(host + offset)) {
                outs[ch] = host + offset;
            } else {
                outs[ch] = ScratchOutput(ch, padded);
                copyOuts[ch] = host ? host + offset : nullptr;
            }
        }
        // Auxiliary outputs: only those the host supplies, at most the processor's.
        const uint32_t numAux = data.auxOutputs ? std::min(data.numAuxOutputs, kNumAuxOutputs) : 0;
        float* aux[kNumAuxOutputs] = {};
        float* copyAux[kNumAuxOutputs] = {};
        for (uint32_t ch = 0; ch < numAux; ++ch) {
            float* host = data.auxOutputs[ch];
            if (exact && host && IsAligned(host + offset)) {
                aux[ch] = host + offset;
            } else {
                aux[ch] = ScratchAux(ch, padded);
                copyAux[ch] = host ? host + offset : nullptr;
            }
        }
        // Side-chain inputs: copied (zero-padded) unless usable in place.
        const uint32_t numSidechain = data.sidechainInputs ? std::min(data.numSidechainInputs, kMaxSidechainInputs) : 0;
        const float* sidechain[kMaxSidechainInputs] = {};
        for (uint32_t ch = 0; ch < numSidechain; ++ch) {
            const float* host = data.sidechainInputs[ch];
            if (exact && host && IsAligned(host + offset)) {
                sidechain[ch] = host + offset;
            } else {
                float* s = ScratchSidechain(ch, padded);  // a missing channel reads as silence
                if (host)
                    std::memcpy(s, host + offset, sizeof(float) * n);
                sidechain[ch] = s;
            }
        }

        c.inputs = nullptr;
        c.numInputs = 0;
        c.outputs = outs;
        c.numOutputs = kNumOutputs;
        c.auxOutputs = numAux ? aux : nullptr;
        c.numAuxOutputs = numAux;
        c.sidechainInputs = numSidechain ? sidechain : nullptr;
        c.numSidechainInputs = numSidechain;
        c.numFrames = padded;
        processor.RunBlock(c);

        for (uint32_t ch = 0; ch < kNumOutputs; ++ch)
            if (copyOuts[ch])
                std::memcpy(copyOuts[ch], outs[ch], sizeof(float) * n);
        for (uint32_t ch = 0; ch < numAux; ++ch)
            if (copyAux[ch])
                std::memcpy(copyAux[ch], aux[ch], sizeof(float) * n);
        // Frames of the last group past the call's end wait for the next call
        // (only the last chunk of a call can be short, and the carry is empty
        // while a call renders).
        carryFrames_ = padded - n;
        for (uint32_t ch = 0; ch < kNumOutputs + kNumAuxOutputs; ++ch) {
            const float* rendered =
                ch < kNumOutputs ? outs[ch] : (ch - kNumOutputs < numAux ? aux[ch - kNumOutputs] : nullptr);
            for (uint32_t i = 0; i < carryFrames_; ++i)
                carry_[ch][i] = rendered ? rendered[n + i] : 0.0f;
        }
    }

    // Scratch channels, cleared over the frames of this chunk (the host's own
    // channels arrive cleared as well).
    float* ScratchOutput(uint32_t ch, uint32_t frames) { return ClearedScratch(ch, frames); }
    float* ScratchAux(uint32_t ch, uint32_t frames) { return ClearedScratch(kNumOutputs + ch, frames); }
    float* ScratchSidechain(uint32_t ch, uint32_t frames) {
        return ClearedScratch(kNumOutputs + kNumAuxOutputs + ch, frames);
    }
    float* ClearedScratch(uint32_t index, uint32_t frames) {
        float* p = scratch_ + size_t(index) * blockSize_;
        std::memset(p, 0, sizeof(float) * frames);
        return p;
    }

    void AllocateScratch(uint32_t block) {
        constexpr size_t kChannels = kNumOutputs + kNumAuxOutputs + kMaxSidechainInputs;
        constexpr size_t kAlignFloats = 4;  // 16 bytes
        scratchStorage_.assign(kChannels * block + kAlignFloats, 0.0f);
        void* p = scratchStorage_.data();
        size_t space = scratchStorage_.size() * sizeof(float);
        scratch_ = static_cast<float*>(std::align(16, kChannels * block * sizeof(float), p, space));
    }

    // Members after the interface chain's.
    ProcessorT processor;
    MidiEventQueue midiInQueue;
    MidiEventQueue midiOutQueue;
    std::vector<MidiEventQueue> portQueues;
    EventBuffer midiOutEvents;
    std::vector<EventBuffer> portEvents;
    OutputBlobPacket tooltipRecord;
    char tooltipText[kToolTipTextBytes];
    std::atomic<bool> tooltipPending;
    bool sampleRateSet;

    // Rendering state of this adapter.
    MidiEventQueue emptyQueue_;  // MIDI input of every chunk after the first
    uint32_t blockSize_ = 0;     // block size the tree was initialised for
    float sampleRate_ = kMinSampleRate;
    std::vector<float> scratchStorage_;
    float* scratch_ = nullptr;  // 16-byte aligned channels of blockSize_ floats
    // Frames rendered past the end of the last host call (its last group of 4),
    // handed out first by the next call; per output and auxiliary channel.
    static constexpr uint32_t kMaxCarry = 3;
    float carry_[kNumOutputs + kNumAuxOutputs][kMaxCarry] = {};
    uint32_t carryFrames_ = 0;
    bool holdMidiIn_ = false;  // the last call rendered nothing: its MIDI input stays queued

    // Threads (see the class comment).
    Exchange values_;
    std::atomic<uint32_t> gate_{0};
    static constexpr int64_t kNoBlock = -1;
    std::atomic<int64_t> lastBlockStart_{kNoBlock};  // steady-clock ns of the latest Process
    std::atomic<int64_t> blockInterval_{0};          // ns between the latest two
    // The record behind each id (null: none, read through GetParameter); the
    // records never move after construction.
    std::array<dsp::ModuleParam*, ProcessorT::kNumParameters> records_{};
    // A bit per id whose write passes its value on to other ids.
    std::array<uint64_t, Exchange::kNumWords> passesValueOn_{};
    uint32_t ownSweep_ = 0;   // the tree's thread: next own record published in turn
    uint32_t treeSweep_ = 0;  // and next tree id
};

}  // namespace Quillon::Processor
