#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Quillon::dsp {

// Bounded text sink over a caller-owned array, through which parameter names are
// composed. The text is always zero-terminated and silently truncated;
// `required` counts the bytes the full text would need (terminator included), so
// the caller can tell a truncated name from a complete one.
struct ParameterNameSink {
    uint64_t capacity = 0;  // bytes available including the terminator
    char* data = nullptr;
    uint64_t length = 0;    // characters stored so far
    uint64_t required = 1;  // bytes the full text needs, terminator included

    ParameterNameSink() = default;
    ParameterNameSink(char* buffer, uint64_t bytes) noexcept : capacity(bytes), data(buffer) {
        if (data && capacity > 0)
            data[0] = 0;
    }

    void Append(const char* text, size_t n) noexcept {
        required += n;
        if (!data || capacity == 0)
            return;
        const uint64_t room = capacity - length - 1;
        const uint64_t stored = n < room ? n : room;
        if (stored > 0)
            std::memcpy(data + length, text, stored);
        length += stored;
        data[length] = 0;
    }
    void Append(std::string_view s) noexcept { Append(s.data(), s.size()); }

    // Appends a decimal number (used for numbered instances such as "Env3").
    void AppendNumber(uint64_t v) noexcept {
        char buf[24];
        int n = 0;
        do {
            buf[sizeof(buf) - 1 - n++] = char('0' + v % 10);
            v /= 10;
        } while (v && n < 20);
        Append(buf + sizeof(buf) - n, size_t(n));
    }

    std::string_view View() const noexcept { return {data ? data : "", size_t(length)}; }
};

}  // namespace Quillon::dsp
