// The digital delay of layer A's first insert slot through the library
// boundary: the ids the host sees, their names and their values after
// construction. (Its sound through the same boundary: tests/tools, where
// tzhost renders it; "DelayTimeSynced" is checked there to have nine steps.)
#include <gtest/gtest.h>

#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

TEST_F(LibraryTest, InsertDelayIdsNamesAndValues) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t id;
        const char* name;
        float value;
    } cases[] = {
        {17186, "LayerA_InsertFx1_Delay_DelayTimeMs", 0.0f},      // 2 ms
        {17188, "LayerA_InsertFx1_Delay_Wet", 0.0f},              // dry only
        {17196, "LayerA_InsertFx1_Delay_DelayTimeSynced", 0.0f},  // 1/32
        {17198, "LayerA_InsertFx1_Delay_VibratoMaxAmount", 1.0f},  // 100 ms
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameOf(*p, c.id), c.name);
        EXPECT_EQ(ValueOf(*p, c.id), c.value) << c.name;
    }
    // A value written through the boundary reads back unchanged.
    ASSERT_TRUE(p->SetParameter(17196, 5.5f / 9.0f));
    EXPECT_FLOAT_EQ(ValueOf(*p, 17196), 5.5f / 9.0f);
}

}  // namespace
