// The phaser insert effect and the phaser filter model through the library
// boundary: their records' names and values written and read back.
#include <gtest/gtest.h>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

TEST_F(LibraryTest, PhaserAndPhaserFilterRecords) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t id;
        const char* name;
    } records[] = {
        {17127, "LayerA_InsertFx1_Phaser_Gain"},
        {17104, "LayerA_InsertFx1_Phaser_LFO_RateUnSynced"},
        {16834, "LayerA_Filter_PhaserFilter_Freq"},
        {16836, "LayerA_Filter_PhaserFilter_NPoles"},
    };
    for (const auto& r : records) {
        EXPECT_EQ(NameOf(*p, r.id), r.name) << r.id;
        ASSERT_TRUE(p->SetParameter(r.id, 0.5f));
        EXPECT_FLOAT_EQ(ValueOf(*p, r.id), 0.5f) << r.name;
    }
}

}  // namespace
