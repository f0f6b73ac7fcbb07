/*
 * Builds mappings through the same factory call and checks them against each other and against
 * fixed numbers. One parameterised suite runs a table of shapes, comparing Map with Unmap and the
 * buffer path with the single-value path on two back ends; another compares single results with
 * worked values. Agreement between two paths can't show that both are right, which is why the
 * fixed numbers are needed beside it. The remaining tests cover what tables can't express: flags,
 * exceptions for bad kinds, ranges and tables, table interpolation, and who owns the mapping after
 * a copy or move.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "basictools/math/mapping/InversePotardMapping.h"
#include "basictools/math/mapping/PotardMappingUtils.h"
#include "basictools/math/mapping/PotardMappings.h"
#include "basictools/math/mapping/TablePotardMapping.h"
#include "infra/CException.h"

using namespace Quillon::MappingTools;
namespace simd = Quillon::simd;

namespace {

// Every mapping made here gets the id -1, which the flag test below reads back through GetId. An
// unknown kind throws out of this helper, so the test for that calls CreatePotardMapping directly
// on a holder it can still inspect.
PotardMappingVariant Make(uint32_t kind, float min, float max, float curve, float curve2) {
    PotardMappingVariant v;
    CreatePotardMapping(v, kind, -1, min, max, curve, curve2);
    return v;
}

// Runs the buffer kernel of a vectorised mapping on back end O; mappings
// without a vector kernel use their MapBuffer.
template <class O>
void MapBufferOn(const IPotardMapping& m, float* v, uint32_t n) {
    // Each cast asks for the concrete type because MapBufferT is a template and is called on that
    // type, not through IPotardMapping. A mapping type with a kernel of its own needs a line here;
    // without one it drops to the last line and the scalar cases no longer run its kernel on O.
    if (auto* p = dynamic_cast<const ReversePotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const PolynomialPotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const InvPolynomialPotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const ExponentialPotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const BipolarExpPotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const BipolarVariableCenterInvPowPotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const HarmonicMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const PiecewiseLinearPotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const InversePotardMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    if (auto* p = dynamic_cast<const SemiToneToFreqMapping*>(&m))
        return p->MapBufferT<O>(v, n);
    // Reached when no cast matched. O plays no part here, so for these kinds the Scalar case
    // repeats the Native one.
    m.MapBuffer(v, n);
}

// Native goes through the holder's own MapBuffer, Scalar through MapBufferOn with simd::ScalarOps.
enum class Backend { Native, Scalar };

struct ShapeCase {
    const char* label;
    uint32_t kind;
    float min, max, curve, curve2;
    float invertFrom, invertTo;  // x range on which Unmap(Map(x)) must give x back (empty: none)
};

// Every kind, with the shape values that matter, including the degenerate ones
// (curve 0 for the exponential kinds, centre 0 and 1 for the piecewise and
// variable-centre kinds).
const ShapeCase kShapes[] = {
    {"linear_k0", 0, 5, 9, 0, 0, 0, 1},
    {"linear", 1, -2, 2, 0, 0, 0, 1},
    {"poly_2", 2, 0, 1, 2, 0, 0, 1},
    {"poly_half", 2, 0, 1, 0.5f, 0, 0, 1},
    {"poly_0", 2, 0, 1, 0, 0, 1, 0},
    {"invpoly_3", 3, 0, 1, 3, 0, 0, 1},
    {"exp_4", 4, 0, 1, 4, 0, 0, 1},
    {"exp_neg3", 4, 0, 1, -3, 0, 0, 1},
    {"exp_0", 4, 0, 1, 0, 0, 0, 1},
    {"exp_tiny", 4, 0, 1, 1e-5f, 0, 0, 1},
    {"bipexp_3", 5, 0, 1, 3, 0, 0, 1},
    {"bipexp_0", 5, 0, 1, 0, 0, 0, 1},
    {"bippoly_2", 6, 0, 1, 2, 0, 0, 1},
    {"varcentre_0.3", 7, 0, 1, 2, 0.3f, 0, 1},
    {"varcentre_c0", 7, 0, 1, 2, 0, 0, 1},
    {"varcentre_c1", 7, 0, 1, 2, 1, 0, 1},
    {"fixed_exp", 8, 0, 1, 123, 0, 0, 1},
    {"env_time", 9, 0, 1, 0, 0, 0, 1},
    {"mixer_time", 10, 0, 1, 0, 0, 0, 1},
    {"vu", 11, 0, 1, 0, 0, 1, 0},
    {"harmonic_4", 12, 0, 1, 4, 0, 0, 1},
    {"reverse", 13, 0, 1, 0, 0, 0, 1},
    {"piecewise_0.2", 14, 0, 1, 0.2f, 0, 0, 1},
    {"piecewise_c0", 14, 0, 1, 0, 0, 0.75f, 1},
    {"piecewise_c1", 14, 0, 1, 1, 0, 0, 0.75f},
    {"inverse", 15, 20, 20000, 0, 0, 0, 1},
    {"semitone", 16, 0, 1, 20, 121, 0, 1},
};

// Gives n + 1 values with both ends exact, so Grid(200) holds 201 and includes 0 and 1. n must be
// at least 1, since 0 would divide zero by zero.
std::vector<float> Grid(int n) {
    std::vector<float> x;
    for (int i = 0; i <= n; ++i)
        x.push_back(float(i) / float(n));
    return x;
}

// The relative part scales with b, so b must be the reference value; the absolute part keeps the
// test usable where b is near 0. With 1e-5 and 1e-6, a reference of 100 allows about 0.001. A NaN
// on either side makes the comparison false and so fails.
bool Close(float a, float b, float rel, float abs) { return std::fabs(a - b) <= abs + rel * std::fabs(b); }

class MappingShapeTest : public ::testing::TestWithParam<std::tuple<ShapeCase, Backend>> {};

TEST_P(MappingShapeTest, MapIsFiniteAndRoundTrips) {
    const ShapeCase& c = std::get<0>(GetParam());
    const PotardMappingVariant v = Make(c.kind, c.min, c.max, c.curve, c.curve2);
    for (float x : Grid(200)) {
        const float y = v.Map(x);
        ASSERT_TRUE(std::isfinite(y)) << c.label << " x=" << x;
        const float back = v.Unmap(y);
        // Infinity is accepted, NaN is not: a flat stretch has no single x to return, yet the
        // result must still be a number that can be compared.
        EXPECT_FALSE(std::isnan(back)) << c.label << " x=" << x;
        // A row with invertFrom 1 and invertTo 0 never passes this condition, so only the finite
        // and NaN checks apply to it. The piecewise rows use part of the range: the curve is the
        // output at x = 0.75, so with curve 0 everything below 0.75 maps to 0 and can't be
        // recovered, and with curve 1 the same holds above it.
        if (x >= c.invertFrom && x <= c.invertTo) {
            EXPECT_NEAR(back, x, 2e-4f) << c.label << " x=" << x << " y=" << y;
        }
    }
}

TEST_P(MappingShapeTest, MapBufferEqualsMapForEveryValue) {
    const auto& [c, backend] = GetParam();
    const PotardMappingVariant v = Make(c.kind, c.min, c.max, c.curve, c.curve2);
    // 38 values: groups of four plus a tail of two, which must be mapped too.
    std::vector<float> x = Grid(37);
    // Steps of 1/37 never land on 0.5 or 0.75, where the centred and piecewise kinds change
    // branch, so both are put in by hand. Slots 5 and 6 lie inside the second group of four, next
    // to ordinary values, so one vector has lanes on different branches.
    x[5] = 0.5f;
    x[6] = 0.75f;
    // The buffer is mapped in place, so x keeps the inputs for the comparison.
    std::vector<float> buf = x;
    if (backend == Backend::Native)
        v.MapBuffer(buf.data(), uint32_t(buf.size()));
    else
        MapBufferOn<simd::ScalarOps>(v.Get(), buf.data(), uint32_t(buf.size()));
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_TRUE(Close(buf[i], v.Map(x[i]), 1e-5f, 1e-6f))
            << c.label << " x=" << x[i] << " buffer " << buf[i] << " map " << v.Map(x[i]);
}

// Combine pairs each of the 27 shapes with both back ends, giving 54 cases for each TEST_P of the
// suite.
INSTANTIATE_TEST_SUITE_P(AllKinds, MappingShapeTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(Backend::Native, Backend::Scalar)),
                         [](const auto& info) {
                             std::string n = std::string(std::get<0>(info.param).label) +
                                             (std::get<1>(info.param) == Backend::Native ? "_native" : "_scalar");
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "varcentre_0.3" becomes "varcentre_0_3_native". Names
                             // must also be unique, so two labels may not differ only by a dot
                             // against an underscore.
                             for (char& ch : n)
                                 if (ch == '.')
                                     ch = '_';
                             return n;
                         });

struct WorkedValue {
    const char* label;
    uint32_t kind;
    float min, max, curve, curve2;
    bool unmap;  // false: y = Map(x); true: y = Unmap(x)
    // tol is an absolute difference; 0 demands the exact float.
    float x, y, tol;
};

// Two rows worked through: harmonic_unmap_2 asks for 2, a third of the way from 1 at x = 0.5 to 4
// at x = 1, hence 0.5 + 0.5 / 3 = 0.6667. In semitone_octave, 25 notes span 24 semitones, so x =
// 0.5 is 12 semitones up and 100 doubles to 200.
const WorkedValue kWorked[] = {
    {"fixed_exp_ignores_curve", 8, 0, 1, 1.0f, 0, false, 0.5f, 0.0984f, 5e-4f},
    {"exp_ends_0", 4, 0, 1, 6, 0, false, 0.0f, 0.0f, 1e-7f},
    {"exp_ends_1", 4, 0, 1, 6, 0, false, 1.0f, 1.0f, 1e-6f},
    {"bipexp_centre", 5, 0, 1, 6, 0, false, 0.5f, 0.5f, 1e-7f},
    {"harmonic_low", 12, 0, 1, 4, 0, false, 0.0f, 0.25f, 1e-7f},
    {"harmonic_mid", 12, 0, 1, 4, 0, false, 0.5f, 1.0f, 0},
    {"harmonic_high", 12, 0, 1, 4, 0, false, 1.0f, 4.0f, 1e-6f},
    {"harmonic_unmap_2", 12, 0, 1, 4, 0, true, 2.0f, 0.6667f, 1e-4f},
    {"env_first_point", 9, 0, 1, 0, 0, false, 0.05f, 0.00027507564f, 1e-9f},
    {"env_unmap_mid", 9, 0, 1, 0, 0, true, 0.037835404f, 0.5f, 1e-6f},
    {"env_above_one", 9, 0, 1, 0, 0, false, 1.2f, 1.0f, 0},
    {"mixer_second_point", 10, 0, 1, 0, 0, false, 1.0f / 9.0f, 0.0014065391f, 1e-7f},
    {"vu_not_full", 11, 0, 1, 0, 0, false, 0.7f, 0.0f, 0},
    {"vu_full", 11, 0, 1, 0, 0, false, 1.0f, 1.0f, 0},
    {"piecewise_knee", 14, 0, 1, 0.2f, 0, false, 0.75f, 0.2f, 1e-6f},
    {"inverse_bottom_is_max", 15, 20, 20000, 0, 0, false, 0.0f, 1.0f, 1e-5f},
    {"inverse_top_is_min", 15, 20, 20000, 0, 0, false, 1.0f, 0.0f, 1e-5f},
    {"semitone_octave", 16, 0, 1, 100, 25, false, 0.5f, 200.0f, 1e-3f},
    {"reverse", 13, 0, 1, 0, 0, false, 0.25f, 0.75f, 0},
};

class MappingWorkedValueTest : public ::testing::TestWithParam<WorkedValue> {};

TEST_P(MappingWorkedValueTest, MatchesDesignValue) {
    const WorkedValue& w = GetParam();
    const PotardMappingVariant v = Make(w.kind, w.min, w.max, w.curve, w.curve2);
    EXPECT_NEAR(w.unmap ? v.Unmap(w.x) : v.Map(w.x), w.y, w.tol);
}

// The labels are used unchanged as test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(DesignValues, MappingWorkedValueTest, ::testing::ValuesIn(kWorked),
                         [](const auto& info) { return std::string(info.param.label); });

// Kind 0 is given 5..9 but must come out as 0..1 and report index 1, the same index as the plain
// linear kind.
TEST(CreatePotardMapping, KindZeroForcesUnitRangeAndKindSetsFlags) {
    const PotardMappingVariant linear = Make(0, 5, 9, 0, 0);
    EXPECT_EQ(linear.GetMin(), 0.0f);
    EXPECT_EQ(linear.GetMax(), 1.0f);
    EXPECT_EQ(linear.GetIndex(), 1);
    EXPECT_EQ(linear.GetId(), -1);
    const PotardMappingVariant harmonic = Make(12, 1, 2, 4, 0);
    EXPECT_TRUE(harmonic.IsAbsolute());
    EXPECT_EQ(harmonic.GetIndex(), 12);
    EXPECT_EQ(harmonic.Get().GetCurve(), 4.0f);
    const PotardMappingVariant semitone = Make(16, 0, 1, 20, 121);
    EXPECT_EQ(semitone.Get().GetCurve2(), 121.0f);
}

// 17 is one past the highest kind in the tables above. The holder starts as an exponential over
// 0..10, so the checks after the throw show that the old mapping is gone and a linear 0..1 has
// taken its place.
TEST(CreatePotardMapping, UnknownKindThrowsWithSourcePosition) {
    PotardMappingVariant v = Make(4, 0, 10, 3, 0);
    try {
        CreatePotardMapping(v, 17, -1, 0, 1, 0, 0);
        FAIL() << "no exception";
    } catch (const Quillon::CException& e) {
        // The expected text includes the line of the throw, so moving that statement within
        // PotardMappingUtils.cpp means updating this string.
        EXPECT_STREQ(e.what(), "Potard Mapping not found.(basictools/math/mapping/PotardMappingUtils.cpp:231)");
    }
    // The holder is still usable afterwards.
    EXPECT_EQ(v.GetIndex(), 1);
    EXPECT_EQ(v.Map(0.3f), 0.3f);
}

TEST(InversePotardMapping, RejectsBadRanges) {
    struct Case {
        float min, max;
        const char* text;
    };
    const std::string file = "(basictools/math/mapping/InversePotardMapping.cpp:";
    // The third range only touches zero with its lower end, and that counts as crossing.
    for (const Case& c : {Case{-2, 3, "Inverse Mapping range should not cross 0 value"},
                          Case{5, 1, "Max value must be bigger than min value"},
                          Case{0, 10, "Inverse Mapping range should not cross 0 value"}}) {
        try {
            InversePotardMapping m(c.min, c.max);
            // ADD_FAILURE lets the loop go on to the remaining ranges, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no exception for " << c.min << ".." << c.max;
        } catch (const Quillon::CException& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // file name is checked separately, without a line number.
            EXPECT_EQ(what.rfind(c.text, 0), 0u) << what;
            EXPECT_NE(what.find(file), std::string::npos) << what;
        }
    }
    // A range wholly below zero is valid.
    EXPECT_NO_THROW(InversePotardMapping(-10, -1));
}

TEST(TablePotardMapping, InterpolatesAndInverts) {
    // The three entries sit at x = 0, 0.5 and 1, so 0.75 is halfway between 2 and 4 and gives 3.
    TablePotardMapping t({1, 2, 4});
    EXPECT_FLOAT_EQ(t.Map(0.75f), 3.0f);
    EXPECT_FLOAT_EQ(t.Map(1.0f), 4.0f);
    EXPECT_FLOAT_EQ(t.Unmap(3.0f), 0.75f);
    // The two sides differ: a value below the first entry gives 0, one above the last gives
    // infinity.
    EXPECT_EQ(t.Unmap(0.5f), 0.0f);
    EXPECT_TRUE(std::isinf(t.Unmap(5.0f)));
    EXPECT_EQ(t.GetMin(), 1.0f);
    EXPECT_EQ(t.GetMax(), 4.0f);
    // Values outside the knob range stay inside the table.
    EXPECT_FLOAT_EQ(t.Map(1.5f), 4.0f);
    EXPECT_FLOAT_EQ(t.Map(-1.0f), 1.0f);
    // NaN must still yield a table entry, here the first.
    EXPECT_FLOAT_EQ(t.Map(std::nanf("")), 1.0f);
    float buf[6] = {0, 0.25f, 0.5f, 0.75f, 1, 0.5f};
    t.MapBuffer(buf, 6);
    EXPECT_FLOAT_EQ(buf[3], 3.0f);
    EXPECT_FLOAT_EQ(buf[5], 2.0f);  // tail beyond the last group of four
}

TEST(TablePotardMapping, RejectsEmptyAndNonIncreasing) {
    struct Case {
        std::vector<float> table;
        const char* text;
    };
    // Each case is taken by value so that its table can be moved into the constructor; the
    // elements of the list itself are const.
    for (Case c : {Case{{}, "TablePotardMapping: empty table."},
                   Case{{1, 1}, "TablePotardMapping: table is not striclty increasing."},
                   Case{{1, 3, 2}, "TablePotardMapping: table is not striclty increasing."}}) {
        try {
            TablePotardMapping t(std::move(c.table));
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // The whole message is compared letter for letter, and unlike the CException texts it
            // carries no source position.
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(PotardMappingVariant, CopiesOwnTheirMappingAndMovesLeaveLinear) {
    PotardMappingVariant a = Make(12, 0, 1, 4, 0);
    PotardMappingVariant b = a;
    EXPECT_NE(&a.Get(), &b.Get());
    EXPECT_FLOAT_EQ(b.Map(1.0f), 4.0f);
    PotardMappingVariant c = std::move(a);
    EXPECT_FLOAT_EQ(c.Map(1.0f), 4.0f);
    // Reading a after the move is deliberate: it must have become a plain linear mapping, without
    // the harmonic's absolute flag.
    EXPECT_EQ(a.GetIndex(), 1);
    EXPECT_FALSE(a.IsAbsolute());
    // A moved-from holder must accept a new mapping; the harmonic with curve 4 then gives 1/4 at x
    // = 0.
    a = c;
    EXPECT_FLOAT_EQ(a.Map(0.0f), 0.25f);
}

}  // namespace
