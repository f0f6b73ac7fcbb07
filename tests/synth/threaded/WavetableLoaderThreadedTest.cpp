// The wavetable loader's hand-over with its own thread, driven the way the
// processor drives it at block start: requests complete, a path set during a
// load follows it, tables given back are freed on the loader's thread, a load
// is abandoned for destruction, failures complete the request, and the owner
// is busy only until all of that is done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "synth/BuiltInWavetable.h"
#include "synth/MipMapKernels.h"
#include "synth/WavetableLoader.h"
#include "tests/samples/SampleTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::TempFolder;
using Quillon::test::WaitUntil;

constexpr uint32_t kN = WavetableFrame::kSamples;

std::string WriteTable(const TempFolder& folder, const std::string& name, uint32_t frames) {
    std::vector<float> s(size_t(frames) * kN);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = float((i * 13) % 200) / 200.0f - 0.5f;
    Quillon::test::WavFormat format;
    format.floatData = true;
    const std::string path = folder / name;
    Quillon::test::WriteBytes(path, Quillon::test::MakeWav({s}, format));
    return path;
}

// The owner's side of the hand-over, as the processor's drain does it: a path
// set by the host (an equal one changes nothing), pending until handed over,
// in flight until the result has been taken, the table in use. An empty result
// is never installed.
struct Owner {
    explicit Owner(WavetableLoader& l) : loader(l) {}

    void SetPath(const std::string& text) {
        Quillon::engine::SamplePath p;
        p.Assign(text.data(), text.size());
        if (p == path)
            return;
        path = p;
        pending = true;
    }
    void Drain() {
        if (inFlight && loader.IsIdle()) {
            if (!loader.GetResult().empty()) {
                current.swap(loader.GetResult());
                loader.SetReleasePending(!loader.GetResult().empty());
                installed.push_back(current.size());
            }
            inFlight = false;
        }
        if (pending && !inFlight && loader.IsIdle()) {
            loader.SetPath(path);
            pending = false;
            inFlight = true;
            loader.RequestLoad();
        }
    }
    bool IsBusy() const { return pending || inFlight; }
    // Drains every millisecond until the owner is no longer busy.
    bool Settle() {
        return WaitUntil([this] {
            Drain();
            return !IsBusy();
        });
    }

    WavetableLoader& loader;
    Quillon::engine::SamplePath path;
    bool pending = false;
    bool inFlight = false;
    WavetableTable current;
    std::vector<size_t> installed;  // frame counts of the tables taken into use
};

TEST(WavetableHandOver, SamePathTwiceLoadsOnce) {
    TempFolder folder;
    const std::string a = WriteTable(folder, "a.wav", 3);
    WavetableLoader loader;
    Owner owner(loader);
    owner.SetPath(a);
    ASSERT_TRUE(owner.Settle());
    owner.SetPath(a);
    EXPECT_FALSE(owner.IsBusy());
    ASSERT_TRUE(owner.Settle());
    EXPECT_EQ(loader.GetCompletedLoads(), 1u);
    EXPECT_EQ(owner.installed, std::vector<size_t>({3}));
}

// A path set while the loader works on the previous one is handed over after
// the running load has been taken in; the table given back is freed on the
// loader's thread.
TEST(WavetableHandOver, NewPathDuringALoadFollowsIt) {
    TempFolder folder;
    const std::string a = WriteTable(folder, "a.wav", 256);
    const std::string b = WriteTable(folder, "b.wav", 3);
    WavetableLoader loader;
    Owner owner(loader);
    owner.SetPath(a);
    owner.Drain();
    ASSERT_TRUE(owner.inFlight);
    owner.SetPath(b);
    EXPECT_TRUE(owner.IsBusy());
    ASSERT_TRUE(owner.Settle());
    EXPECT_EQ(owner.installed, std::vector<size_t>({256, 3}));
    EXPECT_EQ(loader.GetCompletedLoads(), 2u);
    EXPECT_EQ(loader.GetPath().View(), b);
    EXPECT_EQ(loader.GetLastThreadsUsed(), 3u) << "3 frames: one task each";
    ASSERT_TRUE(WaitUntil([&] { return !loader.IsReleasePending(); }));
    EXPECT_TRUE(loader.GetResult().empty()) << "the 256-frame table was freed";
    EXPECT_EQ(loader.GetResult().capacity(), 0u);
}

// Destroying the loader while it loads a large table abandons the load
// instead of finishing it: destruction takes well under the time of a whole
// load (measured first, in the same build, so sanitizer builds compare alike).
TEST(WavetableHandOver, ShutdownDuringALoad) {
    TempFolder folder;
    const std::string a = WriteTable(folder, "a.wav", 256);
    std::chrono::steady_clock::duration fullLoad;
    {
        WavetableLoader loader;
        Quillon::engine::SamplePath path;
        path.Assign(a.data(), a.size());
        loader.SetPath(path);
        const auto start = std::chrono::steady_clock::now();
        loader.Load();
        fullLoad = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(loader.GetResult().size(), 256u);
    }
    for (int round = 0; round < 3; ++round) {
        auto loader = std::make_unique<WavetableLoader>();
        Owner owner(*loader);
        owner.SetPath(a);
        owner.Drain();
        // The thread takes the request within one poll period; the load runs
        // much longer than this.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 10 * round));
        const auto start = std::chrono::steady_clock::now();
        loader.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, fullLoad / 2) << "round " << round;
    }
}

// A failure inside a requested load completes the request: a failing level
// computation gives the built-in table; when nothing can be built the owner
// keeps the table it has. The owner is not busy afterwards.
std::atomic<int> gFailStages{0};  // bit 0: level ranges, bit 1: the built-in table
void FailingHook(MipMapStage stage) {
    if (gFailStages.load() & (stage == MipMapStage::kRange ? 1 : 2))
        throw std::runtime_error("injected failure");
}

TEST(WavetableHandOver, FailuresCompleteTheRequest) {
    TempFolder folder;
    const std::string a = WriteTable(folder, "a.wav", 6);
    const std::string b = WriteTable(folder, "b.wav", 7);
    const std::string c = WriteTable(folder, "c.wav", 8);
    WavetableLoader loader;
    Owner owner(loader);
    SetMipMapFaultHook(&FailingHook);
    gFailStages = 1;
    owner.SetPath(a);
    ASSERT_TRUE(owner.Settle());
    EXPECT_EQ(owner.installed, std::vector<size_t>({BuiltInWavetable::kFrames}));
    gFailStages = 3;
    owner.SetPath(b);
    ASSERT_TRUE(owner.Settle());
    EXPECT_EQ(owner.installed, std::vector<size_t>({BuiltInWavetable::kFrames})) << "nothing new installed";
    EXPECT_EQ(owner.current.size(), BuiltInWavetable::kFrames) << "the old table stays in use";
    gFailStages = 0;
    owner.SetPath(c);
    ASSERT_TRUE(owner.Settle());
    SetMipMapFaultHook(nullptr);
    EXPECT_EQ(owner.installed, std::vector<size_t>({BuiltInWavetable::kFrames, 8}));
    EXPECT_EQ(loader.GetCompletedLoads(), 3u);
}

// Paths set and drains run at random moments against the loader's thread:
// every table taken into use is complete, and the last path set is the one
// in use at the end.
TEST(WavetableHandOver, RandomTimingEndsWithTheLastPath) {
    TempFolder folder;
    const std::string paths[] = {WriteTable(folder, "a.wav", 2), WriteTable(folder, "b.wav", 5),
                                 WriteTable(folder, "c.wav", 9)};
    WavetableLoader loader;
    Owner owner(loader);
    for (int round = 0; round < 30; ++round) {
        owner.SetPath(paths[round % 3]);
        for (int d = 0; d < 3; ++d) {
            owner.Drain();
            std::this_thread::sleep_for(std::chrono::microseconds(700 * (round % 5)));
        }
    }
    ASSERT_TRUE(owner.Settle());
    EXPECT_EQ(owner.current.size(), 9u) << "round 29 set c.wav";
    for (const size_t n : owner.installed)
        EXPECT_TRUE(n == 2 || n == 5 || n == 9) << n;
}

}  // namespace
