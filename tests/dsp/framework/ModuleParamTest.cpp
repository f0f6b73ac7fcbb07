/*
 * Checks a single parameter record on its own: the conversion between the normalised value 0..1
 * and the plain value a module uses, and the reading of that value under modulation. A modulated
 * read adds an input sample to the stored normalised value, clamps the sum to 0..1 and only then
 * maps it, leaving the stored value untouched. Tables of cases feed the parameterised tests, so a
 * further mapping kind or marker is covered by adding a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "basictools/math/mapping/TablePotardMapping.h"
#include "dsp/framework/ModuleParam.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"

using Quillon::dsp::ModuleParam;
using Quillon::dsp::ProcessContext;
using Quillon::test::MarkedBuffer;

namespace {

// The record holds the values start + i * step for i from 0 to count - 1, so a negative step
// counts down.
struct SteppedCase {
    const char* label;
    uint32_t count;
    float start, step;
    float normalised, plain;  // normalised -> plain
};

// With 5 steps of 0.25, 0.99 must already reach the top value 1.0 and not stop at 0.75. Three
// steps of -1 from 10 end at 8, and a record with one value gives that value even for 0.7.
const SteppedCase kStepped[] = {
    {"quarter_099", 5, 0.0f, 0.25f, 0.99f, 1.0f},  {"quarter_top", 5, 0.0f, 0.25f, 1.0f, 1.0f},
    {"quarter_mid", 5, 0.0f, 0.25f, 0.5f, 0.5f},   {"negative_bottom", 3, 10.0f, -1.0f, 0.0f, 10.0f},
    {"negative_top", 3, 10.0f, -1.0f, 1.0f, 8.0f}, {"single_step", 1, 3.0f, 1.0f, 0.7f, 3.0f},
};

class SteppedRecordTest : public ::testing::TestWithParam<SteppedCase> {};

TEST_P(SteppedRecordTest, NormalisedToPlainAndBack) {
    const SteppedCase& c = GetParam();
    ModuleParam p("S", c.count, c.start, c.step);
    p.StoreNormalized(c.normalised);
    EXPECT_FLOAT_EQ(p.GetValue(), c.plain);
    // Reading back the plain value gives a finite normalised value that maps to
    // the same step (a one-value record sits at 0 instead of dividing by 0).
    ModuleParam q("S", c.count, c.start, c.step);
    // A second record is used so that the way back starts from the plain value alone and not from
    // the normalised one stored in p.
    q.StorePlain(c.plain);
    const float n = q.GetNormalizedValue();
    ASSERT_TRUE(std::isfinite(n));
    EXPECT_FLOAT_EQ(q.NormalizedToPlain(n), c.plain);
}

// The label becomes part of the test name, so labels must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SteppedRecordTest, ::testing::ValuesIn(kStepped),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ModuleParam, SteppedRangeAndPlainReadBack) {
    ModuleParam neg("S", 3, 10.0f, -1.0f);
    // lo and hi are ordered by size and not by step: the values 10, 9, 8 give 8 and 10.
    EXPECT_EQ(neg.lo, 8.0f);
    EXPECT_EQ(neg.hi, 10.0f);
    ModuleParam q("S", 5, 0.0f, 0.25f);
    q.StorePlain(0.75f);
    EXPECT_FLOAT_EQ(q.GetNormalizedValue(), 0.75f);
}

TEST(ModuleParam, MappedEdgeCases) {
    // Min equals max, so there is no span to divide by; the read-back must be 0 and not NaN.
    ModuleParam flat("F", 1, false, 2.0f, 2.0f, 0, 0);
    flat.StorePlain(7.0f);
    EXPECT_EQ(flat.GetNormalizedValue(), 0.0f);  // linear Unmap(0)

    // Inversion swaps the ends in both directions: 0 maps to the maximum 200, and 200 reads back
    // as 0.
    ModuleParam inv("I", 1, true, 100.0f, 200.0f, 0, 0);
    inv.StoreNormalized(0.0f);
    EXPECT_FLOAT_EQ(inv.GetValue(), 200.0f);
    inv.StorePlain(200.0f);
    EXPECT_FLOAT_EQ(inv.GetNormalizedValue(), 0.0f);

    ModuleParam exp("E", 4, false, 20.0f, 20000.0f, 5.0f, 0);
    EXPECT_EQ(exp.GetValue(), 20.0f);
    exp.StoreNormalized(1.0f);
    EXPECT_NEAR(exp.GetValue(), 20000.0f, 0.05f);
    exp.StorePlain(1e6f);  // outside the range: clamped
    EXPECT_FLOAT_EQ(exp.GetNormalizedValue(), 1.0f);
}

// Counts Map calls, to see the cache at work.
class CountingMapping final : public Quillon::MappingTools::IPotardMappingCustom {
public:
    float Map(float x) const override {
        ++maps;
        return 10.0f * x;
    }
    float Unmap(float y) const override { return y / 10.0f; }
    bool IsAbsolute() const override { return true; }
    float GetMin() const override { return 0.0f; }
    float GetMax() const override { return 10.0f; }
    mutable int maps = 0;
};

TEST(ModuleParam, PlainValueIsConvertedOncePerWrite) {
    CountingMapping m;
    // The record works through a pointer to m, so m is declared first and outlives it.
    ModuleParam p("C", &m, false);
    p.StoreNormalized(0.5f);
    // Cleared after the write: the conversion waits for the first GetValue, and the second one
    // reuses its result.
    m.maps = 0;
    EXPECT_FLOAT_EQ(p.GetValue(), 5.0f);
    EXPECT_FLOAT_EQ(p.GetValue(), 5.0f);
    EXPECT_EQ(m.maps, 1);
}

TEST(ModuleParam, MovedFromRecordHoldsLinearMapping) {
    ModuleParam a("A", 12, false, 0, 1, 4, 0);
    ModuleParam b(std::move(a));
    b.StoreNormalized(1.0f);
    EXPECT_FLOAT_EQ(b.GetValue(), 4.0f);
    // The source of a move stays usable, with mapping 1 in place of the one it gave away.
    EXPECT_EQ(a.GetMapping().GetIndex(), 1);
    EXPECT_FALSE(a.GetMapping().IsAbsolute());
    // Assigning gives the moved-from record b's mapping, which runs from 0.25 at normalised 0 to 4
    // at normalised 1.
    a = b;
    a.StoreNormalized(0.0f);
    EXPECT_FLOAT_EQ(a.GetValue(), 0.25f);
}

struct MarkerCase {
    const char* label;
    float marker;
    bool counts;
};

// A marker that is zero or NaN keeps a buffer from modulating. NaN needs its own row because NaN
// != 0 is true, so a bare comparison with zero would accept it.
const MarkerCase kMarkers[] = {
    {"matrix_marker", 1.23456f, true},
    {"any_non_zero", -1.0f, true},
    {"zero", 0.0f, false},
    {"nan", std::numeric_limits<float>::quiet_NaN(), false},
};

class ModulationMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ModulationMarkerTest, OnlyMarkedBuffersModulate) {
    const MarkerCase& c = GetParam();
    // The samples are filled with 0.25: when the marker counts, 0.5 + 0.25 = 0.75 normalised reads
    // as 75, otherwise the stored 0.5 reads as 50.
    MarkedBuffer mod(8, c.marker, 0.25f);
    const float* inputs[2] = {nullptr, mod.data()};
    ProcessContext ctx;
    ctx.inputs = inputs;
    ctx.numInputs = 2;
    ctx.numFrames = 8;
    ModuleParam p("Cut", 1, false, 0.0f, 100.0f, 0, 0);
    p.StoreNormalized(0.5f);
    EXPECT_FLOAT_EQ(p.GetModulatedValue(ctx, 1), c.counts ? 75.0f : 50.0f);
    std::vector<float> out(8);
    p.GetModulatedBuffer(ctx, 1, out.data());
    for (float v : out)
        EXPECT_FLOAT_EQ(v, c.counts ? 75.0f : 50.0f);
    // A modulated read leaves the stored value alone.
    EXPECT_FLOAT_EQ(p.GetNormalizedValue(), 0.5f);
    // Null buffer and an index beyond the context never count.
    EXPECT_FLOAT_EQ(p.GetModulatedValue(ctx, 0), 50.0f);
    EXPECT_FLOAT_EQ(p.GetModulatedValue(ctx, 2), 50.0f);
}

INSTANTIATE_TEST_SUITE_P(Markers, ModulationMarkerTest, ::testing::ValuesIn(kMarkers),
                         [](const auto& info) { return std::string(info.param.label); });

struct RecordKind {
    const char* label;
    uint32_t kind;  // 18: stepped, 0: pass-through
    bool inverted;
    float min, max, curve, curve2;
};

// The first two rows only pick a constructor; their range fields are not used. The rows
// exp_flat_curve, varcentre_c0 and piecewise_c1 set a curve field to 0 or 1, limits at which a
// general formula can break down.
const RecordKind kRecordKinds[] = {
    {"passthrough", 0, false, 0, 1, 0, 0},
    {"stepped", 18, false, 0, 0, 0, 0},
    {"linear_inv", 1, true, -5, 5, 0, 0},
    {"poly", 2, false, 0, 10, 3, 0},
    {"invpoly", 3, false, 0, 10, 3, 0},
    {"exp", 4, false, 20, 20000, 6, 0},
    {"exp_flat_curve", 4, false, 20, 20000, 0, 0},
    {"bipexp", 5, false, -1, 1, 4, 0},
    {"bippoly", 6, false, -1, 1, 2, 0},
    {"varcentre", 7, false, 0, 1, 2, 0.2f},
    {"varcentre_c0", 7, false, 0, 1, 2, 0.0f},
    {"fixed_exp", 8, false, 0, 100, 0, 0},
    {"env", 9, false, 0, 20, 0, 0},
    {"mixer", 10, false, 0, 10, 0, 0},
    {"vu", 11, false, 0, 1, 0, 0},
    {"harmonic", 12, false, 0, 1, 8, 0},
    {"reverse", 13, false, 0, 1, 0, 0},
    {"piecewise", 14, false, 0, 4, 0.3f, 0},
    {"piecewise_c1", 14, false, 0, 4, 1.0f, 0},
    {"inverse", 15, false, 0.1f, 10, 0, 0},
    {"semitone", 16, false, 0, 1, 30, 97},
};

class ModulatedBufferTest : public ::testing::TestWithParam<RecordKind> {};

// The per-sample (buffer) modulated read gives, sample by sample, what the
// scalar conversion gives for the same modulated normalised value.
TEST_P(ModulatedBufferTest, BufferMatchesScalarConversionPerSample) {
    const RecordKind& k = GetParam();
    ModuleParam p = k.kind == 18  ? ModuleParam("P", 7, -3.0f, 0.5f)
                    : k.kind == 0 ? ModuleParam("P")
                                  : ModuleParam("P", k.kind, k.inverted, k.min, k.max, k.curve, k.curve2);
    p.StoreNormalized(0.4f);
    constexpr uint32_t kFrames = 64;
    MarkedBuffer mod(kFrames);
    // Added to the stored 0.4, the ramp runs from -0.3 to 1.1.
    for (uint32_t i = 0; i < kFrames; ++i)
        mod.data()[i] = -0.7f + 1.4f * float(i) / float(kFrames - 1);  // drives both clamps
    const float* inputs[1] = {mod.data()};
    ProcessContext ctx;
    ctx.inputs = inputs;
    ctx.numInputs = 1;
    ctx.numFrames = kFrames;
    std::vector<float> out(kFrames);
    p.GetModulatedBuffer(ctx, 0, out.data());
    for (uint32_t i = 0; i < kFrames; ++i) {
        const float n = std::clamp(0.4f + mod.data()[i], 0.0f, 1.0f);
        const float expected = p.NormalizedToPlain(n);
        ASSERT_TRUE(std::isfinite(out[i])) << k.label << " frame " << i;
        // The tolerance is absolute up to 1 and relative above: at 20000 it is 0.2.
        EXPECT_NEAR(out[i], expected, 1e-5f * std::max(1.0f, std::fabs(expected))) << k.label << " frame " << i;
    }
}

// A NaN modulation sample reads as the bottom of the knob (normalised 0) in the
// block-start read, the buffer read and its scalar tail alike, so no NaN
// reaches a module's smoothers.
TEST_P(ModulatedBufferTest, NanModulationReadsAsKnobBottom) {
    const RecordKind& k = GetParam();
    ModuleParam p = k.kind == 18  ? ModuleParam("P", 7, -3.0f, 0.5f)
                    : k.kind == 0 ? ModuleParam("P")
                                  : ModuleParam("P", k.kind, k.inverted, k.min, k.max, k.curve, k.curve2);
    p.StoreNormalized(0.4f);
    constexpr uint32_t kFrames = 6;  // one group of four and a tail of two
    // The marker is valid here and the samples are NaN, so the buffer does modulate. std::clamp
    // alone would pass NaN through, since its comparisons are false for NaN.
    MarkedBuffer mod(kFrames, 1.23456f, std::numeric_limits<float>::quiet_NaN());
    const float* inputs[1] = {mod.data()};
    ProcessContext ctx;
    ctx.inputs = inputs;
    ctx.numInputs = 1;
    ctx.numFrames = kFrames;
    const float bottom = p.NormalizedToPlain(0.0f);
    EXPECT_EQ(p.GetModulatedValue(ctx, 0), bottom) << k.label;
    std::vector<float> out(kFrames);
    p.GetModulatedBuffer(ctx, 0, out.data());
    for (uint32_t i = 0; i < kFrames; ++i)
        EXPECT_NEAR(out[i], bottom, 1e-5f * std::max(1.0f, std::fabs(bottom))) << k.label << " frame " << i;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ModulatedBufferTest, ::testing::ValuesIn(kRecordKinds),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
