#pragma once
#include <array>
#include <cstdint>

#include "dsp/framework/MidiEventQueue.h"

namespace Quillon::engine {

// Note-offs that found a block's output list full. A dropped note-on costs one
// missing note; a dropped note-off leaves a note hanging, so note-offs that do
// not fit wait here and go out first in the next block. Fixed capacity: the
// most note-offs a module can owe (every entry of its lists).
template <uint32_t Capacity>
class NoteOffBacklog {
public:
    // Appends a note-off to out, or keeps it for the next block.
    void NoteOff(Processor::MidiEventQueue* out, uint8_t channel, uint8_t note, uint8_t velocity = 0) noexcept {
        const uint8_t msg[3] = {uint8_t(0x80 | (channel & 0x0F)), uint8_t(note & 0x7F), uint8_t(velocity & 0x7F)};
        Send(out, msg);
    }
    // Appends a note-off message as it is (a note-on of velocity 0 included),
    // or keeps it for the next block.
    void Send(Processor::MidiEventQueue* out, const uint8_t msg[3]) noexcept {
        if (out && out->count < Processor::MidiEventQueue::kCapacity) {
            out->Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
            return;
        }
        if (count_ < Capacity)
            pending_[count_++] = {msg[0], msg[1], msg[2]};
    }
    // Sends what waits, oldest first, while out has room.
    void Flush(Processor::MidiEventQueue* out) noexcept {
        if (!out || count_ == 0)
            return;
        uint32_t sent = 0;
        while (sent < count_ && out->count < Processor::MidiEventQueue::kCapacity) {
            out->Push(Processor::MidiEventQueue::kKindMidi, 0, pending_[sent].data());
            ++sent;
        }
        for (uint32_t i = sent; i < count_; ++i)
            pending_[i - sent] = pending_[i];
        count_ -= sent;
    }
    uint32_t Size() const noexcept { return count_; }
    void Clear() noexcept { count_ = 0; }

private:
    std::array<std::array<uint8_t, 3>, Capacity> pending_{};
    uint32_t count_ = 0;
};

// A note-on when out has room; dropped otherwise.
inline void AppendNoteOn(Processor::MidiEventQueue* out, uint8_t channel, uint8_t note, uint8_t velocity) noexcept {
    const uint8_t msg[3] = {uint8_t(0x90 | (channel & 0x0F)), uint8_t(note & 0x7F), uint8_t(velocity & 0x7F)};
    if (out)
        out->Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
}

}  // namespace Quillon::engine
