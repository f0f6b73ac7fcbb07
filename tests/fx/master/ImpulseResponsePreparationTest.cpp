// Impulse-response preparation: what the engine receives for a file, a rate
// and the shaping values, read from the engine that Init builds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/fx/master/ConvolutionReverbTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using Params = ConvolutionReverb::SwapEngineParams;

// The rate factor against rate and the processor's block size: 2 or 4 only
// (a factor of 6 or 8 would split blocks of a multiple of 4 frames), and only
// when the block is a multiple of 4 times the factor.
TEST(ImpulseResponseDecimation, FactorTable) {
    const struct {
        float rate;
        uint32_t factor;
    } table[] = {{44100.0f, 0},  {48000.0f, 0},  {50000.0f, 2},  {88200.0f, 2},  {96000.0f, 2},
                 {100000.0f, 0}, {176400.0f, 4}, {192000.0f, 4}, {200000.0f, 0}, {264600.0f, 0},
                 {288000.0f, 4}, {352800.0f, 4}, {384000.0f, 4}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.rate);
        const uint32_t block = HarnessBlockSize(row.rate);
        EXPECT_EQ(ConvolutionReverb::ChooseDecimation(row.rate, block, true, 48000.0f), row.factor);
        EXPECT_EQ(ConvolutionReverb::ChooseDecimation(row.rate, block, false, 48000.0f), 0u) << "not allowed";
        if (row.factor != 0) {
            EXPECT_EQ(block % (4 * row.factor), 0u);
            EXPECT_EQ((block / row.factor) % 4, 0u) << "every block of a multiple of 4 frames divides";
        }
    }
}

class Preparation : public ::testing::Test {
protected:
    static constexpr size_t kFrames = 4800;

    // Builds, through Init, the engine for the file at rate with the values;
    // null when nothing was built. The IR it received lands in irLeft and
    // irRight.
    const ConvolutionReverb::Convolver* Prepare(const std::string& path, float rate, const Params& p = {}) {
        reverb = std::make_unique<ConvolutionReverb>("");
        irLeft.clear();
        irRight.clear();
        reverb->SetPreparedObserver([this](const std::vector<float>& l, const std::vector<float>& r) {
            irLeft = l;
            irRight = r;
        });
        reverb->SetParameterPlain(ConvolutionReverb::kIRGain, p.irGainDb);
        reverb->SetParameterPlain(ConvolutionReverb::kDecay, p.decay);
        reverb->SetParameterPlain(ConvolutionReverb::kStretch, p.stretch);
        reverb->SetParameterPlain(ConvolutionReverb::kLengthFactor, p.lengthFactor);
        StorePath(*reverb, path);
        reverb->Init(HarnessBlockSize(rate), rate);
        return reverb->GetCurrentEngine();
    }

    TempFolder folder;
    std::vector<float> left48 = DecayingResponse(kFrames, 0.5f, 48000.0f);
    std::vector<float> right48 = DecayingResponse(kFrames, 0.25f, 48000.0f);
    std::string stereo48 = WriteIr(folder, "stereo48.wav", {left48, right48}, 48000);
    std::unique_ptr<ConvolutionReverb> reverb;
    std::vector<float> irLeft, irRight;
};

TEST_F(Preparation, SameRateKeepsTheSamplesAtTheGain) {
    for (const float rate : {48000.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        const auto* c = Prepare(stereo48, rate, {6.0f, 1.0f, 1.0f, 1.0f});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->decimation, rate == 48000.0f ? 0u : 2u) << "96 kHz runs the engine at 48 kHz";
        ASSERT_EQ(irLeft.size(), kFrames);
        ASSERT_EQ(irRight.size(), kFrames);
        const float g = std::pow(10.0f, 6.0f / 20.0f);
        for (size_t i = 0; i < kFrames; i += 97) {
            EXPECT_NEAR(irLeft[i], g * left48[i], 1e-6f);
            EXPECT_NEAR(irRight[i], g * right48[i], 1e-6f);
        }
    }
}

// Resampled to the engine's rate with the sum kept: 48 kHz at 100 kHz (no
// reduced rate: 100 is not a multiple of 16), a 44.1 kHz mono file at 48 kHz
// (copied to the right channel), "Stretch" 2 at equal rates.
TEST_F(Preparation, ResamplingKeepsTheSum) {
    const std::vector<float> mono44 = DecayingResponse(4410, 0.5f, 44100.0f);
    const std::string mono44Path = WriteIr(folder, "mono44.wav", {mono44}, 44100);
    const struct {
        const char* name;
        const std::string* path;
        float rate;
        float stretch;
        const std::vector<float>* source;
        float fileRate;
    } cases[] = {
        {"48k at 100k", &stereo48, 100000.0f, 1.0f, &left48, 48000.0f},
        {"44.1k mono at 48k", &mono44Path, 48000.0f, 1.0f, &mono44, 44100.0f},
        {"stretch 2", &stereo48, 48000.0f, 2.0f, &left48, 48000.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* e = Prepare(*c.path, c.rate, {0.0f, 1.0f, c.stretch, 1.0f});
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->decimation, 0u);
        // The ratio in single precision, the length in double (48000 / 44100
        // x 4410 comes out just below 4800).
        const float ratio = c.stretch * c.rate / c.fileRate;
        const auto length = size_t(std::floor(double(ratio) * double(c.source->size())));
        EXPECT_NEAR(double(length), double(c.source->size()) * c.rate * c.stretch / c.fileRate, 1.0);
        ASSERT_EQ(irLeft.size(), length);
        ASSERT_EQ(irRight.size(), length);
        const double before = Sum(c.source->data(), c.source->size());
        EXPECT_NEAR(Sum(irLeft.data(), length), before, before * 0.01);
        if (c.path == &mono44Path) {
            EXPECT_EQ(irLeft, irRight) << "the one channel on both sides";
        }
    }
    // "Stretch" 2: twice as many samples, each about half the original.
    const auto* e = Prepare(stereo48, 48000.0f, {0.0f, 1.0f, 2.0f, 1.0f});
    ASSERT_NE(e, nullptr);
    for (size_t i = 200; i < kFrames - 200; i += 211)
        EXPECT_NEAR(irLeft[2 * i], 0.5f * left48[i], 0.01f * left48[i] + 1e-5f);
}

TEST_F(Preparation, LengthAndDecay) {
    const auto* half = Prepare(stereo48, 48000.0f, {0.0f, 1.0f, 1.0f, 0.5f});
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(irLeft.size(), kFrames / 2);
    EXPECT_EQ(irLeft[kFrames / 2 - 1], left48[kFrames / 2 - 1]);

    const auto* one = Prepare(stereo48, 48000.0f, {0.0f, 1.0f, 1.0f, 0.0f});
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(irLeft.size(), 1u);
    EXPECT_EQ(irLeft[0], left48[0]);

    // "Decay" 0: sample i weighted by e^(-5 i / f), f the engine's rate.
    for (const float rate : {48000.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        const auto* decayed = Prepare(stereo48, rate, {0.0f, 0.0f, 1.0f, 1.0f});
        ASSERT_NE(decayed, nullptr);
        ASSERT_EQ(irLeft.size(), kFrames);
        for (size_t i = 0; i < kFrames; i += 101) {
            const float w = float(std::exp(-5.0 * double(i) / 48000.0));
            EXPECT_NEAR(irLeft[i], left48[i] * w, 1e-6f);
            EXPECT_NEAR(irRight[i], right48[i] * w, 1e-6f);
        }
    }
}

// NaN and infinite samples of a float file become 0 before anything else, so
// the rest of the response keeps its samples and, resampled, its sum; samples
// the gain lifts past the float range become 0 too. Only finite samples reach
// the engine, with a log line each time.
TEST_F(Preparation, OnlyFiniteSamplesReachTheEngine) {
    std::vector<float> left = left48, right = right48;
    left[100] = std::numeric_limits<float>::quiet_NaN();
    right[200] = std::numeric_limits<float>::infinity();
    left[300] = -std::numeric_limits<float>::infinity();
    const std::string broken = WriteIr(folder, "broken.wav", {left, right}, 48000);
    for (const float rate : {48000.0f, 100000.0f}) {
        SCOPED_TRACE(rate);
        LogCapture log;
        ASSERT_NE(Prepare(broken, rate, {6.0f, 1.0f, 1.0f, 1.0f}), nullptr);
        ASSERT_TRUE(AllFinite(irLeft));
        ASSERT_TRUE(AllFinite(irRight));
        const float g = std::pow(10.0f, 6.0f / 20.0f);
        const double expected = g * (Sum(left48.data(), kFrames) - left48[100] - left48[300]);
        EXPECT_NEAR(Sum(irLeft.data(), irLeft.size()), expected, expected * 0.01);
        if (rate == 48000.0f) {
            EXPECT_EQ(irLeft[100], 0.0f);
            EXPECT_EQ(irRight[200], 0.0f);
            EXPECT_EQ(irLeft[300], 0.0f);
            EXPECT_NEAR(irLeft[101], g * left48[101], 1e-6f);
        }
        EXPECT_TRUE(log.Contains("broken.wav: 3 samples that were not finite numbers became 0")) << log.Text();
    }

    // 1e37 at +40 dB is beyond the float range.
    std::vector<float> huge = left48;
    huge[50] = 1e37f;
    const std::string loud = WriteIr(folder, "loud.wav", {huge}, 48000);
    LogCapture log;
    ASSERT_NE(Prepare(loud, 48000.0f, {40.0f, 1.0f, 1.0f, 1.0f}), nullptr);
    ASSERT_TRUE(AllFinite(irLeft));
    ASSERT_TRUE(AllFinite(irRight));
    EXPECT_EQ(irLeft[50], 0.0f);
    EXPECT_NEAR(irLeft[51], 100.0f * left48[51], 1e-4f);
    EXPECT_TRUE(log.Contains("loud.wav: 2 samples that overflowed")) << log.Text();
}

// Files that cannot serve change nothing: the reverb keeps the engine it
// plays, and the same request again is skipped until a value changes or Init
// forces it.
TEST_F(Preparation, UnusableFilesChangeNothing) {
    const std::string three = WriteIr(folder, "three.wav", {left48, left48, left48}, 48000);
    const std::string missing = folder / "missing.wav";
    for (const std::string* path : {&three, &missing}) {
        SCOPED_TRACE(*path);
        EXPECT_EQ(Prepare(*path, 48000.0f), nullptr) << "no engine from it";

        ASSERT_NE(Prepare(stereo48, 48000.0f), nullptr);
        const auto* playing = reverb->GetCurrentEngine();
        const uint64_t built = reverb->GetBuildReport().enginesBuilt;
        engine::SamplePath p;
        p.Assign(path->data(), path->size());
        reverb->RebuildEngine(p, false, 48000.0f, {}, true);
        Render(*reverb, 48, std::vector<float>(96, 0.0f), {});
        EXPECT_EQ(reverb->GetCurrentEngine(), playing);
        EXPECT_EQ(reverb->GetNextEngine(), nullptr);
        EXPECT_EQ(reverb->GetBuildReport().enginesBuilt, built);
    }
}

// A FIFO or a folder is refused by the worker within a second, with a log
// line, and the reverb is free for the next path.
TEST_F(Preparation, FifoAndFolderAreRefusedQuickly) {
    LogCapture log;
    const std::string fifo = MakeFifo(folder, "fifo");
    const std::string sub = folder.MakeFolder("sub");
    ConvolutionReverb r("");
    r.Init(48, 48000.0f);
    for (const std::string& path : {fifo, sub}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(r.SetImpulseResponse(path.data(), path.size(), false, true, 48000.0f));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] { return !r.IsLoading(); }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(r.GetBuildReport().enginesBuilt, 0u);
        EXPECT_TRUE(log.Contains("ConvolutionReverb: cannot load impulse response " + path)) << log.Text();
    }
    ASSERT_TRUE(r.SetImpulseResponse(stereo48.data(), stereo48.size(), false, true, 48000.0f));
    ASSERT_TRUE(WaitUntil([&] { return !r.IsLoading(); }));
    EXPECT_EQ(r.GetBuildReport().enginesBuilt, 1u);
}

// A request made at a rate the reverb no longer runs at builds nothing, from
// the host or from the worker's queue alike; Init builds at the new rate.
TEST_F(Preparation, RequestsForAnOldRateBuildNothing) {
    ASSERT_NE(Prepare(stereo48, 96000.0f), nullptr);
    const uint64_t built = reverb->GetBuildReport().enginesBuilt;
    engine::SamplePath p;
    p.Assign(stereo48.data(), stereo48.size());
    reverb->RebuildEngine(p, true, 48000.0f, {}, false);
    EXPECT_EQ(reverb->GetBuildReport().enginesBuilt, built);
    ASSERT_TRUE(reverb->SetImpulseResponse(stereo48.data(), stereo48.size(), true, true, 48000.0f));
    ASSERT_TRUE(WaitUntil([&] { return !reverb->IsLoading(); }));
    EXPECT_EQ(reverb->GetBuildReport().enginesBuilt, built);
    EXPECT_EQ(reverb->GetBuildReport().decimation, 2u) << "the factor of the engine playing";
}

}  // namespace
}  // namespace Quillon::test
