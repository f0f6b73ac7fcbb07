#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Quillon::tzhost {

// A MIDI channel message of the render: when it is due (seconds, and the frame
// at the render rate) and where it came from, so that a refusal can name it.
struct TimedMessage {
    double seconds = 0.0;
    uint64_t frame = 0;
    uint8_t msg[3] = {};  // unused data bytes are 0
    uint32_t line = 0;    // note list: its line (1-based); else 0
    int32_t track = -1;   // MIDI file: its track (1-based); else -1
    // A parameter change instead of a MIDI message (a note list's "set" line).
    static constexpr uint32_t kNoParameter = UINT32_MAX;
    uint32_t parameter = kNoParameter;
    float value = 0.0f;  // normalised
};

// Transport tempo from a point of the render on.
struct TempoPoint {
    double seconds = 0.0;  // where it starts
    double beats = 0.0;    // quarter notes before it
    double bpm = 120.0;
};

// Quarter notes at `seconds` under the tempo map (120 BPM without points).
double BeatsAt(const std::vector<TempoPoint>& tempo, double seconds);
// Tempo at `seconds` (120 BPM without points).
double TempoAt(const std::vector<TempoPoint>& tempo, double seconds);

// "note-on of key 60 (velocity 100), channel 1", "pitch bend 12288, channel 2", ...
std::string Describe(const TimedMessage& m);

}  // namespace Quillon::tzhost
