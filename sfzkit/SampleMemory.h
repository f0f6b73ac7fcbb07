#pragma once
#include <cstddef>

// Storage of decoded frames, recycled across loads.
//
// Blocks of freed samples are kept (up to kRetainedBytes) and handed to later
// samples of the same size class, so reloading or switching instruments writes
// into memory the process already has instead of asking the system for fresh
// pages on every load. Loader and streaming threads only: a sample is never
// freed on the audio side.
namespace Quillon::sfz {

class SampleMemory {
public:
    static constexpr size_t kRetainedBytes = size_t(256) << 20;

    SampleMemory() = default;
    explicit SampleMemory(size_t floats);  // throws std::bad_alloc
    ~SampleMemory();
    SampleMemory(SampleMemory&& other) noexcept;
    SampleMemory& operator=(SampleMemory&& other) noexcept;
    SampleMemory(const SampleMemory&) = delete;
    SampleMemory& operator=(const SampleMemory&) = delete;

    float* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    float* data_ = nullptr;
    size_t capacity_ = 0;  // floats, the size class
};

}  // namespace Quillon::sfz
