#pragma once
// Byte streams: the interface a plug-in writes its state into and reads it
// from, and a growable stream in memory.
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Base.h"

namespace Steinberg {

class IBStream : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IBStream.....");
    enum IStreamSeekMode { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };

    // numBytesRead / numBytesWritten may be null.
    virtual tresult read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
    virtual tresult write(const void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
    virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult tell(int64* pos) = 0;

protected:
    ~IBStream() = default;
};

// A stream over a byte vector that grows as it is written; reading stops at
// its end. Made with one reference (the creator's).
class MemoryStream final : public IBStream {
public:
    MemoryStream() = default;
    // A copy of the bytes, read position 0.
    MemoryStream(const void* data, int64 size);
    virtual ~MemoryStream() = default;

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.AddRef(); }
    uint32 release() override;

    tresult read(void* buffer, int32 numBytes, int32* numBytesRead) override;
    tresult write(const void* buffer, int32 numBytes, int32* numBytesWritten) override;
    tresult seek(int64 pos, int32 mode, int64* result) override;
    tresult tell(int64* pos) override;

    const char* getData() const { return data_.data(); }
    int64 getSize() const { return int64(data_.size()); }

private:
    RefCount refs_;
    std::vector<char> data_;
    int64 pos_ = 0;
};

}  // namespace Steinberg
