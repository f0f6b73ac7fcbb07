// The processor's threads around construction: they start in their order, a
// construction that fails at any thread start leaves none running, and
// Terminate and destruction stop them all.
//
// Two ways of failing a start: the construction's own announcement seam
// (AnnounceThreadStart; every thread the processor starts itself), and, outside
// the sanitizer builds (whose runtimes own pthread_create), the system call
// itself: this binary interposes pthread_create and can make its n-th call fail
// with EAGAIN, which reaches every thread of the construction, whoever starts
// it.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/support/WaitUntil.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TZ_INTERPOSE_PTHREAD_CREATE 1
#endif

#if TZ_INTERPOSE_PTHREAD_CREATE
namespace {
// 0: every call goes through; n > 0: the n-th call from now fails.
std::atomic<int> gFailCreateIn{0};
std::atomic<int> gCreateCalls{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    gCreateCalls.fetch_add(1);
    int pending = gFailCreateIn.load();
    while (pending > 0 && !gFailCreateIn.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending == 1)
        return EAGAIN;
    return real(thread, attr, start, arg);
}
#endif

namespace {

using namespace Quillon::Processor;

// Threads of this process, and their names.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The listing lags behind the threads: a new thread shows the process's name
// until it has named itself, and a joined thread's entry stays for a moment
// after the join has returned. So a check reads the names until they show what
// it expects, for at most two seconds (a thread really left running still
// fails it), and gets the last reading to compare and report.
template <class Expected>
std::vector<std::string> ThreadNamesOnceSettled(Expected expected) {
    std::vector<std::string> names;
    Quillon::test::WaitUntil(
        [&] {
            names = ThreadNames();
            return expected(names);
        },
        std::chrono::seconds(2));
    return names;
}

// The names in `now` beyond those in `before` (as multisets), sorted.
std::vector<std::string> Added(std::vector<std::string> now, std::vector<std::string> before) {
    std::sort(now.begin(), now.end());
    std::sort(before.begin(), before.end());
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

std::string Describe(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names)
        s += "[" + n + "] ";
    return s;
}

class RecordStarts final : public IThreadStartObserver {
public:
    explicit RecordStarts(int failAt = 0) : failAt_(failAt) {}
    void OnThreadStart(const char* name) override {
        names.push_back(name);
        if (int(names.size()) == failAt_)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
    }
    std::vector<std::string> names;

private:
    int failAt_;
};

class ConstructionThreads : public ::testing::Test {
protected:
    void SetUp() override {
        // Process-wide services that start on first use are running from here on.
        std::make_unique<Kestrion>().reset();
        baseline = ThreadNamesOnceSettled([](const std::vector<std::string>& names) {
            return std::none_of(names.begin(), names.end(), [](const std::string& n) { return IsProcessorThread(n); });
        });
    }
    void TearDown() override { SetThreadStartObserver(nullptr); }

    // No more threads than before the test.
    std::vector<std::string> NamesOnceBackToBaseline() const {
        return ThreadNamesOnceSettled(
            [this](const std::vector<std::string>& names) { return names.size() == baseline.size(); });
    }
    // The names the test's processor adds, once they are these (sorted).
    std::vector<std::string> AddedOnceSettled(const std::vector<std::string>& expected) const {
        return Added(ThreadNamesOnceSettled(
                         [&](const std::vector<std::string>& names) { return Added(names, baseline) == expected; }),
                     baseline);
    }

    // A name the processor's threads carry (as the system shows it, 15
    // characters at most), or none yet.
    static bool IsProcessorThread(const std::string& name) {
        for (const char* own : {"Resource worker", "SFZ WT", "DSP Scheduler", "WavetableLoader", "Processing Thre"})
            if (name == own)
                return true;
        return name.empty();
    }

    std::vector<std::string> baseline;
};

// The ten threads of a construction in their order: those of the children,
// built last template argument first (the master bus's reverb worker, the
// loaders of the multi-sample parts 2 and 1, the modulation scheduler), then
// the members' (the sample manager's worker, the wavetable loaders), and the
// render workers last.
TEST_F(ConstructionThreads, StartInOrder) {
    RecordStarts record;
    SetThreadStartObserver(&record);
    auto k = std::make_unique<Kestrion>();
    SetThreadStartObserver(nullptr);
    const std::vector<std::string> expected = {
        "Resource worker",   "SFZ WT",           "SFZ WT",          "DSP Scheduler",
        "Resource worker",   "WavetableLoader",  "WavetableLoader", "Processing Thread",
        "Processing Thread", "Processing Thread"};
    EXPECT_EQ(record.names, expected);
    const auto now = ThreadNamesOnceSettled(
        [&](const std::vector<std::string>& names) { return names.size() == baseline.size() + expected.size(); });
    EXPECT_EQ(now.size(), baseline.size() + expected.size()) << Describe(now);
}

// A failure at each announced start: the construction throws and leaves no
// thread behind.
TEST_F(ConstructionThreads, FailureAtEachAnnouncedStartLeavesNoThread) {
    for (int failAt = 1; failAt <= 10; ++failAt) {
        RecordStarts fail(failAt);
        SetThreadStartObserver(&fail);
        EXPECT_THROW(std::make_unique<Kestrion>(), std::system_error) << failAt;
        SetThreadStartObserver(nullptr);
        EXPECT_EQ(int(fail.names.size()), failAt);
        const auto now = NamesOnceBackToBaseline();
        EXPECT_EQ(now.size(), baseline.size()) << "failing start " << failAt << ": " << Describe(now);
    }
    // Nothing global was left broken.
    auto k = std::make_unique<Kestrion>();
    EXPECT_TRUE(k->IsWorkerRunning(2));
}

// A failure of the system call at each thread creation of the construction:
// std::thread throws, and no thread is left running.
TEST_F(ConstructionThreads, FailureOfEachThreadCreationLeavesNoThread) {
#if TZ_INTERPOSE_PTHREAD_CREATE
    gCreateCalls.store(0);
    std::make_unique<Kestrion>().reset();
    const int creations = gCreateCalls.load();
    ASSERT_GE(creations, 10) << "every thread of the construction is created through pthread_create";
    for (int failAt = 1; failAt <= creations; ++failAt) {
        gFailCreateIn.store(failAt);
        EXPECT_THROW(std::make_unique<Kestrion>(), std::system_error) << failAt;
        gFailCreateIn.store(0);
        const auto now = NamesOnceBackToBaseline();
        EXPECT_EQ(now.size(), baseline.size()) << "failing creation " << failAt << ": " << Describe(now);
    }
#else
    GTEST_SKIP() << "the sanitizer runtime owns pthread_create";
#endif
}

// Terminate stops the modulation scheduler, the master bus's reverb worker and
// the sample manager's worker; the multi-sample parts' loaders, the wavetable
// loaders and the render workers run until destruction, which stops the rest.
TEST_F(ConstructionThreads, TerminateAndDestructionStopThemAll) {
    auto k = std::make_unique<Kestrion>();
    k->Init(48, 48000.0f);
    EXPECT_TRUE(k->GetModulations().IsSchedulerRunning());
    k->Terminate();
    EXPECT_FALSE(k->GetModulations().IsSchedulerRunning());
    // As the system shows them: 15 characters of a name at most.
    const std::vector<std::string> untilDestruction = {"Processing Thre", "Processing Thre", "Processing Thre",
                                                       "SFZ WT",          "SFZ WT",          "WavetableLoader",
                                                       "WavetableLoader"};
    EXPECT_EQ(AddedOnceSettled(untilDestruction), untilDestruction) << Describe(ThreadNames());
    EXPECT_TRUE(k->GetSfzMaster(0).IsLoaderRunning());
    EXPECT_TRUE(k->GetSfzMaster(1).IsLoaderRunning());
    k->Terminate();  // a second call finds nothing left to stop
    EXPECT_EQ(AddedOnceSettled(untilDestruction), untilDestruction) << Describe(ThreadNames());
    k.reset();
    const auto now = NamesOnceBackToBaseline();
    EXPECT_EQ(now.size(), baseline.size()) << Describe(now);
}

}  // namespace
