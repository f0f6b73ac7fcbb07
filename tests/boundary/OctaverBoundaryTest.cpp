// The octaver delay of layer A's first insert slot through the library
// boundary: the ids the host sees, their names and their values after
// construction. (Its sound through the same boundary: tests/tools.)
#include <gtest/gtest.h>

#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

TEST_F(LibraryTest, InsertOctaverIdsNamesAndValues) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    const struct {
        uint32_t id;
        const char* name;
        float value;
    } cases[] = {
        {17231, "LayerA_InsertFx1_OctaverDelay_Mode", 0.0f},                    // one voice
        {17237, "LayerA_InsertFx1_OctaverDelay_PitchShift", 0.0f},              // -24 semitones
        {17199, "LayerA_InsertFx1_OctaverDelay_PitchShiftDelay1_Stereo", 1.0f},  // stereo voices
        {17232, "LayerA_InsertFx1_OctaverDelay_Stereo", 1.0f},
        {17235, "LayerA_InsertFx1_OctaverDelay_DelayTimeSynced", 0.0f},         // 1/32
        {17201, "LayerA_InsertFx1_OctaverDelay_PitchShiftDelay1_DelayTimeSynced", 0.0f},
        {17217, "LayerA_InsertFx1_OctaverDelay_PitchShiftDelay2_DelayTimeSynced", 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameOf(*p, c.id), c.name);
        EXPECT_EQ(ValueOf(*p, c.id), c.value) << c.name;
    }
    // A value written through the boundary reads back unchanged.
    ASSERT_TRUE(p->SetParameter(17231, 0.5f));
    EXPECT_FLOAT_EQ(ValueOf(*p, 17231), 0.5f);
}

}  // namespace
