// The chorus and the flanger in a layer's insert slot through tzhost, with the
// plain saw patch (its synth part plays in layer B) and the same settings in
// layer A: the flanger with its chorus's "Voices" at the top of its 1..8 steps
// renders finite sound, and the chorus fully dry renders the empty slot's
// samples bit for bit.
#include <gtest/gtest.h>

#include <cmath>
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

std::vector<float> Render(const TempFolder& folder, const std::vector<std::string>& settings) {
    const std::string notes = folder.Write("notes.txt", "0 0.6 57 100\n0.2 0.5 64 90\n");
    std::vector<std::string> args = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes,
                                     "--seconds", "1", "--seed", "5", "--quiet", "--out", folder / "render.wav"};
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

// Module types: 0.9118 selects the flanger, 0.3824 the chorus.
TEST(ModulationInsertRender, FlangerAtEightVoicesIsFiniteAndADryChorusIsTheEmptySlot) {
    TempFolder folder;
    for (const char* layer : {"LayerA", "LayerB"}) {
        const std::string l = layer;
        const std::vector<float> empty = Render(folder, {l + "_FX_Enable=1", l + "_InsertFx1_ModuleType=0"});
        ASSERT_FALSE(empty.empty());

        // Id 17267 is layer A's "Voices" of the flanger's chorus.
        const std::string voices = l == "LayerA" ? "17267=1" : l + "_InsertFx1_Flanger_Chorus_Voices=1";
        const std::vector<float> flanged =
            Render(folder, {l + "_FX_Enable=1", l + "_InsertFx1_ModuleType=0.9118", voices});
        ASSERT_EQ(flanged.size(), empty.size());
        for (float v : flanged)
            ASSERT_TRUE(std::isfinite(v)) << layer;
        if (l == "LayerB") {
            EXPECT_NE(flanged, empty) << "the flanger changes the sounding layer";
        }

        const std::string dryWet = l == "LayerA" ? "17013=0" : l + "_InsertFx1_Chorus_DryWet=0";
        EXPECT_EQ(Render(folder, {l + "_FX_Enable=1", l + "_InsertFx1_ModuleType=0.3824", dryWet}), empty) << layer;
    }
}

}  // namespace
