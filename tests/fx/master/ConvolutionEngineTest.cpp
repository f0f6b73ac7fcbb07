// The partitioned convolution engine: plan fitting, the direct head kernel on
// both SIMD back ends, output against a double-precision convolution of the
// whole signal (every channel layout, block sizes from 4 to 2048, ragged
// blocks, long IRs), zero latency, zero-frame blocks, reset against a fresh
// engine, failed allocation, and the module through the shared unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "basictools/math/Simd.h"
#include "fx/master/ConvolutionEngine.h"
#include "fx/master/DirectFIR.h"
#include "tests/fx/master/ConvolutionTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test::convolution {
namespace {

using Partition = ConvoEngineConfig::Partition;

// Output error energy bound against the double-precision reference.
constexpr double kMaxErrorDb = -100.0;

// --- plan fitting ---

struct FitCase {
    const char* what;
    size_t irLength;
    size_t block;
    ConvoEngineConfig expected;
};

TEST(ConvoEngineConfig, FitsTheDefaultPlanToTheIR) {
    const FitCase cases[] = {
        {"one sample: all head", 1, 48, {1, {}}},
        {"the head's length: all head", 2048, 48, {2048, {}}},
        {"one past the head: one partition", 2049, 48, {2048, {{1024, 1, 0}}}},
        {"5000 samples", 5000, 48, {2048, {{1024, 3, 0}}}},
        {"ends inside the second entry", 2048 + 4096 + 1, 48, {2048, {{1024, 4, 0}, {4096, 1, 0}}}},
        {"the plan exactly used up", 825344, 48, {2048, {{1024, 4, 0}, {4096, 8, 0}, {32768, 8, 1}, {65536, 8, 1}}}},
        {"one past the plan: the last entry grows", 825345, 48,
         {2048, {{1024, 4, 0}, {4096, 8, 0}, {32768, 8, 1}, {65536, 9, 1}}}},
        {"far past the plan", 825344 + 3 * 65536 - 5, 64,
         {2048, {{1024, 4, 0}, {4096, 8, 0}, {32768, 8, 1}, {65536, 11, 1}}}},
        {"block 2048 doubles the head", 5000, 2048, {4096, {{1024, 1, 0}}}},
        {"block 2048, IR within twice the block", 4000, 2048, {4096, {}}},
    };
    const auto fit = dsp::MakeConvoEngineConfig(dsp::DefaultConvoEngineConfig());
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ConvoEngineConfig got = fit(c.irLength, c.block, 48000.0f);
        EXPECT_EQ(got.headLength, c.expected.headLength);
        EXPECT_EQ(got.partitions, c.expected.partitions);
    }
}

TEST(ConvoEngineConfig, EmptyPlansAndEmptyEntriesLeaveTheIRToTheHeadOrAreSkipped) {
    const auto empty = dsp::MakeConvoEngineConfig({512, {}});
    EXPECT_EQ(empty(10000, 48, 48000.0f), (ConvoEngineConfig{10000, {}}));
    const auto zeros = dsp::MakeConvoEngineConfig({512, {{256, 0, 0}, {1024, 0, 1}}});
    EXPECT_EQ(zeros(10000, 48, 48000.0f), (ConvoEngineConfig{10000, {}}));
    const auto gaps = dsp::MakeConvoEngineConfig({512, {{256, 0, 0}, {1024, 2, -1}, {2048, 0, 1}, {4096, 1, 1}}});
    EXPECT_EQ(gaps(512 + 2048 + 1, 48, 48000.0f), (ConvoEngineConfig{512, {{1024, 2, -1}, {4096, 1, 1}}}));
    // The last taken entry grows even when entries of count 0 follow it.
    EXPECT_EQ(gaps(512 + 2048 + 4096 * 3, 48, 48000.0f), (ConvoEngineConfig{512, {{1024, 2, -1}, {4096, 3, 1}}}));
}

// --- the head kernel ---

void CheckDirectFIR(dsp::fir::FilterFunction filter) {
    const size_t tapCounts[] = {1, 3, 4, 17, 2048};
    const size_t frameCounts[] = {0, 1, 3, 4, 15, 16, 33, 48, 64, 100};
    for (size_t taps : tapCounts) {
        const std::vector<float> h = Noise(taps, 11);
        std::vector<float> reversed(h.rbegin(), h.rend());
        for (size_t frames : frameCounts) {
            SCOPED_TRACE(::testing::Message() << taps << " taps, " << frames << " frames");
            // The window starts one sample off a 16-byte boundary: no alignment assumed.
            std::vector<float> storage = Noise(taps + frames + 1, 12);
            const float* x = storage.data() + 1;
            std::vector<float> y(frames + 1, 7.0f);
            filter(reversed.data(), taps, x, y.data(), frames);
            for (size_t n = 0; n < frames; ++n) {
                double expected = 0.0;
                for (size_t k = 0; k < taps; ++k)
                    expected += double(h[k]) * x[n + taps - 1 - k];
                ASSERT_NEAR(y[n], expected, 2e-6 * std::sqrt(double(taps)) + 1e-7) << n;
            }
            EXPECT_EQ(y[frames], 7.0f);
        }
    }
}

TEST(DirectFIR, MatchesTheDirectSumOnEveryBackEnd) {
    {
        SCOPED_TRACE("scalar");
        CheckDirectFIR(&dsp::fir::Filter<simd::ScalarOps>);
    }
    {
        SCOPED_TRACE("native");
        CheckDirectFIR(&dsp::fir::Filter<simd::NativeOps>);
    }
    if (dsp::fir::HasAvx2Fma()) {
        SCOPED_TRACE("AVX2 and FMA");
        CheckDirectFIR(dsp::fir::kFilterAvx2Fma);
    } else {
        std::cout << "no AVX2 and FMA here: that kernel is not checked\n";
    }
    EXPECT_EQ(dsp::fir::FilterBest(), dsp::fir::HasAvx2Fma() ? dsp::fir::kFilterAvx2Fma : &dsp::fir::Filter<simd::NativeOps>);
}

// --- output against the reference ---

struct LayoutCase {
    const char* what;
    int irChannels;
    int inputs;
    int outputs;
};

constexpr LayoutCase kLayouts[] = {
    {"IR 1, in 1, out 1", 1, 1, 1}, {"IR 1, in 1, out 2", 1, 1, 2}, {"IR 1, in 2, out 2", 1, 2, 2},
    {"IR 2, in 1, out 2", 2, 1, 2}, {"IR 2, in 2, out 2", 2, 2, 2},
};

// References of one IR pair against one input pair, computed once per IR.
struct References {
    std::vector<double> x0hL, x1hL, x0hR, x1hR;
};

References MakeReferences(const std::vector<float>& x0, const std::vector<float>& x1, const std::vector<float>& hL,
                          const std::vector<float>& hR) {
    return {ReferenceConvolution(x0, hL), ReferenceConvolution(x1, hL), ReferenceConvolution(x0, hR),
            ReferenceConvolution(x1, hR)};
}

// Runs every layout of the table on one IR pair and checks both outputs.
void CheckLayouts(const std::vector<float>& hL, const std::vector<float>& hR, const std::vector<float>& x0,
                  const std::vector<float>& x1, const References& ref, uint32_t block,
                  const std::vector<uint32_t>& sizes, double bound) {
    for (const LayoutCase& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        const std::vector<float> empty;
        auto engine = MakeEngine(hL, layout.irChannels == 2 ? hR : empty, block);
        const auto out = Render(*engine, x0, layout.inputs == 2 ? &x1 : nullptr, uint32_t(layout.outputs), sizes);
        EXPECT_LE(ErrorDb(out[0], ref.x0hL), bound);
        if (layout.outputs == 2) {
            const std::vector<double>& right = layout.irChannels == 1 ? (layout.inputs == 2 ? ref.x1hL : ref.x0hL)
                                                                      : (layout.inputs == 2 ? ref.x1hR : ref.x0hR);
            EXPECT_LE(ErrorDb(out[1], right), bound);
            if (layout.irChannels == 1 && layout.inputs == 1) {
                EXPECT_EQ(out[0], out[1]) << "a mono IR on a mono input gives identical outputs";
            }
        }
    }
}

class ShortIR : public ::testing::TestWithParam<size_t> {};

// Every short IR of the plan table, block sizes from 4 to 2048 (2048 feeds
// several 1024-sample requests per block), full and ragged blocks, every
// channel layout; noise in, error energy at least 100 dB down.
TEST_P(ShortIR, MatchesTheReferenceInEveryLayoutAndBlockSize) {
    const size_t length = GetParam();
    const std::vector<float> hL = DecayingNoise(length, 1), hR = DecayingNoise(length, 2);
    const size_t signal = length + 6000;
    const std::vector<float> x0 = Noise(signal, 3), x1 = Noise(signal, 4);
    const References ref = MakeReferences(x0, x1, hL, hR);
    for (const uint32_t block : {4u, 44u, 48u, 64u, 96u, 384u, 2048u}) {
        SCOPED_TRACE(::testing::Message() << "block " << block);
        CheckLayouts(hL, hR, x0, x1, ref, block, {block}, kMaxErrorDb);
        SCOPED_TRACE("ragged blocks");
        CheckLayouts(hL, hR, x0, x1, ref, block, RaggedBlocks(block), kMaxErrorDb);
    }
}

INSTANTIATE_TEST_SUITE_P(ConvolutionEngine, ShortIR, ::testing::Values(size_t(1), size_t(2048), size_t(2049), size_t(5000)));

// A unit impulse returns the IR sample for sample (single-precision rounding)
// from the first block on: no latency, at block sizes that fill requests in
// one or many blocks.
TEST(ConvolutionEngine, UnitImpulseReturnsTheIRWithoutLatency) {
    for (const size_t length : {size_t(1), size_t(2048), size_t(2049), size_t(5000), size_t(45000)}) {
        for (const uint32_t block : {4u, 48u, 2048u}) {
            SCOPED_TRACE(::testing::Message() << "IR " << length << ", block " << block);
            const std::vector<float> h = DecayingNoise(length, 5);
            auto engine = MakeEngine(h, {}, block);
            const auto out = Render(*engine, Impulse(length + block), nullptr, 1, {block});
            EXPECT_EQ(out[0][0], h[0]) << "the first sample comes out in the first block";
            float worst = 0.0f;
            for (size_t i = 0; i < length; ++i)
                worst = std::max(worst, std::fabs(out[0][i] - h[i]));
            EXPECT_LE(worst, 2e-6f);
            float tail = 0.0f;
            for (size_t i = length; i < out[0].size(); ++i)
                tail = std::max(tail, std::fabs(out[0][i]));
            EXPECT_LE(tail, 2e-6f) << "nothing after the IR's end";
        }
    }
}

// The two long IRs of the plan table, stereo: one past the default plan at
// block 48 (a ninth 65536-sample partition), the plan's exact length at block
// 2048 (a 4096-sample head). Paired rather than crossed: each run costs
// 830000 stereo frames through a head of 2048 or 4096 taps.
TEST(ConvolutionEngine, LongStereoIRsMatchTheReference) {
    const std::pair<size_t, uint32_t> cases[] = {{825345, 48}, {825344, 2048}};
    for (const auto& [length, block] : cases) {
        SCOPED_TRACE(::testing::Message() << "IR " << length << ", block " << block);
        const std::vector<float> hL = DecayingNoise(length, 6), hR = DecayingNoise(length, 7);
        const size_t signal = length + 4096;
        const std::vector<float> x0 = Noise(signal, 8), x1 = Noise(signal, 9);
        const std::vector<double> refL = ReferenceConvolution(x0, hL), refR = ReferenceConvolution(x1, hR);
        auto engine = MakeEngine(hL, hR, block);
        ASSERT_EQ(engine->GetStageCount(), 4u);
        const auto out = Render(*engine, x0, &x1, 2, block == 48 ? RaggedBlocks(block) : std::vector{block});
        EXPECT_LE(ErrorDb(out[0], refL), kMaxErrorDb);
        EXPECT_LE(ErrorDb(out[1], refR), kMaxErrorDb);
    }
}

// Requests per stage: enough for the stage's offset plus a block, twice, at
// least 4 (at block 48, offsets 2048, 6144, 38912 and 301056).
TEST(ConvolutionEngine, SizesEachStagesRequestsForItsOffset) {
    const std::vector<float> h = DecayingNoise(825345, 10);
    auto engine = MakeEngine(h, {}, 48);
    ASSERT_EQ(engine->GetStageCount(), 4u);
    EXPECT_EQ(engine->GetHeadLength(), 2048u);
    EXPECT_EQ(engine->GetRequestCount(0), 6u);   // 2 x ceil(2096 / 1024)
    EXPECT_EQ(engine->GetRequestCount(1), 4u);   // 2 x ceil(6192 / 4096)
    EXPECT_EQ(engine->GetRequestCount(2), 4u);   // 2 x ceil(38960 / 32768)
    EXPECT_EQ(engine->GetRequestCount(3), 10u);  // 2 x ceil(301104 / 65536)
}

// A block of 0 frames feeds nothing and advances no time: slipping empty
// blocks in anywhere leaves the output unchanged.
TEST(ConvolutionEngine, ZeroFrameBlocksChangeNothing) {
    const std::vector<float> h = DecayingNoise(9000, 11);
    const std::vector<float> x = Noise(20000, 12);
    auto plain = MakeEngine(h, {}, 48);
    auto withEmpty = MakeEngine(h, {}, 48);
    const auto a = Render(*plain, x, nullptr, 2, {48});
    {
        // An empty block first: the clock stays at 0.
        float o0[4] = {}, o1[4] = {};
        float* outs[2] = {o0, o1};
        const float* ins[1] = {x.data()};
        dsp::ProcessContext c;
        c.inputs = ins;
        c.outputs = outs;
        c.numInputs = 1;
        c.numOutputs = 2;
        c.numFrames = 0;
        withEmpty->RunBlock(c);
        EXPECT_EQ(withEmpty->GetClock(), 0u);
    }
    const auto b = Render(*withEmpty, x, nullptr, 2, {48, 0, 48, 0, 0});
    EXPECT_EQ(a, b);
}

// After DoReset mid-stream the output is a fresh engine's fed from the reset
// on: nothing of the input before it is mixed after it.
TEST(ConvolutionEngine, ResetMidStreamEqualsAFreshEngine) {
    const std::vector<float> hL = DecayingNoise(45000, 13), hR = DecayingNoise(45000, 14);
    const std::vector<float> x0 = Noise(60000, 15), x1 = Noise(60000, 16);
    for (const size_t resetAt : {size_t(1000), size_t(20011)}) {
        SCOPED_TRACE(::testing::Message() << "reset after " << resetAt << " frames");
        auto used = MakeEngine(hL, hR, 64);
        Render(*used, x0, &x1, 2, RaggedBlocks(64), 0, resetAt);
        used->Reset(true);
        const auto after = Render(*used, x0, &x1, 2, {64}, resetAt);
        auto fresh = MakeEngine(hL, hR, 64);
        const auto expected = Render(*fresh, x0, &x1, 2, {64}, resetAt);
        for (int ch = 0; ch < 2; ++ch) {
            float worst = 0.0f;
            for (size_t i = 0; i < expected[ch].size(); ++i)
                worst = std::max(worst, std::fabs(after[ch][i] - expected[ch][i]));
            EXPECT_LE(worst, 1e-6f) << "channel " << ch;
        }
    }
}

// A second DoInit rebuilds from the stored IR: the output starts over.
TEST(ConvolutionEngine, InitAgainRebuildsEverything) {
    const std::vector<float> h = DecayingNoise(7000, 17);
    const std::vector<float> x = Noise(15000, 18);
    auto engine = MakeEngine(h, {}, 48);
    const auto first = Render(*engine, x, nullptr, 1, {48});
    engine->Init(48, 48000.0f);
    engine->Terminate();
    EXPECT_EQ(Render(*engine, x, nullptr, 1, {48}), first);
}

// Process allocates nothing, across requests filling, completing, mixing and
// freeing, ragged and empty blocks and a reset.
TEST(ConvolutionEngine, ProcessAllocatesNothing) {
    const std::vector<float> h = DecayingNoise(45000, 19);
    auto engine = MakeEngine(h, h, 48);
    const std::vector<float> x = Noise(48, 20);
    const float* ins[2] = {x.data(), x.data()};
    std::vector<float> o0(48), o1(48);
    float* outs[2] = {o0.data(), o1.data()};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.outputs = outs;
    c.numInputs = 2;
    c.numOutputs = 2;
    const std::vector<uint32_t> sizes = RaggedBlocks(48);
    ScopedAllocationCounter counter;
    for (size_t block = 0; block < 2000; ++block) {
        c.numFrames = sizes[block % sizes.size()];
        engine->RunBlock(c);
        if (block == 1200)
            engine->Reset(true);
    }
    EXPECT_EQ(counter.Stop(), 0u);
}

// A failed allocation throws std::bad_alloc and leaves an engine that processes
// nothing; a later DoInit with a sound plan works.
TEST(ConvolutionEngine, FailedAllocationLeavesAnEngineThatProcessesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator reports the impossible request instead of failing it";
#else
    const std::vector<float> h = DecayingNoise(5000, 21);
    ConvolutionEngine engine;
    // A partition of 2^40 samples needs terabytes of spectra.
    engine.SetImpulseResponse(h, {}, {2048, {{size_t(1) << 40, 1, -1}}});
    EXPECT_THROW(engine.Init(48, 48000.0f), std::bad_alloc);
    EXPECT_FALSE(engine.IsInitialised());
    const std::vector<float> x = Noise(48, 22);
    const float* ins[1] = {x.data()};
    std::vector<float> out(48, 3.0f);
    float* outs[1] = {out.data()};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.outputs = outs;
    c.numInputs = 1;
    c.numOutputs = 1;
    c.numFrames = 48;
    engine.RunBlock(c);
    EXPECT_EQ(out, std::vector<float>(48, 3.0f));

    engine.SetImpulseResponse(h, {}, dsp::MakeConvoEngineConfig(dsp::DefaultConvoEngineConfig())(h.size(), 48, 0.0f));
    engine.Init(48, 48000.0f);
    engine.Terminate();
    EXPECT_TRUE(engine.IsInitialised());
    EXPECT_EQ(engine.GetStageCount(), 1u);
#endif
}

// Before DoInit the engine leaves the outputs alone.
TEST(ConvolutionEngine, UninitialisedEngineLeavesOutputsUntouched) {
    ConvolutionEngine engine;
    const std::vector<float> x = Noise(16, 23);
    const float* ins[1] = {x.data()};
    std::vector<float> out(16, 2.0f);
    float* outs[1] = {out.data()};
    dsp::ProcessContext c;
    c.inputs = ins;
    c.outputs = outs;
    c.numInputs = 1;
    c.numOutputs = 1;
    c.numFrames = 16;
    engine.RunBlock(c);
    engine.Reset(true);
    EXPECT_EQ(out, std::vector<float>(16, 2.0f));
}

// --- the shared unit harness ---

struct ConvolutionEngineHarness {
    using Unit = dsp::ConvolutionEngine;
    static std::unique_ptr<Unit> Make() {
        // Long enough for two stages at every rate's block size (at most 384).
        const std::vector<float> hL = DecayingNoise(9000, 24), hR = DecayingNoise(9000, 25);
        auto engine = std::make_unique<Unit>();
        engine->SetImpulseResponse(hL, hR,
                                   dsp::MakeConvoEngineConfig(dsp::DefaultConvoEngineConfig())(hL.size(), 384, 0.0f));
        return engine;
    }
    // The stages on the calling thread: the harness compares renderings sample
    // by sample, which must not depend on the workers' timing.
    static void Start(Unit& unit) { unit.Terminate(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(ConvolutionEngine, UnitHarness, ::testing::Types<ConvolutionEngineHarness>);

}  // namespace
}  // namespace Quillon::test::convolution
