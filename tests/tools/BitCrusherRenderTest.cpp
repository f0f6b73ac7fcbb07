// The insert bit crusher through tzhost: the saw patch (its part plays in
// layer B) through slot 1 set to the bit crusher at 1.5 bits, fully wet. Once
// the note has settled every sample is one of five levels: 0 and two +- pairs
// (the quantizer's +-0.354 and the clamped +-1, scaled by the gains after it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;

TEST(BitCrusherRender, OneAndAHalfBitsGiveFiveLevelsOnASustainedNote) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 1.5 57 100\n");
    const HostRun run = RunTzhost({"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--rate",
                                   "48000", "--seconds", "1.5", "--quiet", "--out", folder / "render.wav", "--set",
                                   "LayerB_FX_Enable=1", "--set", "LayerB_InsertFx1_ModuleType=0.3235", "--set",
                                   "LayerB_InsertFx1_Dry_Wet=1", "--set", "LayerB_InsertFx1_BitCrusher_Bitdepth=1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    ASSERT_EQ(wav.channels, 2);
    const auto frames = size_t(wav.Frames());
    ASSERT_GT(frames, size_t(kRate));
    // The last half second of the held note, both channels.
    const std::vector<float> tail(wav.samples.end() - long(kRate), wav.samples.end());
    // Distinct magnitudes, merged within 1e-5.
    std::vector<float> magnitudes;
    for (float v : tail)
        magnitudes.push_back(std::fabs(v));
    std::sort(magnitudes.begin(), magnitudes.end());
    std::vector<float> levels;
    for (float m : magnitudes)
        if (levels.empty() || m - levels.back() > 1e-5f)
            levels.push_back(m);
    ASSERT_EQ(levels.size(), 3u) << "levels " << (levels.empty() ? 0.0f : levels.back());
    EXPECT_LT(levels[0], 1e-5f);  // silence between the steps
    EXPECT_GT(levels[1], 1e-3f);
    // Both signs of each level occur.
    for (const float level : {levels[1], levels[2]}) {
        const bool positive = std::any_of(tail.begin(), tail.end(), [&](float v) { return std::fabs(v - level) < 1e-5f; });
        const bool negative = std::any_of(tail.begin(), tail.end(), [&](float v) { return std::fabs(v + level) < 1e-5f; });
        EXPECT_TRUE(positive && negative) << level;
    }
}

}  // namespace
