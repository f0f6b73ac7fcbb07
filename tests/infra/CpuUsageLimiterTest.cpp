/*
 * Checks the limiter's load arithmetic with scripted durations, so that the expected percentages
 * can be worked out by hand. Rig plays a block on a FakeClock: it advances the clock between the
 * limiter's start and stop calls, and the limiter turns the differences into costs per voice, per
 * voice start and for the fixed rest. A test then sets the counts in FakeTarget and asks for a
 * decision, a kill count or an affordable voice count. Answers that depend on cost need a block
 * played first, because an unmeasured voice cost takes a path of its own.
 */
#include "infra/CpuUsageLimiter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>

#include "tests/infra/FakeClock.h"

namespace {

using Quillon::PerfLogger;
using Quillon::PerfLoggerConf;
using Quillon::engine::CpuUsageLimiter;
using Quillon::test::FakeClock;

struct FakeTarget : CpuUsageLimiter::Target {
    uint32_t voices = 0, total = 0, dying = 0, pending = 0;
    uint32_t GetVoiceCount() override { return voices; }
    uint32_t GetTotalVoiceCount() override { return total; }
    uint32_t CountDyingVoices() override { return dying; }
    uint32_t GetPendingNoteCount() override { return pending; }
};

// GoogleTest allows just letters, digits and underscores in a parameter name and requires the
// names in a suite to be unique, so two texts that differ only in punctuation would clash.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

constexpr int64_t kUs = 1000;           // ns
constexpr int64_t kPercent = 10 * kUs;  // 1 % of a 1 ms block

// A limiter on a scripted clock for 1 ms blocks (48 samples at 48 kHz), with a
// disabled performance logger of its own.
struct Rig {
    // The limiter is built from the clock, so the clock has to be declared first. Members are
    // destroyed in reverse order, so the limiter also goes before the clock and the target it
    // refers to.
    FakeClock clock;
    FakeTarget target;
    CpuUsageLimiter limiter{clock, std::make_shared<PerfLogger>(PerfLoggerConf{}, nullptr)};

    explicit Rig(float maxCpu) {
        limiter.SetTarget(&target);
        limiter.SetMaxAllowedCpu(maxCpu);
        // Load per nanosecond: 48000 / (48 x 1e9) = 1e-6, so a block of 1,000,000 ns is a load of
        // 1.0.
        limiter.SetScale(48000.0f / (48.0f * 1e9f));
    }
    void VoiceStart(int64_t ns) {
        limiter.BeginVoiceStart();
        clock.Advance(ns);
        limiter.StopMeasure(CpuUsageLimiter::kStartVoice);
    }
    // One block of `full` ns: voice starts of the given costs, then `voices` ns
    // of rendering with `rendered` voices.
    void Block(int64_t full, int64_t voices, uint32_t rendered, std::initializer_list<int64_t> starts = {}) {
        // The divisor for the cost per voice: 20 % of rendering with 4 rendered voices gives 5 %
        // each.
        target.voices = rendered;
        // Also starts the kFullProcess measure, which is why that stage has a stop below but no
        // start of its own.
        limiter.BeginBlock();
        int64_t spent = 0;
        for (int64_t s : starts) {
            VoiceStart(s);
            spent += s;
        }
        limiter.StartMeasure(CpuUsageLimiter::kVoicesProcess);
        clock.Advance(voices);
        limiter.StopMeasure(CpuUsageLimiter::kVoicesProcess);
        // Advances by what is left, so that the whole block lasts `full`. The starts and the
        // rendering together must not exceed `full`, or the clock would run backwards.
        clock.Advance(full - voices - spent);
        limiter.StopMeasure(CpuUsageLimiter::kFullProcess);
    }
};

TEST(CpuUsageLimiter, DisabledNeitherMeasuresNorLimits) {
    // A limit of 0 switches the limiter off: the block below leaves no history, and even 16 voices
    // give the answer 0.
    Rig rig(0.0f);
    EXPECT_FALSE(rig.limiter.IsEnabled());
    rig.Block(900 * kUs, 800 * kUs, 4);
    rig.target.total = 16;
    EXPECT_EQ(rig.limiter.GetStageHistory(CpuUsageLimiter::kFullProcess).Count(), 0u);
    EXPECT_EQ(rig.limiter.Decide(false), 0u);
    EXPECT_EQ(rig.limiter.GetOverloadKillCount(), 0u);
    EXPECT_FALSE(rig.limiter.GetAffordableVoiceCount().valid);
}

TEST(CpuUsageLimiter, FirstNoteWithoutMeasuredVoiceCostWaitsOneBlock) {
    Rig rig(50.0f);
    rig.target.total = 0;
    EXPECT_EQ(rig.limiter.Decide(false), 0u);  // nothing sounds: start
    rig.target.total = 2;
    EXPECT_EQ(rig.limiter.Decide(false), 2u);  // voices sound, cost unknown: queue
    rig.limiter.BeginBlock();
    EXPECT_EQ(rig.limiter.Decide(true), 0u);  // replayed as the block's first start: no check
    rig.VoiceStart(5 * kUs);
    // The block has had its first start, so the exemption is used up. Only a start has been timed,
    // no rendering, so the voice cost is still unknown and the note is queued.
    EXPECT_EQ(rig.limiter.Decide(true), 2u);
    rig.limiter.SetTarget(nullptr);
    EXPECT_EQ(rig.limiter.Decide(false), 0u);
}

// Measured block: 40 % in all, voices 20 % for 4 voices (5 % each), one start
// of 1 %, so the fixed cost is 40 - (20 + 1) = 19 %. With N voices counted the
// decision sums are A = 5N + 19, B = A + 5, C = B + 1, D = C + 1 x starts in block.
struct DecideCase {
    const char* what;
    float limit;
    uint32_t total, pending, dying;
    bool requeued;
    int startsInBlock;
    // 0 starts the note because D fits, 2 queues it because only this block's earlier starts are
    // in the way, 1 means that B fits but C does not, and 3 means that not even B fits.
    uint32_t expected;
};

const DecideCase kDecideCases[] = {
    {"room for all", 50.0f, 4, 0, 0, false, 0, 0},
    {"room without this block's starts", 45.5f, 4, 0, 0, false, 0, 0},
    {"this block's starts tip it: queue", 45.5f, 4, 0, 0, false, 1, 2},
    {"fits only from the next block: limited", 44.5f, 4, 0, 0, false, 0, 1},
    {"no room for one more voice: steal", 43.9f, 4, 0, 0, false, 0, 3},
    {"pending notes count", 49.5f, 4, 1, 0, false, 0, 1},
    {"dying voices do not count", 40.0f, 4, 0, 2, false, 0, 0},
    {"requeued counts neither pending nor dying", 46.0f, 4, 3, 0, true, 1, 2},
    {"not requeued counts pending", 46.0f, 4, 3, 0, false, 1, 3},
    {"requeued first start of the block: no check", 1.0f, 4, 3, 0, true, 0, 0},
    {"more dying than counted voices is no huge count", 50.0f, 1, 0, 5, false, 0, 0},
};

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, MatchesScriptedDurations) {
    const DecideCase& c = GetParam();
    Rig rig(c.limit);
    rig.Block(40 * kPercent, 20 * kPercent, 4, {1 * kPercent});
    // The table's sums rest on these two costs, so a mismatch ends the case here instead of
    // showing up as a wrong decision.
    ASSERT_EQ(rig.limiter.GetVoiceCostHistory().Max(), 5 * kPercent);
    ASSERT_EQ(rig.limiter.GetFixedCostHistory().Max(), 19 * kPercent);

    // Opens a second block, so that the start inside the measured block is not counted in
    // startsInBlock.
    rig.limiter.BeginBlock();
    for (int i = 0; i < c.startsInBlock; ++i)
        rig.VoiceStart(1 * kPercent);
    rig.target.total = c.total;
    rig.target.pending = c.pending;
    rig.target.dying = c.dying;
    EXPECT_EQ(rig.limiter.Decide(c.requeued), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Decide, ::testing::ValuesIn(kDecideCases), CaseName<DecideCase>);

// Block: fixed 20 %, 4 voices of 10 % each; load = 20 + 10 x (4 - dying).
struct KillCase {
    const char* what;
    float limit;
    int64_t full;
    uint32_t dying;
    uint32_t expected;
};

// The tolerance is relative to the limit: 58 x 1.05 = 60.9 covers a load of 60, while 57 x 1.05 =
// 59.85 does not. The count is the excess over the limit itself divided by 10 and rounded up: (60
// - 35) / 10 = 2.5 gives 3. In the row with 110 % the fixed cost is 110 - 40 = 70, not 20, and
// (110 - 98) / 10 gives 2.
const KillCase kKillCases[] = {
    {"under 5 % over the limit", 58.0f, 60 * kPercent, 0, 0},
    {"just over the tolerance: one voice", 57.0f, 60 * kPercent, 0, 1},
    {"enough voices to return to the limit", 35.0f, 60 * kPercent, 0, 3},
    {"never more than are rendered", 10.0f, 60 * kPercent, 0, 4},
    {"dying voices are no load", 35.0f, 60 * kPercent, 2, 1},
    {"above 100 % with a limit near 100", 98.0f, 110 * kPercent, 0, 2},
    {"at the limit", 60.0f, 60 * kPercent, 0, 0},
};

class OverloadKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(OverloadKill, MatchesScriptedDurations) {
    const KillCase& c = GetParam();
    Rig rig(c.limit);
    rig.Block(c.full, 40 * kPercent, 4);
    rig.target.dying = c.dying;
    EXPECT_EQ(rig.limiter.GetOverloadKillCount(), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, OverloadKill, ::testing::ValuesIn(kKillCases), CaseName<KillCase>);

// The start history holds the last three starts, not the starts of three blocks, so a block with
// two starts pushes out older ones faster.
TEST(CpuUsageLimiter, FixedCostSubtractsLargestRecentStartOncePerStart) {
    Rig rig(50.0f);
    rig.Block(500 * kUs, 200 * kUs, 2, {30 * kUs});
    EXPECT_EQ(rig.limiter.GetFixedCostHistory().Last(), 270 * kUs);
    rig.Block(500 * kUs, 200 * kUs, 2, {10 * kUs});  // the 30 us start is still the largest
    EXPECT_EQ(rig.limiter.GetFixedCostHistory().Last(), 270 * kUs);
    rig.Block(500 * kUs, 200 * kUs, 2, {20 * kUs, 10 * kUs});  // history 10, 20, 10: the 30 us start is gone
    EXPECT_EQ(rig.limiter.GetFixedCostHistory().Last(), 500 * kUs - (200 * kUs + 2 * 20 * kUs));
    // The history still holds starts, but it is multiplied by 0 starts: 500 - 200 = 300.
    rig.Block(500 * kUs, 200 * kUs, 2);  // no start in this block
    EXPECT_EQ(rig.limiter.GetFixedCostHistory().Last(), 300 * kUs);
}

TEST(CpuUsageLimiter, AffordableVoicesFromTheLargestRecentCosts) {
    Rig rig(50.0f);
    EXPECT_FALSE(rig.limiter.GetAffordableVoiceCount().valid);   // no voice cost yet
    rig.Block(40 * kPercent, 20 * kPercent, 4, {1 * kPercent});  // voice 5 %, fixed 19 %, start 1 %
    auto a = rig.limiter.GetAffordableVoiceCount();
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.count, 6u);  // floor((50 - (19 + 5)) / 5) + 1
    // Fixed cost plus one voice is 19 + 5 = 24 %, over 20. The result is a valid 0, unlike the
    // invalid one before the first block.
    rig.limiter.SetLimit(20.0f);
    a = rig.limiter.GetAffordableVoiceCount();
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.count, 0u);
}

TEST(CpuUsageLimiter, HistoriesForgetAfterThreeBlocksAndOnClear) {
    Rig rig(50.0f);
    // 80 % over 2 voices is 40 % each; the blocks that follow cost 10 / 2 = 5 % each. The spike is
    // the maximum until a third such block pushes it out.
    rig.Block(90 * kPercent, 80 * kPercent, 2);  // a spike: 40 % per voice
    for (int i = 0; i < 2; ++i)
        rig.Block(20 * kPercent, 10 * kPercent, 2);
    EXPECT_EQ(rig.limiter.GetVoiceCostHistory().Max(), 40 * kPercent);
    rig.Block(20 * kPercent, 10 * kPercent, 2);
    EXPECT_EQ(rig.limiter.GetVoiceCostHistory().Max(), 5 * kPercent);
    EXPECT_EQ(rig.limiter.GetVoiceCostHistory().Count(), 3u);

    rig.limiter.ClearHistories();
    rig.target.total = 2;
    EXPECT_EQ(rig.limiter.Decide(false), 2u);  // back to "no cost measured"
    EXPECT_EQ(rig.limiter.GetStartsInBlock(), 0u);
}

TEST(CpuUsageLimiter, DurationsReachThePerformanceLogger) {
    std::string report;
    PerfLoggerConf conf;
    conf.enabled = true;
    // No periodic reports: the text arrives only through the explicit Report() below.
    conf.reportPeriodMs = 0;
    auto logger = std::make_shared<PerfLogger>(conf, [&](const std::string& text) { report += text; });
    FakeClock clock;
    FakeTarget target;
    CpuUsageLimiter limiter(clock, logger);
    limiter.SetTarget(&target);
    limiter.SetMaxAllowedCpu(50.0f);
    target.voices = 1;
    limiter.BeginBlock();
    limiter.StartMeasure(CpuUsageLimiter::kVoicesProcess);
    clock.Advance(300 * kUs);
    limiter.StopMeasure(CpuUsageLimiter::kVoicesProcess);
    clock.Advance(100 * kUs);
    limiter.StopMeasure(CpuUsageLimiter::kFullProcess);
    limiter.StopMeasure(CpuUsageLimiter::kStartVoice);  // no start stamp: 0, nothing sent
    logger->Report();
    // The full stage spans 300 + 100 us. Names are padded to the longest one, and StartVoice gets
    // no line because no sample of it was sent.
    EXPECT_EQ(report, "FullProcess  | Avg: 400us, Min: 400us, Max: 400us, N: 1.\n"
                      "VoicesProcess| Avg: 300us, Min: 300us, Max: 300us, N: 1.\n\n");
    EXPECT_EQ(limiter.GetStageHistory(CpuUsageLimiter::kStartVoice).Count(), 1u);
    EXPECT_EQ(limiter.GetStageHistory(CpuUsageLimiter::kStartVoice).Last(), 0);
}

}  // namespace
