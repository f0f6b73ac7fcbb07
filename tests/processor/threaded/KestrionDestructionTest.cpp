// The sample manager's worker around the processor's end: Terminate stops it
// (and may run twice), and destroying the processor while the worker is busy
// joins it before the sample cipher it decrypts with is released, whether
// Terminate ran first or not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "processor/Kestrion.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Quillon::Processor;
using namespace std::chrono_literals;
using Quillon::test::WaitUntil;

constexpr auto kWaitLimit = 2000ms;

// A sample key for this test only, named by the key-file setting while the
// processors below are built.
class SampleKeySetting {
public:
    SampleKeySetting() {
        char name[] = "/tmp/tz-kestrion-keyXXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        const std::string text = std::string(64, 'a') + "\n" + std::string(32, '5') + "\n";
        if (fd >= 0) {
            FILE* f = fdopen(fd, "w");
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        setenv(kSampleKeyFileVariable, path_.c_str(), 1);
    }
    ~SampleKeySetting() {
        unsetenv(kSampleKeyFileVariable);
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

TEST(KestrionSampleWorker, TerminateStopsItAndMayRepeat) {
    auto k = std::make_unique<Kestrion>();
    k->Init(48, 48000.0f);
    auto& queue = k->GetSampleManager().GetResources().WorkerQueue();
    std::atomic<int> runs{0};
    std::atomic<int>* r = &runs;
    ASSERT_TRUE(queue.Enqueue([r] { ++*r; }, [] {}));
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }, kWaitLimit)) << "the worker runs before Terminate";
    k->Terminate();
    ASSERT_TRUE(queue.Enqueue([r] { ++*r; }, [] {}));
    std::this_thread::sleep_for(50ms);  // five worker rounds
    EXPECT_EQ(runs.load(), 1) << "no job runs after Terminate";
    k->Terminate();
    k.reset();
    EXPECT_EQ(runs.load(), 1) << "queued jobs are dropped unrun";
}

// Shared between the test and a job on the worker.
struct Probe {
    std::atomic<bool> jobStarted{false};
    std::atomic<bool> teardownBegun{false};
    std::atomic<bool> jobFinished{false};
    std::atomic<bool> cipherMissing{false};
};

// A job that stands for a decryption in progress: it holds the worker until
// teardown has begun and 20 ms longer, checking the cipher all along.
void BusyDecrypting(Probe* p, KestrionSampleManager* manager) {
    p->jobStarted = true;
    WaitUntil([p] { return p->teardownBegun.load(); }, kWaitLimit);
    for (int i = 0; i < 20; ++i) {
        if (!manager->HasCipher())
            p->cipherMissing = true;
        std::this_thread::sleep_for(1ms);
    }
    p->jobFinished = true;
}

TEST(KestrionSampleWorker, EndsBeforeTheCipherIsReleased) {
    SampleKeySetting key;
    for (const bool terminateFirst : {false, true}) {
        SCOPED_TRACE(terminateFirst ? "Terminate, then destroy" : "destroy only");
        Probe probe;
        auto k = std::make_unique<Kestrion>();
        KestrionSampleManager* manager = &k->GetSampleManager();
        ASSERT_TRUE(manager->HasCipher()) << "the key setting gives a cipher";
        Probe* p = &probe;
        ASSERT_TRUE(manager->GetResources().WorkerQueue().Enqueue([p, manager] { BusyDecrypting(p, manager); }, [] {}));
        ASSERT_TRUE(WaitUntil([&] { return probe.jobStarted.load(); }, kWaitLimit));

        probe.teardownBegun = true;
        if (terminateFirst)
            k->Terminate();
        k.reset();
        EXPECT_TRUE(probe.jobFinished) << "the worker was joined, not abandoned";
        EXPECT_FALSE(probe.cipherMissing) << "the cipher went while the worker used it";
    }
}

}  // namespace
