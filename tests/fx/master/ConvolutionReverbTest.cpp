// The convolution reverb on the audio thread: pass-through without an engine,
// engine swaps and their fades, rebuild requests, the response to a unit
// impulse at full and at reduced rate, and the shared unit invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/fx/master/ConvolutionReverbTestSupport.h"
#include "tests/support/UnitHarness.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::test {
namespace {

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// A reverb initialised at 48 kHz with the reverb signal alone at the output.
std::unique_ptr<ConvolutionReverb> WetOnly(float crossfadeSeconds, float fadeBehaviour) {
    auto r = std::make_unique<ConvolutionReverb>("");
    r->SetParameter(ConvolutionReverb::kWet, 1.0f);
    r->SetParameterPlain(ConvolutionReverb::kEngineCrossfadeDuration, crossfadeSeconds);
    r->SetParameterPlain(ConvolutionReverb::kImpulseFadeBehaviour, fadeBehaviour);
    r->Init(kBlock, kRate);
    return r;
}

std::vector<float> Ones(size_t n) { return std::vector<float>(n, 1.0f); }

// Without an engine the input passes at "IRGain", pre-delayed, mixed
// equal-power by "Wet".
TEST(ConvolutionReverbPassThrough, PreDelayedInputAtTheGain) {
    ConvolutionReverb r("");
    r.SetParameter(ConvolutionReverb::kWet, 0.5f);
    r.SetParameterPlain(ConvolutionReverb::kIRGain, 6.0f);
    r.SetParameterPlain(ConvolutionReverb::kPreDelayMs, 10.0f);
    r.Init(kBlock, kRate);
    std::vector<float> impulse(2400, 0.0f);
    impulse[0] = 1.0f;
    const Rendered out = Render(r, kBlock, impulse, impulse);
    const float dry = std::cos(0.25f * float(std::numbers::pi));
    const float wet = std::sin(0.25f * float(std::numbers::pi)) * std::pow(10.0f, 6.0f / 20.0f);
    for (const auto* ch : {&out.left, &out.right}) {
        EXPECT_NEAR((*ch)[0], dry, 1e-5f);
        EXPECT_NEAR((*ch)[480], wet, 1e-4f) << "10 ms later";
        float elsewhere = 0.0f;
        for (size_t i = 1; i < ch->size(); ++i)
            if (i != 480)
                elsewhere = std::max(elsewhere, std::fabs((*ch)[i]));
        EXPECT_LT(elsewhere, 1e-4f);
    }
}

// Behaviour 0: the first engine fades in from the pass-through; engines 2
// and 3 arriving during that fade: 2 is parked, 3 replaces it, and 2 never
// plays.
TEST(ConvolutionReverbSwaps, CrossfadeParksOnlyTheNewest) {
    auto r = WetOnly(0.01f, 0.0f);  // 480 samples
    r->SwapEngine(GainEngine(0.1f, kBlock, kRate), true);
    std::vector<float> out = Render(*r, kBlock, Ones(240), {}, 1).left;
    EXPECT_NEAR(out.front(), 1.0f, 0.01f) << "from the pass-through";
    r->SwapEngine(GainEngine(-1.0f, kBlock, kRate), true);  // engine 2: would turn the output negative
    const auto third = GainEngine(0.3f, kBlock, kRate);
    r->SwapEngine(third, true);
    EXPECT_EQ(r->GetQueuedEngine(), third.get()) << "engine 3 replaced engine 2";
    const std::vector<float> rest = Render(*r, kBlock, Ones(2400), {}, 1).left;
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_GT(*std::min_element(out.begin(), out.end()), 0.09f) << "engine 2 never played";
    EXPECT_NEAR(out[480], 0.1f, 1e-3f) << "the first fade ends on engine 1";
    EXPECT_NEAR(out.back(), 0.3f, 1e-5f);
    EXPECT_EQ(r->GetQueuedEngine(), nullptr);
    EXPECT_EQ(r->GetNextEngine(), nullptr);
    EXPECT_LT(MaxStep(out.data(), out.size()), 0.01f) << "no step";
}

// Behaviour 1: the old engine fades out, then the new one fades in, each
// over the duration.
TEST(ConvolutionReverbSwaps, FadeOutThenIn) {
    auto r = WetOnly(0.01f, 1.0f);
    r->SwapEngine(GainEngine(0.5f, kBlock, kRate), false);
    r->SwapEngine(GainEngine(0.8f, kBlock, kRate), true);
    const std::vector<float> out = Render(*r, kBlock, Ones(1440), {}, 1).left;
    EXPECT_NEAR(out[0], 0.5f, 0.01f);
    EXPECT_NEAR(out[479], 0.0f, 0.01f) << "silent after one duration";
    EXPECT_NEAR(out[959], 0.8f, 0.01f) << "in after two";
    EXPECT_NEAR(out.back(), 0.8f, 1e-6f);
    EXPECT_LT(MaxStep(out.data(), out.size()), 0.01f);
}

// Duration 0 switches within one sample (behaviour 1: out within a sample,
// in at the next block); a swap without fade and DoReset end
// any fade at once, the newest waiting engine playing.
TEST(ConvolutionReverbSwaps, InstantSwitchesAndReset) {
    for (const float behaviour : {0.0f, 1.0f}) {
        SCOPED_TRACE(behaviour);
        auto r = WetOnly(0.0f, behaviour);
        r->SwapEngine(GainEngine(0.5f, kBlock, kRate), false);
        r->SwapEngine(GainEngine(0.25f, kBlock, kRate), true);
        const std::vector<float> out = Render(*r, kBlock, Ones(96), {}, 1).left;
        // Behaviour 1 fades out within a sample and, from the next block,
        // in within a sample.
        const size_t from = behaviour == 0.0f ? 1 : kBlock + 1;
        for (size_t i = from; i < out.size(); ++i)
            ASSERT_NEAR(out[i], 0.25f, 1e-6f) << i;

        auto s = WetOnly(1.0f, behaviour);
        s->SwapEngine(GainEngine(0.5f, kBlock, kRate), true);
        Render(*s, kBlock, Ones(96), {}, 1);
        s->SwapEngine(GainEngine(0.2f, kBlock, kRate), true);
        s->SwapEngine(GainEngine(0.3f, kBlock, kRate), true);
        s->Reset(true);
        EXPECT_EQ(s->GetNextEngine(), nullptr);
        EXPECT_EQ(s->GetQueuedEngine(), nullptr);
        EXPECT_NEAR(Render(*s, kBlock, Ones(48), {}, 1).left[0], 0.3f, 1e-6f) << "the newest";
    }
}

// Parameter-driven rebuilds: with polling at 500 ms a knob turned every block
// rebuilds at most about twice a second of audio; in both behaviours the last
// value is the one built in the end.
TEST(ConvolutionReverbRequests, PollingAndTheLastValue) {
    TempFolder folder;
    const std::string path = WriteIr(folder, "ir.wav", {DecayingResponse(256, 0.5f, kRate)}, int(kRate));
    for (const float behaviour : {1.0f, 0.0f}) {
        SCOPED_TRACE(behaviour);
        ConvolutionReverb r("");
        r.SetParameterPlain(ConvolutionReverb::kImpulseUpdateBehaviour, behaviour);
        r.SetParameterPlain(ConvolutionReverb::kImpulseUpdatePollingTime, 500.0f);
        StorePath(r, path);
        r.Init(kBlock, kRate);
        ASSERT_EQ(r.GetBuildReport().enginesBuilt, 1u);
        constexpr int kSeconds = 3;
        const int blocks = int(kRate) * kSeconds / int(kBlock);
        float last = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            last = 0.2f + 0.6f * float(b) / float(blocks);
            r.SetParameterPlain(ConvolutionReverb::kDecay, last);
            Render(r, kBlock, std::vector<float>(kBlock, 0.0f), {});
            if (b % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the worker in
        }
        Render(r, kBlock, std::vector<float>(size_t(kRate) / 2, 0.0f), {});  // the last polling interval passes
        ASSERT_TRUE(WaitUntil([&] { return !r.IsLoading(); }));
        const ConvolutionReverb::BuildReport report = r.GetBuildReport();
        EXPECT_EQ(report.params.decay, last);
        if (behaviour == 1.0f) {
            EXPECT_LE(report.enginesBuilt, 1u + 2u * kSeconds + 1u);
        }
    }
}

// A unit impulse returns the prepared response (wet only): at 48 kHz as
// prepared, within single-precision rounding; at 96 and 192 kHz, where the
// engine runs at 48 kHz, within 1 dB of the full-rate response up to 10 kHz.
TEST(ConvolutionReverbResponse, UnitImpulse) {
    TempFolder folder;
    const size_t n = 2400;
    const std::string path = WriteIr(folder, "noise.wav", {NoiseResponse(n, kRate, 1), NoiseResponse(n, kRate, 2)}, 48000);
    const auto respond = [&](float rate, bool allowReduced, std::vector<float>* prepared) {
        ConvolutionReverb r("");
        r.SetParameter(ConvolutionReverb::kWet, 1.0f);
        r.SetDecimationAllowed(allowReduced);
        StorePath(r, path);
        if (prepared)
            r.SetPreparedObserver([prepared](const std::vector<float>& l, const std::vector<float>&) { *prepared = l; });
        const uint32_t block = HarnessBlockSize(rate);
        r.Init(block, rate);
        EXPECT_NE(r.GetCurrentEngine(), nullptr);
        if (!r.GetCurrentEngine())
            return Rendered{};
        std::vector<float> impulse(size_t(double(n) * rate / kRate) + 4 * block, 0.0f);
        impulse[0] = 1.0f;
        return Render(r, block, impulse, impulse);
    };

    std::vector<float> prepared;
    const Rendered full48 = respond(kRate, true, &prepared);
    ASSERT_FALSE(prepared.empty());
    double error = 0.0, energy = 0.0;
    for (size_t i = 0; i < prepared.size(); ++i) {
        error += (full48.left[i] - prepared[i]) * (full48.left[i] - prepared[i]);
        energy += prepared[i] * prepared[i];
    }
    EXPECT_LT(10.0 * std::log10(error / energy), -100.0) << "error energy against the prepared response";

    for (const float rate : {96000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        const Rendered reduced = respond(rate, true, nullptr);
        const Rendered full = respond(rate, false, nullptr);
        ASSERT_TRUE(AllFinite(reduced.left) && AllFinite(reduced.right));
        for (const double f : {50.0, 200.0, 1000.0, 3000.0, 6000.0, 10000.0}) {
            for (const auto& [a, b] : {std::pair{&reduced.left, &full.left}, std::pair{&reduced.right, &full.right}}) {
                const double db = 20.0 * std::log10(ResponseMagnitude(*a, rate, f) / ResponseMagnitude(*b, rate, f));
                EXPECT_LT(std::fabs(db), 1.0) << f << " Hz";
            }
        }
    }
}

// A float file holding a NaN sample plays as the response with that sample
// at 0: a unit impulse returns the rest of the response, the output falls
// silent after it, and with "Wet" at 0 only the dry input comes out. The NaN
// reached the engine and every block was NaN from then on, at any "Wet".
TEST(ConvolutionReverbResponse, ANaNSampleInTheFilePlaysAsSilence) {
    TempFolder folder;
    const size_t n = 2400;
    std::vector<float> ir = DecayingResponse(n, 0.5f, kRate);
    ir[1000] = std::numeric_limits<float>::quiet_NaN();
    const std::string path = WriteIr(folder, "nan.wav", {ir}, 48000);
    ir[1000] = 0.0f;
    std::vector<float> impulse(size_t(kRate) / 2, 0.0f);
    impulse[0] = 1.0f;
    for (const float wet : {0.0f, 1.0f}) {
        SCOPED_TRACE(wet);
        ConvolutionReverb r("");
        r.SetParameter(ConvolutionReverb::kWet, wet);
        StorePath(r, path);
        r.Init(kBlock, kRate);
        ASSERT_NE(r.GetCurrentEngine(), nullptr);
        const Rendered out = Render(r, kBlock, impulse, impulse);
        ASSERT_TRUE(AllFinite(out.left));
        ASSERT_TRUE(AllFinite(out.right));
        const size_t after = n + 4 * kBlock;
        EXPECT_LT(PeakAbs(out.left.data() + after, out.left.size() - after), 1e-6f);
        EXPECT_LT(PeakAbs(out.right.data() + after, out.right.size() - after), 1e-6f);
        if (wet == 0.0f) {
            EXPECT_NEAR(out.left[0], 1.0f, 1e-6f);
            EXPECT_EQ(PeakAbs(out.left.data() + 1, out.left.size() - 1), 0.0f) << "the dry impulse alone";
        } else {
            EXPECT_NEAR(RmsDb(out.left.data(), n) - RmsDb(ir), 0.0f, 0.01f) << "the response without the NaN";
            EXPECT_NEAR(RmsDb(out.right.data(), n) - RmsDb(ir), 0.0f, 0.01f);
        }
    }
}

// Swaps on the audio thread allocate nothing: hand-overs from the worker,
// fades of both behaviours, a reset; the engines dropped are freed by the
// worker.
TEST(ConvolutionReverbSwaps, AudioThreadAllocatesNothing) {
    TempFolder folder;
    const std::string a = WriteIr(folder, "a.wav", {DecayingResponse(300, 0.5f, kRate)}, 48000);
    const std::string b = WriteIr(folder, "b.wav", {DecayingResponse(200, 0.5f, kRate)}, 48000);
    auto r = WetOnly(0.005f, 0.0f);
    dsp::AlignedFloatVector in(kBlock, 0.5f), outL(kBlock), outR(kBlock);
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {outL.data(), outR.data()};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.numInputs = 2;
    c.outputs = outs;
    c.numOutputs = 2;
    c.numFrames = kBlock;
    size_t allocations = 0;
    for (int round = 0; round < 6; ++round) {
        const std::string& path = round % 2 ? b : a;
        ASSERT_TRUE(r->SetImpulseResponse(path.data(), path.size(), false, true, kRate));
        ASSERT_TRUE(WaitUntil([&] { return !r->IsLoading(); }));
        r->SetParameterPlain(ConvolutionReverb::kImpulseFadeBehaviour, float(round % 3 == 2));
        ScopedAllocationCounter counter;
        for (int block = 0; block < 20; ++block)
            r->RunBlock(c);
        if (round == 4)
            r->Reset(false);
        allocations += counter.Stop();
        EXPECT_TRUE(AllFinite(outL.data(), kBlock));
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(r->GetBuildReport().enginesBuilt, 6u);
    ASSERT_TRUE(WaitUntil([&] { return r->GetResourceCount() <= 2; })) << "replaced engines are freed";
}

// Each engine brings its partition workers: none for a response the direct
// head covers, two for 2 s; Terminate stops them for the engine playing and
// the one waiting alike.
TEST(ConvolutionReverbEngines, PartitionWorkersFollowTheEngines) {
    TempFolder folder;
    const std::string shortIr = WriteIr(folder, "short.wav", {NoiseResponse(2000, kRate, 5)}, 48000);
    const std::string longIr =
        WriteIr(folder, "long.wav", {NoiseResponse(96000, kRate, 6), NoiseResponse(96000, kRate, 7)}, 48000);
    ConvolutionReverb r("");
    StorePath(r, shortIr);
    r.Init(kBlock, kRate);
    ASSERT_NE(r.GetCurrentEngine(), nullptr);
    EXPECT_EQ(r.GetCurrentEngine()->engine.GetWorkerCount(), 0u);
    StorePath(r, longIr);
    r.Init(kBlock, kRate);
    ASSERT_NE(r.GetCurrentEngine(), nullptr);
    EXPECT_EQ(r.GetCurrentEngine()->engine.GetWorkerCount(), 2u);
    ASSERT_TRUE(r.SetImpulseResponse(longIr.data(), longIr.size(), true, true, kRate));
    ASSERT_TRUE(WaitUntil([&] { return !r.IsLoading(); }));
    EXPECT_EQ(r.GetBuildReport().enginesBuilt, 3u) << "one waits for the audio thread";
    r.Terminate();
    EXPECT_EQ(r.GetCurrentEngine()->engine.GetWorkerCount(), 0u);
    // The waiting engine is taken by the next block, without workers now.
    Render(r, kBlock, Ones(96), {});
    ASSERT_NE(r.GetNextEngine(), nullptr);
    EXPECT_EQ(r.GetNextEngine()->engine.GetWorkerCount(), 0u);
}

// The shared invariants with a short response loaded (built by Init).
struct ConvolutionReverbHarness {
    using Unit = ConvolutionReverb;
    static std::unique_ptr<Unit> Make() {
        static TempFolder folder;
        static const std::string path =
            WriteIr(folder, "harness.wav", {NoiseResponse(600, 48000.0f, 3), NoiseResponse(600, 48000.0f, 4)}, 48000);
        auto r = std::make_unique<Unit>("");
        r->SetImpulseResponse(path.data(), path.size(), false, true, 0.0f);
        return r;
    }
    static std::vector<HarnessSetting> Settings() {
        return {{ConvolutionReverb::kWet, 0.5f}, {ConvolutionReverb::kPreDelayMs, 0.02f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{ConvolutionReverb::kWet, 0.0f, 1.0f}, {ConvolutionReverb::kWet, 1.0f, 0.2f}};
    }
};
INSTANTIATE_TYPED_TEST_SUITE_P(ConvolutionReverb, UnitHarness, ::testing::Types<ConvolutionReverbHarness>);

}  // namespace
}  // namespace Quillon::test
