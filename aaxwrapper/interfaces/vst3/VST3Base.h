#pragma once
// Base of the VST3-shaped layer: integer types, result codes, 16-byte
// interface ids, the reference-counted unknown every interface derives from,
// and a smart pointer for references.
//
// Interface ids are the project's own: a plug-in or host built against another
// definition of these interfaces answers none of our queries.
#include <atomic>
#include <cstdint>
#include <cstring>

namespace Steinberg {

using int8 = int8_t;
using uint8 = uint8_t;
using int16 = int16_t;
using uint16 = uint16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using tresult = int32;
using FIDString = const char8*;
using TUID = char[16];

enum : tresult {
    kResultOk = 0,
    kResultTrue = kResultOk,
    kResultFalse = 1,
    kNoInterface = -1,
    kInvalidArgument = 2,
    kNotImplemented = 3,
    kInternalError = 4,
    kNotInitialized = 5,
    kOutOfMemory = 6,
};

// A 16-byte interface or class id.
struct FUID {
    char8 bytes[16] = {};

    // From a text of exactly 16 characters.
    template <size_t N>
    static constexpr FUID FromText(const char (&text)[N]) {
        static_assert(N == 17, "an id text has exactly 16 characters");
        FUID id;
        for (size_t i = 0; i < 16; ++i)
            id.bytes[i] = text[i];
        return id;
    }
    static FUID FromTUID(const TUID tuid) {
        FUID id;
        std::memcpy(id.bytes, tuid, 16);
        return id;
    }
    const char8* data() const { return bytes; }
    void toTUID(TUID out) const { std::memcpy(out, bytes, 16); }
    bool operator==(const FUID& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
    bool operator!=(const FUID& other) const { return !(*this == other); }
    bool isValid() const { return *this != FUID{}; }
};

inline bool SameID(const char8* a, const FUID& b) { return a && std::memcmp(a, b.bytes, 16) == 0; }

// Root of every interface. queryInterface hands out a new reference (the
// caller releases it) or null with kNoInterface.
class FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.FUnknown.....");
    virtual tresult queryInterface(const TUID iid, void** obj) = 0;
    virtual uint32 addRef() = 0;
    virtual uint32 release() = 0;

protected:
    ~FUnknown() = default;
};

// Holds one reference to an interface.
template <class I>
class IPtr {
public:
    IPtr() = default;
    // Takes a new reference to p (addRef) unless adopt is set.
    explicit IPtr(I* p, bool adopt = false) : ptr_(p) {
        if (ptr_ && !adopt)
            ptr_->addRef();
    }
    IPtr(const IPtr& o) : IPtr(o.ptr_) {}
    IPtr(IPtr&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
    IPtr& operator=(IPtr o) noexcept {
        I* old = ptr_;
        ptr_ = o.ptr_;
        o.ptr_ = old;
        return *this;
    }
    ~IPtr() { reset(); }

    void reset() {
        if (ptr_)
            ptr_->release();
        ptr_ = nullptr;
    }
    // Gives up the reference without releasing it.
    I* take() {
        I* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    I* get() const { return ptr_; }
    I* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    I* ptr_ = nullptr;
};

// A new reference to interface I of unknown, or an empty pointer.
template <class I, class U>
IPtr<I> QueryInterface(U* unknown) {
    void* obj = nullptr;
    if (!unknown || unknown->queryInterface(I::iid.data(), &obj) != kResultOk || !obj)
        return {};
    return IPtr<I>(static_cast<I*>(obj), true);
}

// Reference count of an implementation: starts at 1 (the creator's
// reference); Release answers the count left, 0 when the object must go.
class RefCount {
public:
    uint32 AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32 Release() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint32 Count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32> count_{1};
};

}  // namespace Steinberg
