#pragma once
// Editor feedback records the library hands to the shell through
// IProcessor_V4::GetOutputPackets and GetOutputBlobs. Both cross the library
// boundary, so their layouts are fixed here. Self-contained.
#include <cstddef>
#include <cstdint>

namespace Quillon::Processor {

// A parameter value the editor should show: 12 bytes.
struct OutputValuePacket {
    uint32_t id = 0;        // flat parameter id
    uint32_t reserved = 0;  // always 0
    float value = 0.0f;     // normalised value
};

// A block of bytes for the editor: 24 bytes. `data` points into memory the
// library owns and stays valid at least until the same id is published again.
struct OutputBlobPacket {
    uint32_t id = 0;
    uint64_t size = 0;  // bytes
    const void* data = nullptr;
};

// Capacities of the two lists the processor fills per fetch.
inline constexpr uint32_t kMaxOutputValuePackets = 128;
inline constexpr uint32_t kMaxOutputBlobPackets = 20;

static_assert(offsetof(OutputValuePacket, id) == 0);
static_assert(offsetof(OutputValuePacket, reserved) == 4);
static_assert(offsetof(OutputValuePacket, value) == 8);
static_assert(sizeof(OutputValuePacket) == 12);
static_assert(offsetof(OutputBlobPacket, id) == 0);
static_assert(offsetof(OutputBlobPacket, size) == 8);
static_assert(offsetof(OutputBlobPacket, data) == 16);
static_assert(sizeof(OutputBlobPacket) == 24);

}  // namespace Quillon::Processor
