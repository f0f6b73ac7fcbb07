// The convolution reverb's three threads at once (run under ThreadSanitizer
// in the sanitizer build): a host thread setting paths in a loop, the audio
// thread running blocks while it turns "Decay", a third thread asking whether
// the reverb is busy, and the worker building throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fx/master/ConvolutionReverbTestSupport.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::test {
namespace {

TEST(ConvolutionReverbThreads, PathsDecayAndBuildsAtOnce) {
    constexpr float kRate = 48000.0f;
    constexpr uint32_t kBlock = 48;
    TempFolder folder;
    const std::string paths[2] = {
        WriteIr(folder, "mono.wav", {DecayingResponse(300, 0.5f, kRate)}, 48000),
        WriteIr(folder, "stereo.wav", {DecayingResponse(200, 0.5f, kRate), DecayingResponse(200, 0.2f, kRate)}, 44100)};
    ConvolutionReverb r("");
    r.SetParameter(ConvolutionReverb::kWet, 0.7f);
    r.SetParameterPlain(ConvolutionReverb::kEngineCrossfadeDuration, 0.01f);
    r.Init(kBlock, kRate);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> busyReads{0};
    std::atomic<bool> finite{true};
    std::atomic<float> lastDecay{1.0f};
    std::thread audio([&] {
        dsp::AlignedFloatVector in(kBlock), outL(kBlock), outR(kBlock);
        const float* ins[2] = {in.data(), in.data()};
        float* outs[2] = {outL.data(), outR.data()};
        dsp::ProcessContext c;
        c.inputs = ins;
        c.numInputs = 2;
        c.outputs = outs;
        c.numOutputs = 2;
        c.numFrames = kBlock;
        for (uint32_t b = 0; !stop.load(); ++b) {
            for (uint32_t i = 0; i < kBlock; ++i)
                in[i] = (b * kBlock + i) % 480 == 0 ? 1.0f : 0.0f;
            if (b % 16 == 0) {
                const float decay = 0.3f + 0.001f * float(b % 500);
                r.SetParameterPlain(ConvolutionReverb::kDecay, decay);
                lastDecay.store(decay);
            }
            r.RunBlock(c);
            if (!AllFinite(outL.data(), kBlock) || !AllFinite(outR.data(), kBlock))
                finite = false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread observer([&] {
        while (!stop.load()) {
            if (r.IsLoading())
                busyReads.fetch_add(1);
            std::this_thread::yield();
        }
    });
    int round = 0;
    for (; round < 60; ++round) {
        const std::string& path = paths[round % 2];
        ASSERT_TRUE(r.SetImpulseResponse(path.data(), path.size(), false, true, kRate));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    }
    stop = true;
    audio.join();
    observer.join();
    // The audio thread has stopped: one more block hands in the last values.
    ASSERT_TRUE(WaitUntil([&] { return !r.IsLoading(); }));
    const auto report = r.GetBuildReport();
    EXPECT_TRUE(finite.load());
    EXPECT_GT(busyReads.load(), 0u);
    EXPECT_GT(report.enginesBuilt, 1u);
    EXPECT_EQ(report.fileChannels, (round - 1) % 2 == 0 ? 1u : 2u) << "the last path";
    EXPECT_EQ(report.params.decay, lastDecay.load()) << "the last value";
}

}  // namespace
}  // namespace Quillon::test
