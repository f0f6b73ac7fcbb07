/*
 * Collects a block's parameter changes into per-parameter queues and moves changes between two
 * threads through a lock-free ring. A change finds its queue through a hash table, takes a point
 * from the pool shared by all queues, and is linked in by sample offset. Clearing a block resets
 * counters and advances the generation; a queue's old contents are reset when it is next claimed.
 * The ring side copies whole queues in on the producer thread and feeds them out on the consumer
 * thread. Sizing either container discards its contents and must happen while nobody uses it.
 */
#include "aaxwrapper/interfaces/vst3/VST3ParameterChanges.h"

namespace Steinberg::Vst {
namespace {

// Table slot of a parameter id: dense small ids (the usual case) keep their
// order, so a block of consecutive ids walks the table in order; the high
// bits of larger ids are folded in.
inline uint32 HashSlot(ParamID id, uint32 mask) { return (id ^ (id >> 15) ^ (id >> 30)) & mask; }

// Callers name the interface as Self, so the address stored in obj is that of the interface, not
// of the concrete class. No reference is added, because these objects are owned by their container
// or host.
template <class Self, class... Ifaces>
tresult AnswerQuery(Self* self, const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || (SameID(iid, Ifaces::iid) || ...)) {
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

}  // namespace

tresult ParameterValueQueue::queryInterface(const TUID iid, void** obj) {
    return AnswerQuery<IParamValueQueue, IParamValueQueue>(this, iid, obj);
}

// Leaves owner_ alone and gives no points back; the pool is emptied as a whole by clearQueue.
inline void ParameterValueQueue::Reset(ParamID id) {
    id_ = id;
    count_ = 0;
    head_ = tail_ = -1;
    cursorIndex_ = cursorNode_ = -1;
}

tresult ParameterValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
    if (index < 0 || index >= count_)
        return kResultFalse;
    const auto& points = owner_->points_;
    int32 node;
    // The last point is reached through tail_, without walking the list.
    if (index == count_ - 1) {
        node = tail_;
    } else {
        int32 i = 0;
        node = head_;
        // Continues from the last point read when going forward. After reading index 3, index 4
        // costs one step, while index 2 starts again at the head.
        if (cursorIndex_ >= 0 && index >= cursorIndex_) {
            i = cursorIndex_;
            node = cursorNode_;
        }
        for (; i < index; ++i)
            node = points[size_t(node)].next;
    }
    cursorIndex_ = index;
    cursorNode_ = node;
    sampleOffset = points[size_t(node)].sampleOffset;
    value = points[size_t(node)].value;
    return kResultOk;
}

tresult ParameterValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
    const int32 node = owner_->TakePoint();
    if (node < 0) {
        index = -1;
        return kResultFalse;
    }
    return AddNode(node, sampleOffset, value, index);
}

// Links a point already taken from the pool into offset order and reports its position. Appending
// leaves earlier positions as they were, so the read cursor stays valid.
inline tresult ParameterValueQueue::AddNode(int32 node, int32 sampleOffset, ParamValue value, int32& index) {
    auto& points = owner_->points_;
    points[size_t(node)] = {value, sampleOffset, -1};
    if (count_ == 0) {
        head_ = tail_ = node;
        index = 0;
    } else if (sampleOffset >= points[size_t(tail_)].sampleOffset) {
        points[size_t(tail_)].next = node;
        tail_ = node;
        index = count_;
    } else {
        int32 prev = -1, cur = head_, i = 0;
        // Passing equal offsets puts a new point after them: with offsets 0, 10, 20, another 10
        // lands at index 2. The tail has a larger offset here, so the walk stops before the end
        // and tail_ needs no update.
        while (cur >= 0 && points[size_t(cur)].sampleOffset <= sampleOffset) {
            prev = cur;
            cur = points[size_t(cur)].next;
            ++i;
        }
        points[size_t(node)].next = cur;
        if (prev < 0)
            head_ = node;
        else
            points[size_t(prev)].next = node;
        index = i;
        // Positions after the insertion have shifted, so the cursor could name the wrong node.
        cursorIndex_ = cursorNode_ = -1;
    }
    ++count_;
    return kResultOk;
}

ParameterChanges::ParameterChanges(int32 maxParameters) { setMaxParameters(maxParameters); }

void ParameterChanges::setMaxParameters(int32 maxParameters) {
    const size_t n = size_t(maxParameters > 0 ? maxParameters : 0);
    queues_.assign(n, ParameterValueQueue{});
    // The queues reach the point pool through this pointer; it stays right because the container
    // cannot be copied.
    for (ParameterValueQueue& q : queues_)
        q.owner_ = this;
    size_t tableSize = 8;
    // Keeps the table at most half full, so a probe is sure to meet a free slot. For 5 parameters
    // the size grows from 8 to 16, and the pool gets 10 + kExtraPoints points.
    while (tableSize < 2 * n)
        tableSize *= 2;
    table_.assign(n ? tableSize : 0, Entry{kNoParamId, -1, 0});
    points_.assign(n ? 2 * n + kExtraPoints : 0, Point{});
    generation_ = 1;
    used_ = 0;
    usedPoints_ = 0;
}

void ParameterChanges::clearQueue() {
    used_ = 0;
    usedPoints_ = 0;
    if (++generation_ == 0) {  // wrapped: entries of long ago would look current
        for (Entry& e : table_)
            e.generation = 0;
        generation_ = 1;
    }
}

tresult ParameterChanges::queryInterface(const TUID iid, void** obj) {
    return AnswerQuery<IParameterChanges, IParameterChanges>(this, iid, obj);
}

IParamValueQueue* ParameterChanges::getParameterData(int32 index) {
    // Queues past used_ may still hold an earlier block's state, so they are not handed out.
    return index >= 0 && index < used_ ? &queues_[size_t(index)] : nullptr;
}

IParamValueQueue* ParameterChanges::addParameterData(const ParamID& id, int32& index) {
    return FindOrMakeQueue(id, index);
}

// Linear probing that ends at the first entry of another generation. This works because entries
// are not removed singly, only all at once. With 16 slots, ids 3 and 19 both hash to slot 3, so
// the later one goes to slot 4.
inline ParameterValueQueue* ParameterChanges::FindOrMakeQueue(ParamID id, int32& index) {
    index = -1;
    if (table_.empty())
        return nullptr;
    const uint32 mask = uint32(table_.size() - 1);
    uint32 slot = HashSlot(id, mask);
    for (; table_[slot].generation == generation_; slot = (slot + 1) & mask) {
        if (table_[slot].id == id) {
            index = table_[slot].queue;
            return &queues_[size_t(index)];
        }
    }
    // Checked after the search, so an id that already has a queue is still found when all queues
    // are in use.
    if (used_ == int32(queues_.size()))
        return nullptr;
    ParameterValueQueue& q = queues_[size_t(used_)];
    q.Reset(id);
    table_[slot] = {id, used_, generation_};
    index = used_++;
    return &q;
}

int32 ParameterChanges::addChange(ParamID id, int32 sampleOffset, ParamValue value) {
    int32 index = 0;
    ParameterValueQueue* q = FindOrMakeQueue(id, index);
    if (!q)
        return -1;
    const int32 node = TakePoint();
    // The queue may have been made just above; it then stays in the block without points.
    if (node < 0)
        return 0;
    q->AddNode(node, sampleOffset, value, index);
    return 1;
}

ParameterChangeTransfer::ParameterChangeTransfer(int32 maxParameters) { setMaxParameters(maxParameters); }

void ParameterChangeTransfer::setMaxParameters(int32 maxParameters) {
    // One slot stays free to tell full from empty, so 4 parameters give 8 slots and room for 7
    // changes. dropped_ keeps its count.
    ring_.assign(maxParameters > 0 ? 2 * size_t(maxParameters) : 0, Change{});
    read_.store(0, std::memory_order_relaxed);
    write_.store(0, std::memory_order_release);
}

bool ParameterChangeTransfer::addChange(ParamID id, ParamValue value, int32 sampleOffset) {
    const int32 size = getSize();
    // Without this check, an empty ring would pass the full test below and be written to.
    if (size == 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const int32 w = write_.load(std::memory_order_relaxed);
    const int32 next = w + 1 == size ? 0 : w + 1;
    // The acquire pairs with the consumer's release, so a slot is reused only after its change has
    // been copied out.
    if (next == read_.load(std::memory_order_acquire)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ring_[size_t(w)] = {id, value, sampleOffset};
    // Publishes the record; storing the index before the slot is filled would let the consumer
    // read a half-written change.
    write_.store(next, std::memory_order_release);
    return true;
}

void ParameterChangeTransfer::transferChangesFrom(ParameterChanges& changes) {
    const int32 count = changes.getParameterCount();
    for (int32 i = 0; i < count; ++i) {
        IParamValueQueue* q = changes.getParameterData(i);
        const ParamID id = q->getParameterId();
        const int32 points = q->getPointCount();
        for (int32 p = 0; p < points; ++p) {
            int32 offset = 0;
            ParamValue value = 0.0;
            if (q->getPoint(p, offset, value) == kResultOk)
                addChange(id, value, offset);
        }
    }
}

bool ParameterChangeTransfer::getNextChange(ParamID& id, ParamValue& value, int32& sampleOffset) {
    const int32 r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire))
        return false;
    const Change& c = ring_[size_t(r)];
    id = c.id;
    value = c.value;
    sampleOffset = c.sampleOffset;
    // Released after the copy, since the producer may overwrite the slot from here on.
    read_.store(r + 1 == getSize() ? 0 : r + 1, std::memory_order_release);
    return true;
}

void ParameterChangeTransfer::transferChangesTo(ParameterChanges& changes) {
    const int32 size = getSize();
    int32 r = read_.load(std::memory_order_relaxed);
    // Changes written after this load wait for the next call.
    const int32 w = write_.load(std::memory_order_acquire);
    while (r != w) {
        const Change& c = ring_[size_t(r)];
        const int32 added = changes.addChange(c.id, c.sampleOffset, c.value);
        if (added == 0)
            break;  // pool spent: the rest waits for the next block
        if (added < 0)
            dropped_.fetch_add(1, std::memory_order_relaxed);
        r = r + 1 == size ? 0 : r + 1;
    }
    // Frees all consumed slots in one store. After a break, r still names the change that found no
    // point, so it is tried first next time.
    read_.store(r, std::memory_order_release);
}

void ParameterChangeTransfer::removeChanges() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

int32 ParameterChangeTransfer::getPendingCount() const {
    const int32 w = write_.load(std::memory_order_acquire);
    const int32 r = read_.load(std::memory_order_acquire);
    // Undoes the wrap: with 8 slots, write at 1 and read at 6, it gives 1 - 6 + 8 = 3.
    return w >= r ? w - r : w - r + getSize();
}

}  // namespace Steinberg::Vst
