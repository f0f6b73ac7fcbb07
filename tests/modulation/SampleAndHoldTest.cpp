// Sample-and-hold: hard steps, the rise towards each new value (also over split
// blocks and under modulation), the stereo modes, the child's configuration,
// seeding of single modules and of the per-voice bank, and the unit harness.
#include "modulation/SampleAndHold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "tests/modulation/ModulatorRig.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::Processor {
namespace {

using dsp::IGenerator;
using dsp::LFO;
using test::ModulatorRig;

constexpr float kRate = 48000.0f;
constexpr uint32_t kSeed = 0x51A7u;

struct Snh {
    explicit Snh(uint32_t block = 64, float clockHz = 0.1f, uint32_t seed = kSeed)
        : unit(std::make_unique<SampleAndHold>("", seed)), block_(block) {
        unit->SetParameterPlain(IGenerator::kMode, 1.0f);
        unit->SetParameterPlain(IGenerator::kRateUnSynced, clockHz);
    }
    // Initialised for `initBlock` frames (the block size), run with `block_`.
    void Init(uint32_t initBlock = 0) { unit->Init(initBlock ? initBlock : block_, kRate); }
    std::vector<float> Run(uint32_t blocks, uint32_t channel = 0) {
        std::vector<float> v;
        for (uint32_t b = 0; b < blocks; ++b) {
            rig.Run(*unit, block_, kRate);
            v.push_back(rig.Out(channel));
            other.push_back(rig.Out(1 - channel));
        }
        return v;
    }
    std::unique_ptr<SampleAndHold> unit;
    ModulatorRig rig{4, 2, 256};
    std::vector<float> other;
    uint32_t block_;
};

// The first held value of a module seeded with kSeed (no rise).
float FirstValue() {
    Snh s;
    s.Init();
    return s.Run(1)[0];
}

TEST(SampleAndHold, ChildIsARandomLfoAtControlRate) {
    SampleAndHold s("", kSeed);
    EXPECT_EQ(s.GetNumInputs(), 4u);
    EXPECT_EQ(s.GetNumOutputs(), 2u);
    EXPECT_EQ(s.GetNumParameters(), 26u);
    LFO& lfo = s.Generator();
    EXPECT_EQ(lfo.GetParameterValue(LFO::kWaveform), float(LFO::kRandom));
    EXPECT_EQ(lfo.GetParameterValue(IGenerator::kControlRate), 1.0f);
    EXPECT_EQ(lfo.GetParameterValue(LFO::kAmp), 1.0f);
    const dsp::ModuleParam* smooth = s.GetParameterRecord(LFO::kSmooth);
    const dsp::ModuleParam* rise = s.GetParameterRecord(SampleAndHold::kRiseTime);
    ASSERT_TRUE(smooth && rise);
    for (const dsp::ModuleParam* p : {smooth, rise}) {
        EXPECT_EQ(p->GetKind(), 4);
        EXPECT_EQ(p->hi, 4.0f);
        EXPECT_NEAR(p->NormalizedToPlain(0.5f), 4.0f * std::expm1(1.5f) / std::expm1(3.0f), 1e-5f);
    }
    engine::SampleAndHoldBank bank("Random1_RandSnH", "");
    EXPECT_EQ(test::NameOfParameter(bank, SampleAndHold::kRiseTime), "Random1_RandSnH_RiseTime");
    EXPECT_EQ(test::NameOfParameter(bank, LFO::kWaveform), "Random1_RandSnH_Waveform");
    EXPECT_EQ(bank.GetNumInputs(), 68u);
    EXPECT_EQ(bank.GetNumOutputs(), 34u);
}

TEST(SampleAndHold, WithoutRiseTheOutputJumpsInTheBlockOfItsTrigger) {
    Snh s(48, 250.0f);  // a new value every 4 blocks
    s.Init();
    const std::vector<float> v = s.Run(40);
    std::set<float> values;
    for (size_t b = 0; b < v.size(); ++b) {
        if (b % 4 != 0) {
            EXPECT_EQ(v[b], v[b - 1]) << "block " << b;
        } else if (b > 0) {
            EXPECT_NE(v[b], v[b - 1]) << "block " << b;
        }
        values.insert(v[b]);
    }
    EXPECT_EQ(values.size(), 10u);
}

// One-pole rise at control rate: after block b (b + 1 steps of `block` frames)
// the output covers 1 - exp(-5 (b + 1) block / (rise x rate)) of the step.
double Covered(uint32_t b, uint32_t block, double riseSeconds) {
    return 1.0 - std::exp(-5.0 * (b + 1) * block / (riseSeconds * kRate));
}

TEST(SampleAndHold, RiseCoversThePartOfTheStepItsTimeGives) {
    const float held = FirstValue();
    ASSERT_GT(std::fabs(held), 0.05f);
    Snh s;
    s.unit->SetParameterPlain(SampleAndHold::kRiseTime, 1.0f);
    s.Init();
    const std::vector<float> v = s.Run(800);
    // 64 frames at 48 kHz: 0.66 % of the remaining distance per block, 99.3 %
    // after 750 blocks (1 s).
    EXPECT_NEAR(v[0] / held, 0.00664, 1e-4);
    EXPECT_NEAR(Covered(0, 64, 1.0), 1.0 - std::exp(-5.0 * 64 / 48000), 1e-12);
    for (const uint32_t b : {0u, 99u, 374u, 749u})
        EXPECT_NEAR(v[b] / held, Covered(b, 64, 1.0), 1e-5) << "block " << b;
    EXPECT_NEAR(v[749] / held, 0.99326, 1e-4);
}

TEST(SampleAndHold, RiseTakesTheSameTimeWhateverTheBlockSize) {
    // Both are initialised for 64-frame blocks; one is run with 32-frame ones.
    Snh whole(64), split(32);
    whole.unit->SetParameterPlain(SampleAndHold::kRiseTime, 0.5f);
    split.unit->SetParameterPlain(SampleAndHold::kRiseTime, 0.5f);
    whole.Init();
    split.Init(64);
    const std::vector<float> a = whole.Run(300);
    const std::vector<float> b = split.Run(600);
    // Split block 2k + 1 ends where whole block k ends.
    for (const uint32_t k : {0u, 10u, 100u, 299u})
        EXPECT_NEAR(b[2 * k + 1], a[k], 1e-6f) << "64-frame block " << k;
}

TEST(SampleAndHold, RiseTimeInputAddsToTheKnobAndClamps) {
    Snh knob, modulated, beyond;
    knob.unit->SetParameterPlain(SampleAndHold::kRiseTime, 4.0f);
    modulated.rig.Modulate(SampleAndHold::kRiseInput, 1.0f);  // normalised 0 + 1: 4 s
    beyond.rig.Modulate(SampleAndHold::kRiseInput, 1.7f);     // clamped to 1
    knob.Init();
    modulated.Init();
    beyond.Init();
    const std::vector<float> k = knob.Run(100), m = modulated.Run(100), x = beyond.Run(100);
    EXPECT_EQ(k, m);
    EXPECT_EQ(k, x);
    EXPECT_NEAR(k[99] / FirstValue(), Covered(99, 64, 4.0), 1e-5);
}

TEST(SampleAndHold, InvertedStereoRisesTowardsOppositeValues) {
    Snh s(48, 250.0f);
    s.unit->SetParameterPlain(LFO::kStereo, 1.0f);
    s.unit->SetParameterPlain(LFO::kSnHStereoMode, 1.0f);
    s.unit->SetParameterPlain(SampleAndHold::kRiseTime, 0.01f);
    s.Init();
    const std::vector<float> left = s.Run(40);
    for (size_t b = 0; b < left.size(); ++b) {
        EXPECT_EQ(s.other[b], -left[b]) << "block " << b;
        if (b > 0 && b % 4 == 1) {
            EXPECT_NE(left[b], left[b - 1]) << "still rising at block " << b;
        }
    }
}

TEST(SampleAndHold, SequencesFollowTheInjectedSeed) {
    auto run = [](uint32_t seed) {
        Snh s(48, 250.0f, seed);
        s.Init();
        return s.Run(64);
    };
    EXPECT_EQ(run(5u), run(5u));
    EXPECT_NE(run(5u), run(6u));
    EXPECT_NE(run(0u), run(0u));

    // Seeded after a reset, a used module repeats what a fresh one seeded after
    // its initialisation plays.
    Snh fresh(48, 250.0f, 77u), used(48, 250.0f, 78u);
    used.Init();
    used.Run(9);
    used.unit->Reset(true);
    used.unit->SetRandomState(77u);
    fresh.Init();
    fresh.unit->SetRandomState(77u);
    EXPECT_EQ(fresh.Run(32), used.Run(32));
}

TEST(SampleAndHoldBank, CopiesAndBanksDrawDifferentSequences) {
    engine::SampleAndHoldBank first("Random1_RandSnH", ""), second("Random2_RandSnH", "");
    std::set<uint32_t> states;
    for (auto* bank : {&first, &second})
        for (uint32_t k = 0; k < 16; ++k)
            states.insert(bank->GetClone(k).Generator().GetRandomState());
    EXPECT_EQ(states.size(), 32u) << "self-seeded: every copy of both slots differs";

    // Injected bases: reproducible per copy, distinct between copies and bases.
    engine::SeedBank(first, 1000u);
    engine::SeedBank(second, 1000u);
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(first.GetClone(k).Generator().GetRandomState(), second.GetClone(k).Generator().GetRandomState());
    engine::SeedBank(second, 1001u);
    states.clear();
    for (auto* bank : {&first, &second})
        for (uint32_t k = 0; k < 16; ++k)
            states.insert(bank->GetClone(k).Generator().GetRandomState());
    EXPECT_EQ(states.size(), 32u);

    // Poly: every voice group gets its own copy's values.
    first.SetParameterPlain(IGenerator::kRateUnSynced, 250.0f);
    first.Init(48, kRate);
    ModulatorRig rig(68, 34, 48);
    ASSERT_TRUE(rig.Run(first, 48, kRate));
    std::set<float> voices;
    for (uint32_t k = 0; k < 16; ++k)
        voices.insert(rig.Out(2 * k));
    EXPECT_EQ(voices.size(), 16u);
}

}  // namespace
}  // namespace Quillon::Processor

// ---------------------------------------------------------------- shared harness

namespace {

using Quillon::dsp::IGenerator;
using Quillon::dsp::LFO;
using Quillon::Processor::SampleAndHold;
using Quillon::test::HarnessJump;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// As the modulation section runs it: one value per block, held by consumers
// over the block (RunBlock holds sample 0). The rise (about 1 s) advances once
// per block of whatever size, so split blocks sample the same rise at other
// moments: they differ by at most one block's share of the rise, 5 x 1 ms / 1 s
// of the distance (0.005), hence the tolerance. The clock (0.5 Hz) leaves one
// draw in the compared span.
struct SampleAndHoldHarness {
    using Unit = SampleAndHold;
    static constexpr uint32_t kSeed = 0xD1CEu;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("", kSeed); }
    static std::vector<HarnessSetting> Settings() {
        return {{IGenerator::kMode, 0.5f},
                {IGenerator::kRateUnSynced, 0.5f},
                {SampleAndHold::kRiseTime, 0.5843f},
                {LFO::kStereo, 1.0f},
                {LFO::kStereoSpread, 0.25f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        *b.marker = 1.23456f;
        std::fill(b.data, b.data + b.frames, 0.0f);
        return true;
    }
    static void Start(Unit& u) { u.SetRandomState(kSeed); }
    static bool RunBlock(Unit& u, const Quillon::dsp::ProcessContext& c) {
        const bool result = u.RunBlock(c);
        for (uint32_t ch = 0; ch < c.numOutputs; ++ch)
            std::fill(c.outputs[ch] + 1, c.outputs[ch] + c.numFrames, c.outputs[ch][0]);
        return result;
    }
    static constexpr float kTolerance = 0.01f;
    // The rise also keeps amount changes from clicking.
    static std::vector<HarnessJump> Jumps() { return {{LFO::kAmp, 1.0f, 0.0f}, {LFO::kUnipolar, 0.0f, 1.0f}}; }
    static constexpr float kMaxJumpStep = 0.02f;
};

}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(SampleAndHold, UnitHarness, ::testing::Types<SampleAndHoldHarness>);
}  // namespace Quillon::test
