#pragma once
// The editor feedback lists a processor fills while it runs and the host
// adapter hands out once per fetch: value packets {id, 0, value} and blob
// packets {id, size, data}, both with a fixed capacity.
#include <array>
#include <cstdint>

#include "log/Log.h"
#include "processorsdk/OutputPackets.h"

namespace Quillon::Processor {

// A feedback list handed out once: the records and how many there were.
template <class Packet>
struct PacketSpan {
    const Packet* data = nullptr;  // null when empty
    uint64_t count = 0;
};

// Two fixed-capacity lists of editor feedback packets.
//
// Pushing appends by value (a blob by pointer: its bytes stay where the
// publisher keeps them) while the list has room; a push into a full list drops
// the packet. The overflow message ("OutputPacketManager buffer full : " with
// the source location) is logged once per dropped packet, but not by the push:
// pushes happen on the audio thread, where the logger may lock and allocate.
// The drops are counted there and logged when the lists are next handed out
// (Take*), which the host does between blocks.
//
// Threads: the pushes and the hand-out never run at the same time (the
// processor fills the lists inside a block, the adapter empties them between
// blocks). Pushes never allocate, lock, log or throw.
template <uint32_t MaxValuePackets, uint32_t MaxBlobPackets>
class OutputPacketManager {
public:
    static constexpr uint32_t kMaxValuePackets = MaxValuePackets;
    static constexpr uint32_t kMaxBlobPackets = MaxBlobPackets;
    static constexpr const char* kLogCategory = "audio_engine";
    static constexpr const char* kBufferFullMessage = "OutputPacketManager buffer full : ";
    // Where the overflow is reported from; fixed so that the log line does not
    // move with edits of this file.
    static constexpr const char* kLogSource = "processorsdk/tools/OutputPacketManager.h";
    static constexpr int kLogLine = 45;
    // Lines logged per hand-out at most; further drops are summed up in one
    // line, so a host that fetches rarely does not flood the log.
    static constexpr uint32_t kMaxReportedDrops = 1024;

    // False, and the packet dropped, when the list is full.
    bool PushValue(uint32_t id, float value) noexcept {
        if (numValues >= MaxValuePackets) {
            CountDrop();
            return false;
        }
        values[numValues++] = OutputValuePacket{id, 0, value};
        return true;
    }
    bool PushBlob(uint32_t id, uint64_t size, const void* data) noexcept {
        if (numBlobs >= MaxBlobPackets) {
            CountDrop();
            return false;
        }
        OutputBlobPacket& p = blobs[numBlobs++];
        p.id = id;
        p.size = size;
        p.data = data;
        return true;
    }

    // The lists, emptied by the call; the records stay readable until the next
    // packet is pushed. Logs the drops since the previous hand-out.
    PacketSpan<OutputValuePacket> TakeValuePackets() {
        LogDrops();
        const PacketSpan<OutputValuePacket> s{numValues ? values.data() : nullptr, numValues};
        numValues = 0;
        return s;
    }
    PacketSpan<OutputBlobPacket> TakeBlobPackets() {
        LogDrops();
        const PacketSpan<OutputBlobPacket> s{numBlobs ? blobs.data() : nullptr, numBlobs};
        numBlobs = 0;
        return s;
    }

    uint64_t ValueCount() const noexcept { return numValues; }
    uint64_t BlobCount() const noexcept { return numBlobs; }
    const OutputValuePacket* Values() const noexcept { return values.data(); }
    const OutputBlobPacket* Blobs() const noexcept { return blobs.data(); }
    // Packets dropped and not yet reported.
    uint32_t UnreportedDrops() const noexcept { return droppedPackets; }

    // The overflow line for one dropped packet (category "audio_engine", level 4).
    static void LogBufferFull() { CLog::Log(kLogCategory, kLogError, kBufferFullMessage, kLogSource, kLogLine); }

private:
    void CountDrop() noexcept {
        if (droppedPackets != UINT32_MAX)
            ++droppedPackets;
    }
    void LogDrops() {
        const uint32_t drops = droppedPackets;
        droppedPackets = 0;
        for (uint32_t i = 0; i < drops && i < kMaxReportedDrops; ++i)
            LogBufferFull();
        if (drops > kMaxReportedDrops)
            CLog::Log(kLogCategory, kLogError, kBufferFullMessage, kLogSource, kLogLine, " (",
                      drops - kMaxReportedDrops, " more packets dropped)");
    }

    std::array<OutputValuePacket, MaxValuePackets> values{};
    uint64_t numValues = 0;
    std::array<OutputBlobPacket, MaxBlobPackets> blobs{};
    uint64_t numBlobs = 0;
    uint32_t droppedPackets = 0;
};

}  // namespace Quillon::Processor
