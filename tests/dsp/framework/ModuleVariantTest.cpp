/*
 * Runs a variant, a module that holds several alternatives and lets one of them sound, and checks
 * what reaches the output when its type, bypass or fade settings change. The fixture's probes put
 * out the constants 1, 2 and 3 against a dry input of 0.25, so a sample's value tells which
 * alternative is heard and how far a fade has come. Fixture gathers channel 0 of every block it
 * runs in history, where the timing tests measure the length and steepness of fades. A setting
 * takes effect in the Run that follows its write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/framework/EmptyModule.h"
#include "dsp/framework/ModuleVariant.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

using namespace Quillon;
using dsp::ProcessContext;
using engine::ModuleVariant;
using test::Block;
using test::ProbeModule;

namespace {

// Stereo alternatives that output a constant (1, 2 or 3) on both channels.
using Variant = ModuleVariant<2, 2, ProbeModule, ProbeModule, ProbeModule>;
using V = Variant;

struct Fixture {
    explicit Fixture(float rate, uint32_t block = 48)
        : v("Fx", dsp::ChildArgs("A", 2u, 2u, 1u, 1.0f), dsp::ChildArgs("B", 2u, 2u, 1u, 2.0f),
            dsp::ChildArgs("C", 2u, 2u, 1u, 3.0f)),
          b(2, 2, block, 0.25f) {
        v.Init(block, rate);
        Run();  // settle the initial refresh
    }
    uint32_t Own(uint32_t k) const { return v.FirstOwnId() + k; }
    // A stepped value is written as its share of the steps: type 1 of 3 is 0.5, type 2 is 1.0.
    // steps must be at least 2, or the division is by zero.
    void SetStep(uint32_t k, uint32_t step, uint32_t steps) { v.SetParameter(Own(k), float(step) / float(steps - 1)); }
    void Run() {
        // -9 lies outside anything the probes, fades or input give, so a frame left unwritten
        // stands out.
        for (auto& o : b.out)
            std::fill(o.begin(), o.end(), -9.0f);
        result = v.RunBlock(b.ctx);
        for (float x : b.out[0])
            history.push_back(x);
    }
    ProbeModule& Alt(size_t k) {
        ProbeModule* p = nullptr;
        // k is known only at run time, so the alternative is reached through a visitor. k must
        // name an existing one, or there is no probe to point at.
        v.VisitChild(k, [&](ProbeModule& m) { p = &m; });
        return *p;
    }
    V v;
    Block b;
    bool result = false;
    std::vector<float> history;
};

TEST(ModuleVariant, OwnParametersFollowTheAlternatives) {
    Fixture f(48000.0f);
    EXPECT_EQ(f.v.GetNumParameters(), 3u + 5u);
    EXPECT_EQ(test::NameOf(f.v, 0), "Fx_A_P0");
    const char* names[] = {"ModuleType", "Bypass", "CopyOnBypass", "CrossfadeOnBypass", "FadeOnModuleChange"};
    for (uint32_t k = 0; k < 5; ++k)
        EXPECT_EQ(test::NameOf(f.v, f.Own(k)), std::string("Fx_") + names[k]);
    EXPECT_EQ(f.v.numInputs, 2u);
    EXPECT_TRUE(f.result);
    EXPECT_EQ(f.b.out[0][0], 1.0f);
}

TEST(ModuleVariant, TypeChangeWithoutFadeSwitchesInTheSameBlockAfterSoftReset) {
    Fixture f(48000.0f);
    const int resetsBefore = f.Alt(2).resets;
    f.SetStep(V::kModuleType, 2, 3);
    f.Run();
    EXPECT_EQ(f.v.GetCurrent(), 2u);
    EXPECT_EQ(f.b.out[0][0], 3.0f);
    // The last frame is checked as well as the first, as the whole block must come from the new
    // alternative.
    EXPECT_EQ(f.b.out[1][47], 3.0f);
    EXPECT_EQ(f.Alt(2).resets, resetsBefore + 1);
    EXPECT_FALSE(f.Alt(2).lastResetHard);
    EXPECT_TRUE(f.Alt(2).sawResetPending);
    // A type beyond the alternatives runs and resets nothing.
    f.v.OwnParam(V::kModuleType).StorePlain(7.0f);
    // The record was written directly because SetParameter clamps to normalised 0..1 and could not
    // select 7.
    f.Run();
    EXPECT_FALSE(f.result);
}

struct RateCase {
    float rate;
};

class VariantTimingTest : public ::testing::TestWithParam<float> {};

// Samples from the start of the history until the output first equals `value`.
size_t FirstIndexOf(const std::vector<float>& h, size_t from, float value) {
    // The result is an index into h, not a distance from the starting index, and h.size() means
    // not found. Exact comparison works because finished fades land on the constants.
    for (size_t i = from; i < h.size(); ++i)
        if (h[i] == value)
            return i;
    return h.size();
}

TEST_P(VariantTimingTest, TypeChangeFadesOutThenIn) {
    const float rate = GetParam();
    Fixture f(rate);
    f.SetStep(V::kFadeOnModuleChange, 1, 2);
    f.Run();
    const size_t start = f.history.size();
    f.SetStep(V::kModuleType, 1, 3);
    const int resetsBefore = f.Alt(1).resets;
    // About 62 blocks of 48 at 48 kHz, or 2976 samples, which covers both fades of 1200.
    for (int i = 0; i < int(rate * 0.06f / 48.0f) + 2; ++i)
        f.Run();
    const size_t fadeSamples = size_t(std::lround(rate * 0.025f));
    // Old alternative (1.0) falls to 0 over 25 ms, then the new one (2.0)
    // starts from a soft reset and rises over 25 ms.
    const size_t zero = FirstIndexOf(f.history, start, 0.0f);
    // The first faded sample counts as one, hence the + 1. One block of 48 samples is allowed as
    // slack.
    EXPECT_NEAR(double(zero - start + 1), double(fadeSamples), 48.0);
    for (size_t i = start; i < zero; ++i)
        ASSERT_LE(f.history[i], 1.0f);
    EXPECT_EQ(f.Alt(1).resets, resetsBefore + 1);
    const size_t full = FirstIndexOf(f.history, zero, 2.0f);
    EXPECT_NEAR(double(full - zero), double(fadeSamples), 48.0);
    // The steepest slope allowed is the rise from 0 to 2: at 48 kHz 2 / 1200 per sample, plus 1
    // percent. A larger step would be a click.
    EXPECT_LE(test::MaxStep(f.history.data() + start, f.history.size() - start), 2.0f / float(fadeSamples) * 1.01f);
    EXPECT_EQ(f.v.GetCurrent(), 1u);
}

TEST_P(VariantTimingTest, BypassCrossfadeTakes50msWithoutClicks) {
    const float rate = GetParam();
    Fixture f(rate);
    f.SetStep(V::kCopyOnBypass, 1, 2);
    f.SetStep(V::kCrossfadeOnBypass, 1, 2);
    f.Run();
    f.SetStep(V::kBypass, 1, 2);  // first bypass after enabling the fade: instant
    f.Run();
    EXPECT_EQ(f.b.out[0][0], 0.25f);
    f.SetStep(V::kBypass, 0, 2);  // leave bypass: processed output fades in
    const size_t start = f.history.size();
    const int blocks = int(rate * 0.06f / 48.0f) + 2;
    for (int i = 0; i < blocks; ++i)
        f.Run();
    f.SetStep(V::kBypass, 1, 2);  // enter bypass: fades back to the dry input
    const size_t back = f.history.size();
    for (int i = 0; i < blocks; ++i)
        f.Run();
    const size_t fadeSamples = size_t(std::lround(rate * 0.05f));
    EXPECT_NEAR(double(FirstIndexOf(f.history, start, 1.0f) - start + 1), double(fadeSamples), 2.0);
    EXPECT_NEAR(double(FirstIndexOf(f.history, back, 0.25f) - back + 1), double(fadeSamples), 2.0);
    // Starts one sample early so that a jump from the last dry sample into the fade is caught as
    // well. The fade spans 1.0 - 0.25 = 0.75.
    EXPECT_LE(test::MaxStep(f.history.data() + start - 1, f.history.size() - start + 1),
              0.75f / float(fadeSamples) * 1.01f);
}

// Two rates show that fade lengths follow time and not a fixed number of samples.
INSTANTIATE_TEST_SUITE_P(Rates, VariantTimingTest, ::testing::Values(48000.0f, 96000.0f));

TEST(ModuleVariant, FadeSwitchedOffMidFadeJumpsToSelectedAtFullGain) {
    Fixture f(48000.0f);
    f.SetStep(V::kFadeOnModuleChange, 1, 2);
    f.Run();
    f.SetStep(V::kModuleType, 2, 3);
    f.Run();
    f.Run();
    // Two blocks are 96 samples of a fade-out of about 1200, so the old alternative is still
    // heard, at reduced gain.
    EXPECT_LT(f.b.out[0][47], 1.0f);
    EXPECT_GT(f.b.out[0][47], 0.0f);
    f.SetStep(V::kFadeOnModuleChange, 0, 2);
    f.Run();
    // Neither the rest of the fade-out nor a fade-in may leave a trace: the full block is at 3.
    for (float x : f.b.out[0])
        EXPECT_EQ(x, 3.0f);
}

TEST(ModuleVariant, InstantBypassCopiesOrSilences) {
    struct Case {
        uint32_t copy;
        float expected;
    };
    for (const Case& c : {Case{1, 0.25f}, Case{0, 0.0f}}) {
        Fixture f(48000.0f);
        f.SetStep(V::kCopyOnBypass, c.copy, 2);
        f.SetStep(V::kBypass, 1, 2);
        const int processed = f.Alt(0).processed;
        f.Run();
        EXPECT_TRUE(f.result);
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (float x : f.b.out[ch])
                ASSERT_EQ(x, c.expected) << "copy " << c.copy;
        EXPECT_EQ(f.Alt(0).processed, processed);  // the alternative does not run
        f.SetStep(V::kBypass, 0, 2);
        f.Run();
        EXPECT_EQ(f.b.out[0][0], 1.0f);
    }
}

TEST(ModuleVariant, HardResetResetsOnlyTheRunningAlternative) {
    Fixture f(48000.0f);
    const int r0 = f.Alt(0).resets, r1 = f.Alt(1).resets;
    f.v.Reset(true);
    EXPECT_EQ(f.Alt(0).resets, r0 + 1);
    EXPECT_TRUE(f.Alt(0).lastResetHard);
    EXPECT_EQ(f.Alt(0).anyParameterChanged, 1);
    EXPECT_EQ(f.Alt(1).resets, r1);
    // The hard reset also flags every own setting of the variant as changed.
    for (uint32_t k = 0; k < V::kNumOwnParams; ++k)
        EXPECT_TRUE(f.v.IsOwnParameterChanged(k));
}

// An alternative that is itself a container (an oscillator inside a wrapper):
// the variant's resets reach the module inside it.
class Wrapped final : public dsp::ModuleContainer<ProbeModule> {
public:
    explicit Wrapped(const std::string& name)
        : ModuleContainer("", 2, 2, dsp::ModuleParamSet(), dsp::ChildArgs(name, 2u, 2u, 1u)) {}
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& c) override { return RunChild<0>(c); }
};

TEST(ModuleVariant, ResetsReachTheModuleInsideACompoundAlternative) {
    // There are no shared inputs and each alternative takes 2, so a block needs 0 + 2 + 2 = 4
    // inputs.
    ModuleVariant<0, 2, Wrapped, Wrapped> w("W", "A", "B");
    w.Init(16, 48000.0f);
    Block b(4, 2, 16);
    w.RunBlock(b.ctx);
    ProbeModule& a = w.Child<0>().Child<0>();
    ProbeModule& inner = w.Child<1>().Child<0>();
    const int a0 = a.resets, b0 = inner.resets;
    // A switch without fade soft-resets the new alternative and what it holds.
    w.SetParameter(w.FirstOwnId(), 1.0f);
    w.RunBlock(b.ctx);
    EXPECT_EQ(inner.resets, b0 + 1);
    EXPECT_FALSE(inner.lastResetHard);
    EXPECT_TRUE(inner.sawResetPending);
    EXPECT_EQ(a.resets, a0);
    // Reset of the variant resets the running alternative's module only.
    w.Reset(true);
    EXPECT_EQ(inner.resets, b0 + 2);
    EXPECT_TRUE(inner.lastResetHard);
    EXPECT_EQ(a.resets, a0);
}

TEST(ModuleVariant, AlternativesSeeSharedInputsThenTheirOwnSlice) {
    // Shared 4; alternatives of 7, 2 and 11 inputs: K = 4 + 3 + 0 + 7 = 14.
    using Wide = ModuleVariant<4, 2, ProbeModule, ProbeModule, ProbeModule>;
    // Inputs past the shared 4 are handed out in order: A's extra 3 are 4..6 and C's extra 7 are
    // 7..13. B needs only 2 and sees just the first two shared ones.
    Wide w("W", dsp::ChildArgs("A", 7u, 2u, 0u), dsp::ChildArgs("B", 2u, 2u, 0u), dsp::ChildArgs("C", 11u, 2u, 0u));
    EXPECT_EQ(w.numInputs, 14u);
    w.Init(16, 48000.0f);
    Block b(14, 2, 16);
    struct Case {
        uint32_t type;
        std::vector<uint32_t> seen;
    };
    for (const Case& c :
         {Case{0, {0, 1, 2, 3, 4, 5, 6}}, Case{1, {0, 1}}, Case{2, {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13}}}) {
        w.SetParameter(w.FirstOwnId(), float(c.type) / 2.0f);
        ASSERT_TRUE(w.RunBlock(b.ctx));
        ProbeModule* p = nullptr;
        w.VisitChild(c.type, [&](ProbeModule& m) { p = &m; });
        ASSERT_EQ(p->lastInputs, c.seen.size());
        // Pointers are compared, so an alternative must get the caller's buffers themselves and
        // not copies.
        for (size_t i = 0; i < c.seen.size(); ++i)
            EXPECT_EQ(p->seenInputs[i], b.in[c.seen[i]].data()) << "type " << c.type << " input " << i;
    }
    // One input fewer than the 14 required makes Process refuse the block.
    Block narrow(13, 2, 16);
    EXPECT_FALSE(w.Process(narrow.ctx));
}

TEST(ModuleVariant, BlockPathAllocatesNothing) {
    using Fx = ModuleVariant<2, 2, engine::EmptyModule, ProbeModule>;
    Fx v("Fx", dsp::ChildArgs(std::string("Dry")), dsp::ChildArgs("P", 2u, 2u, 1u, 0.5f));
    v.Init(48, 48000.0f);
    Block b(2, 2, 48, 0.1f);
    v.SetParameter(v.FirstOwnId() + 3, 1.0f);  // cross-fade bypass
    v.SetParameter(v.FirstOwnId() + 2, 1.0f);
    // A block run before counting starts keeps one-time work out of the total.
    v.RunBlock(b.ctx);
    test::ScopedAllocationCounter counter;
    // Bypass flips at blocks 50, 100 and 150 and the type at 70 and 140, so a type change is
    // covered with bypass on and with it off.
    for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0)
            v.SetParameter(v.FirstOwnId() + 1, float((i / 50) % 2));
        if (i % 70 == 0)
            v.SetParameter(v.FirstOwnId(), float((i / 70) % 2));
        v.RunBlock(b.ctx);
    }
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_TRUE(test::AllFinite(b.out[0]));
}

}  // namespace
