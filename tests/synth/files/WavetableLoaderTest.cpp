// The wavetable loader on the test's thread: how files are cut into frames,
// which inputs fall back to the built-in table, and failures inside a load.
// (The hand-over with the loader's own thread: threaded/.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/BuiltInWavetable.h"
#include "synth/MipMapKernels.h"
#include "synth/WavetableLoader.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::MakeWav;
using Quillon::test::TempFolder;
using Quillon::test::WavFormat;
using Quillon::test::WriteBytes;

// The cases below mix kN with literal sizes that rest on its value: 4196 samples must hold two
// frames but not three, index 2047 must lie inside one frame, and 600000 samples must exceed 256
// frames. A change of the frame size means revisiting those literals.
constexpr uint32_t kN = WavetableFrame::kSamples;

// Distinct values in -0.5 .. 0.5, exact in a float file.
std::vector<float> Pattern(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    // 37 shares no factor with 1000, so the values run through 1000 different steps before they
    // repeat: i = 1 gives -0.463, i = 28 gives 1036 % 1000 = 36 and so -0.464. Neighbouring frames
    // start at different steps, so a frame cut at the wrong offset fails the comparison.
    for (size_t i = 0; i < n; ++i)
        v[i] = scale * (float((i * 37) % 1000) / 1000.0f - 0.5f);
    return v;
}

// Each inner vector is one channel. Float data matters because the results are compared byte by
// byte, which rounding to integer samples would break.
std::string WriteWav(const TempFolder& folder, const std::string& name, const std::vector<std::vector<float>>& ch) {
    const std::string path = folder / name;
    WavFormat format;
    format.floatData = true;
    WriteBytes(path, MakeWav(ch, format));
    return path;
}

// A file (or path) and what the loader must make of it: level 0 of its
// frames, or the built-in table when `expected` is empty.
struct Prepared {
    std::string path;
    // Holds whole frames only, because the test gets the expected frame count by dividing its size
    // by kN.
    std::vector<float> expected;
};

struct CutCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::function<Prepared(const TempFolder&)> prepare;
};

const CutCase kCutCases[] = {
    {"MonoDropsTheIncompleteLastFrame",
     [](const TempFolder& f) {
         // With 2048 samples a frame, 4196 is two frames and 100 samples over; those 100 must not
         // appear as a padded third frame.
         const std::vector<float> s = Pattern(4196);
         return Prepared{WriteWav(f, "mono.wav", {s}), std::vector<float>(s.begin(), s.begin() + 2 * kN)};
     }},
    {"StereoGivesItsLeftChannel",
     [](const TempFolder& f) {
         // The right channel is the left one scaled by -0.3, so a mix of the two or the wrong
         // channel cannot pass for the left.
         const std::vector<float> left = Pattern(3 * kN + 5), right = Pattern(3 * kN + 5, -0.3f);
         return Prepared{WriteWav(f, "stereo.wav", {left, right}),
                         std::vector<float>(left.begin(), left.begin() + 3 * kN)};
     }},
    {"ThreeChannelsGiveSilentFrames",
     [](const TempFolder& f) {
         // All three channels carry signal, so the expected zeros can only come from the loader
         // and not from the file.
         const std::vector<float> s = Pattern(2 * kN);
         return Prepared{WriteWav(f, "three.wav", {s, s, s}), std::vector<float>(2 * kN, 0.0f)};
     }},
    {"LongFileKeeps256Frames",
     [](const TempFolder& f) {
         // 600000 samples make 292 whole frames, of which the first 256 are expected.
         const std::vector<float> s = Pattern(600000);
         return Prepared{WriteWav(f, "long.wav", {s}), std::vector<float>(s.begin(), s.begin() + 256 * kN)};
     }},
    {"NonFiniteSamplesBecomeZero",
     [](const TempFolder& f) {
         std::vector<float> s = Pattern(kN);
         s[3] = std::numeric_limits<float>::quiet_NaN();
         s[700] = std::numeric_limits<float>::infinity();
         s[2047] = -std::numeric_limits<float>::infinity();
         const std::string path = WriteWav(f, "nan.wav", {s});
         // Zeroed only after the file is written: the file keeps the NaN and the infinities, while
         // the same vector then serves as the expected result.
         s[3] = s[700] = s[2047] = 0.0f;
         return Prepared{path, s};
     }},
    {"ShortFileGivesTheBuiltInTable",
     [](const TempFolder& f) {
         return Prepared{WriteWav(f, "short.wav", {Pattern(kN - 1)}), {}};
     }},
    {"UnreadableFileGivesTheBuiltInTable",
     [](const TempFolder& f) {
         return Prepared{f.Write("garbage.wav", "this is not audio at all"), {}};
     }},
    {"FolderGivesTheBuiltInTable",
     [](const TempFolder& f) {
         return Prepared{f.MakeFolder("tables.wav"), {}};
     }},
    {"FifoGivesTheBuiltInTable",
     [](const TempFolder& f) {
         // Opening a FIFO for reading normally waits for a writer, and none comes here, so a load
         // that did so would hang instead of failing.
         return Prepared{Quillon::test::MakeFifo(f, "pipe.wav"), {}};
     }},
    {"MissingFileGivesTheBuiltInTable",
     [](const TempFolder& f) {
         return Prepared{f / "missing.wav", {}};
     }},
    {"EmptyPathGivesTheBuiltInTable",
     [](const TempFolder&) {
         return Prepared{"", {}};
     }},
};

Quillon::engine::SamplePath PathOf(const std::string& text) {
    Quillon::engine::SamplePath path;
    // The length is passed explicitly so that bytes after an embedded NUL are handed over too; the
    // NUL case further down depends on it.
    path.Assign(text.data(), text.size());
    return path;
}

// A failed ASSERT leaves only this helper, not the calling test. The size check comes first so
// that the loops never index past the table.
void ExpectBuiltIn(const WavetableTable& table) {
    ASSERT_EQ(table.size(), BuiltInWavetable::kFrames);
    for (uint32_t f = 0; f < BuiltInWavetable::kFrames; ++f)
        for (uint32_t l = 0; l < WavetableFrame::kLevels; ++l)
            ASSERT_EQ(std::memcmp(table[f].Level(l), BuiltInWavetable::Level(f, l), sizeof(float) * kN), 0)
                << "frame " << f << " level " << l;
}

class WavetableFileCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(WavetableFileCutting, Load) {
    TempFolder folder;
    // The folder outlives the load, so the prepared file is still there when Load reads it on this
    // thread.
    const Prepared p = GetParam().prepare(folder);
    WavetableLoader loader;
    loader.SetPath(PathOf(p.path));
    loader.Load();
    // Falling back to the built-in table counts as a completed load as well.
    EXPECT_EQ(loader.GetCompletedLoads(), 1u);
    const WavetableTable& table = loader.GetResult();
    if (p.expected.empty()) {
        ExpectBuiltIn(table);
        return;
    }
    ASSERT_EQ(table.size(), p.expected.size() / kN);
    for (size_t f = 0; f < table.size(); ++f) {
        ASSERT_EQ(std::memcmp(table[f].Level(0), p.expected.data() + f * kN, sizeof(float) * kN), 0) << "frame " << f;
        // The levels above 0 are computed, so they have no expected samples here; every 64th value
        // is only checked to be finite.
        for (uint32_t l = 1; l < WavetableFrame::kLevels; ++l)
            for (uint32_t i = 0; i < kN; i += 64)
                ASSERT_TRUE(std::isfinite(table[f].Level(l)[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WavetableFileCutting, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ReadWavetableFile reports the frame count of a file with more than two
// channels (its frames silent) and of a file too short for one frame (0).
TEST(WavetableFileReading, ReportsTheFrameCount) {
    TempFolder folder;
    WavetableLoader loader;
    std::vector<float> samples;
    // Neither expected count is 99, so a call that left the argument unset would be noticed.
    uint64_t count = 99;
    const std::vector<float> s = Pattern(2 * kN + 10);
    loader.SetPath(PathOf(WriteWav(folder, "three.wav", {s, s, s})));
    EXPECT_TRUE(loader.ReadWavetableFile(samples, count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(samples, std::vector<float>(2 * kN, 0.0f));
    loader.SetPath(PathOf(WriteWav(folder, "short.wav", {Pattern(kN - 1)})));
    EXPECT_FALSE(loader.ReadWavetableFile(samples, count));
    EXPECT_EQ(count, 0u);
    // The length of 7 keeps the NUL and what follows it; without it the string would end after
    // "a".
    const std::string withNul("a\0b.wav", 7);
    loader.SetPath(PathOf(withNul));
    EXPECT_FALSE(loader.ReadWavetableFile(samples, count)) << "a path cut short by a NUL byte names another file";
}

// Faults inside a load: a failing level computation gives the built-in table;
// when even that cannot be built the result is empty (so the owner keeps the
// table it has). Each load completes.
std::atomic<int> gFailStages{0};  // bit 0: level ranges, bit 1: the built-in table
// Throws when the bit for the current stage is set: 1 fails only the range stage, 3 fails that and
// every other stage.
void FailingHook(MipMapStage stage) {
    const int bit = stage == MipMapStage::kRange ? 1 : 2;
    if (gFailStages.load() & bit)
        throw std::runtime_error("injected failure");
}

TEST(WavetableLoaderFaults, FailuresGiveTheBuiltInTableOrNothing) {
    TempFolder folder;
    const std::string path = WriteWav(folder, "table.wav", {Pattern(5 * kN)});
    WavetableLoader loader;
    loader.SetPath(PathOf(path));
    SetMipMapFaultHook(&FailingHook);
    gFailStages = 1;
    loader.Load();
    ExpectBuiltIn(loader.GetResult());
    gFailStages = 3;
    loader.Load();
    EXPECT_TRUE(loader.GetResult().empty());
    gFailStages = 0;
    // The path was never set again, so getting 5 frames shows that the failed loads left the
    // loader usable.
    loader.Load();
    EXPECT_EQ(loader.GetResult().size(), 5u);
    // The hook is not tied to this loader, so it is removed before the test ends to keep it out of
    // later tests.
    SetMipMapFaultHook(nullptr);
    EXPECT_EQ(loader.GetCompletedLoads(), 3u);
}

}  // namespace
