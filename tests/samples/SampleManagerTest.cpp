#include "samples/SampleManager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "samples/SmartSampleData.h"
#include "tests/samples/SampleTestSupport.h"
#include "tests/support/AllocationCounter.h"

// The slot state machine, driven step by step: the test thread is both the
// audio side (Drain) and, since the worker is not started, the worker
// (RunWorkerCommands).
namespace {

using namespace Quillon::test;
using Quillon::dsp::SmartSampleData;
using Manager = Quillon::engine::SampleManager<SmartSampleData, 12, 60000>;

// Records every load the worker runs.
class RecordingManager : public Manager {
public:
    RecordingManager() : Manager(WorkerStart::Later) {}
    std::vector<std::string> loads;

protected:
    void LoadSampleOnWorkerThread(const LoadRequest& request) override {
        loads.push_back(request.path.ToString());
        LoadPlainSample(request);
    }
};

class SampleSlots : public ::testing::Test {
protected:
    SampleSlots() {
        published.reserve(64);
        WriteBytes(Path("A"), MakeWav({Ramp(4800, 0.5f)}));                              // mono, 4800 frames
        WriteBytes(Path("B"), MakeWav({Ramp(2400, 0.5f), Ramp(2400, 0.25f)}, {22050}));  // stereo, 2400 frames
        WriteBytes(Path("C"), MakeWav({Ramp(1200, 0.5f)}));                              // mono, 1200 frames
    }

    std::string Path(const std::string& name) const { return name.empty() ? std::string() : folder / (name + ".wav"); }
    void Request(unsigned slot, const std::string& name) {
        const std::string path = Path(name);
        ASSERT_TRUE(manager->RequestSample(slot, path.data(), path.size()));
    }
    void RequestPath(unsigned slot, const std::string& path) {
        ASSERT_TRUE(manager->RequestSample(slot, path.data(), path.size()));
    }
    void Drain() {
        published.clear();
        manager->Drain([this](unsigned slot, const SmartSampleData* s) { published.emplace_back(slot, s); });
    }
    size_t Work() { return RunWorkerCommands(*manager); }
    void Fresh() { manager = std::make_unique<RecordingManager>(); }
    // Drains and works until nothing is open.
    void Settle() {
        for (int i = 0; i < 20 && manager->IsLoading(); ++i) {
            Drain();
            Work();
        }
        Drain();
        ASSERT_FALSE(manager->IsLoading());
    }
    uint32_t Frames(unsigned slot) const {
        const SmartSampleData* s = manager->GetSample(slot);
        return s ? s->GetNumFrames() : 0;
    }
    size_t LoadsOf(const std::string& path) const {
        size_t n = 0;
        for (const std::string& l : manager->loads)
            n += l == path;
        return n;
    }

    TempFolder folder;
    std::unique_ptr<RecordingManager> manager = std::make_unique<RecordingManager>();
    std::vector<std::pair<unsigned, const SmartSampleData*>> published;
};

// Each case is a script of host requests, drains and worker rounds, then the
// manager settles; the loads run and the slot contents are checked.
TEST_F(SampleSlots, SharingAndReplacementTable) {
    struct Step {
        char kind;  // 'R' request, 'D' drain, 'W' worker round
        unsigned slot = 0;
        const char* file = "";
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> loads;         // in order
        std::map<unsigned, std::string> slots;  // file each slot ends with ("" empty)
    };
    const Case cases[] = {
        {"the same path twice loads once",
         {{'R', 0, "A"}, {'R', 0, "A"}, {'D'}, {'W'}, {'D'}, {'R', 0, "A"}},
         {"A"},
         {{0, "A"}}},
        {"two slots given one file in one block load it once",
         {{'R', 2, "A"}, {'R', 7, "A"}},
         {"A"},
         {{2, "A"}, {7, "A"}}},
        {"a slot asking while the other's load runs waits on it",
         {{'R', 2, "A"}, {'D'}, {'R', 7, "A"}, {'D'}, {'W'}},
         {"A"},
         {{2, "A"}, {7, "A"}}},
        {"a waiter asking before its loader was served waits too",
         {{'R', 1, "A"}, {'R', 3, "A"}, {'D'}, {'R', 5, "A"}},
         {"A"},
         {{1, "A"}, {3, "A"}, {5, "A"}}},
        {"a path another slot holds is shared without a load",
         {{'R', 0, "A"}, {'D'}, {'W'}, {'D'}, {'R', 5, "A"}},
         {"A"},
         {{0, "A"}, {5, "A"}}},
        {"a shared slot given another path keeps the other slot's sample",
         {{'R', 0, "A"}, {'R', 4, "A"}, {'D'}, {'W'}, {'D'}, {'R', 4, "B"}},
         {"A", "B"},
         {{0, "A"}, {4, "B"}}},
        {"when a loader changes path its waiter loads the old path itself",
         {{'R', 1, "A"}, {'R', 3, "A"}, {'D'}, {'R', 1, "B"}},
         {"A", "A", "B"},
         {{1, "B"}, {3, "A"}}},
        {"several waiters re-home onto one new loader",
         {{'R', 1, "A"}, {'R', 3, "A"}, {'R', 8, "A"}, {'D'}, {'R', 1, "C"}},
         {"A", "A", "C"},
         {{1, "C"}, {3, "A"}, {8, "A"}}},
        {"a new path during a running load waits for it, the stale result is dropped",
         {{'R', 0, "A"}, {'D'}, {'R', 0, "B"}, {'D'}, {'W'}, {'D'}},
         {"A", "B"},
         {{0, "B"}}},
        {"a slot that shares at once while its own load runs keeps the shared sample",
         {{'R', 5, "C"}, {'D'}, {'W'}, {'D'}, {'R', 0, "A"}, {'D'}, {'R', 0, "C"}, {'D'}, {'W'}, {'D'}},
         {"C", "A"},
         {{0, "C"}, {5, "C"}}},
        {"a slot given a new path while its load runs ends with the new one, shared",
         {{'R', 0, "A"}, {'D'}, {'R', 5, "C"}, {'R', 0, "C"}, {'D'}, {'W'}, {'D'}},
         {"A", "C"},
         {{0, "C"}, {5, "C"}}},
        {"an empty path empties the slot", {{'R', 0, "A"}, {'D'}, {'W'}, {'D'}, {'R', 0, ""}}, {"A"}, {{0, ""}}},
        {"an empty path during a load leaves the slot empty", {{'R', 6, "C"}, {'D'}, {'R', 6, ""}}, {"C"}, {{6, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        RecordingManager& m = *manager;
        for (const Step& s : c.steps) {
            if (s.kind == 'R')
                Request(s.slot, s.file);
            else if (s.kind == 'D')
                Drain();
            else
                Work();
        }
        Settle();
        std::vector<std::string> expectedLoads;
        for (const std::string& f : c.loads)
            expectedLoads.push_back(Path(f));
        EXPECT_EQ(m.loads, expectedLoads);
        const std::map<std::string, uint32_t> frames = {{"", 0}, {"A", 4800}, {"B", 2400}, {"C", 1200}};
        std::map<std::string, const SmartSampleData*> holder;
        for (const auto& [slot, file] : c.slots) {
            EXPECT_EQ(Frames(slot), frames.at(file)) << "slot " << slot;
            // A file loaded once is one shared sample.
            if (!file.empty() && LoadsOf(Path(file)) == 1) {
                auto [it, inserted] = holder.emplace(file, m.GetSample(slot));
                EXPECT_EQ(it->second, m.GetSample(slot)) << "slot " << slot;
            }
        }
        for (unsigned slot = 0; slot < 12; ++slot)
            if (!c.slots.count(slot)) {
                EXPECT_EQ(m.GetSample(slot), nullptr) << "slot " << slot;
            }
    }
}

// Both slots of one load receive the sample in the same drain, and the drain
// publishes each changed slot once.
TEST_F(SampleSlots, SharedLoadIsPublishedToAllItsSlotsInOneDrain) {
    Request(2, "A");
    Request(7, "A");
    Drain();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(Work(), 1u);
    Drain();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].first, 2u);
    EXPECT_EQ(published[1].first, 7u);
    EXPECT_NE(published[0].second, nullptr);
    EXPECT_EQ(published[0].second, published[1].second);
    EXPECT_FALSE(manager->IsLoading());

    // An empty path empties the slot when the drain dispatches it; the voices
    // learn it at the next drain, and until then the old sample stays alive.
    Request(2, "");
    Drain();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(manager->GetSample(2), nullptr);
    Drain();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], std::make_pair(2u, static_cast<const SmartSampleData*>(nullptr)));
    EXPECT_NE(manager->GetSample(7), nullptr);
}

// A failed load ends the slot's loading and its claim on the path: nothing
// waits forever, the slot keeps its previous sample, and asking again (in any
// slot, the same one included) tries again.
TEST_F(SampleSlots, FailedLoadsReleaseEveryClaim) {
    const std::string missing = folder / "late.wav";
    Request(0, "A");
    Settle();
    RequestPath(0, missing);
    RequestPath(1, missing);  // waits on slot 0's load
    Settle();
    EXPECT_EQ(LoadsOf(missing), 1u);
    EXPECT_EQ(Frames(0), 4800u) << "the previous sample stays";
    EXPECT_EQ(manager->GetSample(1), nullptr);

    RequestPath(4, missing);
    Settle();
    EXPECT_EQ(LoadsOf(missing), 2u) << "another slot asking again loads again";

    WriteBytes(missing, MakeWav({Ramp(960, 0.5f)}));
    RequestPath(0, missing);
    Settle();
    EXPECT_EQ(LoadsOf(missing), 3u) << "the same slot asking again loads again";
    EXPECT_EQ(Frames(0), 960u);

    // Clearing a slot whose last load failed really clears it.
    RequestPath(4, missing);
    Settle();
    RequestPath(1, "");
    Settle();
    EXPECT_EQ(manager->GetSample(1), nullptr);
}

// A load that throws (the audio-file library missing, memory exhausted) is
// logged and ends like a failed load: the worker carries on, the slot keeps
// its sample, and nothing is left waiting.
class ThrowingManager : public Manager {
public:
    ThrowingManager() : Manager(WorkerStart::Later) {}
    bool fail = false;

protected:
    void LoadSampleOnWorkerThread(const LoadRequest& request) override {
        if (fail)
            throw std::runtime_error("ERROR : unable to load libsndfile at libsndfile.so.1: not found");
        LoadPlainSample(request);
    }
};

TEST_F(SampleSlots, LoadThatThrowsIsLoggedAndReleased) {
    LogCapture log;
    ThrowingManager m;
    auto settle = [&m] {
        for (int i = 0; i < 20 && m.IsLoading(); ++i) {
            m.Drain([](unsigned, const SmartSampleData*) {});
            RunWorkerCommands(m);
        }
        m.Drain([](unsigned, const SmartSampleData*) {});
    };
    const std::string a = Path("A");
    const std::string b = Path("B");
    ASSERT_TRUE(m.RequestSample(0, a.data(), a.size()));
    settle();
    m.fail = true;
    ASSERT_TRUE(m.RequestSample(0, b.data(), b.size()));
    ASSERT_TRUE(m.RequestSample(1, b.data(), b.size()));
    settle();
    EXPECT_FALSE(m.IsLoading());
    EXPECT_EQ(m.GetSample(0)->GetNumFrames(), 4800u);
    EXPECT_EQ(m.GetSample(1), nullptr);
    EXPECT_TRUE(log.Contains("SampleManager::LoadSampleOnWorkerThread caught an exception with sample " + b +
                             " -> ERROR : unable to load libsndfile at "));
    m.fail = false;
    ASSERT_TRUE(m.RequestSample(1, b.data(), b.size()));
    settle();
    EXPECT_EQ(m.GetSample(1)->GetNumFrames(), 2400u);
}

// Files that decode to nothing usable leave the slot as it was and the
// manager idle.
TEST_F(SampleSlots, UnusableFilesKeepThePreviousSample) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"under 1 ms (40 frames at 48 kHz)", MakeWav({Ramp(40, 0.5f)})},
        {"three channels", MakeWav({Ramp(480, 0.5f), Ramp(480, 0.5f), Ramp(480, 0.5f)})},
        {"no frames", MakeWav({std::vector<float>{}})},
        {"not audio", std::string(5000, 'z')},
        {"header only", MakeWav({Ramp(480, 0.5f)}).substr(0, 30)},
    };
    Request(3, "A");
    Settle();
    const SmartSampleData* before = manager->GetSample(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / (std::string(c.name) + ".wav");
        WriteBytes(path, c.bytes);
        RequestPath(3, path);
        Settle();
        EXPECT_EQ(manager->GetSample(3), before);
    }
}

TEST_F(SampleSlots, TruncatedFileLoadsTheFramesItHolds) {
    const std::string path = folder / "cut.wav";
    WavFormat format;
    format.claimedFrames = 48000;
    WriteBytes(path, MakeWav({Ramp(4000, 0.5f)}, format));
    RequestPath(0, path);
    Settle();
    EXPECT_EQ(Frames(0), 4000u);
}

// A path that is not a regular file is refused without reading it (so no
// worker blocks on a FIFO), with a log line, and empties the slot.
TEST_F(SampleSlots, NonRegularPathsAreRefusedAndEmptyTheSlot) {
    LogCapture log;
    const std::string paths[] = {MakeFifo(folder, "pipe.wav"), folder.MakeFolder("folder.wav"), "/dev/zero"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        Request(5, "A");
        Settle();
        RequestPath(5, path);
        Settle();
        const SmartSampleData* s = manager->GetSample(5);
        EXPECT_TRUE(s == nullptr || s->IsEmpty());
        EXPECT_TRUE(log.Contains("not a regular file: " + path));
    }
}

TEST_F(SampleSlots, PathWithAZeroByteIsRefused) {
    Request(0, "A");
    Settle();
    const std::string path = Path("A") + std::string(1, '\0') + "ignored";
    RequestPath(0, path);
    Settle();
    ASSERT_NE(manager->GetSample(0), nullptr);
    EXPECT_TRUE(manager->GetSample(0)->IsEmpty());
}

TEST_F(SampleSlots, OverlongPathsAndSlotsAreRejected) {
    const std::string longPath(257, 'a');
    EXPECT_FALSE(manager->RequestSample(0, longPath.data(), longPath.size()));
    EXPECT_FALSE(manager->RequestSample(12, "x", 1));
    EXPECT_FALSE(manager->IsLoading());
}

// Decoding through the plain route: channel layout, the file's own rate,
// the read limit and the instrument chunk.
TEST_F(SampleSlots, DecodeTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        WavFormat format;
        int channelsOut;
        float rate;
        uint32_t frames;
    };
    WavFormat withNote;
    withNote.floatData = true;
    withNote.baseNote = 64;
    const Case cases[] = {
        {"mono", {Ramp(480, 0.25f)}, {}, 1, 48000.0f, 480},
        {"stereo at 22050 Hz", {Ramp(441, 0.5f), Ramp(441, -0.125f)}, {22050}, 2, 22050.0f, 441},
        {"90 s at 8 kHz is cut to 60 s", {std::vector<float>(720000, 0.1f)}, {8000}, 1, 8000.0f, 480000},
        {"float with instrument chunk", {Ramp(100, 0.5f)}, withNote, 1, 48000.0f, 100},
    };
    unsigned slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / (std::string(c.name) + ".wav");
        WriteBytes(path, MakeWav(c.channels, c.format));
        RequestPath(slot, path);
        Settle();
        const SmartSampleData* s = manager->GetSample(slot);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->GetNumChannels(), c.channelsOut);
        EXPECT_FLOAT_EQ(s->GetSampleRate(), c.rate);
        EXPECT_EQ(s->GetNumFrames(), c.frames);
        EXPECT_NEAR(s->GetLeft()[c.frames - 1], 1.0f, 1e-3) << "normalised";
        EXPECT_EQ(s->GetInstrument().basenote, c.format.baseNote >= 0 ? c.format.baseNote : 0);
        ++slot;
    }
}

// While the worker's queue is full, requests stay pending and the manager
// stays busy; they go out at the first drain that finds room.
TEST_F(SampleSlots, FullWorkerQueuePostponesDispatch) {
    int ran = 0;
    for (unsigned i = 0; i < 12; ++i)
        ASSERT_TRUE(manager->GetResources().WorkerQueue().Enqueue([&ran] { ++ran; }, [] {}));
    Request(0, "A");
    Request(1, "B");
    Drain();
    EXPECT_TRUE(manager->IsLoading());
    EXPECT_EQ(Work(), 12u);
    EXPECT_EQ(ran, 12);
    EXPECT_TRUE(manager->IsLoading());
    Drain();
    EXPECT_EQ(Work(), 2u);
    Drain();
    EXPECT_EQ(Frames(0), 4800u);
    EXPECT_EQ(Frames(1), 2400u);
    EXPECT_FALSE(manager->IsLoading());
}

TEST_F(SampleSlots, IsLoadingCoversRequestLoadAndHandOver) {
    EXPECT_FALSE(manager->IsLoading());
    Request(9, "C");
    EXPECT_TRUE(manager->IsLoading()) << "posted, not yet drained";
    Drain();
    EXPECT_TRUE(manager->IsLoading()) << "load queued";
    Work();
    EXPECT_TRUE(manager->IsLoading()) << "result not yet swapped in";
    Drain();
    EXPECT_FALSE(manager->IsLoading());
    Request(10, "C");
    Drain();
    EXPECT_FALSE(manager->IsLoading()) << "shared at once";
    Request(9, "");
    Drain();
    EXPECT_TRUE(manager->IsLoading()) << "emptied, not yet published";
    Drain();
    EXPECT_FALSE(manager->IsLoading());
}

// The drain allocates nothing, whether it applies requests, shares samples,
// swaps results in, publishes, releases or dispatches.
TEST_F(SampleSlots, DrainAllocatesNothing) {
    Request(0, "A");
    Settle();
    Request(1, "B");
    Request(2, "B");
    Request(3, "A");
    Request(5, "C");
    ScopedAllocationCounter counter;
    Drain();
    const size_t duringRequests = counter.Stop();
    Work();
    ScopedAllocationCounter counter2;
    Drain();
    Drain();
    const size_t duringResults = counter2.Stop();
    EXPECT_EQ(duringRequests, 0u);
    EXPECT_EQ(duringResults, 0u);
    EXPECT_EQ(Frames(2), 2400u);
    EXPECT_EQ(Frames(5), 1200u);
    EXPECT_EQ(Frames(3), 4800u);
    EXPECT_EQ(manager->GetSample(3), manager->GetSample(0));
}

}  // namespace
