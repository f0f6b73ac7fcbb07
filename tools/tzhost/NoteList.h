#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Quillon::tzhost {

struct Note {
    double start = 0.0;   // seconds
    double length = 0.0;  // seconds
    uint8_t key = 60;     // MIDI note number
    uint8_t velocity = 100;
    uint8_t channel = 0;  // 0..15
};

// A 3-byte MIDI message due at a frame of the render.
struct TimedMidi {
    uint64_t frame = 0;
    uint8_t msg[3] = {};
};

// Reads a note list: one note per line, "start length key velocity [channel]"
// (seconds, seconds, 0..127, 1..127, 1..16); "#" starts a comment. On failure
// returns false with a message naming the file and line.
bool ReadNoteList(const std::string& path, std::vector<Note>& notes, std::string& error);

// The built-in demo phrase: a short arpeggio, then a held chord.
std::vector<Note> DemoPhrase();

// Note-on and note-off messages in time order (a note-off before a note-on
// due at the same frame).
std::vector<TimedMidi> ToMidi(const std::vector<Note>& notes, double sampleRate);

// End of the last note in seconds (0 without notes).
double EndOf(const std::vector<Note>& notes);

}  // namespace Quillon::tzhost
