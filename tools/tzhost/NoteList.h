#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tzhost/Events.h"
#include "tools/hostcommon/PresetFile.h"

namespace Quillon::tzhost {

struct Note {
    double start = 0.0;   // seconds
    double length = 0.0;  // seconds
    uint8_t key = 60;     // MIDI note number
    uint8_t velocity = 100;
    uint8_t channel = 0;  // 0..15
    uint32_t line = 0;    // line of the note list; 0 for built-in notes
};

// A parameter change at a time of the render ("time set NAME VALUE").
struct TimedSetting {
    double seconds = 0.0;
    Setting setting;  // a normalised value; `where` is "file:line"
    uint32_t line = 0;
};

// What a note list holds.
struct NoteList {
    std::vector<Note> notes;
    std::vector<TimedSetting> settings;
};

// Reads a note list: one note per line, "start length key velocity [channel]"
// (seconds, seconds, 0..127, 1..127, 1..16), or a parameter change "time set
// NAME VALUE" (a normalised value 0..1; NAME is a parameter name without
// blanks, or an id); "#" starts a comment and a byte-order mark at the start
// is skipped. The file must be a regular file. On failure returns false with
// a message naming the file, the line, the field and its value.
bool ReadNoteList(const std::string& path, NoteList& list, std::string& error);

// The built-in demo phrase: a short arpeggio, then a held chord.
std::vector<Note> DemoPhrase();

// Note-on and note-off messages with their frames at `sampleRate`, and the
// parameter changes (`ids` gives each setting's parameter id), in frame order;
// at the same frame note-offs come first, then parameter changes, then
// note-ons, so that a note repeated without a gap restarts instead of being
// cut, and a note starting with a change already plays with it.
std::vector<TimedMessage> ToMessages(const std::vector<Note>& notes, const std::vector<TimedSetting>& settings,
                                     const std::vector<uint32_t>& ids, double sampleRate);

}  // namespace Quillon::tzhost
