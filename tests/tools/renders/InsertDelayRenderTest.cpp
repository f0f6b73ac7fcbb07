// The digital delay in layer A's first insert slot through tzhost: the init
// patch's synth part routed into layer A, a 50 ms note, the delay at 300 ms
// (or a synced 1/4 at tzhost's 120 BPM) with "Feedback" 0.5 and the low-pass
// open. Echo times are found by fitting the note itself; levels by its RMS.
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

std::vector<float> RenderLeft(const std::vector<std::string>& settings) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 0.05 69 100\n");
    std::vector<std::string> args = {"--notes", notes, "--rate", std::to_string(int(kRate)), "--seconds", "1.4",
                                     "--quiet", "--out", folder / "render.wav",
                                     // Parts of layer B (where the init patch plays) into layer A.
                                     "--blob-bytes", "LayerPartsRouting=2,3,0,1"};
    AddSettings(args, {"LayerA_Volume=0.669950545", "LayerA_Part1Volume=1", "LayerA_Tuning=0.5",
                                 "LayerA_Filter_Part1Pan=0.5", "LayerA_FX_Enable=1",
                                 "LayerA_InsertFx1_ModuleType=0.7353", "LayerA_InsertFx1_Dry_Wet=0.5",
                                 "LayerA_InsertFx1_Delay_Feedback=0.5", "LayerA_InsertFx1_Delay_LPFreq=1"});
    AddSettings(args, settings);
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    for (size_t i = 0; i + 1 < wav.samples.size(); i += 2)
        left.push_back(wav.samples[i]);
    return left;
}

// Start of the copy of the note's first 50 ms that fits `y` best near `guess`
// (normalised correlation, searched 5 ms either side).
size_t EchoStart(const std::vector<float>& y, size_t guess) {
    const size_t len = size_t(0.05 * kRate);
    const size_t span = size_t(0.005 * kRate);
    double best = -2.0;
    size_t at = guess;
    for (size_t lag = guess - span; lag <= guess + span && lag + len <= y.size(); ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t i = 0; i < len; ++i) {
            xy += double(y[i]) * y[lag + i];
            xx += double(y[i]) * y[i];
            yy += double(y[lag + i]) * y[lag + i];
        }
        const double c = xy / std::sqrt(xx * yy + 1e-30);
        if (c > best) {
            best = c;
            at = lag;
        }
    }
    return at;
}

double RmsDbAt(const std::vector<float>& y, size_t from) {
    const size_t len = size_t(0.05 * kRate);
    return Quillon::test::RmsDb(y.data() + from, len);
}

TEST(InsertDelayRender, EchoesEveryThreeHundredMillisecondsSixDecibelsApart) {
    const std::vector<float> y = RenderLeft({"LayerA_InsertFx1_Delay_DelayTimeMs=0.44906"});  // 300 ms
    ASSERT_GT(y.size(), size_t(1.3 * kRate));
    ASSERT_GT(RmsDbAt(y, 0), -40.0);
    size_t previous = 0;
    double previousDb = RmsDbAt(y, 0);
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(::testing::Message() << "echo " << k);
        const size_t at = EchoStart(y, previous + size_t(0.3 * kRate));
        EXPECT_NEAR(double(at - previous) / kRate * 1000.0, 300.0, 1.0);
        const double db = RmsDbAt(y, at);
        // The first echo comes at the full wet gain (dry and wet both at unity
        // at "Dry_Wet" 0.5); each one after it is "Feedback" 0.5 lower.
        if (k > 1) {
            EXPECT_NEAR(previousDb - db, 6.0, 0.3);
        }
        previous = at;
        previousDb = db;
    }
}

// "Delay_RateType" 1 syncs the time to straight notes; "DelayTimeSynced" has
// nine steps, so 0.34 is step 3, a quarter note: 0.5 s at 120 BPM.
TEST(InsertDelayRender, SyncedQuarterNoteAtTheHostTempo) {
    const std::vector<float> y =
        RenderLeft({"LayerA_InsertFx1_Delay_RateType=0.375", "LayerA_InsertFx1_Delay_DelayTimeSynced=0.34"});
    ASSERT_GT(y.size(), size_t(1.3 * kRate));
    const size_t first = EchoStart(y, size_t(0.5 * kRate));
    EXPECT_NEAR(double(first) / kRate * 1000.0, 500.0, 1.0);
    EXPECT_NEAR(RmsDbAt(y, 0) - RmsDbAt(y, first), 0.0, 0.5);
}

}  // namespace
