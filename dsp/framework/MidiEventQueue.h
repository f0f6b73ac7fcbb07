#pragma once
#include <cstdint>

namespace Quillon::Processor {

// Fixed-size MIDI event list: the adapter's input and output queues and the
// queues between the chord generator, the arpeggiator and the block. Plain data,
// single writer; never allocates.
struct MidiEventQueue {
    static constexpr uint32_t kCapacity = 256;
    static constexpr uint32_t kKindMidi = 1;   // a 3-byte MIDI message
    static constexpr uint32_t kKindMidi2 = 2;  // also treated as a MIDI message by the block

    struct Event {
        uint32_t kind;
        uint32_t sampleOffset;  // frame within the block
        uint8_t data[3];
    };

    uint32_t count = 0;
    Event events[kCapacity];

    // Appends one event; returns false (and drops it) when the queue is full.
    bool Push(uint32_t kind, uint32_t sampleOffset, const uint8_t msg[3]) noexcept {
        if (count >= kCapacity)
            return false;
        Event& e = events[count++];
        e.kind = kind;
        e.sampleOffset = sampleOffset;
        e.data[0] = msg[0];
        e.data[1] = msg[1];
        e.data[2] = msg[2];
        return true;
    }
    void Clear() noexcept { count = 0; }
};

}  // namespace Quillon::Processor
