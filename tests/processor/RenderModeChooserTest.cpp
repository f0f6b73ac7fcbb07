// The per-block choice between rendering the voices as jobs and in turn, from
// the measured cost of both.
#include <gtest/gtest.h>

#include "processor/RenderModeChooser.h"

namespace {

using Quillon::engine::RenderModeChooser;

// Runs `blocks` blocks of `voices` voices whose rendering costs `single` ns
// per voice in turn and `jobs` ns per voice as jobs; the number rendered as jobs.
uint32_t Blocks(RenderModeChooser& c, uint32_t blocks, uint32_t voices, double single, double jobs) {
    uint32_t jobBlocks = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const bool asJobs = c.Choose(true, voices);
        jobBlocks += asJobs ? 1 : 0;
        c.Report((asJobs ? jobs : single) * voices, voices);
    }
    return jobBlocks;
}

TEST(RenderModeChooser, HeavyBlocksGoToJobsWhenTheyMeasureCheaper) {
    RenderModeChooser c;
    const uint32_t jobBlocks = Blocks(c, 640, 16, 20000.0, 6000.0);
    EXPECT_GT(jobBlocks, 600u) << "jobs once measured, the other mode tried once in 64 blocks";
    EXPECT_LT(jobBlocks, 640u);
    EXPECT_NEAR(c.GetSingleCost(), 20000.0, 1.0);
    EXPECT_NEAR(c.GetJobsCost(), 6000.0, 1.0);
}

TEST(RenderModeChooser, JobsThatCostMoreAreOnlyTriedNowAndThen) {
    RenderModeChooser c;
    const uint32_t jobBlocks = Blocks(c, 640, 16, 8000.0, 9000.0);  // 128 us a block in turn
    EXPECT_LE(jobBlocks, 640u / RenderModeChooser::kProbeInterval + 1);
    EXPECT_GE(jobBlocks, 1u);
}

TEST(RenderModeChooser, LightBlocksAndSingleVoicesNeverTryJobs) {
    RenderModeChooser c;
    EXPECT_EQ(Blocks(c, 640, 16, 5000.0, 100.0), 0u) << "80 us a block: below the floor";
    EXPECT_EQ(Blocks(c, 640, 1, 90000.0, 100.0), 0u) << "one voice";
    EXPECT_FALSE(c.Choose(false, 16)) << "multicore off";
}

TEST(RenderModeChooser, FollowsACostThatChanges) {
    RenderModeChooser c;
    Blocks(c, 640, 16, 20000.0, 6000.0);
    EXPECT_LE(Blocks(c, 640, 16, 20000.0, 30000.0), 640u / RenderModeChooser::kProbeInterval + 16)
        << "back to one thread once jobs turned dearer";
    EXPECT_GT(Blocks(c, 640, 16, 20000.0, 6000.0), 400u) << "and to jobs again within a few tries";
}

// Workers woken for a job block: one per 25 us of one-thread work beyond the
// audio thread's share, at most one fewer than the voices and the pool.
TEST(RenderModeChooser, WakesWorkersByTheBlocksCost) {
    const struct {
        double single;  // ns per voice in turn
        uint32_t voices;
        uint32_t workers;
    } cases[] = {{3500.0, 16, 1}, {5000.0, 16, 2}, {6500.0, 16, 3}, {40000.0, 16, 3},
                 {20000.0, 3, 1}, {40000.0, 3, 2}, {90000.0, 2, 1}};
    for (const auto& c : cases) {
        RenderModeChooser chooser;
        Blocks(chooser, 1, c.voices, c.single, c.single);
        EXPECT_EQ(chooser.Workers(c.voices, 3), c.workers) << c.single << " ns x " << c.voices;
    }
    RenderModeChooser forced;
    forced.SetAlwaysJobs(true);
    EXPECT_EQ(forced.Workers(16, 3), 3u) << "forced jobs wake every worker";
}

TEST(RenderModeChooser, AlwaysJobsTakesEveryAllowedBlock) {
    RenderModeChooser c;
    c.SetAlwaysJobs(true);
    EXPECT_EQ(Blocks(c, 100, 2, 10.0, 1e6), 100u);
    EXPECT_FALSE(c.Choose(true, 1));
    EXPECT_FALSE(c.Choose(false, 16));
}

}  // namespace
