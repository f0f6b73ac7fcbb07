// The audio-file reader opened by several loader threads at once, as the
// sample manager's worker, the reverb's worker and the wavetable loaders do:
// the first open of the process loads the audio-file library, and opens that
// fail report their own reason. Each test case runs in a process of its own,
// so the first open here is the first of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audiofile/sndfile_wrapper.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using namespace Quillon::test;

TEST(SndFileOpenThreads, FirstOpensOnSeveralThreadsAtOnce) {
    TempFolder folder;
    const std::string mono = folder.Write("mono.wav", "");
    WriteBytes(mono, MakeWav({Ramp(480, 0.5f)}));
    const std::string stereo = folder.Write("stereo.wav", "");
    WriteBytes(stereo, MakeWav({Ramp(240, 0.5f), Ramp(240, 0.25f)}));
    const std::string broken = folder.Write("broken.wav", "RIFF and nothing an audio file needs");

    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    std::atomic<int> ready{0};
    std::atomic<int> wrongResults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds; ++round) {
                SndFileWrapper reader;
                const int kind = (t + round) % 3;
                const std::string& path = kind == 0 ? mono : (kind == 1 ? stereo : broken);
                const bool opened = reader.Open(path.c_str(), sndfile::SFM_READ);
                if (kind == 2) {
                    if (opened || reader.GetLastOpenFailure() != SndFileWrapper::OpenFailure::NotDecodable)
                        wrongResults.fetch_add(1);
                    continue;
                }
                SndFileWrapper::Vector left;
                SndFileWrapper::Vector right;
                if (!opened || !reader.ReadAllFrames(left, right, 0) || left.size() != (kind == 0 ? 480u : 240u) ||
                    right.size() != (kind == 0 ? 0u : 240u))
                    wrongResults.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrongResults.load(), 0);
}

}  // namespace
