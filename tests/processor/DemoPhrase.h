#pragma once
// The command-line host's demo phrase, as note events by block (1 ms blocks).
#include <algorithm>
#include <cstdint>
#include <vector>

namespace Quillon::test {

// The host's demo phrase in blocks: a rising arpeggio (a note every 250 ms,
// each held 350 ms), then a held chord of five notes for 1.5 s.
struct NoteEvent {
    uint32_t block;
    uint8_t key;
    uint8_t velocity;  // 0: note-off
};
inline std::vector<NoteEvent> DemoPhrase() {
    std::vector<NoteEvent> events;
    uint32_t t = 0;
    for (const uint8_t key : {48, 55, 60, 64, 67, 72}) {
        events.push_back({t, key, 96});
        events.push_back({t + 350, key, 0});
        t += 250;
    }
    for (const uint8_t key : {48, 60, 64, 67, 71}) {
        events.push_back({t + 250, key, 80});
        events.push_back({t + 1750, key, 0});
    }
    // In time order, a note-off before a note-on in the same block.
    std::stable_sort(events.begin(), events.end(), [](const NoteEvent& a, const NoteEvent& b) {
        return a.block != b.block ? a.block < b.block : a.velocity < b.velocity;
    });
    return events;
}

}  // namespace Quillon::test
