#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <string>

#include "arpseq/NoteOffBacklog.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::engine {

// Turns every played note into a chord of intervals 0..24 semitones above it,
// set by 25 switches or recorded by playing the chord while "RecordMode" is on.
// MIDI in, MIDI out, no audio. The played note (interval 0) always belongs to
// its chord. Each held key remembers the channel it was played on, so the notes
// its chord releases later go out on that channel.
//
// Fixed storage: the interval lists, the note sets and the backlog of note-offs
// that found the output full (sent first in the next block). UpdateParameters
// and Process neither allocate, lock nor throw. Audio thread only.
class ChordGenerator final : public dsp::UnitModule {
public:
    static constexpr uint32_t kMaxChordSize = 25;
    enum Param : uint32_t { kChordOn, kRecordMode, kChordKey1, kNumParameters = kChordKey1 + kMaxChordSize };

    explicit ChordGenerator(const std::string& name);

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // The chord's intervals, ascending.
    const uint8_t* Intervals() const noexcept { return chord_.data(); }
    uint32_t IntervalCount() const noexcept { return chordSize_; }

private:
    // Interval lists of at most 25 entries; the pending releases may repeat
    // intervals, at most the three whole chords one block can queue.
    static constexpr uint32_t kPendingCapacity = 3 * kMaxChordSize;
    // Every note a full chord can release above every key.
    static constexpr uint32_t kBacklogCapacity = 128 * kMaxChordSize;

    void QueueChordRelease() noexcept;
    void RemoveChordKey(uint8_t interval) noexcept;
    void InsertInterval(uint8_t interval) noexcept;
    void AddChordKey(uint8_t note, uint8_t interval) noexcept;
    void ClearChord() noexcept;
    // Note-offs for the given intervals above every held key, on the key's
    // channel; a note that is itself a held key is skipped unless forced.
    void ReleaseHeldChordNotes(Processor::MidiEventQueue* out, const uint8_t* intervals, uint32_t count,
                               bool force) noexcept;
    void ReleasePending(Processor::MidiEventQueue* out, bool force) noexcept;
    void TakeRecording() noexcept;
    // Stores a switch value without marking it changed.
    void StoreSwitch(uint32_t index, float normalised) noexcept { params[index].StoreNormalized(normalised); }

    bool chordOn_ = false;
    bool recording_ = false;
    std::array<uint8_t, kMaxChordSize> chord_{};
    uint32_t chordSize_ = 1;
    std::array<uint8_t, kPendingCapacity> pending_{};
    uint32_t pendingSize_ = 0;
    std::bitset<128> heldKeys_;
    std::array<uint8_t, 128> heldChannel_{};
    std::bitset<128> recordedKeys_;
    NoteOffBacklog<kBacklogCapacity> backlog_;
};

}  // namespace Quillon::engine
