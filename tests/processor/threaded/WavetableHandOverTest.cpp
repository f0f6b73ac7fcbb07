// The processor's wavetable hand-over with the real loaders: the same path set
// twice loads once, a load that produces no table leaves the voices on theirs,
// and shutting down or terminating during a load ends with nothing busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "synth/MipMapKernels.h"
#include "tests/processor/FilePathTestSupport.h"
#include "tests/processor/StandInSeam.h"

namespace {

using namespace Quillon::Processor;
using namespace Quillon::test;
using Quillon::test::standin::VoiceWavetable;

std::string WriteTable(const TempFolder& folder, const std::string& name, uint32_t frames) {
    std::vector<float> s(size_t(frames) * WavetableFrame::kSamples);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = float((i * 13) % 200) / 200.0f - 0.5f;
    WavFormat format;
    format.floatData = true;
    const std::string path = folder / name;
    WriteBytes(path, MakeWav({s}, format));
    return path;
}

TEST(WavetableHandOverInProcessor, SamePathTwiceLoadsOnce) {
    FilePathFixture f;
    const std::string a = WriteTable(f.folder, "a.wav", 3);
    const uint64_t before = f.k->GetWavetableLoader(0).GetCompletedLoads();  // the built-in table
    ASSERT_TRUE(f.Set(kWavetableId, a));
    ASSERT_TRUE(f.Set(kWavetableId, a));
    ASSERT_TRUE(f.Settle());
    ASSERT_TRUE(f.Set(kWavetableId, a));
    EXPECT_FALSE(f.k->IsLoading());
    ASSERT_TRUE(f.Settle());
    EXPECT_EQ(f.k->GetWavetableLoader(0).GetCompletedLoads(), before + 1);
    EXPECT_EQ(f.k->GetWavetable(0).size(), 3u);
    EXPECT_EQ(VoiceWavetable(*f.k, 0, 5).frameCount, 3u);
}

// A load that cannot produce even the built-in table completes without
// installing anything: the voices keep the table they play.
std::atomic<bool> gFailEverything{false};
void FailingHook(MipMapStage) {
    if (gFailEverything.load())
        throw std::runtime_error("injected failure");
}

TEST(WavetableHandOverInProcessor, AnEmptyResultIsNeverInstalled) {
    FilePathFixture f;
    const std::string a = WriteTable(f.folder, "a.wav", 5);
    const std::string b = WriteTable(f.folder, "b.wav", 6);
    ASSERT_TRUE(f.Set(kWavetableId + 1, a));
    ASSERT_TRUE(f.Settle());
    const WavetableFrame* inUse = f.k->GetWavetable(1).data();
    const uint32_t installs = f.k->GetWavetableInstalls(1);
    SetMipMapFaultHook(&FailingHook);
    gFailEverything = true;
    ASSERT_TRUE(f.Set(kWavetableId + 1, b));
    const bool settled = f.Settle();
    gFailEverything = false;
    SetMipMapFaultHook(nullptr);
    ASSERT_TRUE(settled) << "the request completes";
    EXPECT_EQ(f.k->GetWavetableInstalls(1), installs);
    EXPECT_EQ(f.k->GetWavetable(1).data(), inUse);
    EXPECT_EQ(f.k->GetWavetable(1).size(), 5u);
    EXPECT_EQ(VoiceWavetable(*f.k, 1, 0).frames, inUse);
}

// Terminate during a load: the processor stops being busy at once, so a
// shell waiting for it cannot hang, and later paths are refused. Destroying
// the processor during a load abandons the load.
TEST(WavetableHandOverInProcessor, TerminateOrShutdownDuringALoad) {
    FilePathFixture f;
    const std::string big = WriteTable(f.folder, "big.wav", 256);
    {
        FilePathFixture terminated;
        ASSERT_TRUE(terminated.Set(kWavetableId, big));
        ASSERT_TRUE(terminated.Set(kWavetableId + 1, big));
        terminated.k->DrainCommands();
        terminated.k->Terminate();
        EXPECT_FALSE(terminated.k->IsLoading());
        EXPECT_FALSE(terminated.Set(kWavetableId, big)) << "a path after Terminate is refused";
        EXPECT_FALSE(terminated.k->IsLoading());
    }

    // Timing on a loaded machine can stretch any one teardown: the loads
    // count as abandoned when one of three tries shows a teardown shorter than
    // an idle teardown plus one whole load of the same size, each measured in
    // the same try. A teardown that waited for the loads takes longer in every
    // try.
    const std::string other = WriteTable(f.folder, "other.wav", 256);
    std::string tries;
    bool abandoned = false;
    for (int attempt = 0; attempt < 3 && !abandoned; ++attempt) {
        std::chrono::steady_clock::duration fullLoad;
        {
            WavetableLoader loader;
            Quillon::engine::SamplePath path;
            path.Assign(other.data(), other.size());
            loader.SetPath(path);
            const auto start = std::chrono::steady_clock::now();
            loader.Load();
            fullLoad = std::chrono::steady_clock::now() - start;
        }
        std::chrono::steady_clock::duration idleTeardown;
        {
            FilePathFixture idle;
            const auto start = std::chrono::steady_clock::now();
            idle.k.reset();
            idleTeardown = std::chrono::steady_clock::now() - start;
        }
        FilePathFixture loading;
        ASSERT_TRUE(loading.Set(kWavetableId, other));
        ASSERT_TRUE(loading.Set(kWavetableId + 1, other));
        loading.k->DrainCommands();
        EXPECT_TRUE(loading.k->IsLoading());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        loading.k.reset();
        const auto teardown = std::chrono::steady_clock::now() - start;
        abandoned = teardown < idleTeardown + fullLoad;
        const auto ms = [](std::chrono::steady_clock::duration d) {
            return std::to_string(std::chrono::duration<double, std::milli>(d).count());
        };
        tries += " (teardown " + ms(teardown) + " ms, idle teardown " + ms(idleTeardown) + " ms, one load " +
                 ms(fullLoad) + " ms)";
    }
    EXPECT_TRUE(abandoned) << "both loads abandoned;" << tries;
}

}  // namespace
