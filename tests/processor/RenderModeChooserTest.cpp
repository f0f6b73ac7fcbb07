// The per-block choice between rendering the voices as jobs and in turn, from
// the measured cost of both.
#include <gtest/gtest.h>

#include "processor/RenderModeChooser.h"

namespace {

using Quillon::engine::RenderModeChooser;

// Runs `blocks` blocks of `voices` voices whose rendering costs `single` ns
// per voice in turn and `jobs` ns per voice as jobs, times `switchFactor` in
// the first block after a change of mode and times `slowdown`(block) when
// given (blocks that other work made slower in either mode); the number
// rendered as jobs.
uint32_t Blocks(RenderModeChooser& c, uint32_t blocks, uint32_t voices, double single, double jobs,
                double switchFactor = 1.0, double (*slowdown)(uint32_t block) = nullptr) {
    uint32_t jobBlocks = 0;
    bool last = false;
    for (uint32_t b = 0; b < blocks; ++b) {
        const bool asJobs = c.Choose(true, voices);
        jobBlocks += asJobs ? 1 : 0;
        const double factor = (asJobs != last ? switchFactor : 1.0) * (slowdown ? slowdown(b) : 1.0);
        c.Report((asJobs ? jobs : single) * factor * voices, voices);
        last = asJobs;
    }
    return jobBlocks;
}

TEST(RenderModeChooser, HeavyBlocksGoToJobsWhenTheyMeasureCheaper) {
    RenderModeChooser c;
    const uint32_t jobBlocks = Blocks(c, 640, 16, 20000.0, 6000.0);
    EXPECT_GT(jobBlocks, 580u) << "jobs once measured, the other mode tried for a few blocks now and then";
    EXPECT_LT(jobBlocks, 640u);
    EXPECT_NEAR(c.GetSingleCost(), 20000.0, 1.0);
    EXPECT_NEAR(c.GetJobsCost(), 6000.0, 1.0);
}

// A change of mode costs its first block several times the mode's cost
// (workers waking, voice state moving between caches); that block does not
// count, so jobs that are cheaper once running are still chosen.
TEST(RenderModeChooser, TheBlockAfterAChangeOfModeIsNotMeasured) {
    RenderModeChooser c;
    EXPECT_GT(Blocks(c, 640, 16, 20000.0, 6000.0, 5.0), 580u);
    EXPECT_NEAR(c.GetJobsCost(), 6000.0, 1.0);
}

TEST(RenderModeChooser, JobsThatCostMoreAreOnlyTriedNowAndThen) {
    RenderModeChooser c;
    const uint32_t jobBlocks = Blocks(c, 640, 16, 8000.0, 9000.0);  // 128 us a block in turn
    EXPECT_LE(jobBlocks, (640u / RenderModeChooser::kJobsProbeInterval + 1) * RenderModeChooser::kProbeBlocks);
    EXPECT_GE(jobBlocks, RenderModeChooser::kProbeBlocks);
}

TEST(RenderModeChooser, LightBlocksAndSingleVoicesNeverTryJobs) {
    RenderModeChooser c;
    EXPECT_EQ(Blocks(c, 640, 16, 3000.0, 100.0), 0u) << "48 us a block: below the floor";
    EXPECT_EQ(Blocks(c, 640, 1, 90000.0, 100.0), 0u) << "one voice";
    EXPECT_FALSE(c.Choose(false, 16)) << "multicore off";
}

TEST(RenderModeChooser, FollowsACostThatChanges) {
    RenderModeChooser c;
    Blocks(c, 640, 16, 20000.0, 6000.0);
    EXPECT_LE(Blocks(c, 640, 16, 20000.0, 30000.0),
              (640u / RenderModeChooser::kJobsProbeInterval + 1) * RenderModeChooser::kProbeBlocks + 16)
        << "back to one thread once jobs turned dearer";
    const uint32_t blocks = 2 * RenderModeChooser::kLongestJobsProbeInterval;
    EXPECT_GT(Blocks(c, blocks, 16, 20000.0, 6000.0), blocks / 2) << "and to jobs again at the next try";
}

// Jobs that lose try after try are tried less and less often, so their tries
// cost a patch they do not pay for next to nothing; a patch that grows heavier
// gets its next try soon.
TEST(RenderModeChooser, JobsThatKeepLosingAreTriedLessAndLessOften) {
    constexpr uint32_t kBlocks = 16384;
    RenderModeChooser c;
    const uint32_t jobBlocks = Blocks(c, kBlocks, 16, 8000.0, 12000.0);
    const uint32_t regularTries = kBlocks / RenderModeChooser::kJobsProbeInterval;
    EXPECT_LE(jobBlocks, 16u * RenderModeChooser::kProbeBlocks)
        << "against " << regularTries << " tries at the shortest interval";
    EXPECT_GE(jobBlocks, (kBlocks / RenderModeChooser::kLongestJobsProbeInterval) * RenderModeChooser::kProbeBlocks)
        << "still tried now and then";
    EXPECT_GT(Blocks(c, 2 * RenderModeChooser::kJobsProbeInterval, 16, 40000.0, 6000.0),
              RenderModeChooser::kJobsProbeInterval / 2)
        << "a one-thread cost that grew by half tries jobs at the shortest interval again";
}

// A light patch whose blocks are now and then preempted for many times their
// cost (every 50th block takes 40 times as long) stays on one thread.
TEST(RenderModeChooser, PreemptedBlocksDoNotSendALightPatchToJobs) {
    RenderModeChooser c;
    const auto preempted = [](uint32_t b) { return b % 50 == 49 ? 40.0 : 1.0; };
    EXPECT_EQ(Blocks(c, 2000, 16, 2000.0, 2000.0, 1.0, preempted), 0u) << "32 us a block, below the floor";
}

// A patch whose blocks are now and then several times slower for a few
// blocks in a row (caches that other plug-ins or an idle pause emptied: here
// the first four of every 128 take three times as long, the stream's first
// blocks among them) stays on one thread when jobs cost it half as much
// again: the slow blocks hit jobs as well. The chooser used to take its first
// cost from the stream's first cold block, and to follow every slow run up.
TEST(RenderModeChooser, RunsOfSlowBlocksDoNotSendAPatchToDearerJobs) {
    RenderModeChooser c;
    const auto coldRuns = [](uint32_t b) { return b % 128 < 4 ? 3.0 : 1.0; };
    // 64 us a block in turn: below the floor, but not after a few slow blocks.
    EXPECT_LE(Blocks(c, 4096, 16, 4000.0, 6000.0, 2.0, coldRuns), 4096u / 20) << "no more than tries";
}

// Workers woken for a job block: one per 20 us of one-thread work beyond the
// audio thread's share, at most one fewer than the voices and the pool.
TEST(RenderModeChooser, WakesWorkersByTheBlocksCost) {
    const struct {
        double single;  // ns per voice in turn
        uint32_t voices;
        uint32_t workers;
    } cases[] = {{3500.0, 16, 1}, {4000.0, 16, 2}, {5000.0, 16, 3}, {40000.0, 16, 3},
                 {14000.0, 3, 1}, {40000.0, 3, 2}, {90000.0, 2, 1}};
    for (const auto& c : cases) {
        RenderModeChooser chooser;
        Blocks(chooser, RenderModeChooser::kSettleBlocks + 1, c.voices, c.single, c.single);  // one measured block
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
