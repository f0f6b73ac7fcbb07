#include "dsp/util/ResamplerHandle.h"

#include <gtest/gtest.h>
#include <libresample.h>

#include <vector>

namespace Quillon::dsp {
namespace {

// The holder keeps a working handle across moves and closes it exactly once
// (a leak or a double close shows up under the address sanitizer).
TEST(ResamplerHandle, OwnsTheHandleAcrossMoves) {
    ResamplerHandle first(resample_open(1, 0.5, 0.5));
    ASSERT_TRUE(first);
    ResamplerHandle second(std::move(first));
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);

    std::vector<float> in(4096, 1.0f), out(2048, 0.0f);
    int used = 0;
    const int written =
        resample_process(second.Get(), 0.5, in.data(), int(in.size()), 1, &used, out.data(), int(out.size()));
    ASSERT_GT(written, 1000);
    EXPECT_NEAR(out[size_t(written) / 2], 1.0f, 1e-3f);  // DC passes a halving at unity gain

    ResamplerHandle third;
    third = std::move(second);
    EXPECT_FALSE(second);
    third.Reset(resample_open(0, 1.0, 2.0));  // closes the first handle, takes the new one
    EXPECT_TRUE(third);
    third.Reset();
    EXPECT_FALSE(third);
}

}  // namespace
}  // namespace Quillon::dsp
