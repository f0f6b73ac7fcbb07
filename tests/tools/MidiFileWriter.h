#pragma once
// Standard MIDI Files written by the tests: events by tick, tracks, the
// header, tempo meta events and three-byte messages.
#include <cstdint>
#include <string>
#include <vector>

namespace Quillon::test::midi {

inline constexpr uint32_t kPulsesPerQuarter = 480;

struct FileEvent {
    uint32_t tick;
    std::string bytes;  // status and data, or a meta / system exclusive event as stored
};

inline std::string Vlq(uint32_t v) {
    std::string out(1, char(v & 0x7F));
    while (v >>= 7)
        out.insert(out.begin(), char(0x80 | (v & 0x7F)));
    return out;
}

inline std::string Be(uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
    return out;
}

// A track chunk of events in tick order, closed by an end-of-track event.
inline std::string Track(const std::vector<FileEvent>& events) {
    std::string body;
    uint32_t last = 0;
    for (const FileEvent& e : events) {
        body += Vlq(e.tick - last) + e.bytes;
        last = e.tick;
    }
    body += Vlq(0) + std::string("\xFF\x2F\x00", 3);
    return "MTrk" + Be(uint32_t(body.size()), 4) + body;
}

inline std::string File(uint16_t format, const std::vector<std::string>& tracks) {
    std::string s = "MThd" + Be(6, 4) + Be(format, 2) + Be(uint32_t(tracks.size()), 2) + Be(kPulsesPerQuarter, 2);
    for (const std::string& t : tracks)
        s += t;
    return s;
}

inline std::string Tempo(uint32_t microsecondsPerQuarter) {
    return std::string("\xFF\x51\x03", 3) + Be(microsecondsPerQuarter, 3);
}
inline std::string Msg(uint8_t status, uint8_t d1, uint8_t d2) { return {char(status), char(d1), char(d2)}; }

}  // namespace Quillon::test::midi
