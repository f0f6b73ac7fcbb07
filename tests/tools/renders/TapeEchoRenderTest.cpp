// The tape echo in an insert slot through tzhost: after a short note the first
// echo arrives at the set 300 ms (wow and drift included) and each repeat is
// quieter than the one before. The default preset plays layer B.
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

// First frame in [from, to) whose magnitude reaches half the window's peak.
size_t Onset(const std::vector<float>& x, size_t from, size_t to, float* peakOut = nullptr) {
    to = std::min(to, x.size());
    float peak = 0.0f;
    for (size_t i = from; i < to; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    if (peakOut)
        *peakOut = peak;
    for (size_t i = from; i < to; ++i)
        if (std::fabs(x[i]) >= 0.5f * peak)
            return i;
    return to;
}

TEST(TapeEchoRender, FirstEchoAtTheSetTimeAndRepeatsFade) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 0.05 69 100\n");
    const HostRun run = RunTzhost({"--notes", notes, "--seconds", "1.3", "--seed", "7", "--quiet", "--out",
                                   folder / "render.wav", "--set", "LayerB_FX_Enable=1", "--set",
                                   "LayerB_InsertFx1_ModuleType=0.8529", "--set", "LayerB_InsertFx1_Dry_Wet=0.5",
                                   "--set", "LayerB_InsertFx1_TapeEcho_DelayTime=0.6641", "--set",
                                   "LayerB_InsertFx1_TapeEcho_DelayTimeFine=0.5", "--set",
                                   "LayerB_InsertFx1_TapeEcho_Intensity=0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    for (size_t i = 0; i < wav.samples.size(); i += 2)
        left.push_back(wav.samples[i]);
    ASSERT_GT(left.size(), size_t(1.25 * kRate));

    const auto at = [](double seconds) { return size_t(seconds * kRate); };
    float dryPeak = 0.0f;
    const size_t dry = Onset(left, 0, at(0.2), &dryPeak);
    ASSERT_GT(dryPeak, 0.01f);
    float previous = dryPeak;
    for (int repeat = 1; repeat <= 4; ++repeat) {
        float peak = 0.0f;
        const size_t echo = Onset(left, at(0.3 * repeat - 0.05), at(0.3 * repeat + 0.2), &peak);
        if (repeat == 1) {
            EXPECT_NEAR((double(echo) - double(dry)) / kRate, 0.3, 0.002);
        }
        EXPECT_GT(peak, 1e-4f) << "repeat " << repeat;
        EXPECT_LT(peak, previous) << "repeat " << repeat;
        previous = peak;
    }
}

}  // namespace
