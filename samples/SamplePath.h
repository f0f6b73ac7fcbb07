#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Quillon::engine {

// A file path as the host sends it: at most 256 bytes, no terminator, held in
// fixed storage so that copying, comparing and storing it never allocates
// (audio side and inline commands).
class SamplePath {
public:
    static constexpr size_t kCapacity = 256;

    SamplePath() = default;

    // False, and nothing changed, when size exceeds kCapacity.
    bool Assign(const void* data, size_t size) {
        if (size > kCapacity || (size > 0 && data == nullptr))
            return false;
        if (size > 0)
            std::memcpy(bytes_.data(), data, size);
        size_ = static_cast<uint16_t>(size);
        return true;
    }
    void Clear() { size_ = 0; }

    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    const char* Data() const { return bytes_.data(); }
    std::string_view View() const { return {bytes_.data(), size_}; }
    // A byte inside the path is 0: such a path would name another file once
    // handed to the system as a C string.
    bool HasNulByte() const { return View().find('\0') != std::string_view::npos; }
    std::string ToString() const { return std::string(View()); }

    bool operator==(const SamplePath& other) const { return View() == other.View(); }

private:
    uint16_t size_ = 0;
    std::array<char, kCapacity> bytes_{};
};

// Latest-value hand-over of one path from host threads to the audio side: a
// triple buffer. Post never waits for the consumer and Take never waits for a
// producer; only the most recent path posted before a Take is seen, which is
// what a path parameter means.
//
// One producer at a time (the owner serialises host callers) and one
// consumer. The index exchange publishes the written buffer with release order
// and the consumer's exchange acquires it.
class PathMailbox {
public:
    // Producer.
    void Post(const SamplePath& path) {
        buffers_[back_] = path;
        const uint8_t previous = middle_.exchange(static_cast<uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
        back_ = previous & kIndexMask;
    }

    // Consumer: the newest posted path, or null when nothing new was posted.
    // The pointer stays valid until the next Take.
    const SamplePath* Take() {
        if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0)
            return nullptr;
        const uint8_t previous = middle_.exchange(front_, std::memory_order_acq_rel);
        front_ = previous & kIndexMask;
        return &buffers_[front_];
    }

    // Any thread: whether a posted path waits to be taken.
    bool HasFresh() const { return (middle_.load(std::memory_order_acquire) & kFresh) != 0; }

private:
    static constexpr uint8_t kFresh = 0x4;
    static constexpr uint8_t kIndexMask = 0x3;

    std::array<SamplePath, 3> buffers_{};
    std::atomic<uint8_t> middle_{1};
    uint8_t back_ = 0;   // producer's buffer
    uint8_t front_ = 2;  // consumer's buffer
};

}  // namespace Quillon::engine
