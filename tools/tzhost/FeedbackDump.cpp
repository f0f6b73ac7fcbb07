/*
 * Writes the library's per-block output as one JSON object per line. TakeBlock prints the block's
 * MIDI events, then fetches value packets and blobs, handing each blob list to PrintBlobs, which
 * names the records through the engine. The fetching happens whether or not anything is printed.
 */
#include "tools/tzhost/FeedbackDump.h"

#include <cstring>
#include <string>

#include "tools/tzhost/Engine.h"
#include "tools/tzhost/RenderSummary.h"

namespace Quillon::tzhost {

namespace {

using namespace Quillon::Processor;

constexpr uint64_t kWholeBlobBytes = 128;
constexpr uint64_t kPreviewBytes = 32;
constexpr uint64_t kPreviewFloats = 8;

bool IsFloatBlob(const std::string& name) {
    return name == "Visualizers_Feedbacks" || name.find("HarmonicsFeedback") != std::string::npos;
}

uint64_t PreviewBytes(uint64_t size, bool floats) {
    if (size <= kWholeBlobBytes)
        return size;
    // Both cuts come to 32 bytes, so a 200-byte blob shows 8 floats or 32 hex bytes.
    return floats ? kPreviewFloats * sizeof(float) : kPreviewBytes;
}

}  // namespace

void FeedbackDump::PrintBlobs(const OutputBlobPacket* blobs, int32_t count, uint64_t block) {
    for (int32_t i = 0; i < count; ++i) {
        const std::string& name = engine_.NameOf(blobs[i].id);
        std::fprintf(to_,
                     "{\"block\":%llu,\"kind\":\"blob\",\"id\":%u,\"name\":", static_cast<unsigned long long>(block),
                     blobs[i].id);
        PrintJsonString(to_, name);
        std::fprintf(to_, ",\"size\":%llu", static_cast<unsigned long long>(blobs[i].size));
        const auto* bytes = static_cast<const uint8_t*>(blobs[i].data);
        // A size that is no multiple of 4 cannot be an array of floats, so such a blob is shown as
        // hex in spite of its name.
        const bool floats = IsFloatBlob(name) && blobs[i].size % sizeof(float) == 0;
        const uint64_t preview = PreviewBytes(blobs[i].size, floats);
        if (bytes && floats) {
            std::fputs(",\"floats\":[", to_);
            for (uint64_t f = 0; f < preview / sizeof(float); ++f) {
                float v;
                // Copied rather than read through a float pointer, because the blob's bytes need
                // not be aligned for floats.
                std::memcpy(&v, bytes + f * sizeof(float), sizeof v);
                if (f)
                    std::fputc(',', to_);
                PrintJsonNumber(to_, v);
            }
            std::fputc(']', to_);
        } else {
            std::fputs(",\"hex\":\"", to_);
            // A blob without data lands here too and prints an empty string, while its size is
            // still reported.
            for (uint64_t b = 0; bytes && b < preview; ++b)
                std::fprintf(to_, "%02x", bytes[b]);
            std::fputc('"', to_);
        }
        std::fprintf(to_, ",\"truncated\":%s}\n", blobs[i].size > preview ? "true" : "false");
    }
}

void FeedbackDump::TakeBlock(const ProcessData& data, uint64_t block, bool print) {
    IProcessor_V9& p = engine_.Get();
    for (uint32_t i = 0; print && data.midiOut && i < data.numMidiOut; ++i) {
        const auto& e = data.midiOut[i];
        std::fprintf(to_, "{\"block\":%llu,\"kind\":\"midi\",\"data\":[%u,%u,%u]}\n",
                     static_cast<unsigned long long>(block), e.data[0], e.data[1], e.data[2]);
    }
    void* list = nullptr;
    int32_t count = 0;
    // The call stands before the test of `print` so that the packets are fetched even when nothing
    // is shown; moving `print` to the front would skip the fetch.
    if (p.GetOutputPackets(&list, &count) && list && print) {
        const auto* packets = static_cast<const OutputValuePacket*>(list);
        for (int32_t i = 0; i < count; ++i) {
            std::fprintf(to_, "{\"block\":%llu,\"kind\":\"value\",\"id\":%u,\"name\":",
                         static_cast<unsigned long long>(block), packets[i].id);
            PrintJsonString(to_, engine_.NameOf(packets[i].id));
            std::fputs(",\"value\":", to_);
            PrintJsonNumber(to_, packets[i].value);
            std::fputs("}\n", to_);
        }
    }
    // The tooltip record may come alone first; fetch until the list is empty.
    for (int round = 0; round < 2; ++round) {
        list = nullptr;
        count = 0;
        if (!p.GetOutputBlobs(&list, &count) || !list)
            break;
        if (print)
            PrintBlobs(static_cast<const OutputBlobPacket*>(list), count, block);
    }
}

}  // namespace Quillon::tzhost
