/*
 * Answers where the transport stands at a given time and puts MIDI messages into words. BeatsAt
 * and TempoAt share PointAt, a binary search, so the tempo points must be in ascending order of
 * seconds. Ahead of the first point both use the default tempo.
 */
#include "tools/tzhost/Events.h"

#include <algorithm>

namespace Quillon::tzhost {

namespace {

constexpr double kDefaultBpm = 120.0;

// Last point starting at or before `seconds`, null ahead of the first; a time equal to a point's
// start already belongs to that point.
const TempoPoint* PointAt(const std::vector<TempoPoint>& tempo, double seconds) {
    const auto after = std::upper_bound(tempo.begin(), tempo.end(), seconds,
                                        [](double s, const TempoPoint& p) { return s < p.seconds; });
    return after == tempo.begin() ? nullptr : &*(after - 1);
}

}  // namespace

double BeatsAt(const std::vector<TempoPoint>& tempo, double seconds) {
    const TempoPoint* p = PointAt(tempo, seconds);
    if (!p)
        return seconds * kDefaultBpm / 60.0;
    // A point at 2 s with 4 beats and 90 BPM gives 4 + 1 * 90 / 60 = 5.5 at 3 s.
    return p->beats + (seconds - p->seconds) * p->bpm / 60.0;
}

double TempoAt(const std::vector<TempoPoint>& tempo, double seconds) {
    const TempoPoint* p = PointAt(tempo, seconds);
    return p ? p->bpm : kDefaultBpm;
}

std::string Describe(const TimedMessage& m) {
    const int status = m.msg[0] & 0xF0;
    const std::string channel = ", channel " + std::to_string((m.msg[0] & 0x0F) + 1);
    const std::string d1 = std::to_string(m.msg[1]);
    const std::string d2 = std::to_string(m.msg[2]);
    switch (status) {
    case 0x80: return "note-off of key " + d1 + channel;
    case 0x90:
        // By MIDI convention a note-on with velocity 0 releases the key.
        return m.msg[2] ? "note-on of key " + d1 + " (velocity " + d2 + ")" + channel
                        : "note-off of key " + d1 + channel;
    case 0xA0: return "key pressure " + d2 + " on key " + d1 + channel;
    case 0xB0: return "controller " + d1 + " = " + d2 + channel;
    case 0xC0: return "program change " + d1 + channel;
    case 0xD0: return "channel pressure " + d1 + channel;
    // The low seven bits come first: data bytes 0 and 96 give 12288.
    case 0xE0: return "pitch bend " + std::to_string(m.msg[1] | (m.msg[2] << 7)) + channel;
    default: return "message " + std::to_string(m.msg[0]);
    }
}

}  // namespace Quillon::tzhost
