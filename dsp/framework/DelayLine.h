#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace Quillon::dsp {

// Circular delay buffer with an integer read and a fractional read through the
// 4-point, fifth-order, second-order-osculating polynomial in Niemitalo's x-form
// ("Polynomial Interpolators for High-Quality Resampling of Oversampled Audio",
// 2001). It remembers how far it has been filled since the last Clear, and an
// entry not written since then reads as 0, so a freshly cleared line is silent
// without being zeroed.
//
// Read(1) is the most recent sample; Read(0) and Read(size) are the oldest entry
// (the slot written next). ReadInterpolated(D, x) uses Read(D - 1) as its newer
// neighbour, so for D = 1 that neighbour is the oldest entry: callers keep
// fractional delays at 2 samples or more where that matters. Any delay is reduced
// modulo the size, so no read leaves the buffer.
//
// Resize allocates (set-up only); Write, Read and ReadInterpolated never do. An
// empty line reads 0 and ignores writes.
template <typename T>
class DelayLineBase {
public:
    DelayLineBase() = default;
    DelayLineBase(const DelayLineBase& other) { *this = other; }
    DelayLineBase& operator=(const DelayLineBase& other) {
        if (this != &other) {
            storage = other.storage;
            data = storage.empty() ? nullptr : storage.data();
            size = other.size;
            writePos = other.writePos;
            fill = other.fill;
            limit = other.limit;
        }
        return *this;
    }
    virtual ~DelayLineBase() = default;

    // n zeros; write position 0; nothing counted as written.
    void Resize(uint32_t n) {
        storage.assign(n, T(0));
        data = storage.empty() ? nullptr : storage.data();
        size = n;
        writePos = 0;
        fill = 0;
        limit = n;
    }

    // Forgets the contents without touching the storage: every entry reads 0 until
    // it is written again.
    void Clear() noexcept {
        writePos = 0;
        fill = 0;
        limit = size;
    }

    void Write(T x) noexcept {
        if (size == 0)
            return;
        data[writePos] = x;
        if (fill == writePos && fill < limit)
            ++fill;
        if (++writePos == size)
            writePos = 0;
    }

    // What n calls of Write do to the bookkeeping, for an owner that stored
    // the n samples itself through Data(), from the write position on,
    // wrapping at the size.
    void Advance(uint32_t n) noexcept {
        if (size == 0)
            return;
        if (fill == writePos && fill < limit)
            fill = uint32_t(std::min<uint64_t>(uint64_t(fill) + n, limit));
        writePos = uint32_t((uint64_t(writePos) + n) % size);
    }

    // The sample written D writes ago (D = 1: the most recent).
    T Read(int64_t delay) const noexcept {
        if (size == 0)
            return T(0);
        int64_t index = int64_t(writePos) - delay;
        if (index < 0)
            index += size;  // one wrap: the usual case, no division
        if (index < 0 || index >= int64_t(size)) {
            index %= int64_t(size);
            if (index < 0)
                index += size;
        }
        const auto i = uint32_t(index);
        return (i < fill || i >= limit) ? data[i] : T(0);
    }

    // n writes at once (as n calls of Write).
    void WriteBlock(const T* x, uint32_t n) noexcept {
        while (n > 0 && size > 0) {
            const uint32_t m = std::min(n, size - writePos);
            std::copy(x, x + m, data + writePos);
            if (fill == writePos)
                fill = std::min(writePos + m, limit);
            writePos += m;
            if (writePos == size)
                writePos = 0;
            x += m;
            n -= m;
        }
    }

    // out[j] = Read(D + n - 1 - j): the n entries ending D writes ago, oldest
    // first. D + n - 1 must not exceed the size (else entries repeat).
    void ReadBlock(int64_t delay, T* out, uint32_t n) const noexcept {
        if (size == 0) {
            std::fill(out, out + n, T(0));
            return;
        }
        int64_t start = int64_t(writePos) - delay - int64_t(n) + 1;
        start %= int64_t(size);
        if (start < 0)
            start += size;
        auto i = uint32_t(start);
        while (n > 0) {
            const uint32_t m = std::min(n, size - i);
            // Written entries: [0, fill) and [limit, size).
            const uint32_t validEnd = std::clamp(fill, i, i + m);
            const uint32_t zeroEnd = std::clamp(limit, validEnd, i + m);
            std::copy(data + i, data + validEnd, out);
            std::fill(out + (validEnd - i), out + (zeroEnd - i), T(0));
            std::copy(data + zeroEnd, data + i + m, out + (zeroEnd - i));
            out += m;
            n -= m;
            i = 0;
        }
    }

    // The value at the fractional delay D + x, x in [0, 1): x = 0 gives Read(D)
    // exactly, and a linear ramp is reproduced exactly.
    float ReadInterpolated(int32_t delay, float x) const noexcept {
        return Interpolate(float(Read(int64_t(delay) - 1)), float(Read(delay)), float(Read(int64_t(delay) + 1)),
                           float(Read(int64_t(delay) + 2)), x);
    }

    // The polynomial itself, on the samples at D - 1, D, D + 1 and D + 2, for
    // owners that read the storage directly.
    static float Interpolate(float ym1, float y0, float y1, float y2, float x) noexcept {
        const float d10 = y1 - y0;
        const float dm2 = ym1 - y2;
        const float c1 = (y1 - ym1) * 0.5f;
        const float c2 = (ym1 + y1) * 0.5f - y0;
        const float c3 = 4.5f * d10 + 1.5f * dm2;
        const float c4 = -7.5f * d10 - 2.5f * dm2;
        const float c5 = 3.0f * d10 + dm2;
        return y0 + x * (c1 + x * (c2 + x * (c3 + x * (c4 + x * c5))));
    }

    uint32_t Size() const noexcept { return size; }
    uint32_t WritePosition() const noexcept { return writePos; }
    // Entries written since the last Clear, up to the size.
    uint32_t Filled() const noexcept { return fill; }
    T* Data() noexcept { return data; }
    const T* Data() const noexcept { return data; }

private:
    std::vector<T> storage;
    T* data = nullptr;
    uint32_t size = 0;
    uint32_t writePos = 0;  // slot the next sample goes to
    uint32_t fill = 0;      // entries written during the first pass since Clear
    uint32_t limit = 0;     // fill count that ends the first pass; the size after Clear
};

}  // namespace Quillon::dsp
