#include "tools/tzhost/NoteList.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace Quillon::tzhost {

namespace {
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;
}  // namespace

bool ReadNoteList(const std::string& path, std::vector<Note>& notes, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read note list '" + path + "'";
        return false;
    }
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        double start = 0, length = 0;
        int key = 0, velocity = 0, channel = 1;
        if (!(fields >> start)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;  // blank or comment line
        } else if (fields >> length >> key >> velocity) {
            if (!(fields >> channel))
                channel = 1;
            const bool ok = std::isfinite(start) && start >= 0 && std::isfinite(length) && length > 0 && key >= 0 &&
                            key <= 127 && velocity >= 1 && velocity <= 127 && channel >= 1 && channel <= 16;
            if (ok) {
                notes.push_back({start, length, uint8_t(key), uint8_t(velocity), uint8_t(channel - 1)});
                continue;
            }
        }
        error = path + ":" + std::to_string(lineNumber) +
                ": expected \"start length key velocity [channel]\" (seconds, seconds, 0-127, 1-127, 1-16)";
        return false;
    }
    return true;
}

std::vector<Note> DemoPhrase() {
    std::vector<Note> notes;
    const uint8_t arpeggio[] = {48, 55, 60, 64, 67, 72};  // C major over two octaves
    double t = 0.0;
    for (uint8_t key : arpeggio) {
        notes.push_back({t, 0.35, key, 96, 0});
        t += 0.25;
    }
    for (uint8_t key : {48, 60, 64, 67, 71})  // Cmaj7 held
        notes.push_back({t + 0.25, 1.5, key, 80, 0});
    return notes;
}

std::vector<TimedMidi> ToMidi(const std::vector<Note>& notes, double sampleRate) {
    std::vector<std::pair<TimedMidi, int>> events;  // order: offs (0) before ons (1)
    for (const Note& n : notes) {
        TimedMidi on;
        on.frame = uint64_t(std::llround(n.start * sampleRate));
        on.msg[0] = uint8_t(kNoteOn | n.channel);
        on.msg[1] = n.key;
        on.msg[2] = n.velocity;
        TimedMidi off;
        off.frame = uint64_t(std::llround((n.start + n.length) * sampleRate));
        off.msg[0] = uint8_t(kNoteOff | n.channel);
        off.msg[1] = n.key;
        off.msg[2] = 0;
        events.push_back({on, 1});
        events.push_back({off, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.first.frame != b.first.frame ? a.first.frame < b.first.frame : a.second < b.second;
    });
    std::vector<TimedMidi> out;
    out.reserve(events.size());
    for (const auto& e : events)
        out.push_back(e.first);
    return out;
}

double EndOf(const std::vector<Note>& notes) {
    double end = 0.0;
    for (const Note& n : notes)
        end = std::max(end, n.start + n.length);
    return end;
}

}  // namespace Quillon::tzhost
