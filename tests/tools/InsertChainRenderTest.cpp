// The insert chain through tzhost with the plain saw patch, whose synth part
// plays in layer B: with the layer's inserts switched on, empty slots render
// the same samples as inserts off; slot 1 bypassed without copy silences the
// layer once its insert fade-in is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;

std::vector<float> RenderSaw(const TempFolder& folder, const std::vector<std::string>& settings) {
    const std::string notes = folder.Write("notes.txt", "0 0.8 69 100\n");
    std::vector<std::string> args = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--rate",
                                     std::to_string(int(kRate)), "--seconds", "1", "--quiet", "--out",
                                     folder / "render.wav"};
    for (const std::string& s : settings) {
        args.push_back("--set");
        args.push_back(s);
    }
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    return wav.samples;
}

TEST(InsertChainRender, EmptySlotsPassTheLayerBitForBitAndABypassWithoutCopySilencesIt) {
    TempFolder folder;
    const std::vector<float> off = RenderSaw(folder, {"LayerB_FX_Enable=0"});
    ASSERT_GT(off.size(), size_t(2 * 0.9 * kRate));
    ASSERT_GT(Quillon::test::RmsDb(std::vector<float>(off.begin(), off.begin() + long(kRate))), -30.0f);
    EXPECT_EQ(RenderSaw(folder, {"LayerB_FX_Enable=1"}), off);

    const std::vector<float> silenced =
        RenderSaw(folder, {"LayerB_FX_Enable=1", "LayerB_InsertFx1_Bypass=1", "LayerB_InsertFx1_CopyOnBypass=0"});
    ASSERT_EQ(silenced.size(), off.size());
    // The insert fade-in (10 ms time constant) is over well before 0.2 s.
    const std::vector<float> tail(silenced.begin() + long(2 * 0.2 * kRate), silenced.end());
    EXPECT_EQ(Quillon::test::PeakAbs(tail), 0.0f);
}

}  // namespace
