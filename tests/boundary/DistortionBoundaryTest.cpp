// The insert distortion through the library boundary: its records' names
// (the selector adds nothing to them, the container "Disto"), values written
// and read back, and the ids the engine writes itself (a host write to them
// changes nothing).
#include <gtest/gtest.h>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::ExpectNamedRecordsTakeValues;
using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

TEST_F(LibraryTest, DistortionRecords) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    ExpectNamedRecordsTakeValues(*p, {
                                         {16933, "LayerA_InsertFx1_Disto_Waveshaper_Drive"},
                                         {16941, "LayerA_InsertFx1_Disto_TS808_Tone"},
                                         {16973, "LayerA_InsertFx1_Disto_InternalDistoType"},
                                         {16990, "LayerA_InsertFx1_Disto_Type"},
                                         {16996, "LayerA_InsertFx1_Disto___InGainCompensated"},
                                     });
    // Indicators and the selector's derived model: written by the engine.
    const struct {
        uint32_t id;
        const char* name;
    } engineWritten[] = {
        {16936, "LayerA_InsertFx1_Disto_Waveshaper_Overload"},
        {16945, "LayerA_InsertFx1_Disto_TS808_ClippingLED"},
        {16950, "LayerA_InsertFx1_Disto_Wavefolder_Overload"},
        {16959, "LayerA_InsertFx1_Disto_MultiDist_DistType"},
        {16968, "LayerA_InsertFx1_Disto_ModuleType"},
    };
    for (const auto& r : engineWritten) {
        EXPECT_EQ(NameOf(*p, r.id), r.name) << r.id;
        const float before = ValueOf(*p, r.id);
        ASSERT_TRUE(p->SetParameter(r.id, before > 0.5f ? 0.0f : 1.0f));
        EXPECT_FLOAT_EQ(ValueOf(*p, r.id), before) << r.name;
    }
}

}  // namespace
