/*
 * Keeps a byte vector with a single position that reads and writes share, behind a
 * reference-counted interface. Each transfer starts at that position and moves it on, so whoever
 * has just written data must seek back to 0 before reading it.
 */
#include "aaxwrapper/interfaces/vst3/VST3Stream.h"

#include <algorithm>

namespace Steinberg {

MemoryStream::MemoryStream(const void* data, int64 size) {
    if (data && size > 0)
        data_.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
}

tresult MemoryStream::queryInterface(const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || SameID(iid, IBStream::iid)) {
        // The caller receives a reference of its own and has to release it.
        addRef();
        *obj = static_cast<IBStream*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 MemoryStream::release() {
    const uint32 left = refs_.Release();
    // The object frees itself, so it must have been made with new; the count comes from the local
    // because refs_ is gone by then.
    if (left == 0)
        delete this;
    return left;
}

tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
    int32 n = 0;
    if (buffer && numBytes > 0 && pos_ < getSize()) {
        // With 10 bytes held and the position at 8, a request for 4 copies 2. At the end the
        // result is still kResultOk with a count of 0, so callers must look at the count.
        n = int32(std::min<int64>(numBytes, getSize() - pos_));
        std::memcpy(buffer, data_.data() + pos_, size_t(n));
        pos_ += n;
    }
    if (numBytesRead)
        *numBytesRead = n;
    return numBytes < 0 ? kInvalidArgument : kResultOk;
}

tresult MemoryStream::write(const void* buffer, int32 numBytes, int32* numBytesWritten) {
    if (numBytesWritten)
        *numBytesWritten = 0;
    if (!buffer || numBytes < 0)
        return kInvalidArgument;
    const int64 end = pos_ + numBytes;
    // Grows but never shrinks: writing 4 bytes at position 8 of 10 overwrites two and extends the
    // size to 12, while a write in the middle keeps the tail.
    if (end > getSize())
        data_.resize(size_t(end));
    std::memcpy(data_.data() + pos_, buffer, size_t(numBytes));
    pos_ = end;
    if (numBytesWritten)
        *numBytesWritten = numBytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    int64 target = pos;
    if (mode == kIBSeekCur)
        target = pos_ + pos;
    else if (mode == kIBSeekEnd)
        target = getSize() + pos;
    else if (mode != kIBSeekSet)
        return kInvalidArgument;
    // A target before the start leaves the position and *result untouched.
    if (target < 0)
        return kResultFalse;
    pos_ = target;  // past the end a later write fills the gap with zeros
    if (result)
        *result = pos_;
    return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
    if (!pos)
        return kInvalidArgument;
    *pos = pos_;
    return kResultOk;
}

}  // namespace Steinberg
