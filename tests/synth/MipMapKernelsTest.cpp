// The mip-map levels of wavetable frames: the kernels' harmonic responses
// against their limits, the FFT convolution against the periodic sum it
// stands for, and the same table whatever the number of computing threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <type_traits>
#include <vector>

#include "synth/BuiltInWavetable.h"
#include "synth/MipMapKernels.h"
#include "synth/WavetableFields.h"
#include "synth/WavetableFrame.h"
#include "tests/support/AllocationCounter.h"

namespace {

using namespace Quillon::Processor;

constexpr uint32_t kN = WavetableFrame::kSamples;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The limits of level k: band edge H (harmonics), pass band flat within
// 0.04 dB up to 0.9 H, -10.1 .. -10.9 dB at H, at least stopDb down from
// 1.1 H; the centre tap of the reference kernels.
struct LevelLimits {
    uint32_t level;
    double stopDb;
    double centreTap;
};

constexpr LevelLimits kLimits[] = {{1, 100, 0.491776}, {2, 100, 0.245629}, {3, 100, 0.122775}, {4, 82, 0.061252},
                                   {5, 82, 0.030578},  {6, 82, 0.015300},  {7, 82, 0.007674},  {8, 72, 0.003822}};
constexpr double kPassDb = 0.04;

double EdgeHarmonic(uint32_t level) { return 1024.0 / double(1u << level); }

// Amplitude of the kernel at harmonic j (exact, in double, from the float
// taps the library uses).
double KernelAmplitude(uint32_t level, double j) {
    const float* half = kMipMapKernelHalves[level - 1];
    double a = half[0];
    for (uint32_t t = 1; t <= kMipMapMargins[level - 1]; ++t)
        a += 2.0 * double(half[t]) * std::cos(kTwoPi * j * double(t) / kN);
    return a;
}

double Db(double a) { return 20.0 * std::log10(std::max(std::fabs(a), 1e-30)); }

// Amplitude and phase of harmonic j (1..1023) of a frame.
struct Tone {
    double amplitude, phase;
};
Tone Analyse(const float* x, uint32_t j) {
    double c = 0, s = 0;
    for (uint32_t i = 0; i < kN; ++i) {
        c += double(x[i]) * std::cos(kTwoPi * j * i / kN);
        s += double(x[i]) * std::sin(kTwoPi * j * i / kN);
    }
    return {2.0 * std::hypot(c, s) / kN, std::atan2(-s, c)};
}

std::vector<float> Cosine(uint32_t j, double phase) {
    std::vector<float> x(kN);
    for (uint32_t i = 0; i < kN; ++i)
        x[i] = float(std::cos(kTwoPi * j * i / kN + phase));
    return x;
}

class MipMapLevel : public ::testing::TestWithParam<LevelLimits> {};

// The kernel at every harmonic of the frame, and its shape: length, centre
// tap, gain at DC.
TEST_P(MipMapLevel, KernelMeetsItsLimitsAtEveryHarmonic) {
    const LevelLimits& p = GetParam();
    const double h = EdgeHarmonic(p.level);
    double passDev = 0, stopPeak = -1000;
    for (uint32_t j = 0; j <= kN / 2; ++j) {
        const double db = Db(KernelAmplitude(p.level, j));
        if (j <= 0.9 * h)
            passDev = std::max(passDev, std::fabs(db));
        if (j >= 1.1 * h)
            stopPeak = std::max(stopPeak, db);
    }
    EXPECT_LE(passDev, kPassDb);
    EXPECT_LE(stopPeak, -p.stopDb);
    const double edge = Db(KernelAmplitude(p.level, h));
    EXPECT_LE(edge, -10.1);
    EXPECT_GE(edge, -10.9);
    EXPECT_NEAR(KernelAmplitude(p.level, 0), 1.0, 0.005) << "gain at DC (the kernel's sum)";
    // The centre tap is the mean of the response over the whole band, so
    // kernels with the same harmonics differ only by the free transition
    // between harmonics.
    EXPECT_NEAR(kMipMapKernelHalves[p.level - 1][0], p.centreTap, 0.015 * p.centreTap);
    EXPECT_GE(MipMapKernels::FftLength(p.level), 4 * (kMipMapMargins[p.level - 1] + 1) + kN);
    EXPECT_LT(MipMapKernels::FftLength(p.level) / 2, 4 * (kMipMapMargins[p.level - 1] + 1) + kN);
}

// The computed level of a frame holding one harmonic: unchanged in amplitude
// and phase through the pass band, about -10.5 dB at the edge, gone in the
// stop band (measured on the whole output, so leakage into other harmonics
// counts too).
TEST_P(MipMapLevel, SingleHarmonicFramesThroughTheComputedLevel) {
    const LevelLimits& p = GetParam();
    const double h = EdgeHarmonic(p.level);
    const uint32_t pass = uint32_t(std::floor(0.9 * h));
    const uint32_t stop = uint32_t(std::ceil(1.1 * h));
    auto frame = std::make_unique<WavetableFrame>();
    MipMapFfts ffts;
    ffts.Prepare();
    const double phase = 0.7;
    for (const uint32_t j : {1u, pass / 2 + 1, pass}) {
        const std::vector<float> x = Cosine(j, phase);
        ComputeFrameMipMaps(*frame, x.data(), ffts);
        const Tone t = Analyse(frame->Level(p.level), j);
        EXPECT_LE(std::fabs(Db(t.amplitude)), kPassDb) << "harmonic " << j;
        EXPECT_NEAR(t.phase, phase, 1e-3) << "harmonic " << j << ": no delay";
    }
    {
        const std::vector<float> x = Cosine(uint32_t(h), phase);
        ComputeFrameMipMaps(*frame, x.data(), ffts);
        const Tone t = Analyse(frame->Level(p.level), uint32_t(h));
        EXPECT_LE(Db(t.amplitude), -10.1);
        EXPECT_GE(Db(t.amplitude), -10.9);
        EXPECT_NEAR(t.phase, phase, 1e-3);
    }
    for (const uint32_t j : {stop, stop + 1, (stop + 1024) / 2, 1023u}) {
        const std::vector<float> x = Cosine(j, phase);
        ComputeFrameMipMaps(*frame, x.data(), ffts);
        double energy = 0;
        for (uint32_t i = 0; i < kN; ++i)
            energy += double(frame->Level(p.level)[i]) * frame->Level(p.level)[i];
        const double rmsDb = Db(std::sqrt(energy / kN) * std::sqrt(2.0));  // against the input's RMS
        EXPECT_LE(rmsDb, -p.stopDb) << "harmonic " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, MipMapLevel, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return "Level" + std::to_string(info.param.level); });

// The FFT product computes the periodic sum over the kernel exactly (within
// single-precision rounding), at every level, on a frame of noise; levels 6
// to 8 have kernels longer than the frame.
TEST(MipMapLevels, EqualThePeriodicConvolution) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(kN);
    for (float& v : x)
        v = uniform(random);
    auto frame = std::make_unique<WavetableFrame>();
    MipMapFfts ffts;
    ffts.Prepare();
    ComputeFrameMipMaps(*frame, x.data(), ffts);
    EXPECT_EQ(std::memcmp(frame->Level(0), x.data(), sizeof(float) * kN), 0) << "level 0 is the frame";
    for (uint32_t level = 1; level <= kMipMapLevels; ++level) {
        const float* half = kMipMapKernelHalves[level - 1];
        const int m = int(kMipMapMargins[level - 1]);
        double worst = 0;
        for (uint32_t j = 0; j < kN; j += 7) {
            double sum = 0;
            for (int t = -m; t <= m; ++t)
                sum += double(half[std::abs(t)]) * x[size_t(((int(j) - t) % int(kN) + int(kN)) % int(kN))];
            worst = std::max(worst, std::fabs(sum - frame->Level(level)[j]));
        }
        EXPECT_LT(worst, 2e-5) << "level " << level;
    }
}

// One cycle of a sine is the same at all nine levels, sample for sample; a
// constant frame stays constant.
TEST(MipMapLevels, SineAndConstantFramesAreTheSameAtAllLevels) {
    auto frame = std::make_unique<WavetableFrame>();
    MipMapFfts ffts;
    ffts.Prepare();
    std::vector<float> sine(kN), constant(kN, 0.75f);
    for (uint32_t i = 0; i < kN; ++i)
        sine[i] = float(std::sin(kTwoPi * i / kN));
    const double flat = std::pow(10.0, kPassDb / 20.0) - 1.0;  // 0.04 dB of amplitude 1
    ComputeFrameMipMaps(*frame, sine.data(), ffts);
    for (uint32_t level = 0; level < WavetableFrame::kLevels; ++level)
        for (uint32_t i = 0; i < kN; ++i)
            ASSERT_NEAR(frame->Level(level)[i], sine[i], flat) << "level " << level << " sample " << i;
    ComputeFrameMipMaps(*frame, constant.data(), ffts);
    for (uint32_t level = 0; level < WavetableFrame::kLevels; ++level)
        for (uint32_t i = 0; i < kN; ++i)
            ASSERT_NEAR(frame->Level(level)[i], 0.75f, 0.75 * 0.005) << "level " << level << " sample " << i;
}

// The split of a table over the computing threads: ceil(count / 4) frames
// each, empty ranges left out; the threads that compute them.
TEST(MipMapTable, SplitsFramesIntoQuarters) {
    struct Case {
        uint64_t count;
        std::vector<uint64_t> sizes;
        uint32_t threads;  // with four parts: the first three are tasks, a fourth runs on the caller
    };
    const Case cases[] = {{1, {1}, 1},           {4, {1, 1, 1, 1}, 4},       {5, {2, 2, 1}, 3}, {9, {3, 3, 3}, 3},
                          {13, {4, 4, 4, 1}, 4}, {256, {64, 64, 64, 64}, 4}, {0, {}, 0}};
    const std::vector<float> samples(16 * kN, 0.25f);
    for (const Case& c : cases) {
        std::array<FrameRange, kMaxMipMapParts> ranges;
        const uint32_t n = SplitFrames(c.count, 4, ranges);
        std::vector<uint64_t> sizes;
        uint64_t next = 0;
        for (uint32_t r = 0; r < n; ++r) {
            EXPECT_EQ(ranges[r].first, next);
            next = ranges[r].end;
            sizes.push_back(ranges[r].Size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.count << " frames";
        if (c.count <= 16) {
            WavetableTable table;
            EXPECT_EQ(ComputeMipMapTable(table, samples.data(), c.count, 4), c.threads) << c.count << " frames";
            EXPECT_EQ(table.size(), c.count);
        }
    }
}

// The same table, bit for bit, whatever the number of computing threads; a
// table that shrinks gives its spare records back, one that grows again
// reuses what it holds.
TEST(MipMapTable, IdenticalWhateverTheNumberOfTasks) {
    constexpr uint64_t kFrames = 23;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(kFrames * kN);
    for (float& v : samples)
        v = uniform(random);
    WavetableTable reference;
    EXPECT_EQ(ComputeMipMapTable(reference, samples.data(), kFrames, 1), 1u);
    for (const uint32_t parts : {2u, 3u, 4u, 7u, 16u}) {
        WavetableTable table;
        ComputeMipMapTable(table, samples.data(), kFrames, parts);
        ASSERT_EQ(table.size(), kFrames);
        for (uint64_t f = 0; f < kFrames; ++f)
            ASSERT_EQ(std::memcmp(table[f].levelData, reference[f].levelData, sizeof(table[f].levelData)), 0)
                << parts << " parts, frame " << f;
    }
    WavetableTable table;
    ComputeMipMapTable(table, samples.data(), kFrames, 4);
    ComputeMipMapTable(table, samples.data(), 2, 4);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.capacity(), 2u);
    ComputeMipMapTable(table, samples.data(), kFrames, 4);
    for (uint64_t f = 0; f < kFrames; ++f)
        ASSERT_EQ(std::memcmp(table[f].levelData, reference[f].levelData, sizeof(table[f].levelData)), 0);
}

// The built-in frames' shapes; level 8 of the sine is the sine, level 8 of
// the square keeps only its first harmonics.
TEST(BuiltInWavetableFrames, ShapesAndLevels) {
    const float* s = BuiltInWavetable::Samples();
    for (uint32_t i = 0; i < kN; ++i) {
        const double x = double(i) / kN;
        EXPECT_NEAR(s[i], std::sin(kTwoPi * x), 1e-6);
        const double triangle = x < 0.25 ? 4 * x : (x < 0.75 ? 2 - 4 * x : 4 * x - 4);
        EXPECT_NEAR(s[kN + i], triangle, 0.0032);
        EXPECT_NEAR(s[2 * kN + i], 1.0 - 2.0 * i / (kN - 1.0), 0.001);
        EXPECT_NEAR(s[3 * kN + i], i < kN / 2 ? 1.0 : -1.0, 0.002);
    }
    EXPECT_NEAR(s[2 * kN], 0.999f, 1e-6);
    EXPECT_NEAR(s[3 * kN - 1], -0.999f, 1e-6);
    for (uint32_t f = 0; f < BuiltInWavetable::kFrames; ++f)
        EXPECT_EQ(std::memcmp(BuiltInWavetable::Level(f, 0), s + f * kN, sizeof(float) * kN), 0);
    for (uint32_t i = 0; i < kN; ++i)
        ASSERT_NEAR(BuiltInWavetable::Level(0, 8)[i], s[i], 0.005);
    const float* square = BuiltInWavetable::Level(3, 8);
    EXPECT_NEAR(Analyse(square, 1).amplitude, 4.0 / std::numbers::pi, 0.01);
    EXPECT_NEAR(Analyse(square, 3).amplitude, 4.0 / (3.0 * std::numbers::pi), 0.01);
    for (uint32_t j = 5; j < 40; ++j)
        EXPECT_LT(Analyse(square, j).amplitude, 1e-3) << "harmonic " << j;
}

// A record moves (its work buffer with it) and is never copied.
TEST(WavetableFrameRecord, MovesAndNeverCopies) {
    static_assert(!std::is_copy_constructible_v<WavetableFrame>);
    static_assert(!std::is_copy_assignable_v<WavetableFrame>);
    static_assert(std::is_nothrow_move_constructible_v<WavetableFrame>);
    auto a = std::make_unique<WavetableFrame>();
    ASSERT_EQ(a->fftScratch.Size(), WavetableFrame::kScratchSize);
    a->Level(4)[17] = 0.5f;
    const float* scratch = a->fftScratch.Data();
    auto b = std::make_unique<WavetableFrame>(std::move(*a));
    EXPECT_EQ(b->fftScratch.Data(), scratch);
    EXPECT_TRUE(a->fftScratch.Empty());
    EXPECT_EQ(b->Level(4)[17], 0.5f);
    // A moved-from record still computes (it gets a new work buffer).
    MipMapFfts ffts;
    ffts.Prepare();
    ComputeFrameMipMaps(*a, BuiltInWavetable::Samples(), ffts);
    EXPECT_EQ(a->fftScratch.Size(), WavetableFrame::kScratchSize);
    EXPECT_NEAR(a->Level(8)[512], 1.0f, 0.005f);
}

// Installing a table into an oscillator's fields allocates nothing and points
// at each record's level 0.
TEST(WavetableFieldsInstall, AllocatesNothingAndPointsAtLevelZero) {
    WavetableTable table;
    const std::vector<float> samples(3 * kN, 0.5f);
    ComputeMipMapTable(table, samples.data(), 3, 4);
    WavetableFields fields;
    fields.tableChanged = false;
    Quillon::test::ScopedAllocationCounter counter;
    fields.Install(table.data(), table.size());
    const size_t allocations = counter.Stop();
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(fields.frames.capacity(), WavetableFields::kMaxFrames);
    EXPECT_TRUE(fields.tableChanged);
    EXPECT_EQ(fields.frameBase, table.data());
    ASSERT_EQ(fields.frameCount, 3u);
    for (uint32_t f = 0; f < 3; ++f)
        EXPECT_EQ(reinterpret_cast<const char*>(fields.frames[f]),
                  reinterpret_cast<const char*>(table.data()) + 73744 * f + 16);
    fields.Install(nullptr, 0);
    EXPECT_EQ(fields.frameCount, 0u);
    EXPECT_EQ(fields.frameBase, nullptr);
}

}  // namespace
