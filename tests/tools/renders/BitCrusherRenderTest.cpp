// The insert bit crusher through tzhost: the saw patch (its part plays in
// layer B) through slot 1 set to the bit crusher at 1.5 bits, fully wet. Once
// the note has settled every sample is one of at most five levels: 0 and two
// +- pairs (the quantizer's +-0.354 and the clamped +-1, scaled by the gains
// after it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::AddSettings;
using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;

// Distinct sample magnitudes in the last half second of a held note through
// the crusher at 1.5 bits, merged within 1e-5; empty on a failed run. Each
// non-zero level must occur with both signs.
std::vector<float> CrushedLevels(const std::vector<std::string>& extra) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 1.5 57 100\n");
    std::vector<std::string> args = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--rate",
                                     "48000", "--seconds", "1.5", "--quiet", "--out", folder / "render.wav", "--set",
                                     "LayerB_FX_Enable=1", "--set", "LayerB_InsertFx1_ModuleType=0.3235", "--set",
                                     "LayerB_InsertFx1_Dry_Wet=1", "--set", "LayerB_InsertFx1_BitCrusher_Bitdepth=1"};
    AddSettings(args, extra);
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    if (!wav.ok || wav.channels != 2 || wav.Frames() <= uint64_t(kRate))
        return {};
    const std::vector<float> tail(wav.samples.end() - long(kRate), wav.samples.end());
    std::vector<float> magnitudes;
    for (float v : tail)
        magnitudes.push_back(std::fabs(v));
    std::sort(magnitudes.begin(), magnitudes.end());
    std::vector<float> levels;
    for (float m : magnitudes)
        if (levels.empty() || m - levels.back() > 1e-5f)
            levels.push_back(m);
    for (size_t k = 1; k < levels.size(); ++k) {
        const float level = levels[k];
        const bool positive = std::any_of(tail.begin(), tail.end(), [&](float v) { return std::fabs(v - level) < 1e-5f; });
        const bool negative = std::any_of(tail.begin(), tail.end(), [&](float v) { return std::fabs(v + level) < 1e-5f; });
        EXPECT_TRUE(positive && negative) << level;
    }
    return levels;
}

TEST(BitCrusherRender, OneAndAHalfBitsGiveAtMostFiveLevelsOnASustainedNote) {
    // The slot's input gain (+12 dB): the saw stays below the upper step, so
    // the samples take 0 and one +- pair.
    const std::vector<float> levels = CrushedLevels({});
    ASSERT_GE(levels.size(), 2u);
    EXPECT_LE(levels.size(), 3u);
    EXPECT_LT(levels[0], 1e-5f);
    EXPECT_GT(levels[1], 1e-3f);
    // +30 dB: both pairs, +-0.354 and the clamped +-1 scaled alike.
    const std::vector<float> loud = CrushedLevels({"LayerB_InsertFx1_BitCrusher_InGainCompensated=0.875"});
    ASSERT_EQ(loud.size(), 3u);
    EXPECT_LT(loud[0], 1e-5f);
    EXPECT_NEAR(loud[1] / loud[2], 1.0 / std::exp2(1.5), 1e-4);
}

}  // namespace
