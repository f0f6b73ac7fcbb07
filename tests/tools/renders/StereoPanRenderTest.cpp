// The auto-pan through tzhost with the plain saw patch (its synth part plays
// in layer B): "Pan" at +1 silences the left side and doubles the right, 6.02
// dB above the same note through an empty slot.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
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

// Left and right of the render between 0.2 s and 0.7 s.
std::vector<std::vector<float>> RenderSides(const std::vector<std::string>& settings) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 0.8 69 100\n");
    std::vector<std::string> args = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--rate",
                                     std::to_string(int(kRate)), "--seconds", "1", "--quiet", "--seed", "7", "--out",
                                     folder / "render.wav", "--set", "LayerB_FX_Enable=1"};
    AddSettings(args, settings);
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    std::vector<std::vector<float>> sides(2);
    for (size_t i = size_t(2 * 0.2 * kRate); i + 1 < std::min(wav.samples.size(), size_t(2 * 0.7 * kRate)); i += 2) {
        sides[0].push_back(wav.samples[i]);
        sides[1].push_back(wav.samples[i + 1]);
    }
    return sides;
}

TEST(StereoPanRender, PanRightSilencesTheLeftAndLiftsTheRightBySixDecibels) {
    const auto empty = RenderSides({"LayerB_InsertFx1_ModuleType=0"});
    const auto panned = RenderSides({"LayerB_InsertFx1_ModuleType=0.5", "LayerB_InsertFx1_StereoPan_Pan=1"});
    ASSERT_GT(empty[1].size(), size_t(0.4 * kRate));
    ASSERT_GT(Quillon::test::RmsDb(empty[1]), -40.0f);
    EXPECT_LT(Quillon::test::PeakAbs(panned[0]), 1e-6f);
    EXPECT_NEAR(Quillon::test::RmsDb(panned[1]) - Quillon::test::RmsDb(empty[1]), 6.02f, 0.05f);
}

}  // namespace
