#pragma once
#include <string>
#include <vector>

#include "tools/tzhost/Events.h"

namespace Quillon::tzhost {

// A Standard MIDI File as the host plays it: every channel message of every
// track, merged in time order (seconds through the file's tempo map; `frame`
// is left 0 for the caller), and the tempo map itself for the transport.
struct MidiSong {
    std::vector<TimedMessage> messages;
    std::vector<TempoPoint> tempo;
    double lengthSeconds = 0.0;  // time of the last event of any kind
};

// Reads a type 0 or 1 file (read by libsmf; the file must be a regular file
// of at most 64 MiB). System exclusive and meta events other than tempo are
// skipped. On failure returns false with one line naming the file and the
// reason.
bool ReadMidiFile(const std::string& path, MidiSong& song, std::string& error);

}  // namespace Quillon::tzhost
