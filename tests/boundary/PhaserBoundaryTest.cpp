// The phaser insert effect and the phaser filter model through the library
// boundary: their records' names and values written and read back.
#include <gtest/gtest.h>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::ExpectNamedRecordsTakeValues;
using Quillon::test::LibraryTest;

TEST_F(LibraryTest, PhaserAndPhaserFilterRecords) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    ExpectNamedRecordsTakeValues(*p, {
                                         {17127, "LayerA_InsertFx1_Phaser_Gain"},
                                         {17104, "LayerA_InsertFx1_Phaser_LFO_RateUnSynced"},
                                         {16834, "LayerA_Filter_PhaserFilter_Freq"},
                                         {16836, "LayerA_Filter_PhaserFilter_NPoles"},
                                     });
}

}  // namespace
