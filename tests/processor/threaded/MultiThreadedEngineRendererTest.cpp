#include "processor/MultiThreadedEngineRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <pthread.h>
#include <span>
#include <sched.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processor/RendererLayerJobs.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Quillon::test::WaitUntil;
using Renderer = Quillon::engine::MultiThreadedEngineRenderer<36, 16, 128, 128>;
using VoiceList = std::vector<uint32_t>;

void BusyWait(std::chrono::microseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// A layer with synthetic voices. Each operation checks that it runs in the
// order a layer needs (begin, then voices, then finish, then the next block's
// begin) and counts violations; the signal of a voice depends on the state the
// begin job set up, so a voice rendered out of order also changes the output.
class FakeLayer {
public:
    static constexpr uint32_t kFrames = 48;
    static constexpr uint32_t kVoices = 16;
    static constexpr float kMixGain = 0.501187f;  // -6 dB

    explicit FakeLayer(uint32_t seed, std::chrono::microseconds beginWork = 0us,
                       std::chrono::microseconds voiceWork = 0us)
        : seed_(seed), beginWork_(beginWork), voiceWork_(voiceWork) {}

    void UpdateVoices(const Quillon::dsp::ProcessContext&, const VoiceList& voices) {
        Expect(phase_.load() == kIdle);
        BusyWait(beginWork_);
        ++block_;
        blockGain_ = 1.0f + 0.125f * static_cast<float>((block_ + seed_) % 7);
        voicesExpected_ = static_cast<uint32_t>(voices.size());
        voicesDone_.store(0);
        phase_.store(kBegun);
    }

    void ProcessVoice(const Quillon::dsp::ProcessContext&, uint32_t v) {
        Expect(phase_.load() == kBegun);
        BusyWait(voiceWork_);
        const float pitch = 0.01f * static_cast<float>(v + 1 + seed_);
        for (uint32_t i = 0; i < kFrames; ++i) {
            phaseOf_[v] += pitch;
            voiceOut_[v][i] = blockGain_ * std::sin(phaseOf_[v]);
        }
        voicesDone_.fetch_add(1);
    }

    void ProcessVoiceGroup(const Quillon::dsp::ProcessContext& c, std::span<const uint32_t> group) {
        for (uint32_t v : group)
            ProcessVoice(c, v);
    }

    void MixVoices(const Quillon::dsp::ProcessContext&, const VoiceList& voices) {
        Expect(phase_.load() == kBegun && voicesDone_.load() == voicesExpected_);
        phase_.store(kFinishing);
        for (uint32_t i = 0; i < kFrames; ++i) {
            float left = 0, right = 0;
            for (uint32_t v : voices) {
                left += voiceOut_[v][i] * kMixGain;
                right += voiceOut_[v][i] * kMixGain * (0.5f + 0.03f * static_cast<float>(v));
            }
            out_[0][i] = left;
            out_[1][i] = right;
        }
    }

    void UpdateMeters(const Quillon::dsp::ProcessContext&) {
        Expect(phase_.load() == kFinishing);
        for (const auto& channel : out_)
            for (float x : channel)
                peak_ = std::max(peak_, std::fabs(x));
    }

    void ClearParameterChanges() {
        Expect(phase_.load() == kFinishing);
        ++cleared_;
        phase_.store(kIdle);
    }

    // Sequential rendering of a block, the reference for job rendering.
    void RenderInTurn(const Quillon::dsp::ProcessContext& c, const VoiceList& voices, bool meters) {
        UpdateVoices(c, voices);
        for (uint32_t v : voices)
            ProcessVoice(c, v);
        MixVoices(c, voices);
        if (meters)
            UpdateMeters(c);
        ClearParameterChanges();
    }

    const std::array<std::array<float, kFrames>, 2>& Output() const { return out_; }
    float Peak() const { return peak_; }
    uint32_t Cleared() const { return cleared_; }
    int OrderErrors() const { return orderErrors_.load(); }

private:
    enum Phase : int { kIdle, kBegun, kFinishing };
    void Expect(bool inOrder) {
        if (!inOrder)
            orderErrors_.fetch_add(1);
    }

    const uint32_t seed_;
    const std::chrono::microseconds beginWork_;
    const std::chrono::microseconds voiceWork_;
    std::atomic<int> phase_{kIdle};
    std::atomic<int> orderErrors_{0};
    std::atomic<uint32_t> voicesDone_{0};
    uint32_t voicesExpected_ = 0;
    uint32_t block_ = 0;
    float blockGain_ = 0;
    std::array<float, kVoices> phaseOf_{};
    std::array<std::array<float, kFrames>, kVoices> voiceOut_{};
    std::array<std::array<float, kFrames>, 2> out_{};
    float peak_ = 0;
    uint32_t cleared_ = 0;
};

VoiceList Voices(uint32_t count, uint32_t first) {
    VoiceList list;
    for (uint32_t i = 0; i < count; ++i)
        list.push_back((first + 5 * i) % FakeLayer::kVoices);  // spread over the voice table, no repeats
    return list;
}

// Wakes every worker, whatever the voice count, so that even the smallest
// graphs are taken by several threads at once.
void WakeAll(Renderer& renderer) {
    renderer.SetWakeCount(Renderer::kWorkerCount);
    renderer.WakeWorkers();
}

void RenderByJobs(Renderer& renderer, FakeLayer& a, FakeLayer& b, const VoiceList& va, const VoiceList& vb,
                  bool meters) {
    const Quillon::dsp::ProcessContext context;
    using Task = Quillon::engine::LayerRenderTask<FakeLayer, VoiceList>;
    const std::array<Task, 2> tasks{Task{&a, &context, &va}, Task{&b, &context, &vb}};
    renderer.Render([&] { Quillon::engine::BuildLayerRenderJobs(renderer, tasks, meters); }, context);
}

void ExpectQuiescent(const Renderer& renderer, int block) {
    EXPECT_EQ(renderer.GetJobCount(), 0u) << "block " << block;
    EXPECT_EQ(renderer.GetDoneCount(), 0u) << "block " << block;
    EXPECT_FALSE(renderer.IsPublished()) << "block " << block;
    // A worker that popped a job someone else ran may still be finishing its
    // pop when the pass ends.
    EXPECT_TRUE(WaitUntil([&] { return renderer.IsQueueQuiescentAndComplete(); })) << "block " << block;
}

struct LayerCase {
    const char* name;
    uint32_t voicesA;
    uint32_t voicesB;
    int beginWorkMicros;  // long begin jobs make an early finish job overlap them
    int voiceWorkMicros;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class RendererLayers : public ::testing::TestWithParam<LayerCase> {};

// Rendering by jobs on four threads gives, bit for bit, what rendering the
// layers in turn gives; every layer operation runs in its order; the table,
// the flags and the queue are back to their idle state after every block.
TEST_P(RendererLayers, JobsMatchRenderingInTurn) {
    const LayerCase c = GetParam();
    constexpr int kBlocks = 60;
    const auto begin = std::chrono::microseconds(c.beginWorkMicros);
    const auto voice = std::chrono::microseconds(c.voiceWorkMicros);
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    FakeLayer jobA(1, begin, voice), jobB(2, begin, voice);
    FakeLayer turnA(1), turnB(2);
    const Quillon::dsp::ProcessContext context;

    for (int block = 0; block < kBlocks; ++block) {
        // The voice lists change from block to block, as voices start and end.
        const VoiceList va = Voices(c.voicesA, static_cast<uint32_t>(block));
        const VoiceList vb = Voices(c.voicesB, static_cast<uint32_t>(3 * block));
        const bool meters = block % 3 != 0;
        WakeAll(*renderer);
        RenderByJobs(*renderer, jobA, jobB, va, vb, meters);
        turnA.RenderInTurn(context, va, meters);
        turnB.RenderInTurn(context, vb, meters);

        ASSERT_EQ(jobA.Output(), turnA.Output()) << "block " << block;
        ASSERT_EQ(jobB.Output(), turnB.Output()) << "block " << block;
        ExpectQuiescent(*renderer, block);
        if (block % 10 == 9)
            std::this_thread::sleep_for(2ms);  // let the workers fall asleep now and then
    }
    EXPECT_EQ(jobA.OrderErrors(), 0);
    EXPECT_EQ(jobB.OrderErrors(), 0);
    EXPECT_EQ(jobA.Peak(), turnA.Peak());
    EXPECT_EQ(jobB.Peak(), turnB.Peak());
    EXPECT_EQ(jobA.Cleared(), static_cast<uint32_t>(kBlocks));
    EXPECT_EQ(jobB.Cleared(), static_cast<uint32_t>(kBlocks));
}

INSTANTIATE_TEST_SUITE_P(VoicesPerLayer, RendererLayers,
                         ::testing::Values(LayerCase{"None", 0, 0, 200, 0}, LayerCase{"OneInA", 1, 0, 200, 0},
                                           LayerCase{"OneEach", 1, 1, 20, 5}, LayerCase{"TwoInB", 0, 2, 200, 5},
                                           LayerCase{"TwoEach", 2, 2, 20, 5}, LayerCase{"SixteenInA", 16, 0, 100, 2},
                                           LayerCase{"SixteenEach", 16, 16, 10, 5},
                                           LayerCase{"SixteenEachNoWork", 16, 16, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A layer whose voices take longer on one thread, as on a core that runs
// slower.
class UnevenLayer {
public:
    UnevenLayer(std::thread::id slowThread, std::chrono::microseconds voiceWork, int slowdown)
        : slowThread_(slowThread), voiceWork_(voiceWork), slowdown_(slowdown) {}

    void UpdateVoices(const Quillon::dsp::ProcessContext&, const VoiceList&) {}
    void ProcessVoiceGroup(const Quillon::dsp::ProcessContext&, std::span<const uint32_t> group) {
        const bool slow = std::this_thread::get_id() == slowThread_;
        BusyWait(voiceWork_ * (slow ? slowdown_ : 1) * static_cast<int>(group.size()));
    }
    void MixVoices(const Quillon::dsp::ProcessContext&, const VoiceList&) {}
    void UpdateMeters(const Quillon::dsp::ProcessContext&) {}
    void ClearParameterChanges() {}

private:
    const std::thread::id slowThread_;
    const std::chrono::microseconds voiceWork_;
    const int slowdown_;
};

// With the audio thread three times as slow as the workers, the renderer
// soon splits the voices so that it gets fewer than an alike share (four of
// sixteen). Under load a late worker's jobs go to whoever is free, so what
// is checked is the split, not who ran what. With fewer processors than
// threads they all take turns and none is slower than the others; on a
// machine busy with other tests a worker can miss a whole run of blocks, so
// the run is tried again (with a new renderer) up to three times.
TEST(Renderer, ASlowerThreadGetsFewerVoices) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 4)
        GTEST_SKIP() << "the audio thread and three workers need four processors to run side by side";
    constexpr auto kVoiceWork = 20us;
    constexpr int kSlowdown = 3;
    UnevenLayer layer(std::this_thread::get_id(), kVoiceWork, kSlowdown);
    const VoiceList voices = Voices(16, 0);
    const Quillon::dsp::ProcessContext context;
    using Task = Quillon::engine::LayerRenderTask<UnevenLayer, VoiceList>;
    const std::array<Task, 1> tasks{Task{&layer, &context, &voices}};
    // Blocks of the last 100 in which the audio thread had fewer voices.
    const auto run = [&] {
        auto renderer = std::make_unique<Renderer>();
        renderer->StartWorkers();
        int fewer = 0;
        for (int block = 0; block < 300; ++block) {
            WakeAll(*renderer);
            renderer->Render([&] { Quillon::engine::BuildLayerRenderJobs(*renderer, tasks, false); }, context);
            if (block >= 200)
                fewer += renderer->GetVoiceShares(16)[0] < 4 ? 1 : 0;
        }
        return fewer;
    };
    int fewer = 0;
    for (int attempt = 0; attempt < 3 && fewer < 90; ++attempt)
        fewer = run();
    EXPECT_GE(fewer, 90) << "of the last 100 blocks";
}

// Without workers the audio thread runs every job itself, in the order the jobs
// were added, and the block completes.
TEST(Renderer, AudioThreadAloneRunsJobsInOrder) {
    auto renderer = std::make_unique<Renderer>();  // workers never started
    std::vector<int> order;
    order.reserve(Renderer::kMaxJobs);
    const auto caller = std::this_thread::get_id();
    bool allOnCaller = true;
    const Quillon::dsp::ProcessContext context;
    renderer->Render(
        [&] {
            Renderer::Job* previous = nullptr;
            for (int i = 0; i < static_cast<int>(Renderer::kMaxJobs); ++i) {
                Renderer::Job* job = renderer->AddJob([&, i] {
                    order.push_back(i);
                    allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
                });
                if (i % 2 == 1)
                    renderer->AddDependency(job, previous);
                previous = job;
            }
        },
        context);
    ASSERT_EQ(order.size(), Renderer::kMaxJobs);
    for (int i = 0; i < static_cast<int>(Renderer::kMaxJobs); ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnCaller);
    ExpectQuiescent(*renderer, 0);
}

// Jobs that name workers which never run are taken from the queue by the
// audio thread; a job it runs first that depends on one of them runs that
// dependency itself. Every job runs once, after its dependency.
TEST(Renderer, JobsNamingAbsentWorkersRunOnTheAudioThread) {
    auto renderer = std::make_unique<Renderer>();  // workers never started
    std::array<int, Renderer::kMaxJobs> ranAt{};
    int next = 0;
    const auto caller = std::this_thread::get_id();
    bool allOnCaller = true;
    std::array<Renderer::Job*, Renderer::kMaxJobs> jobs{};
    const Quillon::dsp::ProcessContext context;
    for (int pass = 0; pass < 3; ++pass) {
        ranAt.fill(0);
        next = 0;
        renderer->Render(
            [&] {
                for (uint32_t i = 0; i < Renderer::kMaxJobs; ++i) {
                    // Threads 3, 2, 1, 0, 3, ...: the job naming the audio thread
                    // comes after the one it depends on.
                    jobs[i] = renderer->AddJob(
                        [&, i] {
                            ranAt[i] = ++next;
                            allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
                        },
                        3 - i % 4);
                    if (i % 4 == 3)
                        renderer->AddDependency(jobs[i], jobs[i - 1]);
                }
            },
            context);
        for (uint32_t i = 0; i < Renderer::kMaxJobs; ++i) {
            EXPECT_GT(ranAt[i], 0) << "pass " << pass << ", job " << i;
            if (i % 4 == 3) {
                EXPECT_GT(ranAt[i], ranAt[i - 1]) << "pass " << pass << ", job " << i << " after its dependency";
            }
        }
        EXPECT_EQ(next, static_cast<int>(Renderer::kMaxJobs)) << "each job once";
        ExpectQuiescent(*renderer, pass);
    }
    EXPECT_TRUE(allOnCaller);
}

// Past the limits, AddJob refuses and drops the callable (and what it holds);
// AddDependency refuses; the jobs in the table still all run.
TEST(Renderer, LimitsRefuseWithoutLeaking) {
    auto renderer = std::make_unique<Renderer>();
    auto token = std::make_shared<int>(0);
    int ran = 0;
    const Quillon::dsp::ProcessContext context;
    renderer->Render(
        [&] {
            std::vector<Renderer::Job*> jobs;
            for (size_t i = 0; i < Renderer::kMaxJobs; ++i)
                jobs.push_back(renderer->AddJob([&ran] { ++ran; }));
            EXPECT_EQ(renderer->AddJob([&ran, token] { ran += 100; }), nullptr);
            EXPECT_EQ(token.use_count(), 1);
            for (size_t d = 0; d < Renderer::kMaxDependencies; ++d)
                EXPECT_TRUE(renderer->AddDependency(jobs.back(), jobs[d]));
            EXPECT_FALSE(renderer->AddDependency(jobs.back(), jobs[Renderer::kMaxDependencies]));
        },
        context);
    EXPECT_EQ(ran, static_cast<int>(Renderer::kMaxJobs));
}

// A render pass with the workers awake allocates nothing.
TEST(Renderer, RenderPassDoesNotAllocate) {
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    FakeLayer a(1), b(2);
    const VoiceList va = Voices(16, 0), vb = Voices(16, 1);
    RenderByJobs(*renderer, a, b, va, vb, true);  // first touch outside the count
    Quillon::test::ScopedAllocationCounter counter;
    for (int block = 0; block < 20; ++block) {
        WakeAll(*renderer);
        RenderByJobs(*renderer, a, b, va, vb, true);
    }
    EXPECT_EQ(counter.Stop(), 0u);
}

std::vector<pid_t> ThreadsNamed(const std::string& name) {
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    closedir(dir);
    return ids;
}
int CountThreadsNamed(const std::string& name) { return static_cast<int>(ThreadsNamed(name).size()); }

// Processor time (user + system, in clock ticks) the threads have used.
long CpuTicksOf(const std::vector<pid_t>& threads) {
    long ticks = 0;
    for (pid_t id : threads) {
        std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        ticks += utime + stime;
    }
    return ticks;
}

// Clock ticks the workers use over 300 ms; yielding on all that time would
// cost three threads about 90.
long WorkerTicksOverAPause() {
    const std::vector<pid_t> workers = ThreadsNamed("Processing Thre");
    EXPECT_EQ(workers.size(), Renderer::kWorkerCount);
    const long before = CpuTicksOf(workers);
    std::this_thread::sleep_for(300ms);
    return CpuTicksOf(workers) - before;
}

// Workers woken for a block that never publishes go back to sleep instead of
// yielding on; workers asleep are woken by the destruction, see stop and end,
// and the joins return.
TEST(Renderer, WorkersSleepAfterAnUnusedWakeUpAndStopWhileAsleep) {
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetSleepingWorkerCount() == Renderer::kWorkerCount; }, 5000ms));
    ASSERT_EQ(ThreadsNamed("Processing Thre").size(), Renderer::kWorkerCount);

    renderer->SetWakeCount(Renderer::kWorkerCount);
    renderer->WakeWorkers();  // and no render pass follows
    std::this_thread::sleep_for(20ms);
    EXPECT_LT(WorkerTicksOverAPause(), 10);
    EXPECT_EQ(renderer->GetSleepingWorkerCount(), Renderer::kWorkerCount);

    const auto start = std::chrono::steady_clock::now();
    renderer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(CountThreadsNamed("Processing Thre"), 0);
}

// A spinning wait gives its processor up at once when a thread it waits for
// last noted the same processor, since that thread may need it to go on;
// otherwise it yields only once a yield interval has passed, not at every
// check, and its own note never counts. The test thread stays on one
// processor meanwhile.
TEST(Renderer, SpinningWaitsYieldAtOnceOnlyToAThreadOnTheirProcessor) {
    using Quillon::engine::CurrentProcessor;
    using Quillon::engine::ProcessorNote;
    using Quillon::engine::SpinBackoff;
    const int32_t own = CurrentProcessor();
    if (own < 0)
        GTEST_SKIP() << "the system does not tell a thread's processor";
    cpu_set_t previous;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(previous), &previous), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(own, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);

    std::array<ProcessorNote, 3> notes;
    notes[1].processor = own;
    {
        SpinBackoff backoff(notes.data(), uint32_t(notes.size()), 0);
        for (int i = 0; i < 64; ++i)  // four checks
            backoff.Pause();
        EXPECT_GE(backoff.GetYieldCount(), 4u) << "a thread it waits for noted this processor: a yield at every check";
    }

    notes[1].processor = own + 1;
    notes[2].processor = -1;
    notes[0].processor = own;  // its own note
    SpinBackoff backoff(notes.data(), uint32_t(notes.size()), 0);
    const auto start = SpinBackoff::Clock::now();
    while (backoff.GetYieldCount() == 0 && SpinBackoff::Clock::now() - start < 1s)
        backoff.Pause();
    EXPECT_EQ(backoff.GetYieldCount(), 1u) << "a long wait still yields now and then";
    EXPECT_GE(SpinBackoff::Clock::now() - start, SpinBackoff::kYieldInterval)
        << "no thread it waits for is on this processor: no yield before the interval";

    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(previous), &previous), 0);
}

// Blocks every millisecond, as a host plays them: a worker woken block after
// block is mostly awake when the next wake-up comes, so that waking it costs the
// audio thread no system call, and once the blocks stop the workers sleep
// again without using the processor. A try in which the machine left the
// workers no processor time is repeated, up to three tries.
TEST(Renderer, WorkersWokenAtASteadyPaceAreAwakeForTheNextBlockAndRestAfterIt) {
    constexpr int kBlocks = 200;
    constexpr int kWarmUp = 10;
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    FakeLayer a(1), b(2);
    const VoiceList va = Voices(16, 0), vb = Voices(16, 1);
    uint64_t asleep = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        asleep = 0;
        auto next = std::chrono::steady_clock::now();
        for (int block = 0; block < kBlocks; ++block) {
            next += 1ms;
            std::this_thread::sleep_until(next);
            if (block >= kWarmUp)
                asleep += renderer->GetSleepingWorkerCount();
            WakeAll(*renderer);
            RenderByJobs(*renderer, a, b, va, vb, false);
        }
        // Asleep at four wake-ups in five, or more, when the workers do not
        // follow the pace; at a few in a hundred on a quiet machine when they
        // do, and at up to two in five beside a full sanitizer run.
        if (asleep * 2 < uint64_t(kBlocks - kWarmUp) * Renderer::kWorkerCount)
            break;
    }
    EXPECT_LT(asleep * 2, uint64_t(kBlocks - kWarmUp) * Renderer::kWorkerCount)
        << asleep << " workers asleep at " << (kBlocks - kWarmUp) << " wake-ups of three";
    EXPECT_EQ(a.OrderErrors() + b.OrderErrors(), 0);

    ASSERT_TRUE(WaitUntil([&] { return renderer->GetSleepingWorkerCount() == Renderer::kWorkerCount; }, 5000ms));
    EXPECT_LT(WorkerTicksOverAPause(), 10) << "workers waiting for blocks that stopped";
}
}  // namespace

namespace {

bool SetOwnScheduling(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

bool AllWorkersHave(int policy, int priority) {
    const std::vector<pid_t> workers = ThreadsNamed("Processing Thre");
    if (workers.size() != Renderer::kWorkerCount)
        return false;
    for (pid_t id : workers) {
        sched_param param{};
        if (sched_getscheduler(id) != policy || sched_getparam(id, &param) != 0 || param.sched_priority != priority)
            return false;
    }
    return true;
}

// The workers take on the scheduling class of the thread that wakes them:
// real-time with a real-time audio thread, the default class again with a
// default-class one (a real-time worker would starve it on its core).
TEST(Renderer, WorkersFollowTheAudioThreadScheduling) {
    constexpr int kPriority = 5;  // any real-time priority
    if (!SetOwnScheduling(SCHED_FIFO, kPriority))
        GTEST_SKIP() << "real-time scheduling not permitted here";
    auto renderer = std::make_unique<Renderer>();
    renderer->StartWorkers();
    FakeLayer a(1), b(2);
    const VoiceList va = Voices(4, 0), vb = Voices(4, 1);
    auto renderUntil = [&](int policy, int priority) {
        return WaitUntil(
            [&] {
                WakeAll(*renderer);
                RenderByJobs(*renderer, a, b, va, vb, false);
                return AllWorkersHave(policy, priority);
            },
            5000ms);
    };
    const bool becameRealtime = renderUntil(SCHED_FIFO, kPriority);
    ASSERT_TRUE(SetOwnScheduling(SCHED_OTHER, 0));
    EXPECT_TRUE(becameRealtime);
    EXPECT_TRUE(renderUntil(SCHED_OTHER, 0));
}

}  // namespace
