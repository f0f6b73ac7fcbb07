// The modulation oscillator: pitch and its clamp, the waveforms, the wrap
// outputs, the phase restart, the noise types, and the shared unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/ModOsc.h"
#include "synth/PolyBlepKernels.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::ModOsc;

// Runs the modulation oscillator offline in 48-sample blocks, 1 ms each at 48 kHz, and checks the
// joined output streams. Render drives an oscillator that has already been set up and initialised,
// and its state carries over between calls, so a test can change a parameter and render on. Most
// tests build a fresh oscillator, set its parameters, call Init and then measure pitch, level,
// wraps or spectrum. The last part describes the oscillator to the shared typed harness through
// static members, once per chosen waveform and sync setting.
constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// The three vectors stay the same length, so one index names the same sample in the waveform, the
// wrap flag and the time since the wrap.
struct ModOscRun {
    std::vector<float> wave, flags, since;
};

// Renders n blocks; `every` runs before each block.
template <class F>
ModOscRun Render(ModOsc& osc, uint32_t blocks, F&& every) {
    ModOscRun r;
    std::vector<float> out[3];
    for (auto& o : out)
        o.assign(kBlock, 0.0f);
    for (uint32_t b = 0; b < blocks; ++b) {
        // The callback comes before the block is rendered, so a parameter it sets at block b can
        // act from sample b * 48 on.
        every(b);
        float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
        dsp::ProcessContext c;
        c.outputs = outs;
        c.numOutputs = 3;
        c.numFrames = kBlock;
        osc.RunBlock(c);
        // Blocks are appended in order without gaps, so sample i of block b lands at b * 48 + i;
        // block 5 starts at 240.
        r.wave.insert(r.wave.end(), out[0].begin(), out[0].end());
        r.flags.insert(r.flags.end(), out[1].begin(), out[1].end());
        r.since.insert(r.since.end(), out[2].begin(), out[2].end());
    }
    return r;
}
ModOscRun Render(ModOsc& osc, uint32_t blocks) {
    return Render(osc, blocks, [](uint32_t) {});
}

TEST(ModOsc, SemitonesTransposeAndTheFrequencyIsClamped) {
    struct Case {
        float freq, semitone, expected;
    };
    // Twelve semitones double or halve the frequency. The last two cases pass the limits: 0.015 Hz
    // halves to 0.0075 and is held at 0.01, and 30000 Hz doubles to 60000 and is held at 40000.
    for (const Case c : {Case{440.0f, 12.0f, 880.0f}, Case{440.0f, -12.0f, 220.0f}, Case{0.015f, -12.0f, 0.01f},
                         Case{30000.0f, 12.0f, 40000.0f}}) {
        ModOsc osc("ModOsc", 5);
        // The range is set to 36 semitones either way before the value is written, so that -12 and
        // +12 both lie inside it.
        osc.RedefineParameter(ModOsc::kSemitone, 1, false, -36.0f, 36.0f, 0.0f, 0.0f);
        osc.SetParameterPlain(ModOsc::kFreq, c.freq);
        osc.SetParameterPlain(ModOsc::kSemitone, c.semitone);
        osc.Init(kBlock, kRate);
        const auto r = Render(osc, 1000);
        EXPECT_NEAR(osc.GetFrequency(), c.expected, c.expected * 1e-5f) << c.freq << " Hz " << c.semitone;
        // The clamped cases can't be measured this way: one second holds a hundredth of a cycle at
        // 0.01 Hz, and 40 kHz lies above half the sample rate.
        if (c.expected == 880.0f) {
            EXPECT_NEAR(ZeroCrossingFrequency(r.wave.data(), r.wave.size(), kRate), 880.0, 0.05);
        }
    }
}

TEST(ModOsc, FallingAndRisingSawAreNegativesAndEveryShapeIsInRange) {
    ModOsc down("ModOsc", 5), up("ModOsc", 5);
    // Frequency and phase must match in both oscillators, because the comparison below is exact
    // and sample by sample.
    for (ModOsc* o : {&down, &up}) {
        o->SetParameterPlain(ModOsc::kFreq, 1234.5f);
        o->SetParameter(ModOsc::kPhase, 0.3f);
    }
    down.SetParameterPlain(ModOsc::kWaveform, float(ModOsc::kSawDown));
    up.SetParameterPlain(ModOsc::kWaveform, float(ModOsc::kSawUp));
    down.Init(kBlock, kRate);
    up.Init(kBlock, kRate);
    const auto a = Render(down, 50), b = Render(up, 50);
    for (size_t i = 0; i < a.wave.size(); ++i)
        ASSERT_EQ(a.wave[i], -b.wave[i]) << i;
    // Two silent outputs would also pass the negation check, since 0 equals -0.
    EXPECT_GT(PeakAbs(a.wave), 0.9f);

    for (int32_t w = ModOsc::kSine; w < ModOsc::kNumWaveforms; ++w) {
        ModOsc osc("ModOsc", 5);
        osc.SetParameterPlain(ModOsc::kFreq, 5000.0f);
        osc.SetParameterPlain(ModOsc::kWaveform, float(w));
        osc.Init(kBlock, kRate);
        const auto r = Render(osc, 100);
        EXPECT_TRUE(AllFinite(r.wave)) << w;
        // The bound leaves 5 % above full scale, while the RMS floor below catches a waveform that
        // renders next to nothing.
        EXPECT_LE(PeakAbs(r.wave), 1.05f) << w;
        EXPECT_GT(RmsDb(r.wave), -40.0f) << w;
    }
}

TEST(ModOsc, WrapOutputsOnlyWithHardSyncMaster) {
    ModOsc osc("ModOsc", 5);
    osc.SetParameterPlain(ModOsc::kFreq, 700.0f);
    osc.Init(kBlock, kRate);
    auto r = Render(osc, 20);
    for (size_t i = 0; i < r.flags.size(); ++i) {
        ASSERT_EQ(r.flags[i], 0.0f);
        ASSERT_EQ(r.since[i], dsp::polyblep::kNoEvent);
    }
    osc.SetParameter(ModOsc::kHardSyncMaster, 1.0f);
    r = Render(osc, 100);
    uint32_t wraps = 0;
    // Starts at 1 because the branch without a wrap compares with the sample before. At a wrap the
    // third output holds a fraction of a sample, then it grows by one per sample until the next
    // wrap.
    for (size_t i = 1; i < r.flags.size(); ++i) {
        if (r.flags[i] == 1.0f) {
            ++wraps;
            EXPECT_LT(r.since[i], 1.0f) << i;
        } else {
            ASSERT_EQ(r.flags[i], 0.0f);
            EXPECT_NEAR(r.since[i], r.since[i - 1] + 1.0f, 1e-2f) << i;
        }
    }
    // 100 ms at 700 Hz.
    EXPECT_NEAR(double(wraps), 70.0, 1.0);
}

TEST(ModOsc, ChangingThePhaseRestartsAtIt) {
    // A sine at 1 Hz: the first sample after the restart sits at the new phase.
    ModOsc osc("ModOsc", 5);
    osc.SetParameterPlain(ModOsc::kFreq, 1.0f);
    osc.Init(kBlock, kRate);
    auto r = Render(osc, 10, [&](uint32_t b) {
        if (b == 5)
            osc.SetParameter(ModOsc::kPhase, 0.25f);
    });
    // Sample 240 is the first of block 5. Without the restart the sine would have reached only 240
    // / 48000 = 0.005 of a cycle, about 0.03, so a value near 1 shows the jump to a quarter cycle,
    // and the sample before it must still be small.
    EXPECT_NEAR(r.wave[5 * kBlock], 1.0f, 1e-4f);
    EXPECT_LT(r.wave[5 * kBlock - 1], 0.1f);
}

// Noise types 0..4 (waveforms 5..9) by their tilt: share of the energy above
// 8 kHz against below 1 kHz, from violet (most) to red (least).
TEST(ModOsc, NoiseWaveformsSelectTheNoiseTypes) {
    // Both sums take 18 probe frequencies, 100 to 950 Hz and 8000 to 16500 Hz, so a flat spectrum
    // gives about 0 dB without further scaling. The analysed stretch ends at 2048 + 16384 = 18432,
    // inside the 400 * 48 = 19200 samples rendered.
    auto tilt = [](int32_t waveform) {
        ModOsc osc("ModOsc", 11);
        osc.SetParameterPlain(ModOsc::kWaveform, float(waveform));
        osc.Init(kBlock, kRate);
        const auto r = Render(osc, 400);
        double low = 0.0, high = 0.0;
        for (double f = 100.0; f < 1000.0; f += 50.0)
            low += std::pow(ToneMagnitude(r.wave.data() + 2048, 16384, kRate, f), 2.0);
        for (double f = 8000.0; f < 17000.0; f += 500.0)
            high += std::pow(ToneMagnitude(r.wave.data() + 2048, 16384, kRate, f), 2.0);
        return 10.0 * std::log10(high / low);
    };
    const double violet = tilt(ModOsc::kFirstNoise + 0), white = tilt(ModOsc::kFirstNoise + 1),
                 pink = tilt(ModOsc::kFirstNoise + 2), red = tilt(ModOsc::kFirstNoise + 3);
    // The margins are relative to neighbouring colours, which keeps the order strict; only white
    // is also held to an absolute tilt.
    EXPECT_GT(violet, white + 6.0);
    EXPECT_NEAR(white, 0.0, 4.0);
    EXPECT_LT(pink, white - 3.0);
    EXPECT_LT(red, pink - 3.0);
}

TEST(ModOsc, RatioTableAndBank) {
    EXPECT_EQ(dsp::ModOscRatioTable.size(), 50u);
    EXPECT_EQ(dsp::ModOscRatioTable[0], 0.25f);
    EXPECT_EQ(dsp::ModOscRatioTable[1], 0.5f);
    EXPECT_EQ(dsp::ModOscRatioTable[2], 1.0f);
    EXPECT_EQ(dsp::ModOscRatioTable[49], 48.0f);
    auto bank = dsp::ConstructModOscs();
    for (auto& osc : bank) {
        EXPECT_EQ(osc.GetName(), "ModOsc");
        EXPECT_EQ(osc.GetNumParameters(), uint32_t(ModOsc::kNumParams));
    }
}

template <int32_t kWaveform, bool kSync>
struct ModOscHarness {
    using Unit = ModOsc;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("ModOsc", 21); }
    static std::vector<HarnessSetting> Settings() {
        // Values here are normalised. The added half puts the waveform in the middle of its tenth
        // of the range: waveform 7 gives 7.5 / 10 = 0.75, clear of the neighbouring steps.
        return {{ModOsc::kFreq, 0.02f},
                {ModOsc::kSemitone, 0.3f},
                {ModOsc::kPhase, 0.1f},
                {ModOsc::kWaveform, (float(kWaveform) + 0.5f) / 10.0f},
                {ModOsc::kHardSyncMaster, kSync ? 1.0f : 0.0f}};
    }
    // The three outputs are the waveform, wrap flag and time since the wrap, in the order Render
    // reads them.
    static constexpr uint32_t kInputs = 2, kOutputs = 3, kAudioInputs = 0;
    // The noise sequence runs on across resets by design; restart it so a reset
    // unit and a fresh one draw the same noise.
    static void Start(Unit& unit) { unit.SetNoiseSeed(21); }
    // The phase generator accumulates four lanes at a time, so a block boundary
    // moves the rounding of the phase by a few ulps.
    static constexpr float kTolerance = 1e-4f;
    // Each input is constant across the block, so its values don't depend on where block
    // boundaries fall.
    static bool FillInput(InputBlock& b) {
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = b.extreme ? 1.0f : 0.05f;
        *b.marker = 1.0f;
        return true;
    }
};

using ModOscHarnesses = ::testing::Types<ModOscHarness<ModOsc::kSine, false>, ModOscHarness<ModOsc::kTriangle, true>,
                                         ModOscHarness<ModOsc::kSawDown, false>, ModOscHarness<ModOsc::kSquare, true>,
                                         ModOscHarness<ModOsc::kFirstNoise + 2, false>>;

}  // namespace

// Stands outside the unnamed namespace because the macro must be used in the namespace that holds
// the UnitHarness suite.
INSTANTIATE_TYPED_TEST_SUITE_P(ModOsc, UnitHarness, ModOscHarnesses);

}  // namespace Quillon::test
