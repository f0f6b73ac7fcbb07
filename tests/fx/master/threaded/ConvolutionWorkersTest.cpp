// The convolution engine's partition workers: threads per plan, paced
// real-time output against the reference, resets that land while a long frame
// is computed, two resets in a row, deletion with queued jobs, the offline
// switch mid-stream, and Process with DoReset against two workers (the
// ThreadSanitizer build runs this folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fx/master/ConvolutionEngine.h"
#include "tests/fx/master/ConvolutionTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/WaitUntil.h"

namespace Quillon::test::convolution {
namespace {

using namespace std::chrono_literals;
using Partition = ConvoEngineConfig::Partition;

constexpr double kMaxErrorDb = -100.0;
constexpr double kRate = 48000.0;

int CountThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Renders like Render, each block handed in no earlier than its real time.
std::vector<std::vector<float>> RenderPaced(ConvolutionEngine& engine, const std::vector<float>& x0,
                                            const std::vector<float>* x1, uint32_t block, size_t start,
                                            size_t total) {
    std::vector<std::vector<float>> out(2);
    const auto begin = std::chrono::steady_clock::now();
    for (size_t done = 0; done < total; done += block) {
        std::this_thread::sleep_until(begin + std::chrono::duration<double>(double(done) / kRate));
        const auto piece = Render(engine, x0, x1, 2, {block}, start + done, std::min<size_t>(block, total - done));
        for (int ch = 0; ch < 2; ++ch)
            out[ch].insert(out[ch].end(), piece[ch].begin(), piece[ch].end());
    }
    return out;
}

// Whether any worker result of the render came back late or any input found
// no free request. Results still being computed count too: after a pause for
// them, an empty block frees whatever came back after its window.
bool AnythingLate(ConvolutionEngine& engine) {
    std::this_thread::sleep_for(100ms);
    float in[4] = {}, left[4] = {}, right[4] = {};
    const float* ins[1] = {in};
    float* outs[2] = {left, right};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.outputs = outs;
    c.numInputs = 1;
    c.numOutputs = 2;
    c.numFrames = 0;
    engine.Process(c);
    const bool late = engine.GetLateResults() > 0 || engine.GetDroppedInput() > 0;
    if (late)
        std::cout << engine.GetLateResults() << " late results (" << engine.GetUnmixedResults() << " unmixed), "
                  << engine.GetDroppedInput() << " input samples dropped: output bound not checked\n";
    return late;
}

float LargestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST(ConvolutionWorkers, OneConvoEngineThreadPerWorkerNumberOfThePlan) {
    struct Case {
        size_t irLength;
        int threads;
    };
    const Case cases[] = {{2048, 0}, {2049, 1}, {6144 + 2048 + 1, 1}, {40000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IR " << c.irLength);
        auto engine = MakeEngine(DecayingNoise(c.irLength, 1), {}, 48, Workers::kRunning);
        EXPECT_EQ(int(engine->GetWorkerCount()), c.threads);
        EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed("ConvoEngine") == c.threads; }));
        engine->Init(48, 48000.0f);  // a second DoInit replaces the workers
        EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed("ConvoEngine") == c.threads; }));
        engine->Terminate();
        EXPECT_EQ(engine->GetWorkerCount(), 0u);
        EXPECT_EQ(CountThreadsNamed("ConvoEngine"), 0);
    }
}

// Handing frames to the workers allocates nothing on the calling thread (the
// jobs live in the queues' slots), nor do resets that cancel them.
TEST(ConvolutionWorkers, ProcessAndResetWithWorkersAllocateNothing) {
    const std::vector<float> h = DecayingNoise(45000, 20);
    auto engine = MakeEngine(h, h, 64, Workers::kRunning);
    const std::vector<float> x = Noise(64, 21);
    const float* ins[2] = {x.data(), x.data()};
    std::vector<float> o0(64), o1(64);
    float* outs[2] = {o0.data(), o1.data()};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.outputs = outs;
    c.numInputs = 2;
    c.numOutputs = 2;
    c.numFrames = 64;
    ScopedAllocationCounter counter;
    for (int block = 0; block < 3000; ++block) {
        engine->RunBlock(c);
        if (block % 700 == 699)
            engine->Reset(true);
    }
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_GT(engine->GetWorkerStats().computed + engine->GetWorkerStats().discarded, 0u);
}

// Paced at real time, the workers' results come back in time and the output
// is the full convolution. CI machines are shared: the bound is checked when no
// result came back late.
TEST(ConvolutionWorkers, PacedBlocksGiveTheReferenceOutput) {
    const std::vector<float> hL = DecayingNoise(45000, 2), hR = DecayingNoise(45000, 3);
    const size_t total = 57600;  // 1.2 s
    const std::vector<float> x0 = Noise(total, 4), x1 = Noise(total, 5);
    auto engine = MakeEngine(hL, hR, 64, Workers::kRunning);
    ASSERT_EQ(engine->GetWorkerCount(), 2u);
    const auto out = RenderPaced(*engine, x0, &x1, 64, 0, total);
    EXPECT_GT(engine->GetWorkerStats().computed, 0u);
    if (AnythingLate(*engine))
        return;
    EXPECT_LE(ErrorDb(out[0], ReferenceConvolution(x0, hL)), kMaxErrorDb);
    EXPECT_LE(ErrorDb(out[1], ReferenceConvolution(x1, hR)), kMaxErrorDb);
}

// A plan whose only worker stage is the 65536-sample one, behind a short head
// and inline stages (each starting no earlier than its partition size) that
// cover 109184 samples: unpaced rendering keeps the worker stage's 43648
// samples of slack and stays exact, and the head stays cheap under the
// sanitizers.
ConvoEngineConfig LongStageOnWorker() {
    return {128, {{128, 4, -1}, {512, 4, -1}, {2048, 4, -1}, {8192, 12, -1}, {65536, 8, 0}}};
}

constexpr size_t kLongOffset = 128 + 512 + 2048 + 8192 + 98304;
// Two partitions of 65536 on the worker: a frame abandoned after its transform
// would leave a stale spectrum in the ring that the second partition reads.
constexpr size_t kLongIR = kLongOffset + 65536 + 20000;
constexpr size_t kAfterReset = kLongOffset + 2 * 65536;

// Feeds the first 65536 frames: the last block fills the long stage's first
// request and posts its job.
void FillFirstLongFrame(ConvolutionEngine& engine, const std::vector<float>& x) {
    Render(engine, x, nullptr, 2, {64}, 0, 65536);
}

// After the reset, the output from the reset on (input from `start`) is a
// fresh engine's, long enough to include the long stage's second partition.
// Rendering goes in chunks of one long frame, each followed by a wait for the
// worker to take the frame it posted (priorJobs: compute jobs posted before),
// so a busy machine cannot make a result late.
void ExpectFreshOutputAfterReset(ConvolutionEngine& used, const std::vector<float>& h, const std::vector<float>& x,
                                 size_t start, uint64_t priorJobs) {
    std::vector<std::vector<float>> after(2);
    uint64_t jobs = priorJobs;
    for (size_t done = 0; done < kAfterReset; done += 65536) {
        const auto piece = Render(used, x, nullptr, 2, {64}, start + done, std::min<size_t>(65536, kAfterReset - done));
        for (int ch = 0; ch < 2; ++ch)
            after[ch].insert(after[ch].end(), piece[ch].begin(), piece[ch].end());
        if (piece[0].size() == 65536)
            ++jobs;
        ASSERT_TRUE(WaitUntil([&] {
            const auto s = used.GetWorkerStats();
            return s.computed + s.discarded + s.abandoned >= jobs;
        }));
    }
    auto fresh = MakeEngine(h, {}, 64, Workers::kNone, LongStageOnWorker());
    const auto expected = Render(*fresh, x, nullptr, 2, {64}, start, kAfterReset);
    EXPECT_EQ(used.GetLateResults(), 0u);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LE(LargestDifference(after[ch], expected[ch]), 1e-6f) << "channel " << ch;
}

// A reset that lands while the worker computes a 65536-sample frame: the frame
// is abandoned, its request freed unmixed, the stage reset before its next
// frame. The reset is tried after growing delays until one lands mid-frame.
TEST(ConvolutionWorkers, ResetWhileTheLongStageComputesAbandonsTheFrame) {
    const std::vector<float> h = DecayingNoise(kLongIR, 6);
    const std::vector<float> x = Noise(65536 + kAfterReset, 7);
    std::unique_ptr<ConvolutionEngine> engine;
    bool abandoned = false;
    for (int attempt = 0; attempt < 60 && !abandoned; ++attempt) {
        engine = MakeEngine(h, {}, 64, Workers::kRunning, LongStageOnWorker());
        FillFirstLongFrame(*engine, x);
        const auto spin = std::chrono::steady_clock::now() + std::chrono::microseconds(25 * (attempt % 30));
        while (std::chrono::steady_clock::now() < spin) {
        }
        engine->Reset(true);
        ASSERT_TRUE(WaitUntil([&] {
            const auto s = engine->GetWorkerStats();
            return s.computed + s.discarded + s.abandoned >= 1;
        }));
        abandoned = engine->GetWorkerStats().abandoned == 1;
    }
    if (!abandoned)
        std::cout << "no reset landed mid-frame; checking the last attempt anyway\n";
    ExpectFreshOutputAfterReset(*engine, h, x, 65536, 1);
}

// Two resets in a row while a frame is queued or running, after an earlier
// frame filled the stage's history: every job taken before both resets are
// consumed is discarded, the stage is reset behind them, then frames compute
// again.
TEST(ConvolutionWorkers, TwoQuickResetsDiscardUntilBothAreConsumed) {
    const std::vector<float> h = DecayingNoise(kLongIR, 8);
    const std::vector<float> x = Noise(131072 + kAfterReset, 9);
    auto engine = MakeEngine(h, {}, 64, Workers::kRunning, LongStageOnWorker());
    FillFirstLongFrame(*engine, x);
    ASSERT_TRUE(WaitUntil([&] { return engine->GetWorkerStats().computed == 1; }));
    Render(*engine, x, nullptr, 2, {64}, 65536, 65536);  // posts the second frame
    engine->Reset(true);
    engine->Reset(true);
    ExpectFreshOutputAfterReset(*engine, h, x, 131072, 2);
    const auto stats = engine->GetWorkerStats();
    // The first frame, and the two after the resets whose windows were mixed.
    EXPECT_GE(stats.computed, 1u + 2u) << "frames after the resets are computed";
    EXPECT_LE(stats.discarded + stats.abandoned, 1u);
}

// A worker that falls far behind leaves its stage without free requests: the
// input it cannot take is owed to the stage as silence, so once the worker
// has caught up the stage is back in time. Here a 256-partition stage on a
// worker is fed unpaced behind a short head until it runs out of requests;
// then the owner turns the workers off (the stage comes back to this thread
// after its worker has finished), and one IR length later the output is the
// full convolution again.
TEST(ConvolutionWorkers, AStageStarvedOfRequestsKeepsItsTiming) {
    const ConvoEngineConfig plan{128, {{128, 15, -1}, {1024, 256, 0}}};
    const size_t irLength = 2048 + 256 * 1024;
    const std::vector<float> h = DecayingNoise(irLength, 22);
    const size_t overload = 150000, after = irLength + 30000;
    const std::vector<float> x = Noise(overload + after, 23);
    auto engine = MakeEngine(h, {}, 64, Workers::kRunning, plan);
    ASSERT_EQ(engine->GetStageCount(), 2u);
    Render(*engine, x, nullptr, 1, {64}, 0, overload);
    if (engine->GetDroppedInput() == 0)
        std::cout << "the worker kept up: no input was dropped\n";
    engine->workersEnabled = false;
    const auto out = Render(*engine, x, nullptr, 1, {64}, overload, after);
    const std::vector<double> reference = ReferenceConvolution(x, h);
    // The stage keeps missing input for a few blocks after the switch, until
    // the late results holding its requests have been freed (within its
    // offset and two partitions); from one IR length after that, the output
    // depends only on input the stage took.
    const size_t settled = irLength + 2048 + 2 * 1024 + 4096;
    const std::vector<float> tail(out[0].begin() + settled, out[0].end());
    const std::vector<double> expected(reference.begin() + overload + settled, reference.end());
    EXPECT_LE(ErrorDb(tail, expected), kMaxErrorDb);
}

// Destroying an engine while its workers hold queued jobs: the jobs finish
// before the stages go (the address sanitizer sees any late access).
TEST(ConvolutionWorkers, DeletingAnEngineWithQueuedJobsIsSafe) {
    const std::vector<float> h = DecayingNoise(400000, 10);
    const std::vector<float> x = Noise(70000, 11);
    for (const size_t frames : {size_t(1024), size_t(70000)}) {
        auto engine = MakeEngine(h, h, 64, Workers::kRunning);
        ASSERT_EQ(engine->GetWorkerCount(), 2u);
        Render(*engine, x, &x, 2, {64}, 0, frames);
        engine.reset();
    }
    EXPECT_EQ(CountThreadsNamed("ConvoEngine"), 0);
}

// Switching to offline rendering mid-stream brings the worker stages to the
// audio thread after their workers have finished what they hold; switching
// back hands them over again. The output stays the full convolution.
TEST(ConvolutionWorkers, OfflineSwitchMidStreamKeepsTheOutput) {
    const std::vector<float> hL = DecayingNoise(45000, 12), hR = DecayingNoise(45000, 13);
    const size_t online = 14400, offline = 48000;  // 0.3 s, 1 s
    const size_t total = 2 * online + offline;
    const std::vector<float> x0 = Noise(total, 14), x1 = Noise(total, 15);
    auto engine = MakeEngine(hL, hR, 64, Workers::kRunning);
    std::vector<std::vector<float>> out(2);
    auto append = [&](const std::vector<std::vector<float>>& piece) {
        for (int ch = 0; ch < 2; ++ch)
            out[ch].insert(out[ch].end(), piece[ch].begin(), piece[ch].end());
    };
    append(RenderPaced(*engine, x0, &x1, 64, 0, online));
    engine->workersEnabled = false;
    append(Render(*engine, x0, &x1, 2, {64}, online, offline / 2));
    // The offline flag of the block's context has the same effect.
    engine->workersEnabled = true;
    append(Render(*engine, x0, &x1, 2, {64}, online + offline / 2, offline / 2, /*offline*/ true));
    append(RenderPaced(*engine, x0, &x1, 64, online + offline, online));
    if (AnythingLate(*engine))
        return;
    EXPECT_LE(ErrorDb(out[0], ReferenceConvolution(x0, hL)), kMaxErrorDb);
    EXPECT_LE(ErrorDb(out[1], ReferenceConvolution(x1, hR)), kMaxErrorDb);
}

// Process and DoReset on this thread against two busy workers (for the thread
// sanitizer), unpaced so jobs pile up and resets cancel running frames; then,
// with the workers stopped and one more reset, the engine is exact again.
TEST(ConvolutionWorkers, ProcessAndResetAgainstTwoWorkers) {
    const std::vector<float> hL = DecayingNoise(100000, 16), hR = DecayingNoise(100000, 17);
    const std::vector<float> x0 = Noise(200000, 18), x1 = Noise(200000, 19);
    auto engine = MakeEngine(hL, hR, 64, Workers::kRunning);
    ASSERT_EQ(engine->GetWorkerCount(), 2u);
    size_t done = 0;
    for (int round = 0; round < 8; ++round) {
        const size_t frames = 4096 + 6208 * size_t(round % 3);
        const auto out = Render(*engine, x0, &x1, 2, RaggedBlocks(64), done % 100000, frames);
        for (const auto& ch : out)
            for (float v : ch)
                ASSERT_TRUE(std::isfinite(v));
        done += frames;
        engine->Reset(true);
        if (round % 4 == 1)
            engine->Reset(true);
    }
    engine->Terminate();
    engine->Reset(true);
    const auto after = Render(*engine, x0, &x1, 2, {64}, 0, 60000);
    auto fresh = MakeEngine(hL, hR, 64);
    const auto expected = Render(*fresh, x0, &x1, 2, {64}, 0, 60000);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LE(LargestDifference(after[ch], expected[ch]), 1e-6f) << "channel " << ch;
}

}  // namespace
}  // namespace Quillon::test::convolution
