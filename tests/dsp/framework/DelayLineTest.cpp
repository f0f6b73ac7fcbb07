/*
 * Exercises a ring buffer that is addressed by delay, where delay 1 is the newest sample and
 * larger delays go back in time. The typed tests state the per-sample rules for float and double;
 * interpolation, allocation and block transfers are checked in float. Expected values are worked
 * out from the write order, or taken from a second line driven sample by sample. Each test builds
 * its own line, so no state passes between them.
 */
#include "dsp/framework/DelayLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace Quillon::dsp {
namespace {

template <typename T>
class DelayLineTyped : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DelayLineTyped, SampleTypes);

TYPED_TEST(DelayLineTyped, ReadsBackWhatWasWrittenAndZeroBeforeThat) {
    // With 8 entries and only 1, 2, 3 written, delays 4 to 8 reach entries never written and must
    // read zero. Eight more writes bring the total to 11, so delay 1 holds 11 and delay 8 holds 4,
    // which is the 12 - d checked below.
    DelayLineBase<TypeParam> line;
    line.Resize(8);
    for (int i = 1; i <= 3; ++i)
        line.Write(TypeParam(i));
    EXPECT_EQ(line.Read(1), TypeParam(3));  // most recent
    EXPECT_EQ(line.Read(3), TypeParam(1));
    for (int d = 4; d <= 8; ++d)
        EXPECT_EQ(line.Read(d), TypeParam(0)) << d;  // not written yet
    // After a full pass every entry counts; delays wrap modulo the size.
    for (int i = 4; i <= 11; ++i)
        line.Write(TypeParam(i));
    for (int d = 1; d <= 8; ++d)
        EXPECT_EQ(line.Read(d), TypeParam(12 - d)) << d;
    // Delay 0 is not the sample about to be written: it wraps to the full size and gives the
    // oldest entry. Negative delays wrap upwards too, so -1 becomes 7, and 8002 becomes 2.
    EXPECT_EQ(line.Read(0), line.Read(8));
    EXPECT_EQ(line.Read(9), line.Read(1));
    EXPECT_EQ(line.Read(-1), line.Read(7));
    EXPECT_EQ(line.Read(8 * 1000 + 2), line.Read(2));
}

TYPED_TEST(DelayLineTyped, ClearSilencesOldContentsWithoutZeroingThem) {
    DelayLineBase<TypeParam> line;
    line.Resize(6);
    // Twenty writes into 6 entries overwrite the whole ring with values of 100 or more, so a stale
    // entry read after Clear cannot pass for zero.
    for (int i = 0; i < 20; ++i)
        line.Write(TypeParam(100 + i));
    line.Clear();
    EXPECT_EQ(line.WritePosition(), 0u);
    for (int d = 0; d <= 6; ++d)
        EXPECT_EQ(line.Read(d), TypeParam(0)) << d;
    line.Write(TypeParam(5));
    line.Write(TypeParam(6));
    EXPECT_EQ(line.Read(1), TypeParam(6));
    EXPECT_EQ(line.Read(2), TypeParam(5));
    // Only two samples were written since Clear, so delay 3 lies beyond the filled count and reads
    // zero.
    EXPECT_EQ(line.Read(3), TypeParam(0));  // storage still holds 104 there
    EXPECT_EQ(line.Filled(), 2u);
}

TYPED_TEST(DelayLineTyped, EmptyLineIsSilentAndIgnoresWrites) {
    DelayLineBase<TypeParam> line;
    // A line that was never sized and one resized to 0 must behave alike: writes are dropped and
    // reads give zero, with no wrap taken on a size of 0.
    line.Write(TypeParam(1));
    EXPECT_EQ(line.Read(1), TypeParam(0));
    EXPECT_EQ(line.ReadInterpolated(1, 0.5f), 0.0f);
    line.Resize(0);
    line.Write(TypeParam(1));
    EXPECT_EQ(line.Read(0), TypeParam(0));
}

TYPED_TEST(DelayLineTyped, CopyIsIndependent) {
    DelayLineBase<TypeParam> a;
    a.Resize(4);
    a.Write(TypeParam(1));
    DelayLineBase<TypeParam> b(a);
    a.Write(TypeParam(2));
    // The copy keeps its own write position: the later write to a must not shift which sample b
    // regards as newest.
    EXPECT_EQ(b.Read(1), TypeParam(1));
    EXPECT_EQ(a.Read(1), TypeParam(2));
}

// Interpolated reads: exact on constants and ramps, exact at x = 0, and accurate
// on a low-frequency sine.
struct InterpCase {
    const char* name;
    double (*signal)(double t);
    // Largest absolute error allowed against the exact signal.
    float tolerance;
};

// Found by GoogleTest through the argument's namespace, so failures show the case name instead of
// raw bytes.
void PrintTo(const InterpCase& c, std::ostream* os) { *os << c.name; }

class DelayLineInterpolation : public ::testing::TestWithParam<InterpCase> {};

TEST_P(DelayLineInterpolation, FollowsTheSignalBetweenSamples) {
    const InterpCase c = GetParam();
    DelayLineBase<float> line;
    line.Resize(64);
    // More writes than the 64 entries, so the ring has wrapped and the delays read below, at most
    // 38.9, all fall on written samples.
    const int written = 100;
    for (int i = 0; i < written; ++i)
        line.Write(float(c.signal(double(i))));
    // The sample written at time t sits at delay written - t.
    for (int delay = 2; delay < 40; delay += 3)
        for (float x : {0.0f, 0.125f, 0.25f, 0.5f, 0.75f, 0.9f}) {
            // A larger x reads further into the past: delay 2 with x = 0.25 gives t = 97.75,
            // between sample 98 at delay 2 and sample 97 at delay 3.
            const double t = double(written) - (double(delay) + double(x));
            const float got = line.ReadInterpolated(delay, x);
            if (x == 0.0f) {
                EXPECT_EQ(got, line.Read(delay));
            }
            EXPECT_NEAR(got, c.signal(t), c.tolerance) << "delay " << delay << " x " << x;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DelayLineInterpolation,
    ::testing::Values(InterpCase{"constant", [](double) { return 0.7; }, 1e-6f},
                      InterpCase{"ramp", [](double t) { return 0.01 * t - 0.3; }, 1e-5f},
                      // 1 kHz at 48 kHz: the interpolator stays within -80 dB of the sine.
                      InterpCase{"sine", [](double t) { return std::sin(2.0 * std::numbers::pi * t / 48.0); }, 1e-4f}));

TEST(DelayLine, ReadsAndWritesDoNotAllocate) {
    DelayLineBase<float> line;
    line.Resize(128);
    // Counting starts after Resize, so the allocation of the storage itself is left out.
    test::ScopedAllocationCounter counter;
    float sum = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        line.Write(float(i));
        sum += line.Read(i % 50) + line.ReadInterpolated(3, 0.3f);
    }
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
}  // namespace Quillon::dsp

namespace Quillon::dsp {
namespace {

// Block writes and reads give what the per-sample calls give: across the
// wrap, during the first pass after a Clear (unwritten entries read 0) and
// after it.
TEST(DelayLine, BlockWritesAndReadsMatchTheSampleCalls) {
    DelayLineBase<float> blocks, samples;
    blocks.Resize(37);
    samples.Resize(37);
    for (DelayLineBase<float>* line : {&blocks, &samples}) {
        // Both lines are filled with values from 1000 up before Clear, so a leftover entry would
        // stand out against the small numbers written next.
        for (int i = 0; i < 50; ++i)
            line->Write(float(1000 + i));
        line->Clear();
    }
    float x = 1.0f;
    // The sizes add up to 94 over a ring of 37: the block of 20 crosses the first wrap (19 to 39)
    // and the block of 30 the second (46 to 76).
    for (const uint32_t n : {5u, 11u, 3u, 20u, 7u, 30u, 1u, 17u}) {
        std::vector<float> in(n);
        for (float& v : in)
            v = x++;
        blocks.WriteBlock(in.data(), n);
        for (const float v : in)
            samples.Write(v);
        ASSERT_EQ(blocks.WritePosition(), samples.WritePosition());
        ASSERT_EQ(blocks.Filled(), samples.Filled());
        for (const int64_t delay : {1, 4, 9}) {
            // Keeps the oldest delay read, delay + m - 1, within the 37 entries. Only n = 30 at
            // delay 9 is cut, to 29.
            const uint32_t m = std::min<uint32_t>(n, uint32_t(37 - delay + 1));
            std::vector<float> out(m);
            blocks.ReadBlock(delay, out.data(), m);
            // ReadBlock delivers oldest first and ends at the given delay. After the first block
            // of 1 to 5, delay 4 gives 0, 0, 0, 1, 2.
            for (uint32_t j = 0; j < m; ++j)
                ASSERT_EQ(out[j], samples.Read(delay + m - 1 - j)) << n << " " << delay << " " << j;
        }
    }
}

}  // namespace
}  // namespace Quillon::dsp
