// The shared unit harness and the allocation counter it relies on, checked on
// a small smoothed one-pole filter and on probes that break the rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/UnitHarness.h"

namespace {

using Quillon::dsp::ModuleParam;
using Quillon::dsp::ProcessContext;
using Quillon::dsp::UnitModule;

// One-pole low-pass per channel with a gain that glides linearly over 5 ms,
// the usual shape of a well-behaved unit.
class GlidingLowPass final : public UnitModule {
public:
    enum Param : uint32_t { kCutoff, kGain, kNumParams };
    explicit GlidingLowPass(const std::string& name)
        : UnitModule(name, 2, 2,
                     {ModuleParam("Cutoff", 1, false, 20.0f, 20000.0f, 0.0f, 0.0f),
                      ModuleParam("Gain", 1, false, 0.0f, 2.0f, 0.0f, 0.0f)}) {
        params[kCutoff].StoreNormalized(1.0f);
        params[kGain].StoreNormalized(0.5f);
    }
    void DoInit(uint32_t, float sampleRate) override { rate_ = sampleRate; }
    void DoReset(bool) override {
        state_[0] = state_[1] = 0.0f;
        gain_ = target_;
    }
    bool UpdateParameters(const ProcessContext&) override {
        if (IsParameterChanged(kCutoff)) {
            const float f = std::fmin(GetParameterValue(kCutoff), 0.45f * rate_);
            coefficient_ = 1.0f - std::exp(-2.0f * 3.14159265f * f / rate_);
        }
        if (IsParameterChanged(kGain)) {
            target_ = GetParameterValue(kGain);
            if (resetPending)
                gain_ = target_;
        }
        return true;
    }
    bool Process(const ProcessContext& c) override {
        const float step = 1.0f / (0.005f * rate_);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float g = gain_;
            float s = state_[ch];
            const float* in = ch < c.numInputs ? c.inputs[ch] : nullptr;
            for (uint32_t i = 0; i < c.numFrames; ++i) {
                g += std::fmax(-step, std::fmin(step, target_ - g));
                s += coefficient_ * ((in ? in[i] : 0.0f) - s);
                c.outputs[ch][i] = g * s;
            }
            state_[ch] = s;
            if (ch == 1)
                gain_ = g;
        }
        return true;
    }

private:
    float rate_ = 48000.0f;
    float coefficient_ = 1.0f;
    float target_ = 1.0f;
    float gain_ = 1.0f;
    float state_[2] = {0.0f, 0.0f};
};

struct GlidingLowPassHarness {
    using Unit = GlidingLowPass;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("LowPass"); }
    static std::vector<Quillon::test::HarnessSetting> Settings() { return {{GlidingLowPass::kCutoff, 0.3f}}; }
    static std::vector<Quillon::test::HarnessJump> Jumps() {
        return {{GlidingLowPass::kGain, 0.0f, 1.0f}, {GlidingLowPass::kGain, 1.0f, 0.2f}};
    }
    static constexpr float kMaxJumpStep = 0.05f;
};

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(GlidingLowPass, UnitHarness, ::testing::Types<GlidingLowPassHarness>);
}  // namespace Quillon::test

namespace {

// A unit that breaks the block-path rule: it sizes a block buffer in Process.
class AllocatingProbe final : public UnitModule {
public:
    explicit AllocatingProbe(const std::string& name) : UnitModule(name, 0, 2, {}) {}
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& c) override {
        Quillon::dsp::AlignedFloatVector scratch(c.numFrames, 0.25f);
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t i = 0; i < c.numFrames; ++i)
                c.outputs[ch][i] = scratch[i];
        return true;
    }
};

struct AllocatingProbeHarness {
    using Unit = AllocatingProbe;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Probe"); }
};

// The counter must catch the probe; the harness's allocation test would fail
// on it (this is the expected failure of the counter, not a product unit).
TEST(AllocationCounter, CatchesAnAlignedBlockBufferMadeInProcess) {
    Quillon::test::harness::Rig<AllocatingProbeHarness> rig(48000.0f);
    Quillon::test::ScopedAllocationCounter counter;
    rig.Render(rig.blockSize());
    EXPECT_GT(counter.Stop(), 0u);
}

// Stores and frees a pointer through a volatile slot, so the compiler cannot
// elide the allocation.
void* volatile gKept = nullptr;
void Keep(int* p) {
    gKept = p;
    ::operator delete(gKept);
}

void KeepArray(int* p) {
    gKept = p;
    delete[] static_cast<int*>(gKept);
}

TEST(AllocationCounter, CountsEveryAllocationForm) {
    using Quillon::test::ScopedAllocationCounter;
    struct Case {
        const char* name;
        void (*allocate)();
    };
    static const Case cases[] = {
        {"new", [] { Keep(new int(1)); }},
        {"new[]", [] { KeepArray(new int[3]); }},
        {"aligned new", [] { Quillon::dsp::AlignedFloatVector v(8); }},
        {"nothrow new", [] { Keep(new (std::nothrow) int(2)); }},
        {"vector growth",
         [] {
             std::vector<double> v;
             v.push_back(1.0);
         }},
    };
    for (const Case& c : cases) {
        ScopedAllocationCounter counter;
        c.allocate();
        EXPECT_GT(counter.Stop(), 0u) << c.name;
    }
    if (Quillon::test::CountsCAllocations()) {
        ScopedAllocationCounter counter;
        void* p = std::malloc(16);
        p = std::realloc(p, 4096);
        std::free(p);
        void* q = nullptr;
        EXPECT_EQ(posix_memalign(&q, 64, 128), 0);
        std::free(q);
        EXPECT_EQ(counter.Stop(), 3u);
    }
}

TEST(AllocationCounter, CountsOnlyTheArmedThread) {
    Quillon::test::ScopedAllocationCounter counter;
    std::thread other([] {
        for (int i = 0; i < 100; ++i)
            delete new int(i);
    });
    other.join();
    // The thread start itself may allocate on this thread; the other
    // thread's hundred allocations must not be counted here.
    EXPECT_LT(counter.Stop(), 10u);
}

}  // namespace
