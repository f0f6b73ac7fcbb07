// The five-band equaliser: measured magnitude responses, the bit-exact copy,
// mono output, the per-block coefficient ramps and snaps, the FM glide; and
// the module through the shared unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fx/insert/ParamEq.h"
#include "tests/fx/insert/InsertTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using Eq = dsp::ParamEq<5u>;
using dsp::EqBand;

// Drives one equaliser with a context of its 20 inputs (audio on 0 and 1, a
// marked FM source on 18 when asked).
struct EqRig {
    EqRig(float rate, uint32_t block) : rate(rate), block(block), eq("ParamEq"), io(Eq::kNumInputs, block) {
        eq.SetParameter(Eq::kScale, 1.0f);
    }
    void Band(uint32_t b, uint32_t mode, float cutoff, float q, float gainDb = 0.0f) {
        eq.SetParameter(Eq::kOn1 + b, 1.0f);
        eq.SetParameterPlain(Eq::kMode1 + b, float(mode));
        eq.SetParameterPlain(Eq::kCutoff1 + b, cutoff);
        eq.SetParameterPlain(Eq::kQ1 + b, q);
        eq.SetParameterPlain(Eq::kGain1 + b, gainDb);
    }
    void Init() { eq.Init(block, rate); }
    // Gain in dB of a sine at f, measured over the last half of `seconds`.
    double GainDb(double f, double seconds = 0.25) {
        Init();
        const auto total = uint32_t(seconds * rate / block) * block;
        std::vector<float> in, out;
        for (uint32_t done = 0; done < total; done += block) {
            for (uint32_t i = 0; i < block; ++i) {
                io.in0[i] = io.in1[i] =
                    0.25f * float(std::sin(2.0 * std::numbers::pi * f * double(done + i) / double(rate)));
            }
            eq.RunBlock(io.ctx);
            if (done >= total / 2) {
                in.insert(in.end(), io.in0.begin(), io.in0.end());
                out.insert(out.end(), io.out0.begin(), io.out0.end());
            }
        }
        return 20.0 * std::log10(double(Rms(out.data(), out.size())) / double(Rms(in.data(), in.size())));
    }
    float rate;
    uint32_t block;
    Eq eq;
    SlotBlock io;
};

// One table of responses at 48 and 192 kHz, band 1 alone.
TEST(ParamEq, MagnitudeResponses) {
    const struct {
        const char* what;
        uint32_t mode;
        float cutoff, q, gainDb, scale;
        double frequency, expectedDb, tolerance;
    } cases[] = {
        {"bell +12 at its cutoff", EqBand::kBell, 1000, 2, 12, 1, 1000, 12, 0.2},
        {"bell +12, three octaves below", EqBand::kBell, 1000, 2, 12, 1, 125, 0, 0.5},
        {"bell +12, three octaves above", EqBand::kBell, 1000, 2, 12, 1, 8000, 0, 0.5},
        {"bell +12, Scale 0.5", EqBand::kBell, 1000, 2, 12, 0.5f, 1000, 6, 0.2},
        {"bell -12, Scale 0.5", EqBand::kBell, 1000, 2, -12, 0.5f, 1000, -6, 0.2},
        {"low shelf +12, low", EqBand::kLowShelf, 1000, 0.7071f, 12, 1, 40, 12, 0.3},
        {"low shelf +12, at cutoff", EqBand::kLowShelf, 1000, 0.7071f, 12, 1, 1000, 6, 0.3},
        {"low shelf +12, high", EqBand::kLowShelf, 1000, 0.7071f, 12, 1, 16000, 0, 0.3},
        {"low shelf +6, low", EqBand::kLowShelf, 1000, 0.7071f, 6, 1, 40, 6, 0.3},
        {"low shelf +6, at cutoff", EqBand::kLowShelf, 1000, 0.7071f, 6, 1, 1000, 3, 0.3},
        {"low shelf 0", EqBand::kLowShelf, 1000, 0.7071f, 0, 1, 1000, 0, 0.01},
        {"high shelf +12, high", EqBand::kHighShelf, 1000, 0.7071f, 12, 1, 16000, 12, 0.3},
        {"high shelf +12, at cutoff", EqBand::kHighShelf, 1000, 0.7071f, 12, 1, 1000, 6, 0.3},
        {"high shelf +12, low", EqBand::kHighShelf, 1000, 0.7071f, 12, 1, 40, 0, 0.3},
        {"high shelf +6, at cutoff", EqBand::kHighShelf, 1000, 0.7071f, 6, 1, 1000, 3, 0.3},
        {"low-pass Q 0.7071 at cutoff", EqBand::kLowPass, 1000, 0.7071f, 0, 1, 1000, -3.01, 0.1},
        {"low-pass, an octave and more below", EqBand::kLowPass, 1000, 0.7071f, 0, 1, 200, 0, 0.1},
        {"high-pass Q 0.7071 at cutoff", EqBand::kHighPass, 1000, 0.7071f, 0, 1, 1000, -3.01, 0.1},
        {"band-pass Q 4 peaks at Q", EqBand::kBandPass, 1000, 4, 0, 1, 1000, 20.0 * std::log10(4.0), 0.1},
        {"bell +12, Scale 0", EqBand::kBell, 1000, 2, 12, 0, 1000, 0, 0.01},
    };
    for (const float rate : {48000.0f, 192000.0f}) {
        for (const auto& c : cases) {
            EqRig rig(rate, HarnessBlockSize(rate));
            rig.eq.SetParameter(Eq::kScale, c.scale);
            rig.Band(0, c.mode, c.cutoff, c.q, c.gainDb);
            EXPECT_NEAR(rig.GainDb(c.frequency), c.expectedDb, c.tolerance) << c.what << " at " << rate;
        }
    }
}

TEST(ParamEq, AllBandsOffCopiesBitExactAndMonoWritesBothOutputs) {
    EqRig rig(48000.0f, 48);
    rig.Init();
    for (uint32_t i = 0; i < 48; ++i) {
        rig.io.in0[i] = 0.3f * float(i % 11) - 1.1f;
        rig.io.in1[i] = 0.01f * float(i);
    }
    rig.eq.RunBlock(rig.io.ctx);
    EXPECT_EQ(rig.io.out0, rig.io.in0);
    EXPECT_EQ(rig.io.out1, rig.io.in1);

    // "Stereo" off: channel 0 processed and written to both outputs, so the
    // right output never keeps stale samples.
    rig.Band(2, EqBand::kBell, 2000, 1, 9);
    rig.eq.SetParameter(Eq::kStereo, 0.0f);
    for (int b = 0; b < 3; ++b) {
        std::fill(rig.io.out1.begin(), rig.io.out1.end(), 42.0f);
        rig.eq.RunBlock(rig.io.ctx);
        EXPECT_EQ(rig.io.out1, rig.io.out0);
        EXPECT_NE(rig.io.out0, rig.io.in0);
    }
}

// A cutoff change without smoothing ramps g across one block, from the old
// value to one step short of the new one, the normaliser following sample by
// sample; R and the weights stay; the next block sits on the new values.
TEST(ParamEq, CutoffChangeRampsGAcrossOneBlock) {
    constexpr uint32_t kBlock = 64;
    EqRig rig(48000.0f, kBlock);
    rig.Band(0, EqBand::kBell, 500, 1.5f, 6);
    rig.Init();
    rig.eq.RunBlock(rig.io.ctx);
    const EqBand& band = rig.eq.GetBand(0);
    const float gOld = band.GetTarget(EqBand::kG);
    const float rOld = band.GetTarget(EqBand::kR);
    rig.eq.SetParameterPlain(Eq::kCutoff1, 4000.0f);
    rig.eq.RunBlock(rig.io.ctx);
    const float gNew = band.GetTarget(EqBand::kG);
    EXPECT_NEAR(gNew, std::tan(std::numbers::pi_v<float> * 4000.0f / 48000.0f), 1e-5f);
    const float* g = band.GetBuffer(EqBand::kG);
    const float* n = band.GetBuffer(EqBand::kN);
    const float* r = band.GetBuffer(EqBand::kR);
    for (uint32_t k = 0; k < kBlock; ++k) {
        ASSERT_NEAR(g[k], gOld + (gNew - gOld) * float(k) / float(kBlock), 1e-6f) << k;
        ASSERT_NEAR(n[k], 1.0f / ((2.0f * r[k] + g[k]) * g[k] + 1.0f), 1e-6f) << k;
        ASSERT_EQ(r[k], rOld) << k;
    }
    rig.eq.RunBlock(rig.io.ctx);
    for (uint32_t k = 0; k < kBlock; ++k) {
        ASSERT_EQ(g[k], gNew);
        ASSERT_EQ(n[k], band.GetTarget(EqBand::kN));
    }
}

// A mode change snaps: the new coefficients hold from the block's first
// sample (bell -> low-pass: R = q/2, g = w).
TEST(ParamEq, ModeChangeSnaps) {
    EqRig rig(48000.0f, 48);
    rig.Band(0, EqBand::kBell, 1000, 2, 12);
    rig.Init();
    rig.eq.RunBlock(rig.io.ctx);
    rig.eq.SetParameterPlain(Eq::kMode1, float(EqBand::kLowPass));
    rig.eq.RunBlock(rig.io.ctx);
    const EqBand& band = rig.eq.GetBand(0);
    const float w = std::tan(std::numbers::pi_v<float> * 1000.0f / 48000.0f);
    for (uint32_t k = 0; k < 48; ++k) {
        ASSERT_FLOAT_EQ(band.GetBuffer(EqBand::kR)[k], 0.25f) << k;
        ASSERT_FLOAT_EQ(band.GetBuffer(EqBand::kG)[k], w) << k;
        ASSERT_EQ(band.GetBuffer(EqBand::kCB)[k], 0.0f) << k;
        ASSERT_EQ(band.GetBuffer(EqBand::kCH)[k], 0.0f) << k;
    }
}

// FM from input 18 moves the cutoff by 2^(10 x amount x); with "FMAmount" back
// at 0 the multiplier glides back to 1 within about 10 ms.
TEST(ParamEq, FmMultiplierGlidesBackToOne) {
    constexpr uint32_t kBlock = 48;
    EqRig rig(48000.0f, kBlock);
    rig.Band(0, EqBand::kLowPass, 1000, 0.7071f);
    std::vector<float> fm(4 + kBlock, 0.1f);
    fm[3] = 1.0f;  // marked as modulation
    rig.io.ins[Eq::kInFMSource] = fm.data() + 4;
    rig.eq.SetParameter(Eq::kFMAmount, 0.5f);
    rig.Init();
    rig.eq.RunBlock(rig.io.ctx);
    EXPECT_NEAR(rig.eq.GetFMMultiplier(), std::exp2(0.5f), 1e-4f);
    rig.eq.SetParameter(Eq::kFMAmount, 0.0f);
    for (int b = 0; b < 10; ++b)  // 10 ms
        rig.eq.RunBlock(rig.io.ctx);
    EXPECT_NEAR(rig.eq.GetFMMultiplier(), 1.0f, 0.01f * (std::exp2(0.5f) - 1.0f));
    EXPECT_GT(rig.eq.GetFMMultiplier(), 1.0f);
    // An absent FM source leaves the cutoff alone.
    rig.io.ins[Eq::kInFMSource] = nullptr;
    rig.eq.SetParameter(Eq::kFMAmount, 1.0f);
    rig.Init();
    rig.eq.RunBlock(rig.io.ctx);
    EXPECT_EQ(rig.eq.GetFMMultiplier(), 1.0f);
}

// The cutoff glides with its 0.02 s smoothing time and Q with its 0.05 s, one
// step per block, also when the host sends blocks shorter than the block size
// (48 here): e^-5 of a change is left after 960 and 2400 frames at 48 kHz,
// whatever the blocks' lengths.
TEST(ParamEq, CutoffAndQGlidesKeepTheirTimeWithShortBlocks) {
    const std::vector<uint32_t> patterns[] = {{48}, {16}, {4}, {4, 48, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        EqRig rig(48000.0f, 48);
        rig.Band(0, EqBand::kLowPass, 1000, 0.5f);
        rig.eq.SetParameter(Eq::kSmoothOn, 1.0f);
        rig.Init();
        rig.eq.RunBlock(rig.io.ctx);
        const EqBand& band = rig.eq.GetBand(0);
        rig.eq.SetParameterPlain(Eq::kCutoff1, 4000.0f);
        rig.eq.SetParameterPlain(Eq::kQ1, 2.0f);
        uint32_t done = 0;
        for (size_t b = 0; done < 2400; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            rig.io.ctx.numFrames = n;
            rig.eq.RunBlock(rig.io.ctx);
            done += n;
            // Low-pass: g = tan(pi f / rate), R = 1 / (2 Q).
            const double cutoff = std::atan(double(band.GetTarget(EqBand::kG))) / std::numbers::pi * 48000.0;
            const double inverseQ = 2.0 * double(band.GetTarget(EqBand::kR));
            EXPECT_NEAR(cutoff, 4000.0 - 3000.0 * std::exp(-5.0 * double(done) / 960.0), 0.5)
                << "after " << done << " frames";
            ASSERT_NEAR(inverseQ, 0.5 + 1.5 * std::exp(-5.0 * double(done) / 2400.0), 1e-4)
                << "after " << done << " frames";
        }
    }
}

struct ParamEqHarness {
    using Unit = Eq;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("ParamEq"); }
    static std::vector<HarnessSetting> Settings() {
        std::vector<HarnessSetting> s{{Unit::kScale, 1.0f}, {Unit::kSmoothOn, 1.0f}};
        const float modes[] = {0.55f, 0.75f, 0.7f, 0.05f, 0.95f};  // shelf, bell, bell, low-pass, high shelf
        for (uint32_t b = 0; b < 5; ++b) {
            s.push_back({Unit::kOn1 + b, 1.0f});
            s.push_back({Unit::kMode1 + b, modes[b]});
            s.push_back({Unit::kGain1 + b, 0.3f + 0.1f * float(b)});
            s.push_back({Unit::kCutoff1 + b, 0.01f + 0.04f * float(b)});
            s.push_back({Unit::kQ1 + b, 0.05f});
        }
        return s;
    }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kGain1 + 1, 0.3f, 0.9f}, {Unit::kCutoff1 + 2, 0.02f, 0.4f}, {Unit::kScale, 1.0f, 0.0f}};
    }
};
INSTANTIATE_TYPED_TEST_SUITE_P(ParamEq, UnitHarness, ::testing::Types<ParamEqHarness>);

}  // namespace
}  // namespace Quillon::test
