// The insert distortion in layer A's first slot through tzhost: the init
// patch's synth part routed into layer A and set to a sine (a held A3 whose
// voice peaks near -20 dBFS), the slot fully wet.
// - Waveshaper type: its harmonics rise by at least 20 dB from "Drive" 0 to 1.
// - Overdrive type at full "OutputGain": "AutoGain" lowers the output by
//   exactly 12 dB.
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
constexpr double kFundamental = 220.0;  // A3

// The left channel from 0.5 s to 0.9 s of the held note.
std::vector<float> RenderSteadyLeft(const std::vector<std::string>& settings) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 1.0 57 100\n");
    std::vector<std::string> args = {"--notes", notes, "--rate", std::to_string(int(kRate)), "--seconds", "1.0",
                                     "--quiet", "--out", folder / "render.wav",
                                     // Parts of layer B (where the init patch plays) into layer A.
                                     "--blob-bytes", "LayerPartsRouting=2,3,0,1"};
    AddSettings(args, {"LayerA_Volume=0.669950545", "LayerA_Part1Volume=1", "LayerA_Tuning=0.5",
                          "LayerA_Filter_Part1Pan=0.5", "Synth1_Engine_VA3Osc_Osc1Wave=0", "LayerA_FX_Enable=1",
                          "LayerA_InsertFx1_ModuleType=0.2647", "LayerA_InsertFx1_Dry_Wet=1"});
    AddSettings(args, settings);
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    for (size_t i = size_t(0.5 * kRate) * 2; i + 1 < wav.samples.size() && i < size_t(0.9 * kRate) * 2; i += 2)
        left.push_back(wav.samples[i]);
    return left;
}

double Db(double x) { return 20.0 * std::log10(std::max(x, 1e-15)); }

// Energy of harmonics 2..10, in dB.
double HarmonicsDb(const std::vector<float>& x) {
    double energy = 0.0;
    for (int k = 2; k <= 10; ++k) {
        const double m = Quillon::test::ToneMagnitude(x.data(), x.size(), kRate, k * kFundamental);
        energy += m * m;
    }
    return 10.0 * std::log10(energy + 1e-30);
}

TEST(DistortionRender, WaveshaperDriveRaisesTheHarmonics) {
    // The voice itself (the slot's dry share only).
    const std::vector<float> dry = RenderSteadyLeft({"LayerA_InsertFx1_Dry_Wet=0"});
    ASSERT_FALSE(dry.empty());
    EXPECT_NEAR(Db(Quillon::test::PeakAbs(dry)), -22.0, 4.0);
    const auto driven = [](const char* drive) {
        return HarmonicsDb(RenderSteadyLeft({"LayerA_InsertFx1_Disto_Type=0.21875", drive}));
    };
    const double clean = driven("LayerA_InsertFx1_Disto_Drive=0");
    const double hot = driven("LayerA_InsertFx1_Disto_Drive=1");
    EXPECT_GT(hot, clean + 20.0) << clean << " -> " << hot;
}

TEST(DistortionRender, OverdriveAutoGainCutsTwelveDecibels) {
    const auto rms = [](const char* autoGain) {
        const std::vector<float> x = RenderSteadyLeft(
            {"LayerA_InsertFx1_Disto_Type=0", "LayerA_InsertFx1_Disto_OutputGain=1", autoGain});
        return Quillon::test::RmsDb(x);
    };
    const double full = rms("LayerA_InsertFx1_Disto_AutoGain=0");
    EXPECT_GT(full, -40.0);
    EXPECT_NEAR(full - rms("LayerA_InsertFx1_Disto_AutoGain=1"), 12.0, 0.05);
}

}  // namespace
