#include "dsp/framework/StackFunction.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/AllocationCounter.h"

namespace {

using Quillon::stlutils::stack_function;

// Copies, moves and assignments keep exactly one reference per live holder to
// what a callable captured, and never allocate.
TEST(StackFunction, CopiesMovesAndDestroysCapturesWithoutHeap) {
    auto payload = std::make_shared<int>(7);
    Quillon::test::ScopedAllocationCounter counter;
    {
        stack_function<int(int), 64> f([payload](int x) { return *payload + x; });
        EXPECT_EQ(payload.use_count(), 2);
        stack_function<int(int), 64> copy(f);
        EXPECT_EQ(payload.use_count(), 3);
        stack_function<int(int), 64> moved(std::move(copy));
        EXPECT_EQ(payload.use_count(), 3);  // the moved-from callable gave its reference away
        copy.Reset();
        EXPECT_EQ(payload.use_count(), 3);
        stack_function<int(int), 64> assigned;
        assigned = moved;
        moved = stack_function<int(int), 64>();
        EXPECT_EQ(payload.use_count(), 3);
        EXPECT_EQ(f(1), 8);
        EXPECT_EQ(assigned(2), 9);
        EXPECT_TRUE(moved.IsEmpty());
        EXPECT_EQ(moved(3), 0);  // an empty holder does nothing
    }
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_EQ(payload.use_count(), 1);
}

}  // namespace
