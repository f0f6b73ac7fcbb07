/*
 * Checks how ScaleQuantizer turns a 12-bit note mask into lookup data and how it moves pitches to
 * allowed notes. SetNoteMask comes first and fills the nearest table, the list of allowed notes
 * and the range; Quantize or UpdateDegreeThresholds is called after it. Bit i of the mask allows
 * pitch class i above the root, and the root itself is allowed even when bit 0 is clear.
 */
#include "dsp/util/ScaleQuantizer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace Quillon::dsp {
namespace {

struct MaskCase {
    const char* name;
    uint32_t mask;
    // A value of 12 stands for the root of the next octave. With mask 129, class 9 is 2 away from
    // 7 and 3 away from 12, so it gives 7, while class 10 gives 12. Equal distances go to the
    // lower note.
    std::array<uint32_t, 12> nearest;
    uint32_t count;
    std::vector<uint32_t> notes;  // the allowed classes; the rest must read 13
    float highest;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class ScaleMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ScaleMasks, BuildTheNearestTable) {
    const MaskCase& c = GetParam();
    ScaleQuantizer q;
    q.SetNoteMask(c.mask);
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(q.nearest[i], c.nearest[i]) << "pitch class " << i;
    EXPECT_EQ(q.count, c.count);
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(q.notes[i], i < c.notes.size() ? c.notes[i] : ScaleQuantizer::kNotAllowed) << "note " << i;
    // The root belongs to every scale, so the lowest note is 0 whatever the mask.
    EXPECT_EQ(q.lowest, 0.0f);
    EXPECT_EQ(q.highest, c.highest);
}

// With the root alone even class 11 maps to 0, not up to 12.
const std::array<uint32_t, 12> kRootOnly{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Masks, ScaleMasks,
    ::testing::Values(
        MaskCase{"zero_means_root", 0, kRootOnly, 1, {0}, 0.0f},
        MaskCase{"above_12_bits_means_root", 4096, kRootOnly, 1, {0}, 0.0f},
        MaskCase{"root_only", 1, kRootOnly, 1, {0}, 0.0f},
        MaskCase{"major", 0b101010110101, {0, 0, 2, 2, 4, 5, 5, 7, 7, 9, 9, 11}, 7, {0, 2, 4, 5, 7, 9, 11}, 11.0f},
        MaskCase{"root_and_fifth", 129, {0, 0, 0, 0, 7, 7, 7, 7, 7, 7, 12, 12}, 2, {0, 7}, 7.0f},
        MaskCase{"root_bit_clear", 2, {0, 1, 1, 1, 1, 1, 1, 12, 12, 12, 12, 12}, 2, {0, 1}, 1.0f},
        MaskCase{"chromatic",
                 4095,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                 12,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                 11.0f},
        MaskCase{
            "minor_pentatonic", 0b010010101001, {0, 0, 3, 3, 3, 5, 5, 7, 7, 10, 10, 10}, 5, {0, 3, 5, 7, 10}, 10.0f}));

struct ThresholdCase {
    uint32_t mask;
    std::vector<float> thresholds;
};

class DegreeThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(DegreeThresholds, FollowTheNoteCount) {
    ScaleQuantizer q;
    q.SetNoteMask(GetParam().mask);
    // Has to follow SetNoteMask, because there is one threshold for each allowed note.
    q.UpdateDegreeThresholds();
    const auto& expected = GetParam().thresholds;
    ASSERT_EQ(q.count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ(q.thresholds[i], expected[i]) << "degree " << i;
}

// The values are running totals that end at 1. The spacing is even for 1, 2, 3 and 12 notes but
// not for the others: five notes advance by 0.3, 0.2, 0.2, 0.2 and 0.1.
INSTANTIATE_TEST_SUITE_P(
    Counts, DegreeThresholds,
    ::testing::Values(ThresholdCase{1, {1.0f}}, ThresholdCase{129, {0.5f, 1.0f}},
                      ThresholdCase{0b10010001, {1.0f / 3, 2.0f / 3, 1.0f}},
                      ThresholdCase{0b010010101001, {0.3f, 0.5f, 0.7f, 0.9f, 1.0f}},
                      ThresholdCase{0b101010010101, {2.0f / 9, 4.0f / 9, 5.0f / 9, 6.0f / 9, 8.0f / 9, 1.0f}},
                      ThresholdCase{0b101010110101,
                                    {3.0f / 11, 4.0f / 11, 6.0f / 11, 7.0f / 11, 9.0f / 11, 10.0f / 11, 1.0f}},
                      ThresholdCase{0b111111111111,
                                    {1.0f / 12, 2.0f / 12, 3.0f / 12, 4.0f / 12, 5.0f / 12, 6.0f / 12, 7.0f / 12,
                                     8.0f / 12, 9.0f / 12, 10.0f / 12, 11.0f / 12, 1.0f}}));

struct QuantizeCase {
    uint32_t mask;
    float pitch;
    float root;
    float expected;
};

class Quantize : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(Quantize, MovesToTheNearestAllowedPitch) {
    ScaleQuantizer q;
    q.SetNoteMask(GetParam().mask);
    EXPECT_EQ(q.Quantize(GetParam().pitch, GetParam().root), GetParam().expected);
}

constexpr uint32_t kMajor = 0b101010110101;

// The expected values follow from taking the pitch relative to the root, rounding it and splitting
// it into octave and class. -13 is class 11 in octave -2, so the octave rounds downwards: 11 - 24
// = -13. For root 60, 63.2 becomes 3.2, then 3, which ties between 2 and 4 and gives 60 + 2 = 62.
INSTANTIATE_TEST_SUITE_P(Pitches, Quantize,
                         ::testing::Values(QuantizeCase{kMajor, -1.0f, 0.0f, -1.0f},    // B below the root
                                           QuantizeCase{kMajor, -13.0f, 0.0f, -13.0f},  // B an octave lower
                                           QuantizeCase{kMajor, -2.0f, 0.0f, -3.0f},    // A# -> A (tie goes down)
                                           QuantizeCase{kMajor, 13.0f, 0.0f, 12.0f},    // C# an octave up -> C
                                           QuantizeCase{kMajor, 0.5f, 0.0f, 0.0f},      // rounds to C#, then down to C
                                           QuantizeCase{kMajor, -0.5f, 0.0f, -1.0f},    // halves round away from zero
                                           QuantizeCase{kMajor, 63.2f, 60.0f, 62.0f},   // root 60: D# -> D
                                           QuantizeCase{129, 10.0f, 0.0f, 12.0f},       // next octave's root
                                           QuantizeCase{129, -2.0f, 0.0f, 0.0f}));

}  // namespace
}  // namespace Quillon::dsp
