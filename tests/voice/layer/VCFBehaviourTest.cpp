// The voice filter around its models: output level and its glide, the
// envelope term and its marker, the mono copy, absent inputs, and the biquad
// preset reading its audio-rate FM source from a full-length input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/support/AllocationCounter.h"
#include "voice/layer/VCF.h"

namespace Quillon::test {
namespace {

using Processor::FilterVariant;
using Processor::VCF;
using Ids = FilterVariant::Ids;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

std::vector<float> Constant(size_t n, float v) { return std::vector<float>(n, v); }

// Untouched parameters: "Volume" -70 dB, gain 0, silence.
TEST(VoiceFilterLevel, AFreshVoiceFilterIsSilent) {
    VCF vcf;
    EXPECT_FLOAT_EQ(vcf.GetParameterRecord(VCF::kVolume)->GetValue(), -70.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.05, kRate), 440.0, kRate, 0.5);
    const auto y = rig.Run(x, x, {}, 0.7f);
    EXPECT_EQ(PeakAbs(y[0]), 0.0f);
    EXPECT_EQ(PeakAbs(y[1]), 0.0f);
}

// 0 dB settled passes the model's output unchanged (bypass: the input); a
// change glides with a 2 ms time constant, except in the first block after
// Init or Reset, which takes the new gain at once.
TEST(VoiceFilterLevel, GainGlidesExceptAfterAReset) {
    VCF vcf;
    vcf.SetParameterPlain(VCF::kVolume, 0.0f);
    vcf.SetParameter(Ids::kBypass, 1.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    auto y = rig.Run(Constant(kBlock, 0.5f), Constant(kBlock, 0.5f))[0];
    EXPECT_EQ(y, Constant(kBlock, 0.5f)) << "exactly the input at 0 dB";

    vcf.SetParameterPlain(VCF::kVolume, -6.0f);
    y = rig.Run(Constant(Frames(0.02, kRate), 1.0f), Constant(Frames(0.02, kRate), 1.0f))[0];
    const float target = std::pow(10.0f, -6.0f / 20.0f);
    // After one time constant (96 samples) 1/e of the step is left.
    EXPECT_NEAR(y[95], target + (1.0f - target) * std::exp(-1.0f), 0.002f);
    EXPECT_NEAR(y.back(), target, 1e-4f);

    vcf.SetParameterPlain(VCF::kVolume, 6.0f);
    vcf.Reset(false);
    y = rig.Run(Constant(kBlock, 1.0f), Constant(kBlock, 1.0f))[0];
    EXPECT_NEAR(y[0], std::pow(10.0f, 6.0f / 20.0f), 1e-4f) << "no glide after a reset";
}

// Input 28 modulates "Volume" on its normalised scale.
TEST(VoiceFilterLevel, VolumeModulation) {
    VCF vcf;
    vcf.SetParameterPlain(VCF::kVolume, 0.0f);
    vcf.SetParameter(Ids::kBypass, 1.0f);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    rig.SetConstant(VCF::kVolumeModulationInput, -1.0f);
    auto y = rig.Run(Constant(Frames(0.05, kRate), 1.0f), Constant(Frames(0.05, kRate), 1.0f))[0];
    EXPECT_EQ(y.back(), 0.0f) << "modulated down to -70 dB: silence";
    rig.Remove(VCF::kVolumeModulationInput);
    y = rig.Run(Constant(Frames(0.05, kRate), 1.0f), Constant(Frames(0.05, kRate), 1.0f))[0];
    EXPECT_NEAR(y.back(), 1.0f, 1e-5f) << "back to the record's 0 dB once unmodulated";
}

// The envelope term: marked only while there is one; amount x envelope plus
// the cutoff modulation, clamped to -1..1; an absent envelope input reads as 0.
struct EnvelopeCase {
    const char* name;
    float amount;
    bool envelopePresent;
    float envelope;
    bool cutoffMarked;
    float cutoff;
    bool amountMarked;
    float amountModulation;
    bool marked;
    float expected;
};

class VoiceFilterEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(VoiceFilterEnvelope, TermAndMarker) {
    const EnvelopeCase& c = GetParam();
    VCF vcf;
    vcf.SetParameterPlain(VCF::kEnvelopeAmount, c.amount);
    vcf.Init(kBlock, kRate);
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    if (c.envelopePresent)
        rig.SetConstant(VCF::kEnvelopeInput, c.envelope);
    if (c.cutoffMarked)
        rig.SetConstant(VCF::kCutoffModulationInput, c.cutoff);
    if (c.amountMarked)
        rig.SetConstant(VCF::kEnvelopeAmountModulationInput, c.amountModulation);
    rig.Run(Constant(kBlock, 0.0f), Constant(kBlock, 0.0f));
    EXPECT_EQ(vcf.IsEnvelopeMarked(), c.marked);
    if (c.marked) {
        EXPECT_NEAR(vcf.GetEnvelopeValue(), c.expected, 1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceFilterEnvelope,
    ::testing::Values(EnvelopeCase{"NoAmountNoModulation", 0.0f, true, 0.8f, false, 0.0f, false, 0.0f, false, 0.0f},
                      EnvelopeCase{"AmountTimesEnvelope", 0.5f, true, 0.8f, false, 0.0f, false, 0.0f, true, 0.4f},
                      EnvelopeCase{"ClampedSum", 1.0f, true, 0.8f, true, 0.5f, false, 0.0f, true, 1.0f},
                      EnvelopeCase{"NegativeAmount", -1.0f, true, 0.8f, true, 0.1f, false, 0.0f, true, -0.7f},
                      EnvelopeCase{"CutoffModulationAlone", 0.0f, true, 0.8f, true, 0.25f, false, 0.0f, true, 0.25f},
                      // Amount 0 moved by +0.25 on its normalised scale (-1..1): 0.5.
                      EnvelopeCase{"AmountModulated", 0.0f, true, 0.8f, false, 0.0f, true, 0.25f, true, 0.4f},
                      EnvelopeCase{"EnvelopeInputAbsent", 1.0f, false, 0.0f, true, 0.3f, false, 0.0f, true, 0.3f}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& i) { return std::string(i.param.name); });

// The envelope term moves every model's main frequency: here the state-
// variable filter's cutoff (1 kHz, +0.5 on the normalised scale is about
// 8 kHz) lets a 5 kHz tone through.
TEST(VoiceFilterEnvelope, MovesTheCutoff) {
    auto level = [](float envelope) {
        VCF vcf;
        vcf.SetParameterPlain(VCF::kVolume, 0.0f);
        vcf.SetParameterPlain(Ids::kCutoff, 1000.0f);
        vcf.SetParameterPlain(VCF::kEnvelopeAmount, 1.0f);
        vcf.Init(kBlock, kRate);
        FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
        rig.SetConstant(VCF::kEnvelopeInput, envelope);
        return SteadyGainDb(rig, 5000.0, kRate, 0.05);
    };
    EXPECT_GT(level(0.5f) - level(0.0f), 20.0);
}

// "IsStereo" 0 (through "Stereo") makes the models mono and copies output 0
// onto output 1.
TEST(VoiceFilterStereo, MonoCopiesTheLeftChannel) {
    for (int model = 0; model < 6; ++model) {
        VCF vcf;
        vcf.SetParameterPlain(VCF::kVolume, 0.0f);
        vcf.SetParameterPlain(Ids::kCutoff, 3000.0f);
        vcf.SetParameterPlain(Ids::kModuleType, float(model));
        vcf.SetParameter(VCF::kIsStereo, 0.0f);
        vcf.Init(kBlock, kRate);
        FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
        const auto l = Sine(Frames(0.05, kRate), 440.0, kRate, 0.5);
        const auto r = Sine(Frames(0.05, kRate), 1320.0, kRate, 0.2);
        const auto y = rig.Run(l, r);
        EXPECT_EQ(y[0], y[1]) << "model " << model;
        EXPECT_GT(PeakAbs(y[0]), 0.0f) << "model " << model;
    }
}

// A model that renders channel 0 alone while the front "Stereo" asks for two
// still has its left output copied right: the host may write the model's own
// "Stereo" record, and a front at exactly 0.5 is stereo to the front but mono
// to the models. The right output then kept whatever the buffer held, and the
// output level scaled it again every block (a +12 dB level ran away within a
// second). The outputs start every block as NaN here, so a right channel the
// block left alone shows.
TEST(VoiceFilterStereo, AModelRenderingOneChannelIsCopiedWhateverTheFrontSays) {
    constexpr uint32_t kModelStereo[FilterVariant::kNumModels] = {
        FilterVariant::kSemFirst + dsp::SemMultiModeFilter::kStereo,
        FilterVariant::kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kStereo,
        FilterVariant::kSurgeonFirst + dsp::SurgeonFilter::kStereo,
        FilterVariant::kCombFirst + dsp::CombFilter::kStereo,
        FilterVariant::kPhaserFirst + dsp::PhaserFilter::kStereo,
        FilterVariant::kFormantFirst + dsp::FormantFilter::kStereo};
    for (const bool frontAtHalf : {false, true}) {
        for (uint32_t model = 0; model < FilterVariant::kNumModels; ++model) {
            VCF vcf;
            vcf.SetParameterPlain(VCF::kVolume, 12.0f);
            vcf.SetParameterPlain(Ids::kCutoff, 3000.0f);
            vcf.SetParameterPlain(Ids::kModuleType, float(model));
            vcf.SetParameter(VCF::kIsStereo, 1.0f);
            vcf.Init(kBlock, kRate);
            if (frontAtHalf)
                vcf.SetParameter(Ids::kStereo, 0.5f);
            else
                vcf.SetParameter(kModelStereo[model], 0.0f);
            FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
            const auto l = Sine(Frames(0.05, kRate), 440.0, kRate, 0.5);
            const auto r = Sine(Frames(0.05, kRate), 1320.0, kRate, 0.2);
            const auto y = rig.Run(l, r, {}, std::numeric_limits<float>::quiet_NaN());
            const auto finite = [](float v) { return std::isfinite(v); };
            EXPECT_TRUE(std::all_of(y[0].begin(), y[0].end(), finite)) << "model " << model;
            EXPECT_TRUE(std::all_of(y[1].begin(), y[1].end(), finite))
                << "model " << model << (frontAtHalf ? ", front at 0.5" : ", own record mono");
            if (!frontAtHalf) {
                EXPECT_EQ(y[0], y[1]) << "model " << model;
            }
        }
    }
}

// The layer switches "IsStereo" with its pan mixers; with equal channels in,
// switching a model to mono and back is seamless on both outputs (the right
// channel continues from the left's state).
TEST(VoiceFilterStereo, SwitchingMonoAndBackIsSeamless) {
    for (int model = 0; model < 6; ++model) {
        VCF vcf;
        vcf.SetParameterPlain(VCF::kVolume, 0.0f);
        vcf.SetParameterPlain(Ids::kCutoff, 2000.0f);
        vcf.SetParameterPlain(Ids::kResonance, 0.5f);
        vcf.SetParameterPlain(Ids::kCombFreqInternal, 220.0f);
        vcf.SetParameterPlain(FilterVariant::kCombFirst + dsp::CombFilter::kGain, 0.8f);
        vcf.SetParameterPlain(Ids::kFormantFreqShiftInternal, 1.0f);
        vcf.SetParameterPlain(Ids::kModuleType, float(model));
        vcf.SetParameter(VCF::kIsStereo, 1.0f);
        vcf.Init(kBlock, kRate);
        FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
        const auto x = Sine(Frames(0.2, kRate), 220.0, kRate, 0.5);  // whole periods
        const auto settled = rig.Run(x, x)[0];
        std::vector<std::vector<float>> y(2, std::vector<float>(settled.end() - kBlock, settled.end()));
        const auto steady = rig.Run(x, x)[0];
        const float bound = MaxStep(steady.data(), steady.size()) * 1.1f + 1e-4f;
        for (float stereo : {0.0f, 1.0f, 1.0f}) {
            vcf.SetParameter(VCF::kIsStereo, stereo);
            const auto part = rig.Run(x, x);
            for (int ch = 0; ch < 2; ++ch)
                y[ch].insert(y[ch].end(), part[ch].begin(), part[ch].end());
        }
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_LE(MaxStep(y[ch].data(), y[ch].size()), bound) << "model " << model << ", channel " << ch;
    }
}

// Switching to stereo copies state (the comb's delay line too) without
// allocating.
TEST(VoiceFilterStereo, SwitchingAllocatesNothing) {
    for (int model = 0; model < 6; ++model) {
        VCF vcf;
        vcf.SetParameterPlain(Ids::kModuleType, float(model));
        vcf.Init(kBlock, kRate);
        std::vector<float> in(kBlock, 0.1f), outL(kBlock), outR(kBlock);
        const float* inputs[VCF::kNumInputs] = {in.data(), in.data()};
        float* outputs[2] = {outL.data(), outR.data()};
        dsp::ProcessContext c;
        c.inputs = inputs;
        c.numInputs = VCF::kNumInputs;
        c.outputs = outputs;
        c.numOutputs = 2;
        c.numFrames = kBlock;
        vcf.RunBlock(c);
        ScopedAllocationCounter allocations;
        for (float stereo : {0.0f, 1.0f, 0.0f, 1.0f}) {
            vcf.SetParameter(VCF::kIsStereo, stereo);
            vcf.RunBlock(c);
        }
        EXPECT_EQ(allocations.Stop(), 0u) << "model " << model;
    }
}

// The biquad preset takes the envelope term as its cutoff modulation (first
// sample) and its audio-rate FM source from variant input 8, a full block:
// with "ConfFMAudioRate" on it reads every sample of input 8 (and never past
// the envelope term's single sample), and the source changes the sound.
TEST(VoiceFilterBiquad, AudioRateFMReadsAFullLengthInput) {
    auto render = [](bool source, float envelope) {
        VCF vcf;
        vcf.SetParameterPlain(VCF::kVolume, 0.0f);
        vcf.SetParameterPlain(Ids::kModuleType, 1.0f);
        vcf.SetParameterPlain(Ids::kCutoff, 1000.0f);
        vcf.SetParameterPlain(VCF::kEnvelopeAmount, 1.0f);
        vcf.SetParameterPlain(FilterVariant::kBiquadFirst + dsp::MultiModeFilterPresetVesperFilter::kFMAmount, 0.3f);
        vcf.SetParameterPlain(FilterVariant::kBiquadFirst + dsp::MultiModeFilter::kConfFMAudioRate, 1.0f);
        vcf.Init(kBlock, kRate);
        FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
        rig.SetConstant(VCF::kEnvelopeInput, envelope);
        if (source)
            rig.SetSignalInput(8);
        const auto x = Sine(Frames(0.1, kRate), 3000.0, kRate, 0.3);
        return rig.Run(x, x, Sine(x.size(), 200.0, kRate, 1.0))[0];
    };
    const auto plain = render(false, 0.0f);
    const auto withSource = render(true, 0.0f);
    const auto withEnvelope = render(false, 0.5f);
    ASSERT_TRUE(AllFinite(withSource));
    EXPECT_NE(withSource, plain);
    // The envelope opens the low-pass: more of the 3 kHz tone passes.
    EXPECT_GT(Rms(withEnvelope.data(), withEnvelope.size()), 2.0f * Rms(plain.data(), plain.size()));
}

}  // namespace
}  // namespace Quillon::test
