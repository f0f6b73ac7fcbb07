#pragma once
#include <cstddef>

// Counts heap allocations made by the armed thread, for "Process allocates
// nothing" checks. Linking this object replaces every global operator new
// form (plain, array, aligned, nothrow) and, outside sanitizer builds, the C
// allocation functions (malloc, calloc, realloc, aligned_alloc, posix_memalign,
// memalign), so an allocation through a custom allocator or a C library is
// seen too. Only the thread that armed the counter is counted: other threads
// of the process (loaders, workers of the test) may allocate meanwhile.
namespace Quillon::test {

void ArmAllocationCounter();
size_t DisarmAllocationCounter();  // returns the number of allocations seen
// True when the C allocation functions are counted as well (not under the
// address or thread sanitizer, whose own allocator must stay in charge).
bool CountsCAllocations();

struct ScopedAllocationCounter {
    ScopedAllocationCounter() { ArmAllocationCounter(); }
    ~ScopedAllocationCounter() {
        if (armed)
            DisarmAllocationCounter();
    }
    ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;
    size_t Stop() {
        armed = false;
        return DisarmAllocationCounter();
    }
    bool armed = true;
};

}  // namespace Quillon::test
