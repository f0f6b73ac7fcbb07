#pragma once
// Host-side parameter changes: the block's containers handed to process and
// the single-producer single-consumer transfers that carry changes between a
// non-real-time thread and the audio thread.
//
// ParameterChanges finds a parameter's queue through an open-addressing table
// keyed by the parameter id (constant time; the table holds the ids, so a probe
// never touches a queue), and keeps every point in one pool sized by
// setMaxParameters, so filling and reading a block costs time linear in its
// points and allocates nothing. Table entries carry the block generation they
// were made in: clearing a block is one increment.
#include <atomic>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Processing.h"

namespace Steinberg::Vst {

class ParameterChanges;

// Points of one parameter, kept in sample-offset order (a point with the
// offset of an earlier one goes after it). Points live in the owning
// container's pool as a singly linked list; reading them in order, or the
// last one, takes constant time per point.
class ParameterValueQueue final : public IParamValueQueue {
public:
    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return 1; }  // lives as long as its container
    uint32 release() override { return 1; }

    ParamID getParameterId() override { return id_; }
    int32 getPointCount() override { return count_; }
    tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) override;
    // kResultFalse when the container's point pool is spent.
    tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) override;

private:
    friend class ParameterChanges;
    void Reset(ParamID id);
    tresult AddNode(int32 node, int32 sampleOffset, ParamValue value, int32& index);

    ParameterChanges* owner_ = nullptr;
    ParamID id_ = kNoParamId;
    int32 count_ = 0;
    int32 head_ = -1;
    int32 tail_ = -1;
    int32 cursorIndex_ = -1;  // last point read, to continue from
    int32 cursorNode_ = -1;
};

class ParameterChanges final : public IParameterChanges {
public:
    // Room for points beyond twice the parameter count in one block (changes
    // the host makes from MIDI, as many as an event list holds).
    static constexpr int32 kExtraPoints = 2048;

    explicit ParameterChanges(int32 maxParameters = 0);
    ParameterChanges(const ParameterChanges&) = delete;
    ParameterChanges& operator=(const ParameterChanges&) = delete;

    // Room for maxParameters queues and 2 * maxParameters + kExtraPoints
    // points; clears. Allocates: never while a block runs.
    void setMaxParameters(int32 maxParameters);
    // Empties every queue used; keeps the room.
    void clearQueue();

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return 1; }  // owned by its host, not by references
    uint32 release() override { return 1; }

    int32 getParameterCount() override { return used_; }
    IParamValueQueue* getParameterData(int32 index) override;
    // Null (index -1) when all queues are in use by other ids.
    IParamValueQueue* addParameterData(const ParamID& id, int32& index) override;

    // One point for parameter id, its queue found or made. -1 when no queue
    // can be had, 0 when the point pool is spent, 1 when added.
    int32 addChange(ParamID id, int32 sampleOffset, ParamValue value);

    int32 getMaxParameters() const { return int32(queues_.size()); }
    int32 getPointCount() const { return usedPoints_; }

private:
    friend class ParameterValueQueue;
    struct Point {
        ParamValue value;
        int32 sampleOffset;
        int32 next;
    };
    // The queue of id, made when missing; null when all are in use.
    ParameterValueQueue* FindOrMakeQueue(ParamID id, int32& index);
    // Index of a fresh point, or -1 when the pool is spent.
    int32 TakePoint() { return usedPoints_ < int32(points_.size()) ? usedPoints_++ : -1; }

    struct Entry {
        ParamID id;
        int32 queue;
        uint32 generation;  // free unless it equals the container's
    };

    std::vector<ParameterValueQueue> queues_;
    std::vector<Entry> table_;  // a power of two long, at most half full
    std::vector<Point> points_;
    uint32 generation_ = 1;
    int32 used_ = 0;
    int32 usedPoints_ = 0;
};

// A ring of change records with one producer thread and one consumer thread,
// no lock. It holds 2 * maxParameters slots of which one always stays free: a
// change written while the ring is full is dropped (and counted). Without
// parameters it has no slots and drops every change.
class ParameterChangeTransfer {
public:
    explicit ParameterChangeTransfer(int32 maxParameters = 0);
    ParameterChangeTransfer(const ParameterChangeTransfer&) = delete;
    ParameterChangeTransfer& operator=(const ParameterChangeTransfer&) = delete;

    // Sizes the ring and empties it; neither side may be using it.
    void setMaxParameters(int32 maxParameters);

    // Producer side.
    bool addChange(ParamID id, ParamValue value, int32 sampleOffset);
    // Every point of every queue of changes, queue by queue.
    void transferChangesFrom(ParameterChanges& changes);

    // Consumer side.
    bool getNextChange(ParamID& id, ParamValue& value, int32& sampleOffset);
    // Moves the pending changes into the queues of changes. A change whose
    // queue cannot be had is dropped; when the point pool is spent the rest
    // stay pending for the next call.
    void transferChangesTo(ParameterChanges& changes);
    void removeChanges();

    int32 getSize() const { return int32(ring_.size()); }
    int32 getPendingCount() const;
    uint64 getDroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Change {
        ParamID id;
        ParamValue value;
        int32 sampleOffset;
    };
    static_assert(sizeof(Change) == 24);

    std::vector<Change> ring_;
    alignas(64) std::atomic<int32> read_{0};
    alignas(64) std::atomic<int32> write_{0};
    alignas(64) std::atomic<uint64> dropped_{0};
};

}  // namespace Steinberg::Vst
