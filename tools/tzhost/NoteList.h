#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tzhost/Events.h"

namespace Quillon::tzhost {

struct Note {
    double start = 0.0;   // seconds
    double length = 0.0;  // seconds
    uint8_t key = 60;     // MIDI note number
    uint8_t velocity = 100;
    uint8_t channel = 0;  // 0..15
    uint32_t line = 0;    // line of the note list; 0 for built-in notes
};

// Reads a note list: one note per line, "start length key velocity [channel]"
// (seconds, seconds, 0..127, 1..127, 1..16); "#" starts a comment. The file
// must be a regular file. On failure returns false with a message naming the
// file (and the line).
bool ReadNoteList(const std::string& path, std::vector<Note>& notes, std::string& error);

// The built-in demo phrase: a short arpeggio, then a held chord.
std::vector<Note> DemoPhrase();

// Note-on and note-off messages with their frames at `sampleRate`, in frame
// order; at the same frame a note-off comes before a note-on, so that a note
// repeated without a gap restarts instead of being cut.
std::vector<TimedMessage> ToMessages(const std::vector<Note>& notes, double sampleRate);

}  // namespace Quillon::tzhost
