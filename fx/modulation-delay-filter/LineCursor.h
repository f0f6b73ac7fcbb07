#pragma once
#include <cstdint>

#include "dsp/framework/DelayLine.h"

namespace Quillon::dsp {

// Reads and writes a delay line's storage directly for one block; Finish
// hands the written count back to the line. For owners that only ever write
// their lines in sequence from a Clear: until the first wrap the written cells
// are exactly those behind the write position, so a read that wraps finds a
// cell not written since the Clear and returns silence, as the line's own
// Read does, without its general bookkeeping in the per-sample path.
class LineCursor {
public:
    explicit LineCursor(DelayLineBase<float>& line) noexcept
        : line_(line), data_(line.Data()), size_(int64_t(line.Size())), pos_(int64_t(line.WritePosition())),
          full_(line.Filled() == line.Size()) {}
    // The sample written d writes ago, 1 <= d <= size.
    float Read(int64_t d) const noexcept {
        const int64_t i = pos_ - d;
        if (i >= 0)
            return data_[i];
        return full_ ? data_[i + size_] : 0.0f;
    }
    float ReadInterpolated(int64_t d, float x) const noexcept {
        return DelayLineBase<float>::Interpolate(Read(d - 1), Read(d), Read(d + 1), Read(d + 2), x);
    }
    void Write(float v) noexcept {
        data_[pos_] = v;
        if (++pos_ == size_) {
            pos_ = 0;
            full_ = true;
        }
    }
    void Finish(uint32_t written) noexcept { line_.Advance(written); }

private:
    DelayLineBase<float>& line_;
    float* data_;
    int64_t size_;
    int64_t pos_;
    bool full_;
};

}  // namespace Quillon::dsp
