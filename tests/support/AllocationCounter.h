#pragma once
#include <cstddef>

// Counts global operator new calls while armed, for "Process allocates nothing"
// checks. Linking this object replaces the global operator new/delete.
namespace Quillon::test {

void ArmAllocationCounter();
size_t DisarmAllocationCounter();  // returns the number of allocations seen

struct ScopedAllocationCounter {
    ScopedAllocationCounter() { ArmAllocationCounter(); }
    size_t Stop() { return DisarmAllocationCounter(); }
};

}  // namespace Quillon::test
