/*
 * Checks a voice amplifier whose gain is the product of a volume in decibels, a velocity factor
 * and an amplitude signal. A table covers the settled gains; further tests follow the ramps after
 * a volume, modulation or velocity change, and the last one drives the sixteen-copy version
 * through a hand-built process context. Inputs are left, right, amplitude and volume modulation,
 * in that order. With audio and amplitude held at 1, the output is the gain itself, and since a
 * VCA keeps its smoothers between renders, successive calls act as one continuing voice.
 */
#include "voice/VCA.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/voice/VoiceTestRig.h"

namespace Quillon::Processor {
namespace {

using test::Absent;
using test::Constant;
using test::RigOptions;
using test::RunUnit;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

struct VCAHarness {
    using Unit = VCA;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static std::vector<test::HarnessSetting> Settings() {
        // These values keep the velocity factor off its ends: 1 - 0.5 * (1 - 0.8) = 0.9.
        return {{VCA::kVolume, 0.7f}, {VCA::kVeloModAmount, 0.5f}, {VCA::kVelocity, 0.8f}};
    }
    // Returns true for each channel, so no input is absent here. Time is taken from firstFrame +
    // i, so the signals don't restart at a block boundary.
    static bool FillInput(test::InputBlock& b) {
        if (b.channel == VCA::kInAmplitude) {
            // An envelope-like amplitude: a slow rise towards 1.
            for (uint32_t i = 0; i < b.frames; ++i)
                b.data[i] = 1.0f - std::exp(-float(b.firstFrame + i) / (0.02f * b.sampleRate));
            return true;
        }
        if (b.channel == VCA::kInVolumeModulation) {
            // Constant modulation: the first sample is the same in every block.
            std::fill(b.data, b.data + b.frames, -0.1f);
            *b.marker = 1.23456f;
            return true;
        }
        // The remaining channels are the audio pair, 110 Hz on the left and 165 Hz on the right,
        // so swapped sides would show.
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * std::sin(2.0f * 3.14159265f * (b.channel ? 165.0f : 110.0f) * float(b.firstFrame + i) /
                                        b.sampleRate);
        return true;
    }
    static std::vector<test::HarnessJump> Jumps() {
        // Volume is tried both from silence to the top and between two audible levels, because its
        // lowest setting is exact silence and not just a small gain.
        return {{VCA::kVolume, 0.0f, 1.0f},
                {VCA::kVolume, 1.0f, 0.3f},
                {VCA::kVeloModAmount, 0.0f, 1.0f},
                {VCA::kVelocity, 1.0f, 0.0f}};
    }
};

// Steady gain of the amplifier: output for constant inputs of 1 (audio) and
// `amplitude`, after the smoothers have settled.
struct GainCase {
    std::string name;
    float volume;      // normalised, or NaN to set plainDb
    float plainDb;     // used when volume is NaN
    float modulation;  // first sample of input 3; NaN: input absent
    float veloModAmount;
    float velocity;
    float amplitude;
    // Compared with the left output; the right one must be its negative.
    float expectedGain;
    // When set, both whole buffers must be silent, not just their ends, so a fade down from some
    // earlier gain would fail.
    bool exactSilence;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class VCAGainLaw : public ::testing::TestWithParam<GainCase> {};

// Sets the parameters before Init so that the gain starts from them, then reads the last of 4800
// samples, 100 ms in. The right input is -1, which exposes swapped or summed channels.
TEST_P(VCAGainLaw, SettlesOnTheGainOfTheLaw) {
    const GainCase c = GetParam();
    VCA vca;
    if (std::isnan(c.volume))
        vca.SetParameterPlain(VCA::kVolume, c.plainDb);
    else
        vca.SetParameter(VCA::kVolume, c.volume);
    vca.SetParameter(VCA::kVeloModAmount, c.veloModAmount);
    vca.SetParameter(VCA::kVelocity, c.velocity);
    vca.Init(kBlock, kRate);
    const size_t n = 4800;
    const auto modulation = std::isnan(c.modulation) ? Absent() : Constant(n, c.modulation, 1.23456f);
    RigOptions o;
    const auto y = RunUnit(vca, {Constant(n, 1.0f), Constant(n, -1.0f), Constant(n, c.amplitude), modulation}, o);
    // The tolerance is absolute up to a gain of 1 and relative above it: at 3.98107 it allows
    // about 0.0004.
    EXPECT_NEAR(y[0].back(), c.expectedGain, 1e-4f * std::max(1.0f, c.expectedGain));
    EXPECT_NEAR(y[1].back(), -c.expectedGain, 1e-4f * std::max(1.0f, c.expectedGain));
    if (c.exactSilence) {
        EXPECT_TRUE(test::IsSilent(y[0].data(), y[0].size()));
        EXPECT_TRUE(test::IsSilent(y[1].data(), y[1].size()));
    }
    EXPECT_TRUE(vca.IsSettled());
}

// Both names are NaN and differ just in the column they belong to: this one stands for an absent
// input, kPlain tells the test to use plainDb.
constexpr float kNoModulation = NAN;
constexpr float kPlain = NAN;

INSTANTIATE_TEST_SUITE_P(
    Table, VCAGainLaw,
    ::testing::Values(
        GainCase{"VolumeAtZeroIsMinus70dBAndExactlySilent", 0.0f, 0.0f, kNoModulation, 0.0f, 1.0f, 1.0f, 0.0f, true},
        GainCase{"PlainMinus70dBIsExactlySilent", kPlain, -70.0f, kNoModulation, 0.0f, 1.0f, 1.0f, 0.0f, true},
        GainCase{"ZeroDecibelsIsUnity", kPlain, 0.0f, kNoModulation, 0.0f, 1.0f, 1.0f, 1.0f, false},
        GainCase{"VolumeAtOneIsPlus12dB", 1.0f, 0.0f, kNoModulation, 0.0f, 1.0f, 1.0f, 3.98107f, false},
        GainCase{"VolumeAtHalfIsMinus10dB", 0.5f, 0.0f, kNoModulation, 0.0f, 1.0f, 1.0f, 0.314297f, false},
        GainCase{"FullVelocityAmountAtVelocityZeroIsSilent", kPlain, 0.0f, kNoModulation, 1.0f, 0.0f, 1.0f, 0.0f, true},
        GainCase{"HalfVelocityAmountAtVelocityZeroHalves", kPlain, 0.0f, kNoModulation, 0.5f, 0.0f, 1.0f, 0.5f, false},
        GainCase{"FullVelocityAmountIsProportional", kPlain, 0.0f, kNoModulation, 1.0f, 0.6f, 1.0f, 0.6f, false},
        GainCase{"NoVelocityAmountIgnoresVelocity", kPlain, 0.0f, kNoModulation, 0.0f, 0.1f, 1.0f, 1.0f, false},
        GainCase{"AmplitudeSignalMultipliesIn", kPlain, 0.0f, kNoModulation, 0.0f, 1.0f, 0.25f, 0.25f, false},
        GainCase{"ModulationSumClampsAtTheTop", 0.75f, 0.0f, 0.5f, 0.0f, 1.0f, 1.0f, 3.98107f, false},
        GainCase{"ModulationSumClampsAtTheBottomToSilence", 0.3f, 0.0f, -0.5f, 0.0f, 1.0f, 1.0f, 0.0f, true},
        GainCase{"PlainVolumeAboveTheRangeStopsAtPlus12dB", kPlain, 40.0f, kNoModulation, 0.0f, 1.0f, 1.0f, 3.98107f,
                 false}),
    [](const ::testing::TestParamInfo<GainCase>& i) { return i.param.name; });

// Renders n frames of DC 1 through a VCA whose amplitude is 1; returns the left output.
std::vector<float> RenderDc(VCA& vca, size_t n, const test::RigChannel& modulation = Absent(),
                            RigOptions o = RigOptions()) {
    // Audio and amplitude are all 1, so each returned sample is the gain at that frame.
    return RunUnit(vca, {Constant(n, 1.0f), Constant(n, 1.0f), Constant(n, 1.0f), modulation}, o)[0];
}

// Smoothing has two stages, a linear ramp over one block and a low-pass behind it. The gain climbs
// 0.9, so the ramp moves 0.9 / 48 = 0.01875 per sample and the low-pass can't make a step larger
// than that. The extra 1% allows for rounding.
TEST(VCA, AVolumeChangeRampsOverOneBlockThenSettlesOnTheFastPath) {
    VCA vca;
    vca.SetParameterPlain(VCA::kVolume, -20.0f);
    vca.Init(kBlock, kRate);
    RenderDc(vca, 480);
    ASSERT_TRUE(vca.IsSettled());
    vca.SetParameterPlain(VCA::kVolume, 0.0f);  // +20 dB: 0.1 -> 1
    const auto y = RenderDc(vca, 4800);
    EXPECT_FALSE(y.front() > 0.2f);
    // Steps no larger than the block's linear ramp; the low-pass adds its lag.
    EXPECT_LE(test::MaxStep(y.data(), y.size()), 0.9f / float(kBlock) * 1.01f);
    // After the ramp's block and 10 ms of low-pass at most e^-5 of the step remains.
    EXPECT_NEAR(y[kBlock + 480], 1.0f, 0.9f * std::exp(-5.0f) * 1.1f);
    EXPECT_FLOAT_EQ(y.back(), 1.0f);
    EXPECT_TRUE(vca.IsSettled());
}

// Modulation of 0.2 lifts the normalised volume from 0.5 to 0.7. Repeating it must leave the
// amplifier settled, while an absent input counts as a change and falls back to the parameter
// alone.
TEST(VCA, AnUnchangedModulationStartsNoRampAndRemovingItGlidesBack) {
    VCA vca;
    vca.SetParameter(VCA::kVolume, 0.5f);
    vca.Init(kBlock, kRate);
    const size_t n = 2400;
    RenderDc(vca, n, Constant(n, 0.2f, 1.23456f));
    ASSERT_TRUE(vca.IsSettled());
    // Kept for an exact comparison below: a repeated modulation must leave this value untouched.
    const float modulatedDb = vca.GetLastVolumeDb();
    // The same first sample again: no recomputation, no ramp.
    const auto same = RenderDc(vca, kBlock, Constant(kBlock, 0.2f, 1.23456f));
    EXPECT_TRUE(vca.IsSettled());
    EXPECT_EQ(vca.GetLastVolumeDb(), modulatedDb);
    // Modulation gone: back to the knob, smoothly.
    const auto back = RenderDc(vca, n);
    // GetParameterValue gives the volume in decibels, although it was set as the normalised 0.5,
    // and VolumeGain takes decibels.
    EXPECT_NEAR(back.back(), VCA::VolumeGain(vca.GetParameterValue(VCA::kVolume)), 1e-6f);
    EXPECT_GT(back.front(), back.back());
    // The size of the drop is measured from the two renders, as the gain at 0.7 isn't written out
    // anywhere. Spread over one block it bounds the largest step.
    EXPECT_LE(test::MaxStep(back.data(), back.size()), (same.back() - back.back()) / float(kBlock) * 1.01f);
}

// A start without legato skips the smoothing. The old gain was 1 and the new one is 0.2 * 1.995 =
// 0.399, so a ramp between them would already miss at the first sample.
TEST(VCA, AVoiceStartTakesTheVolumeAtOnceAndTheNewVelocityFromTheFirstBlock) {
    VCA vca;
    vca.SetParameterPlain(VCA::kVolume, 0.0f);
    vca.SetParameter(VCA::kVeloModAmount, 1.0f);
    vca.SetParameter(VCA::kVelocity, 1.0f);
    vca.Init(kBlock, kRate);
    RenderDc(vca, 960);
    // A louder knob while the voice is silent, then a soft new note.
    vca.SetParameterPlain(VCA::kVolume, 6.0f);
    // The velocity passed here replaces the parameter's 1.0. The call comes after the volume
    // change, so it can take up the new level as well.
    vca.StartVoice(0.2f, false);
    const auto y = RenderDc(vca, kBlock);
    const float expected = 0.2f * VCA::VolumeGain(6.0f);
    for (float v : y)
        ASSERT_NEAR(v, expected, 1e-5f) << "the first block plays the new note's gain";
}

// With legato the voice is taken as still sounding, so the gain has to move from 1 to 0.2 without
// a jump: it is still above 0.95 at the first sample and falls by at most 0.8 / 48, about 0.0167,
// per sample.
TEST(VCA, ALegatoStartGlidesToTheNewVelocity) {
    VCA vca;
    vca.SetParameterPlain(VCA::kVolume, 0.0f);
    vca.SetParameter(VCA::kVeloModAmount, 1.0f);
    vca.SetParameter(VCA::kVelocity, 1.0f);
    vca.Init(kBlock, kRate);
    RenderDc(vca, 960);
    vca.StartVoice(0.2f, true);
    const auto y = RenderDc(vca, 2400);
    EXPECT_GT(y.front(), 0.95f);
    EXPECT_NEAR(y.back(), 0.2f, 1e-6f);
    EXPECT_LE(test::MaxStep(y.data(), y.size()), 0.8f / float(kBlock) * 1.01f);
}

// An absent amplitude counts as 0, not as unity gain, unlike an absent modulation, which leaves
// the volume as set. The fill value is nonzero, so a buffer still holding it would fail the check.
TEST(VCA, AMissingAmplitudeSignalRendersSilence) {
    VCA vca;
    vca.SetParameterPlain(VCA::kVolume, 0.0f);
    vca.Init(kBlock, kRate);
    RigOptions o;
    o.fill = 7.0f;
    const auto y = RunUnit(vca, {Constant(96, 1.0f), Constant(96, 1.0f), Absent(), Absent()}, o);
    EXPECT_TRUE(test::IsSilent(y[0].data(), y[0].size()));
    EXPECT_TRUE(test::IsSilent(y[1].data(), y[1].size()));
}

// The sixteen copies have 4 inputs and 2 outputs each, laid out voice after voice: voice 3 reads
// inputs 12 to 15 and writes outputs 6 and 7.
TEST(VCAs, SixteenCopiesShareTheParametersAndRunOnlyTheListedVoices) {
    VCAs amps("");
    EXPECT_EQ(amps.GetNumInputs(), 64u);
    EXPECT_EQ(amps.GetNumOutputs(), 32u);
    ASSERT_EQ(amps.GetNumParameters(), 3u);
    const char* names[] = {"Volume", "VeloModAmount", "Velocity"};
    for (uint32_t id = 0; id < 3; ++id) {
        EXPECT_EQ(test::ParameterName(amps, id), names[id]);
    }
    amps.SetParameterPlain(VCA::kVolume, 0.0f);
    amps.Init(kBlock, kRate);
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_FLOAT_EQ(amps.GetClone(k).GetParameterValue(VCA::kVolume), 0.0f);

    std::vector<float> one(kBlock, 1.0f);
    // Prefilled with 5, a level no rendered voice gives here, so a voice that wasn't run can be
    // recognised by its untouched buffers.
    std::vector<std::vector<float>> outs(32, std::vector<float>(kBlock, 5.0f));
    std::vector<const float*> in(64);
    std::vector<float*> out(32);
    for (uint32_t k = 0; k < 64; ++k)
        in[k] = k % 4 == 3 ? nullptr : one.data();
    for (uint32_t k = 0; k < 32; ++k)
        out[k] = outs[k].data();
    dsp::ProcessContext c;
    // The context holds bare pointers into these vectors, so they must not be resized or destroyed
    // before the call is done.
    c.inputs = in.data();
    c.numInputs = 64;
    c.outputs = out.data();
    c.numOutputs = 32;
    c.numFrames = kBlock;
    const uint32_t voices[] = {3, 11};
    EXPECT_TRUE(amps.ProcessVoices(c, 2, voices));
    for (uint32_t v = 0; v < 16; ++v) {
        const float expected = v == 3 || v == 11 ? 1.0f : 5.0f;
        // Checking the first left and the last right sample covers both ends of the block. The
        // gain is 1 from the start because the volume was set before Init.
        EXPECT_FLOAT_EQ(outs[2 * v][0], expected) << "voice " << v;
        EXPECT_FLOAT_EQ(outs[2 * v + 1][kBlock - 1], expected) << "voice " << v;
    }
}

}  // namespace
}  // namespace Quillon::Processor

namespace Quillon::test {
// The first argument is just a prefix for the generated test names. Another unit run through the
// same suite needs a different one, or their names would clash in one test binary.
INSTANTIATE_TYPED_TEST_SUITE_P(VCA, UnitHarness, ::testing::Types<Processor::VCAHarness>);
}  // namespace Quillon::test
