/*
 * Reads the text form of a performance and turns notes and timed settings into one ordered stream
 * of messages. ReadNoteList checks each line field by field, stops at the first bad one with its
 * path and line number, and appends to the caller's list. ToMessages then takes those notes, or
 * the built-in DemoPhrase, together with the settings and their already resolved parameter ids,
 * and fixes each event's frame at the sample rate.
 */
#include "tools/tzhost/NoteList.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "tools/hostcommon/InputFile.h"

namespace Quillon::tzhost {

namespace {

constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;
constexpr size_t kMaxNoteListBytes = size_t(64) << 20;  // 64 MiB: about a million notes
constexpr const char* kNoteForm = "\"start length key velocity [channel]\" or \"time set NAME VALUE\"";

// A field as a finite number, the whole field; false otherwise.
bool Number(const std::string& field, double& v) {
    if (field.empty())
        return false;
    char* end = nullptr;
    v = std::strtod(field.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5s" fails the end test; it also
    // accepts "inf" and "nan", which isfinite turns away.
    return end == field.c_str() + field.size() && std::isfinite(v);
}

// A field as a whole number from lo to hi.
bool Whole(const std::string& field, int lo, int hi, int& v) {
    double d = 0.0;
    // Tested as a double before the cast, because converting a value outside int's range is
    // undefined. "60.0" passes as 60, "60.5" does not.
    if (!Number(field, d) || d != std::floor(d) || d < lo || d > hi)
        return false;
    v = int(d);
    return true;
}

}  // namespace

bool ReadNoteList(const std::string& path, NoteList& list, std::string& error) {
    std::string text;
    if (!ReadRegularFile(path, kMaxNoteListBytes, text, error))
        return false;
    SkipByteOrderMark(text);
    std::istringstream in(text);
    std::string line;
    uint32_t lineNumber = 0;
    // The list may already hold entries, so only growth shows that this file gave something. A
    // file with nothing but set lines passes.
    const size_t before = list.notes.size() + list.settings.size();
    while (std::getline(in, line)) {
        ++lineNumber;
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        // A # cuts the line wherever it stands, even in the middle of a field.
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream split(line);
        std::vector<std::string> fields;
        for (std::string f; split >> f;)
            fields.push_back(f);
        if (fields.empty())
            continue;  // blank or comment line
        const auto fail = [&](const std::string& reason) {
            error = where + reason;
            return false;
        };
        const auto bad = [&](const char* field, const std::string& value, const char* expected) {
            return fail(std::string(field) + " '" + value + "' is not " + expected);
        };

        double start = 0.0;
        if (!Number(fields[0], start) || start < 0.0)
            return bad(fields.size() > 1 && fields[1] == "set" ? "time" : "start", fields[0],
                       "a time in seconds (0 or more)");
        // Has to be tested before the note form, which would read "set" as a length.
        if (fields.size() > 1 && fields[1] == "set") {
            if (fields.size() < 4)
                return fail("expected \"time set NAME VALUE\", got " + std::to_string(fields.size()) + " fields");
            if (fields.size() > 4)
                return fail("unexpected '" + fields[4] + "' after the value of " + fields[2]);
            TimedSetting t;
            t.seconds = start;
            t.line = lineNumber;
            t.setting.name = fields[2];
            t.setting.where = path + ":" + std::to_string(lineNumber);
            std::string reason;
            // A quoted value would mean bytes. The first character exists because splitting on
            // blanks never yields an empty field.
            if (fields[3][0] == '"')
                return fail("value of " + fields[2] + ": a set line takes a number from 0 to 1, not bytes");
            if (!ParseSettingValue(fields[3], t.setting, reason))
                return fail("value of " + fields[2] + ": " + reason);
            list.settings.push_back(std::move(t));
            continue;
        }
        static const char* const kNames[] = {"length", "key", "velocity"};
        // One to three fields are left here, and the count picks the first missing one: "0.5 1"
        // has two, so index 1 reports the key.
        if (fields.size() < 4)
            return fail("missing " + std::string(kNames[fields.size() - 1]) + " (expected " + kNoteForm + ")");
        if (fields.size() > 5)
            return fail("unexpected '" + fields[5] + "' after the channel");
        double length = 0.0;
        int key = 0, velocity = 0, channel = 1;
        if (!Number(fields[1], length) || length <= 0.0)
            return bad("length", fields[1], "a length in seconds above 0");
        if (!Whole(fields[2], 0, 127, key))
            return bad("key", fields[2], "a MIDI key 0-127");
        if (!Whole(fields[3], 1, 127, velocity))
            return bad("velocity", fields[3], "a velocity 1-127");
        if (fields.size() == 5 && !Whole(fields[4], 1, 16, channel))
            return bad("channel", fields[4], "a channel 1-16");
        // Channels are 1-16 in the text and 0-15 in the status byte.
        list.notes.push_back({start, length, uint8_t(key), uint8_t(velocity), uint8_t(channel - 1), lineNumber});
    }
    if (list.notes.size() + list.settings.size() == before) {
        error = "note list '" + path + "' holds no notes";
        return false;
    }
    return true;
}

std::vector<Note> DemoPhrase() {
    std::vector<Note> notes;
    const uint8_t arpeggio[] = {48, 55, 60, 64, 67, 72};  // C major over two octaves
    double t = 0.0;
    for (uint8_t key : arpeggio) {
        notes.push_back({t, 0.35, key, 96, 0, 0});
        t += 0.25;
    }
    for (uint8_t key : {48, 60, 64, 67, 71})  // Cmaj7 held
        notes.push_back({t + 0.25, 1.5, key, 80, 0, 0});
    return notes;
}

// `ids` runs parallel to `settings`: ids[i] is the parameter that settings[i] names. Settings
// beyond the end of `ids` are dropped.
std::vector<TimedMessage> ToMessages(const std::vector<Note>& notes, const std::vector<TimedSetting>& settings,
                                     const std::vector<uint32_t>& ids, double sampleRate) {
    // The order within one frame: releases, then parameter changes, then note-ons. If key 60 ends
    // at 1 s and is struck again at 1 s, both fall on frame 48000 at 48 kHz; with the note-on
    // first, the old release would cut the new note. A change placed at a note's start is in force
    // when it sounds.
    enum Order { kOff, kChange, kOn };
    std::vector<std::pair<TimedMessage, Order>> events;
    events.reserve(notes.size() * 2 + settings.size());
    for (const Note& n : notes) {
        TimedMessage on;
        on.seconds = n.start;
        on.msg[0] = uint8_t(kNoteOn | n.channel);
        on.msg[1] = n.key;
        on.msg[2] = n.velocity;
        on.line = n.line;
        TimedMessage off = on;
        off.seconds = n.start + n.length;
        off.msg[0] = uint8_t(kNoteOff | n.channel);
        off.msg[2] = 0;
        on.frame = uint64_t(std::llround(on.seconds * sampleRate));
        off.frame = uint64_t(std::llround(off.seconds * sampleRate));
        events.push_back({on, kOn});
        events.push_back({off, kOff});
    }
    for (size_t i = 0; i < settings.size() && i < ids.size(); ++i) {
        TimedMessage change;
        change.seconds = settings[i].seconds;
        change.frame = uint64_t(std::llround(change.seconds * sampleRate));
        change.line = settings[i].line;
        change.parameter = ids[i];
        change.value = settings[i].setting.value;
        events.push_back({change, kChange});
    }
    // Compares frames, not seconds, since times that differ slightly can round to the same frame.
    // The sort is stable, so events of the same frame and kind stay in the order of the list.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.first.frame != b.first.frame ? a.first.frame < b.first.frame : a.second < b.second;
    });
    std::vector<TimedMessage> out;
    out.reserve(events.size());
    for (const auto& e : events)
        out.push_back(e.first);
    return out;
}

}  // namespace Quillon::tzhost
