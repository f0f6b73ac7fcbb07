/*
 * Counts the allocations one thread makes between arming and disarming, by replacing the C
 * allocation functions and the global operator new and delete. Each replacement calls Note() first
 * and then hands the request to glibc's own allocator, so a request that fails still counts. Frees
 * pass through uncounted. The flag and the count are per thread, so a thread must arm and disarm
 * itself, and what other threads allocate does not show up. In sanitizer builds the C functions
 * stay as they are and only operator new counts.
 */
#include "tests/support/AllocationCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers interpose malloc and free themselves, so this file must not define them a second
// time.
#define TZ_COUNT_C_ALLOCATIONS 0
#else
#define TZ_COUNT_C_ALLOCATIONS 1
#endif

namespace {

// Plain thread-locals (no constructor, no destructor): the counter is read
// inside malloc, which may run before or after any C++ object's lifetime.
thread_local bool tArmed = false;
thread_local size_t tCount = 0;

// Runs inside malloc, so it must not allocate: that would lead straight back here.
inline void Note() noexcept {
    if (tArmed)
        ++tCount;
}

}  // namespace

#if TZ_COUNT_C_ALLOCATIONS
// The C library's own allocator, under the names glibc exports for interposers.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// Goes to the __libc_ name because std::malloc would resolve to this very function and recurse
// without end.
void* malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    Note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t n) {
    Note();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    Note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    Note();
    // A power of two shares no bit with its predecessor: 32 & 31 is 0, but 24 & 23 is 16, so 24
    // gets EINVAL. On either error *out keeps its old value.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {

// Operator new goes to the C functions without counting them a second time.
void* RawAlloc(std::size_t n) noexcept {
#if TZ_COUNT_C_ALLOCATIONS
    // A zero-size new must yield a non-null pointer, while malloc(0) may return null, which
    // Counted() would take for exhaustion and throw.
    return __libc_malloc(n ? n : 1);
#else
    return std::malloc(n ? n : 1);
#endif
}
void* RawAlignedAlloc(std::size_t n, std::size_t alignment) noexcept {
    // posix_memalign refuses alignments below a pointer's size, so with 8-byte pointers a request
    // for 4 is raised to 8.
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
#if TZ_COUNT_C_ALLOCATIONS
    return __libc_memalign(alignment, n ? n : 1);
#else
    void* p = nullptr;
    return posix_memalign(&p, alignment, n ? n : 1) == 0 ? p : nullptr;
#endif
}
// One release path serves plain and aligned blocks alike, since glibc's free accepts both. The
// delete overloads can therefore ignore size and alignment.
void RawFree(void* p) noexcept {
#if TZ_COUNT_C_ALLOCATIONS
    __libc_free(p);
#else
    std::free(p);
#endif
}

void* Counted(std::size_t n) {
    Note();
    if (void* p = RawAlloc(n))
        return p;
    throw std::bad_alloc();
}
void* CountedAligned(std::size_t n, std::align_val_t a) {
    Note();
    if (void* p = RawAlignedAlloc(n, std::size_t(a)))
        return p;
    throw std::bad_alloc();
}
void* CountedNothrow(std::size_t n) noexcept {
    Note();
    return RawAlloc(n);
}
void* CountedAlignedNothrow(std::size_t n, std::align_val_t a) noexcept {
    Note();
    return RawAlignedAlloc(n, std::size_t(a));
}

}  // namespace

namespace Quillon::test {
void ArmAllocationCounter() {
    // Starts from zero every time, so nested arming would lose the outer count.
    tCount = 0;
    tArmed = true;
}
size_t DisarmAllocationCounter() {
    tArmed = false;
    return tCount;
}
bool CountsCAllocations() { return TZ_COUNT_C_ALLOCATIONS != 0; }
}  // namespace Quillon::test

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return CountedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return CountedAligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedNothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedNothrow(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return CountedAlignedNothrow(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return CountedAlignedNothrow(n, a);
}
void operator delete(void* p) noexcept { RawFree(p); }
void operator delete[](void* p) noexcept { RawFree(p); }
void operator delete(void* p, std::size_t) noexcept { RawFree(p); }
void operator delete[](void* p, std::size_t) noexcept { RawFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { RawFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { RawFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { RawFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { RawFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { RawFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { RawFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { RawFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { RawFree(p); }
