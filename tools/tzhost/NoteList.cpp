#include "tools/tzhost/NoteList.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tools/tzhost/InputFile.h"

namespace Quillon::tzhost {

namespace {
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;
constexpr size_t kMaxNoteListBytes = size_t(64) << 20;  // 64 MiB: about a million notes
}  // namespace

bool ReadNoteList(const std::string& path, std::vector<Note>& notes, std::string& error) {
    std::string text;
    if (!ReadRegularFile(path, kMaxNoteListBytes, text, error))
        return false;
    std::istringstream in(text);
    std::string line;
    uint32_t lineNumber = 0;
    const size_t before = notes.size();
    while (std::getline(in, line)) {
        ++lineNumber;
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        double start = 0, length = 0;
        int key = 0, velocity = 0, channel = 1;
        std::string rest;
        if (!(fields >> start)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;  // blank or comment line
        } else if (fields >> length >> key >> velocity) {
            if (!(fields >> channel))
                channel = 1;
            fields.clear();
            const bool ok = !(fields >> rest) && std::isfinite(start) && start >= 0 && std::isfinite(length) &&
                            length > 0 && key >= 0 && key <= 127 && velocity >= 1 && velocity <= 127 && channel >= 1 &&
                            channel <= 16;
            if (ok) {
                notes.push_back({start, length, uint8_t(key), uint8_t(velocity), uint8_t(channel - 1), lineNumber});
                continue;
            }
        }
        error = path + ":" + std::to_string(lineNumber) +
                ": expected \"start length key velocity [channel]\" (seconds, seconds, 0-127, 1-127, 1-16)";
        return false;
    }
    if (notes.size() == before) {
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

std::vector<TimedMessage> ToMessages(const std::vector<Note>& notes, double sampleRate) {
    std::vector<std::pair<TimedMessage, int>> events;  // order: offs (0) before ons (1)
    events.reserve(notes.size() * 2);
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
        events.push_back({on, 1});
        events.push_back({off, 0});
    }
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
