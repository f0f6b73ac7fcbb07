// Turing register generator and its amount wrapper: loop periods for flip 0 and
// 1, loop length changes, one step per block, modulation inputs, the gate
// feedback, seeding, and the shared unit harness.
#include "modulation/Turing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "modulation/LFO.h"
#include "modulation/WithAmp.h"
#include "tests/modulation/ModulatorRig.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::dsp {
namespace {

using test::ModulatorRig;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
constexpr uint32_t kSeed = 0x7A11u;
// 1000 Hz with 48-frame blocks at 48 kHz: exactly one new cycle per block.
constexpr float kOneCyclePerBlock = 1000.0f;

// Couples one generator with a three-input rig. Init is separate from the constructor so that a
// test can set its parameters before the first block, and the shared default seed makes two
// instances comparable step by step.
struct Clocked {
    explicit Clocked(uint32_t seed = kSeed, float rate = kOneCyclePerBlock)
        : turing(std::make_unique<Turing>("", seed)) {
        turing->SetParameterPlain(IGenerator::kControlRate, 1.0f);
        turing->SetParameterPlain(IGenerator::kMode, 1.0f);
        turing->SetParameterPlain(IGenerator::kRateUnSynced, rate);
    }
    void Init() { turing->Init(kBlock, kRate); }
    // Runs one whole block and returns its frame 0, the one sample that carries the block's value.
    float Step() {
        rig.Run(*turing, kBlock, kRate);
        return rig.Out(0);
    }
    std::vector<float> Steps(int n) {
        std::vector<float> v;
        for (int i = 0; i < n; ++i)
            v.push_back(Step());
        return v;
    }
    void SetBits(float bits) { turing->SetParameterPlain(Turing::kBits, bits); }
    void SetFlip(float flip) { turing->SetParameterPlain(Turing::kFlip, flip); }

    std::unique_ptr<Turing> turing;
    ModulatorRig rig{3, 1, kBlock};
};

// Model the register is checked against: turns only the low window, one place at a time, so a
// count above the window length also works. With x = 0xA9, bits = 4 and by = 1, the nibble 1001
// becomes 0011 and the result is 0xA3. The length must be 1 to 32, because 0 would shift by a
// wrapped count.
uint32_t RotateLeft(uint32_t x, uint32_t bits, uint32_t by) {
    const uint32_t mask = Turing::WindowMask(int32_t(bits));
    uint32_t w = x & mask;
    for (uint32_t i = 0; i < by; ++i)
        w = ((w << 1) | (w >> (bits - 1))) & mask;
    return (x & ~mask) | w;
}

TEST(Turing, FlipZeroLocksTheLoopToItsLength) {
    Clocked c;
    c.SetBits(8.0f);
    c.SetFlip(0.0f);
    c.Init();
    const std::vector<float> v = c.Steps(48);
    std::set<float> distinct(v.begin(), v.end());
    // A constant output would pass the period check below as well, so the loop must first show
    // more than one value.
    EXPECT_GT(distinct.size(), 1u);
    for (size_t k = 0; k + 8 < v.size(); ++k) {
        EXPECT_EQ(v[k + 8], v[k]) << "step " << k;
        EXPECT_GE(v[k], 0.0f);
        EXPECT_LE(v[k], 1.0f);
        const float scaled = v[k] * 255.0f;  // window / (2^8 - 1)
        EXPECT_NEAR(scaled, std::round(scaled), 1e-3f);
    }
}

TEST(Turing, FlipOneInvertsEveryRecycledBit) {
    Clocked c;
    c.SetBits(8.0f);
    c.SetFlip(1.0f);
    c.Init();
    const std::vector<float> v = c.Steps(64);
    for (size_t k = 0; k + 16 < v.size(); ++k) {
        // After eight steps each bit of the window has been recycled once, so window w has become
        // 255 - w: 53 turns into 202, and 53/255 + 202/255 = 1. The tolerance covers the rounding
        // of the subtraction; the period check divides the same integer again and can be exact.
        EXPECT_NEAR(v[k + 8], 1.0f - v[k], 1e-6f) << "step " << k;  // second half: the complements
        EXPECT_EQ(v[k + 16], v[k]) << "step " << k;                 // period 16
    }
}

TEST(Turing, OneBitGivesZeroOrOne) {
    for (const float flip : {0.0f, 1.0f}) {
        Clocked c;
        c.SetBits(1.0f);
        c.SetFlip(flip);
        c.Init();
        const std::vector<float> v = c.Steps(16);
        for (size_t k = 0; k < v.size(); ++k) {
            EXPECT_TRUE(v[k] == 0.0f || v[k] == 1.0f) << v[k];
            if (k > 0 && flip == 0.0f) {
                EXPECT_EQ(v[k], v[0]) << "a locked one-bit loop never changes";
            }
            if (k > 0 && flip == 1.0f) {
                // Exact comparison is fine here, as 1 - 0 and 1 - 1 have no rounding.
                EXPECT_EQ(v[k], 1.0f - v[k - 1]) << "every step inverts the one bit";
            }
        }
    }
}

TEST(Turing, ThirtyTwoBitsRotateTheWholeRegister) {
    EXPECT_EQ(Turing::WindowMask(32), 0xFFFFFFFFu);
    // Lengths outside 1 to 32 are clamped: 40 acts as 32, and 0 acts as 1, so the window is never
    // empty.
    EXPECT_EQ(Turing::WindowMask(40), 0xFFFFFFFFu);
    EXPECT_EQ(Turing::WindowMask(1), 1u);
    EXPECT_EQ(Turing::WindowMask(0), 1u);
    EXPECT_EQ(Turing::WindowMask(8), 0xFFu);

    Clocked c;
    c.SetBits(32.0f);
    c.SetFlip(0.0f);
    c.Init();
    const uint32_t start = c.turing->GetRegister();
    c.Step();
    EXPECT_EQ(c.turing->GetRegister(), (start << 1) | (start >> 31));
    // A float holds 24 significant bits, so both the register and the divisor are rounded; hence
    // the tolerance.
    EXPECT_NEAR(c.rig.Out(0), float(c.turing->GetRegister()) / 4294967295.0f, 1e-6f);
    // One step is already done, so 31 more complete the turn of 32 and bring back the starting
    // register.
    c.Steps(31);
    EXPECT_EQ(c.turing->GetRegister(), start);
}

TEST(Turing, BitsAboveTheWindowWaitToRejoinTheLoop) {
    Clocked c;
    c.SetBits(16.0f);
    c.SetFlip(0.0f);
    c.Init();
    c.Step();
    const uint32_t before = c.turing->GetRegister();
    c.SetBits(4.0f);
    c.Steps(3);
    // The mask also covers bits 16 to 31, which lie outside both window lengths used here.
    EXPECT_EQ(c.turing->GetRegister() & 0xFFFFFFF0u, before & 0xFFFFFFF0u) << "bits 4-15 untouched";
    // Three steps turn only the low nibble, for example 1001 to 0011 to 0110 to 1100.
    EXPECT_EQ(c.turing->GetRegister(), RotateLeft(before, 4, 3));
    const uint32_t shortLoop = c.turing->GetRegister();
    c.SetBits(16.0f);
    c.Steps(5);
    EXPECT_EQ(c.turing->GetRegister(), RotateLeft(shortLoop, 16, 5)) << "the upper bits are back in the loop";
}

TEST(Turing, SeveralCyclesInOneBlockGiveOneStep) {
    // At 3000 Hz three cycles begin in each 1 ms block. Stepping per cycle would rotate by three
    // places a block, which the comparison with k places would catch.
    Clocked c(kSeed, 3.0f * kOneCyclePerBlock);
    c.SetBits(8.0f);
    c.SetFlip(0.0f);
    c.Init();
    const uint32_t start = c.turing->GetRegister();
    for (uint32_t k = 1; k <= 8; ++k) {
        c.Step();
        EXPECT_EQ(c.turing->GetRegister(), RotateLeft(start, 8, k)) << "block " << k;
    }
}

TEST(Turing, FlipAndBitsInputsAddTheirModulation) {
    // "Flip" 0 plus a modulation of 1 inverts like "Flip" 1.
    Clocked plain, modulated;
    plain.SetBits(8.0f);
    plain.SetFlip(1.0f);
    // One bit is normalised 0, so the length comes wholly from the input: 32 * 7.5 / 32 = 7.5,
    // floor 7, plus 1 gives 8. Aiming at the middle of the step keeps rounding from tipping it to
    // 7 or 9.
    modulated.SetBits(1.0f);
    modulated.SetFlip(0.0f);
    modulated.rig.Modulate(Turing::kFlipInput, 1.0f);
    // "Bits" is 1 + floor(32 n): a modulation of 7.5 / 32 on normalised 0 gives 8.
    modulated.rig.Modulate(Turing::kBitsInput, 7.5f / 32.0f);
    plain.Init();
    modulated.Init();
    EXPECT_EQ(plain.Steps(32), modulated.Steps(32));
}

TEST(Turing, GateOutReadsTheFirstHalfOfEachClockCycle) {
    Clocked c(kSeed, kOneCyclePerBlock / 4.0f);  // a quarter cycle per block
    c.Init();
    std::vector<float> gate;
    for (int b = 0; b < 8; ++b) {
        c.Step();
        gate.push_back(c.turing->GetParameterValue(Turing::kGateOut));
    }
    // Four blocks make a cycle, two high and two low; the second cycle shows the gate rising
    // again.
    EXPECT_EQ(gate, (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST(Turing, RegisterComesFromTheSeedAndSurvivesResets) {
    uint32_t state = kSeed;
    uint32_t expected = 0;
    // Draw n decides bit n, starting from the lowest, so the order of the draws is part of the
    // expected value.
    for (uint32_t bit = 0; bit < 32; ++bit)
        if (LFO::DrawBipolar(state) >= 0.0f)
            expected |= 1u << bit;
    Clocked c;
    // Read before Init: the constructor alone has filled the register.
    EXPECT_EQ(c.turing->GetRegister(), expected);
    c.SetBits(8.0f);
    c.Init();
    c.Steps(5);
    const uint32_t running = c.turing->GetRegister();
    c.turing->Reset(true);
    EXPECT_EQ(c.turing->GetRegister(), running) << "a reset restarts only the clock";
    c.turing->SetParameter(IGenerator::kGateIn, 1.0f);
    c.rig.Run(*c.turing, kBlock, kRate);
    EXPECT_EQ(c.turing->GetRegister(), RotateLeft(running, 8, 1));

    c.turing->Seed(kSeed);
    EXPECT_EQ(c.turing->GetRegister(), expected) << "re-seeding refills the register";
}

TEST(Turing, SequencesFollowTheInjectedSeed) {
    auto run = [](uint32_t seed) {
        Clocked c(seed);
        c.SetBits(16.0f);
        // A flip strictly between 0 and 1 leaves the inversions open, so equal runs show that
        // these choices follow the seed too.
        c.SetFlip(0.3f);
        c.Init();
        return c.Steps(64);
    };
    EXPECT_EQ(run(11u), run(11u));
    EXPECT_NE(run(11u), run(12u));
    EXPECT_NE(run(0u), run(0u)) << "self-seeded generators built together differ";
    std::set<uint32_t> registers;
    for (int i = 0; i < 32; ++i)
        registers.insert(Turing("", 0u).GetRegister());
    // Of 32 registers at least 31 must differ, which tolerates a single chance collision.
    EXPECT_GT(registers.size(), 30u);
}

// ---------------------------------------------------------------- amount wrapper

TEST(TuringWithAmp, ScalesTheFirstSampleByItsAmount) {
    // The wrapper appends to the generator's own lists: input 3 and parameter 17 belong to the
    // amount, while lower ids such as kFlip keep their meaning.
    Processor::WithAmp<Turing> w("Random1_Turing", kSeed);
    EXPECT_EQ(w.GetNumInputs(), 4u);
    EXPECT_EQ(w.GetNumOutputs(), 1u);
    EXPECT_EQ(w.GetNumParameters(), 18u);
    EXPECT_EQ(w.AmpId(), 17u);
    EXPECT_EQ(test::NameOfParameter(w, Turing::kFlip), "Random1_Turing_Flip");
    EXPECT_EQ(test::NameOfParameter(w, 17), "Random1_Turing_Amp");
    // Already on after construction, so this test does not set it as Clocked does.
    EXPECT_EQ(w.Generator().GetParameterValue(IGenerator::kControlRate), 1.0f);

    Clocked reference;  // the same generator, unwrapped
    reference.SetBits(8.0f);
    reference.Init();
    w.SetParameterPlain(IGenerator::kMode, 1.0f);
    w.SetParameterPlain(IGenerator::kRateUnSynced, kOneCyclePerBlock);
    w.SetParameterPlain(Turing::kBits, 8.0f);
    w.Init(kBlock, kRate);
    ModulatorRig rig(4, 1, kBlock);
    rig.Run(w, kBlock, kRate);
    EXPECT_EQ(rig.Out(0), 0.0f) << "\"Amp\" starts at 0";
    // The wrapped register advances even while the amount is 0, so the reference must step too or
    // the later comparisons would be one step apart.
    reference.Step();

    w.SetParameter(17, 0.5f);
    rig.Run(w, kBlock, kRate);
    const float value = reference.Step();
    EXPECT_FLOAT_EQ(rig.Out(0), 0.5f * value);
    EXPECT_EQ(rig.Out(0, 1), 0.0f) << "one value per block";

    // Modulation adds to the parameter: 0.5 + 0.25 gives the factor 0.75.
    rig.Modulate(3, 0.25f);
    rig.Run(w, kBlock, kRate);
    EXPECT_FLOAT_EQ(rig.Out(0), 0.75f * reference.Step());
}

}  // namespace
}  // namespace Quillon::dsp

// ---------------------------------------------------------------- shared harness

namespace {

using Quillon::dsp::IGenerator;
using Quillon::dsp::Turing;
using Quillon::test::HarnessSetting;
using Quillon::test::InputBlock;

// The wrapper as the modulation section runs it: one value per block, read by
// consumers for the whole block (RunBlock holds sample 0 over the block). The
// register steps once per block in which a cycle begins, so a faster clock
// would step at block boundaries that differ between block sizes; the clock
// here (0.5 Hz) leaves only the restart step inside the compared span.
struct TuringHarness {
    using Unit = Quillon::Processor::WithAmp<Turing>;
    static constexpr uint32_t kSeed = 0xC0FFEEu;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Random1_Turing", kSeed); }
    // By the 1 + floor(32 n) rule, 0.22 gives 1 + floor(7.04) = 8 bits. Parameter 17 must be
    // raised because the amount starts at 0 and would make every compared output zero.
    static std::vector<HarnessSetting> Settings() {
        return {{IGenerator::kMode, 0.5f},
                {IGenerator::kRateUnSynced, 0.5f},
                {Turing::kFlip, 0.5f},
                {Turing::kBits, 0.22f},
                {17, 1.0f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    // The marker is set but the data is zero, so the inputs add nothing to the parameters.
    static bool FillInput(InputBlock& b) {
        *b.marker = 1.23456f;
        std::fill(b.data, b.data + b.frames, 0.0f);
        return true;
    }
    // Refills the register, which a reset would leave where the last run ended.
    static void Start(Unit& u) { u.Generator().Seed(kSeed); }
    // Spreads sample 0 over the rest of the block, and passes on the unit's own result. Needs at
    // least one frame, since the fill starts at index 1.
    static bool RunBlock(Unit& u, const Quillon::dsp::ProcessContext& c) {
        const bool result = u.RunBlock(c);
        std::fill(c.outputs[0] + 1, c.outputs[0] + c.numFrames, c.outputs[0][0]);
        return result;
    }
};

}  // namespace

namespace Quillon::test {
// The macro has to stand in the namespace that declares the suite, hence the reopened one.
INSTANTIATE_TYPED_TEST_SUITE_P(Turing, UnitHarness, ::testing::Types<TuringHarness>);
}  // namespace Quillon::test
