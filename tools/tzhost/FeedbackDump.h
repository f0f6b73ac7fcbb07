#pragma once
#include <cstdint>
#include <cstdio>

#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"

namespace Quillon::tzhost {

class Engine;

// Prints what the library hands back per block as JSON lines: MIDI output,
// value packets and blobs (id, name, value or size and a preview). Blobs of up
// to 128 bytes are shown whole, longer ones by their start; blobs whose bytes
// are floats (visualiser values, harmonics records) preview as floats.
class FeedbackDump {
public:
    FeedbackDump(Engine& engine, std::FILE* to) : engine_(engine), to_(to) {}

    void PrintBlobs(const Processor::OutputBlobPacket* blobs, int32_t count, uint64_t block);
    // Everything of one block; with `print` false the lists are only emptied,
    // as a shell that shows no editor does.
    void TakeBlock(const Processor::ProcessData& data, uint64_t block, bool print);

private:
    Engine& engine_;
    std::FILE* to_;
};

}  // namespace Quillon::tzhost
