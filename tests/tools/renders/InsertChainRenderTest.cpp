// The insert chain through tzhost with the plain saw patch, whose synth part
// plays in layer B: with the layer's inserts switched on, empty slots render
// the same samples as inserts off; slot 1 bypassed without copy silences the
// layer once its insert fade-in is over.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::AddSettings;
using Quillon::test::HostRun;
using Quillon::test::JsonNumber;
using Quillon::test::LinesWith;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;

// The saw held from 0 to `seconds` - 0.2 s, rendered for `seconds`; `noteLines`
// are added to the note list, `extra` to the command line, and standard output
// goes to `printed` when given.
std::vector<float> RenderSaw(const TempFolder& folder, const std::vector<std::string>& settings, int note = 69,
                             int seconds = 1, const std::string& noteLines = "",
                             const std::vector<std::string>& extra = {}, std::string* printed = nullptr) {
    const std::string notes = folder.Write(
        "notes.txt", "0 " + std::to_string(seconds - 0.2) + " " + std::to_string(note) + " 100\n" + noteLines);
    std::vector<std::string> args = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--rate",
                                     std::to_string(int(kRate)), "--seconds", std::to_string(seconds), "--quiet", "--out",
                                     folder / "render.wav"};
    AddSettings(args, settings);
    args.insert(args.end(), extra.begin(), extra.end());
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (printed)
        *printed = run.out;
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

// Slot 1 on the equaliser: "Cutoff3" at 1 kHz, "Gain3" +15 dB, the other
// gains 0 dB. Note 83 (987.77 Hz, inside band 3's wide bell) comes out 15 dB
// louder with "Dry_Wet" 1 (the gains in full) than with 0 (every gain 0 dB).
TEST(InsertChainRender, EqualiserBandThreeLiftsItsToneByFifteenDecibels) {
    // Band 3's cutoff: exponential (curve 6) over 40..20000 Hz.
    const double cutoff = std::log(1.0 + (1000.0 - 40.0) / 19960.0 * (std::exp(6.0) - 1.0)) / 6.0;
    std::vector<std::string> settings = {"LayerB_FX_Enable=1", "LayerB_InsertFx1_ModuleType=0.1471",
                                         "LayerB_InsertFx1_ParamEq_Cutoff3=" + std::to_string(cutoff),
                                         "LayerB_InsertFx1_ParamEq_Gain3=1"};
    for (const char* band : {"1", "2", "4", "5"})
        settings.push_back(std::string("LayerB_InsertFx1_ParamEq_Gain") + band + "=0.5");
    const auto tone = [&](const char* dryWet) {
        TempFolder folder;
        std::vector<std::string> s = settings;
        s.push_back(std::string("LayerB_InsertFx1_Dry_Wet=") + dryWet);
        const std::vector<float> stereo = RenderSaw(folder, s, 83);
        std::vector<float> left;
        for (size_t i = size_t(2 * 0.2 * kRate); i + 1 < size_t(2 * 0.7 * kRate); i += 2)
            left.push_back(stereo[i]);
        return Quillon::test::ToneMagnitude(left.data(), left.size(), kRate, 987.7666);
    };
    const double wet = tone("1");
    const double dry = tone("0");
    ASSERT_GT(dry, 0.0);
    EXPECT_NEAR(20.0 * std::log10(wet / dry), 15.0, 0.5);
}

// Slot 1 on the compressor: threshold 0 dB, ratio 4, fastest attack, slowest
// release, unity output gain. The insert lifts the level 20 dB before the
// detector (and lowers it again after), so a sustained saw of peak P dBFS
// comes out 0.75 (P + 20) dB quieter than with "Dry_Wet" 0. The synth part
// plays 12 dB hotter than in the patch (P about -7.5 dBFS), and
// "MasterVolume" is set so that the layer's output reaches the file at unity
// gain (-20 dB on the knob against the output stage's +20 dB), so P is the
// file's peak once the note has settled.
//
// The meter is read after the render; the library publishes the tree's values
// in turn, a few per block, so those renders last long enough for a full turn.
TEST(InsertChainRender, CompressorReducesASustainedSawByItsStaticCurveAndMetersIt) {
    // -20 dB on the exponential (curve -2) -70..12 dB knob.
    const double unity = -std::log1p(50.0 / 82.0 * std::expm1(-2.0)) / 2.0;
    const std::string meter = "LayerB_InsertFx1_Compressor_OutGainReduction";
    const std::vector<std::string> settings = {"MasterVolume=" + std::to_string(unity),
                                               "Synth1_Volume=1",
                                               "LayerB_FX_Enable=1",
                                               "LayerB_InsertFx1_ModuleType=0.2059",
                                               "LayerB_InsertFx1_Compressor_Threshold=0.75",
                                               "LayerB_InsertFx1_Compressor_Ratio=0.6119",
                                               "LayerB_InsertFx1_Compressor_Attack=0",
                                               "LayerB_InsertFx1_Compressor_Release=1",
                                               "LayerB_InsertFx1_Compressor_OutputGain=0.5"};
    const auto render = [&](const char* dryWet, int seconds, std::string* printed, const std::string& noteLines = "") {
        TempFolder folder;
        std::vector<std::string> s = settings;
        s.push_back(std::string("LayerB_InsertFx1_Dry_Wet=") + dryWet);
        const std::vector<float> stereo = RenderSaw(folder, s, 57, seconds, noteLines, {"--print", meter}, printed);
        const std::vector<float> steady(stereo.begin() + long(2 * 0.3 * kRate), stereo.begin() + long(2 * 0.7 * kRate));
        return 20.0 * std::log10(double(Quillon::test::PeakAbs(steady)));
    };
    std::string out;
    const double dry = render("0", 1, &out);
    const double wet = render("1", 4, &out);
    ASSERT_GT(dry, -12.0);
    EXPECT_NEAR(dry - wet, 0.75 * (dry + 20.0), 0.5) << "P " << dry << " dBFS";
    const auto playing = LinesWith(out, meter);
    ASSERT_EQ(playing.size(), 1u) << out;
    EXPECT_GT(JsonNumber(playing[0], "value"), 0.2);  // about 9 dB of reduction

    render("1", 4, &out, "0.75 set LayerB_InsertFx1_Bypass 1\n");
    const auto bypassed = LinesWith(out, meter);
    ASSERT_EQ(bypassed.size(), 1u) << out;
    EXPECT_EQ(JsonNumber(bypassed[0], "value"), 0.0);
}

// The chorus and the flanger in slot 1, in the sounding layer B and in layer
// A (silent in this patch, where the slot must still run clean): the flanger
// with its chorus's "Voices" at the top of its 1..8 steps renders finite
// sound (half wet, full feedback), and the chorus at "DryWet" 0 renders the empty slot's samples bit for
// bit. Module types: 0.9118 the flanger, 0.3824 the chorus; 17267 and 17013
// are layer A's flanger "Voices" and chorus "DryWet".
TEST(InsertChainRender, FlangerAtEightVoicesIsFiniteAndADryChorusIsTheEmptySlot) {
    TempFolder folder;
    for (const std::string l : {"LayerA", "LayerB"}) {
        const std::vector<float> empty = RenderSaw(folder, {l + "_FX_Enable=1", l + "_InsertFx1_ModuleType=0"});
        ASSERT_FALSE(empty.empty());
        const std::string voices = l == "LayerA" ? "17267=1" : l + "_InsertFx1_Flanger_Chorus_Voices=1";
        const std::vector<float> flanged =
            RenderSaw(folder, {l + "_FX_Enable=1", l + "_InsertFx1_ModuleType=0.9118", voices,
                               l + "_InsertFx1_Flanger_Chorus_DryWet=0.5", l + "_InsertFx1_Flanger_MinDelay=0.2",
                               l + "_InsertFx1_Flanger_DepthFlanger=0.3", l + "_InsertFx1_Flanger_Chorus_Feedback=1"});
        ASSERT_EQ(flanged.size(), empty.size());
        for (float v : flanged)
            ASSERT_TRUE(std::isfinite(v)) << l;
        if (l == "LayerB") {
            EXPECT_NE(flanged, empty) << "the flanger changes the sounding layer";
        }
        const std::string dryWet = l == "LayerA" ? "17013=0" : l + "_InsertFx1_Chorus_DryWet=0";
        EXPECT_EQ(RenderSaw(folder, {l + "_FX_Enable=1", l + "_InsertFx1_ModuleType=0.3824", dryWet}), empty) << l;
    }
}

}  // namespace
