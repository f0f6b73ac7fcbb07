/*
 * Turns incoming notes into chords by adding a stored list of semitone intervals, and works out
 * which note-offs are owed when that list changes under held keys. UpdateParameters edits the list
 * from the switches or from recorded keys and queues dropped intervals in pending_. Process sends
 * the owed note-offs first, then handles the input events in order. heldKeys_ and heldChannel_
 * link the two: a queued interval becomes a note-off above each key still marked as held.
 */
#include "arpseq/ChordGenerator.h"

#include <algorithm>
#include <vector>

#include "dsp/framework/MidiEventQueue.h"

namespace Quillon::engine {

namespace {

constexpr uint8_t kStatusNoteOff = 0x80;
constexpr uint8_t kStatusNoteOn = 0x90;
constexpr uint8_t kLastNoteStatus = 0x9F;
constexpr uint32_t kMaxNote = 127;
constexpr uint32_t kMaxInterval = 24;

// The order must match the Param enum, as parameters are reached by index. Names count from 1 but
// intervals from 0, so ChordKey8 is interval 7.
std::vector<dsp::ModuleParam> Switches() {
    std::vector<dsp::ModuleParam> p;
    p.reserve(ChordGenerator::kNumParameters);
    p.emplace_back("ChordOn", 2u, 0.0f, 1.0f);
    p.emplace_back("RecordMode", 2u, 0.0f, 1.0f);
    for (uint32_t k = 1; k <= ChordGenerator::kMaxChordSize; ++k)
        p.emplace_back("ChordKey" + std::to_string(k), 2u, 0.0f, 1.0f);
    return p;
}

}  // namespace

ChordGenerator::ChordGenerator(const std::string& name) : dsp::UnitModule(name, 0, 0, Switches()) {}

void ChordGenerator::QueueChordRelease() noexcept {
    for (uint32_t i = 0; i < chordSize_ && pendingSize_ < kPendingCapacity; ++i)
        pending_[pendingSize_++] = chord_[i];
}

// Keeps chord_ ascending and free of duplicates: adding 5 to {0, 4, 7} stops at the 7 and gives
// {0, 4, 5, 7}.
void ChordGenerator::InsertInterval(uint8_t interval) noexcept {
    if (chordSize_ >= kMaxChordSize)
        return;
    uint8_t* end = chord_.data() + chordSize_;
    uint8_t* at = std::lower_bound(chord_.data(), end, interval);
    if (at != end && *at == interval)
        return;
    std::copy_backward(at, end, end + 1);
    *at = interval;
    ++chordSize_;
}

// Interval 0 stays, so chord_ is never empty. A removed interval is queued, since a later key
// release walks only the shortened list and would leave its note sounding.
void ChordGenerator::RemoveChordKey(uint8_t interval) noexcept {
    if (interval == 0)
        return;
    uint8_t* end = chord_.data() + chordSize_;
    uint8_t* at = std::find(chord_.data(), end, interval);
    if (at == end)
        return;
    std::copy(at + 1, end, at);
    --chordSize_;
    if (pendingSize_ < kPendingCapacity)
        pending_[pendingSize_++] = interval;
}

void ChordGenerator::AddChordKey(uint8_t note, uint8_t interval) noexcept {
    StoreSwitch(kChordKey1 + interval, 1.0f);
    InsertInterval(interval);
    heldKeys_[note] = false;
}

// Leaves just interval 0. The old intervals must be queued before chordSize_ shrinks, or their
// notes would get no note-off.
void ChordGenerator::ClearChord() noexcept {
    for (uint32_t k = 1; k < kMaxChordSize; ++k)
        StoreSwitch(kChordKey1 + k, 0.0f);
    QueueChordRelease();
    chordSize_ = 1;
    chord_[0] = 0;
}

void ChordGenerator::ReleaseHeldChordNotes(Processor::MidiEventQueue* out, const uint8_t* intervals, uint32_t count,
                                           bool force) noexcept {
    if (count == 0 || heldKeys_.none())
        return;
    for (uint32_t key = 0; key <= kMaxNote; ++key) {
        if (!heldKeys_[key])
            continue;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = key + intervals[i];
            if (n > kMaxNote || (heldKeys_[n] && !force))
                continue;
            backlog_.NoteOff(out, heldChannel_[key], uint8_t(n));
        }
    }
}

void ChordGenerator::ReleasePending(Processor::MidiEventQueue* out, bool force) noexcept {
    ReleaseHeldChordNotes(out, pending_.data(), pendingSize_, force);
    pendingSize_ = 0;
}

// The lowest recorded key is the root and the others become distances from it: 60, 64 and 67 give
// intervals 0, 4 and 7. With a single key, or a second one more than 24 above the first, the
// current chord stays.
void ChordGenerator::TakeRecording() noexcept {
    if (recordedKeys_.none())
        return;
    uint32_t i = 0;
    while (!recordedKeys_[i])
        ++i;
    uint32_t j = i + 1;
    while (j <= kMaxNote && !recordedKeys_[j])
        ++j;
    if (j <= kMaxNote && j - i <= kMaxInterval) {
        ClearChord();
        AddChordKey(uint8_t(j), uint8_t(j - i));
        AddChordKey(uint8_t(i), 0);
        for (uint32_t m = j + 1; m <= kMaxNote; ++m) {
            if (!recordedKeys_[m])
                continue;
            if (m - i > kMaxInterval)
                break;
            StoreSwitch(kChordKey1 + (m - i), 1.0f);
            InsertInterval(uint8_t(m - i));
            heldKeys_[m] = false;
        }
    }
    // Process takes an empty set as the start of a recording, so it is emptied even when no chord
    // was taken.
    recordedKeys_.reset();
}

bool ChordGenerator::UpdateParameters(const dsp::ProcessContext& context) {
    if (resetPending) {
        // Every chord note of every held key, the keys' own notes included.
        QueueChordRelease();
        ReleasePending(context.midiOut, true);
    }
    const bool chordOnChanged = IsParameterChanged(kChordOn);
    if (chordOnChanged) {
        chordOn_ = GetParameterValue(kChordOn) > 0.5f;
        // For a held key 60 and chord {0, 4, 7}, Process then releases 64 and 67 but keeps 60,
        // which is itself held.
        if (!chordOn_)
            QueueChordRelease();
    }
    if ((chordOnChanged || chordOn_) && GetParameterValue(kRecordMode) < 0.5f) {
        // Switch changes are skipped while the chord stays off, so turning it on reads every
        // switch, changed or not. Inserting a present interval or removing an absent one does
        // nothing.
        const bool readAll = chordOnChanged && chordOn_;
        for (uint32_t k = 0; k < kMaxChordSize; ++k) {
            if (!readAll && !IsParameterChanged(kChordKey1 + k))
                continue;
            if (params[kChordKey1 + k].GetNormalizedValue() > 0.5f)
                InsertInterval(uint8_t(k));
            else
                RemoveChordKey(uint8_t(k));
        }
    }
    if (IsParameterChanged(kRecordMode)) {
        const bool on = GetParameterValue(kRecordMode) > 0.5f;
        if (recording_ && !on)
            TakeRecording();
        recording_ = on;
    }
    return true;
}

bool ChordGenerator::Process(const dsp::ProcessContext& context) {
    Processor::MidiEventQueue* out = context.midiOut;
    // Owed note-offs go ahead of this block's events; sent after them, they could cut a note that
    // has just restarted.
    backlog_.Flush(out);
    ReleasePending(out, false);
    const Processor::MidiEventQueue* in = context.midiIn;
    if (!in)
        return true;
    const uint32_t count = std::min(in->count, Processor::MidiEventQueue::kCapacity);
    for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* msg = in->events[e].data;
        const uint8_t status = msg[0];
        const bool noteEvent = status >= kStatusNoteOff && status <= kLastNoteStatus;
        const bool noteOn = noteEvent && (status & 0xF0) == kStatusNoteOn && msg[2] > 0;
        // A note byte past 127 would index the 128-note sets: such notes go.
        if (noteEvent && msg[1] > kMaxNote)
            continue;
        const uint8_t key = msg[1];
        const auto channel = uint8_t(status & 0x0F);
        if (recording_) {
            if (noteOn) {
                heldKeys_[key] = true;
                heldChannel_[key] = channel;
                // The first recorded key silences chords still sounding. Their note-offs are sent
                // ahead of this key's own note-on, pushed below, so they do not cut it.
                if (recordedKeys_.none()) {
                    QueueChordRelease();
                    ReleasePending(out, true);
                }
                recordedKeys_[key] = true;
            }
            if (out)
                out->Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
            continue;
        }
        if (!noteEvent) {
            if (out)
                out->Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
            continue;
        }
        if (noteOn) {
            heldKeys_[key] = true;
            heldChannel_[key] = channel;
            if (!chordOn_) {
                if (out)
                    out->Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
                continue;
            }
            for (uint32_t i = 0; i < chordSize_; ++i)
                if (key + chord_[i] <= kMaxNote)
                    AppendNoteOn(out, channel, uint8_t(key + chord_[i]), msg[2]);
            continue;
        }
        heldKeys_[key] = false;
        if (!chordOn_) {
            backlog_.Send(out, msg);
            continue;
        }
        // Uses the chord as it is now, which may differ from the one played; intervals dropped
        // meanwhile were queued when they left the list.
        for (uint32_t i = 0; i < chordSize_; ++i)
            if (key + chord_[i] <= kMaxNote)
                backlog_.NoteOff(out, channel, uint8_t(key + chord_[i]), msg[2]);
    }
    return true;
}

}  // namespace Quillon::engine
