/*
 * Checks two units that wrap a MultiModeFilter behind parameters and inputs of their own: Face,
 * with one flat list of modes, and FX, which keeps type and slope apart and mixes the filtered
 * signal with the dry one. Setting an own parameter passes it on to the inner filter, reached
 * through Filter(), while type and slope become a filter mode when a block runs. Tests of the
 * sound therefore set parameters, call Init, render through RunUnit and then read the inner filter
 * or the rendered samples. The two harness structs feed the same units to the shared UnitHarness
 * suite.
 */
#include "voice/MultiModeFilterPresets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/voice/VoiceTestRig.h"

namespace Quillon::dsp {
namespace {

using F = MultiModeFilter;
using Face = MultiModeFilterPresetVesperFilter;
using FX = MultiModeFilterPresetVesperFX;
using test::Absent;
using test::Constant;
using test::Db;
using test::RigOptions;
using test::RmsOf;
using test::RunUnit;
using test::Sine;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

struct VesperFilterHarness {
    using Unit = Face;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("MultiModeBiquad"); }
    // Values are normalised to 0..1. For the mode, 2.5 / 16 lies in the middle of the third of
    // sixteen equal steps, so rounding cannot tip it into a neighbour.
    static std::vector<test::HarnessSetting> Settings() {
        return {{Face::kMode, 2.5f / 16.0f}, {Face::kFreq, 0.6f}, {Face::kQ, 0.3f}, {Face::kStereo, 1.0f}};
    }
    // Fills the two audio inputs and returns false for the rest. The phase is computed from
    // firstFrame + i, so the tone runs on without a break from block to block, whatever their
    // length.
    static bool FillInput(test::InputBlock& b) {
        if (b.channel > Face::kInRight)
            return false;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * std::sin(2.0f * 3.14159265f * (b.channel ? 165.0f : 110.0f) * float(b.firstFrame + i) /
                                        b.sampleRate);
        return true;
    }
    static std::vector<test::HarnessJump> Jumps() {
        return {{Face::kFreq, 0.1f, 0.9f}, {Face::kQ, 0.0f, 1.0f}, {Face::kGaindB, 0.0f, 1.0f}};
    }
};

struct VesperFXHarness {
    using Unit = FX;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("MultiModeFilter"); }
    static std::vector<test::HarnessSetting> Settings() {
        return {{FX::kWet, 0.7f}, {FX::kMode, 0.3f}, {FX::kFreq, 0.5f}, {FX::kQ, 0.4f}, {FX::kSlope, 0.5f}};
    }
    static bool FillInput(test::InputBlock& b) {
        // Handled ahead of the range check below, which turns away inputs past the right channel.
        // This input gets a constant and a marker value in place of a tone.
        if (b.channel == FX::kInWetModulation) {
            std::fill(b.data, b.data + b.frames, 0.1f);
            *b.marker = 1.23456f;
            return true;
        }
        if (b.channel > FX::kInRight)
            return false;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * std::sin(2.0f * 3.14159265f * (b.channel ? 165.0f : 110.0f) * float(b.firstFrame + i) /
                                        b.sampleRate);
        return true;
    }
    static std::vector<test::HarnessJump> Jumps() {
        return {{FX::kWet, 0.0f, 1.0f}, {FX::kFreq, 0.1f, 0.9f}, {FX::kCombFreq, 0.0f, 1.0f}};
    }
};

// Which filter mode each face selects: the face's own "Mode" (and, for the
// insert face, "Slope") translated through the filter's mode list.
struct TranslationCase {
    std::string name;
    bool fx;
    // Index into the face's own mode list, which is not the filter's mode number: for the insert
    // face 1 stands for high-pass, and the slope picks which one.
    float mode;   // plain
    float slope;  // plain, insert face only
    uint32_t filterMode;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class PresetModeTranslation : public ::testing::TestWithParam<TranslationCase> {};

// Runs one block so that the face's update translates its parameters.
template <class P>
void RunOneBlock(P& p) {
    const size_t n = kBlock;
    RunUnit(p, {Sine(n, 440, kRate), Sine(n, 440, kRate)}, RigOptions());
}

TEST_P(PresetModeTranslation, SelectsTheFilterMode) {
    const TranslationCase c = GetParam();
    std::unique_ptr<Module> face;
    // Points into the unit that face owns. Moving the unique_ptr hands over ownership without
    // relocating the unit, so the pointer stays valid until face is destroyed.
    MultiModeFilter* filter;
    if (c.fx) {
        auto p = std::make_unique<FX>("MultiModeFilter");
        p->SetParameterPlain(FX::kMode, c.mode);
        p->SetParameterPlain(FX::kSlope, c.slope);
        filter = &p->Filter();
        face = std::move(p);
    } else {
        auto p = std::make_unique<Face>("MultiModeBiquad");
        p->SetParameterPlain(Face::kMode, c.mode);
        filter = &p->Filter();
        face = std::move(p);
    }
    face->Init(kBlock, kRate);
    RunOneBlock(*face);
    EXPECT_EQ(filter->GetCurrentMode(), c.filterMode);
    // The filter's mode parameter holds a position in its list of available modes, not the mode
    // number. The two can differ once a face offers a shorter list, so the position is looked up
    // for the comparison.
    EXPECT_EQ(filter->GetParameterValue(F::kMode), filter->GetModePosition(c.filterMode));
}

// The filter face has one row for each of its sixteen modes. The insert face has three types times
// three slopes plus two combs, eleven modes, which matches the list sizes checked further down.
// The row names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Table, PresetModeTranslation,
                         ::testing::Values(TranslationCase{"Filter0LowPass6", false, 0, 0, F::kLowPass6},
                                           TranslationCase{"Filter1LowPass12", false, 1, 0, F::kLowPass12},
                                           TranslationCase{"Filter2LowPass24", false, 2, 0, F::kLowPass24},
                                           TranslationCase{"Filter3LowPass36", false, 3, 0, F::kLowPass36},
                                           TranslationCase{"Filter4HighPass6", false, 4, 0, F::kHighPass6},
                                           TranslationCase{"Filter5HighPass12", false, 5, 0, F::kHighPass12},
                                           TranslationCase{"Filter6HighPass24", false, 6, 0, F::kHighPass24},
                                           TranslationCase{"Filter7HighPass36", false, 7, 0, F::kHighPass36},
                                           TranslationCase{"Filter8BandPass1", false, 8, 0, F::kBandPass1},
                                           TranslationCase{"Filter9BandPass2", false, 9, 0, F::kBandPass2},
                                           TranslationCase{"Filter10BandPass3", false, 10, 0, F::kBandPass3},
                                           TranslationCase{"Filter11Notch1", false, 11, 0, F::kNotch1},
                                           TranslationCase{"Filter12Notch2", false, 12, 0, F::kNotch2},
                                           TranslationCase{"Filter13Notch3", false, 13, 0, F::kNotch3},
                                           TranslationCase{"Filter14Bell", false, 14, 0, F::kBell},
                                           TranslationCase{"Filter15BandPass6", false, 15, 0, F::kBandPass6},
                                           TranslationCase{"FxLowPass12", true, 0, 12, F::kLowPass12},
                                           TranslationCase{"FxLowPass24", true, 0, 24, F::kLowPass24},
                                           TranslationCase{"FxLowPass36", true, 0, 36, F::kLowPass36},
                                           TranslationCase{"FxHighPass12", true, 1, 12, F::kHighPass12},
                                           TranslationCase{"FxHighPass24", true, 1, 24, F::kHighPass24},
                                           TranslationCase{"FxHighPass36", true, 1, 36, F::kHighPass36},
                                           TranslationCase{"FxBandPass1", true, 2, 12, F::kBandPass1},
                                           TranslationCase{"FxBandPass2", true, 2, 24, F::kBandPass2},
                                           TranslationCase{"FxBandPass3", true, 2, 36, F::kBandPass3},
                                           TranslationCase{"FxFeedbackComb", true, 3, 24, F::kFeedbackComb},
                                           TranslationCase{"FxFeedForwardCombWhateverTheSlope", true, 4, 36,
                                                           F::kFeedForwardComb},
                                           // A slope off the steps leaves the first list entry in place.
                                           TranslationCase{"FxOddSlopeChangesNothing", true, 1, 30, F::kLowPass12}),
                         [](const ::testing::TestParamInfo<TranslationCase>& i) { return i.param.name; });

TEST(MultiModeFilterPresetVesperFilter, IdsNamesAndInitialValues) {
    Face p("MultiModeBiquad");
    EXPECT_EQ(p.GetNumInputs(), 7u);
    EXPECT_EQ(p.GetNumOutputs(), 2u);
    // Six parameters belong to the face and twelve to the inner filter. Both kinds are reached
    // through the face: F:: ids address the filter's, Face:: ids its own.
    ASSERT_EQ(p.GetNumParameters(), 18u);
    EXPECT_EQ(test::ParameterName(p, F::kFreq), "MultiModeBiquad_MultiModeFilter_Freq");
    EXPECT_EQ(test::ParameterName(p, F::kConfFMAudioRate), "MultiModeBiquad_MultiModeFilter_ConfFMAudioRate");
    const char* own[] = {"Mode", "Freq", "Q", "GaindB", "Stereo", "FMAmount"};
    for (uint32_t k = 0; k < 6; ++k)
        EXPECT_EQ(test::ParameterName(p, Face::kMode + k), std::string("MultiModeBiquad_") + own[k]);
    EXPECT_EQ(p.GetParameterRecord(Face::kFreq)->GetValue(), 20.0f);
    EXPECT_EQ(p.GetParameterRecord(Face::kQ)->GetValue(), 0.5f);
    EXPECT_EQ(p.GetParameterRecord(Face::kGaindB)->GetValue(), 0.0f);
    // Until its own "Freq" is set, the filter keeps its own 20 kHz.
    EXPECT_EQ(p.Filter().GetParameterValue(F::kFreq), 20000.0f);
    EXPECT_EQ(p.Filter().GetParameterValue(F::kGain), 0.0f);
    EXPECT_EQ(p.Filter().GetAvailableModes().size(), 16u);
}

TEST(MultiModeFilterPresetVesperFilter, OwnParametersReachTheFilterAndRedefinitionsFollowTheLinks) {
    Face p("InputLPF");
    // A normalised position is passed on unchanged; the plain values agree only because both
    // parameters have the same range and curve.
    p.SetParameter(Face::kFreq, 0.4f);
    EXPECT_EQ(p.Filter().GetParameter(F::kFreq), 0.4f);
    EXPECT_EQ(p.Filter().GetParameterValue(F::kFreq), p.GetParameterRecord(Face::kFreq)->GetValue());
    p.SetParameterPlain(Face::kStereo, 1.0f);
    EXPECT_EQ(p.Filter().GetParameterValue(F::kStereo), 1.0f);

    // The reverb's input filter: a narrower frequency range, then fully open.
    EXPECT_TRUE(p.RedefineParameter(Face::kFreq, 4, false, 100.0f, 20000.0f, 6.0f, 0.5f));
    // The redefinition drops the position 0.4 set above: both parameters now read 100 Hz, the
    // bottom of the new range.
    EXPECT_EQ(p.GetParameterRecord(Face::kFreq)->GetValue(), 100.0f);
    EXPECT_EQ(p.Filter().GetParameterValue(F::kFreq), 100.0f);
    p.SetParameter(Face::kFreq, 0.5f);
    EXPECT_FLOAT_EQ(p.Filter().GetParameterValue(F::kFreq), p.GetParameterRecord(Face::kFreq)->GetValue());
    // Rules out that the line above passes with both values stuck at the minimum.
    EXPECT_GT(p.Filter().GetParameterValue(F::kFreq), 100.0f);

    // The voice filter: 14 modes selectable.
    EXPECT_TRUE(p.SetParameterStepCount(Face::kMode, 14, 0.0f, 1.0f));
    p.SetParameter(Face::kMode, 1.0f);
    EXPECT_EQ(p.GetParameterRecord(Face::kMode)->GetValue(), 13.0f);
    EXPECT_FALSE(p.RedefineParameter(Face::kNumParams, 1, false, 0.0f, 1.0f, 0.0f, 0.0f));
    EXPECT_FALSE(p.SetParameterStepCount(Face::kNumParams, 2, 0.0f, 1.0f));
}

TEST(MultiModeFilterPresetVesperFilter, InputsReachTheFilterInItsOwnOrder) {
    // The face's input 2 modulates the cutoff: a low-pass at 20 Hz opened by
    // +1 passes a 1 kHz tone; the face's input 5 is the FM source.
    for (const bool viaFm : {false, true}) {
        Face p("MultiModeBiquad");
        p.SetParameterPlain(Face::kMode, 1.0f);
        // Position 0 is 20 Hz, where a 12 dB low-pass would hold the 1 kHz tone some 68 dB down. A
        // level near 0 dB thus means that the modulation arrived.
        p.SetParameter(Face::kFreq, 0.0f);
        p.SetParameterPlain(Face::kFMAmount, viaFm ? 1.0f : 0.0f);
        // Set through the face with the filter's id, so that the filter's level correction stays
        // out of the measurement.
        p.SetParameterPlain(F::kConfGainCompensationOn, 0.0f);
        p.Init(kBlock, kRate);
        const size_t n = 9600;
        const auto x = Sine(n, 1000, kRate, 0.1);
        std::vector<test::RigChannel> in = {x, Absent(), Absent(), Absent(), Absent(), Absent(), Absent()};
        if (viaFm)
            in[Face::kInFrequencyModulation] = Constant(n, 1.0f);
        else
            in[Face::kInFreqModulation] = Constant(n, 1.0f, 1.23456f);
        const auto y = RunUnit(p, in, RigOptions())[0];
        EXPECT_NEAR(Db(RmsOf(y, n / 2, n) / RmsOf(x.samples, n / 2, n)), 0.0, 0.1) << (viaFm ? "FM" : "cutoff");
    }
}

TEST(MultiModeFilterPresetVesperFX, IdsNamesAndSetUp) {
    FX p("MultiModeFilter");
    EXPECT_EQ(p.GetNumInputs(), 5u);
    ASSERT_EQ(p.GetNumParameters(), 18u);
    const char* own[] = {"Wet", "Mode", "Freq", "Q", "Slope", "CombFreq"};
    for (uint32_t k = 0; k < 6; ++k)
        EXPECT_EQ(test::ParameterName(p, FX::kWet + k), std::string("MultiModeFilter_") + own[k]);
    EXPECT_EQ(test::ParameterName(p, F::kStereo), "MultiModeFilter_MultiModeFilter_Stereo");
    EXPECT_EQ(p.GetParameterRecord(FX::kSlope)->GetValue(), 12.0f);
    EXPECT_EQ(p.Filter().GetParameterValue(F::kStereo), 1.0f);
    EXPECT_EQ(p.Filter().GetParameterValue(F::kFMAmount), 0.0f);
    EXPECT_EQ(p.Filter().GetAvailableModes().size(), 11u);
    // The insert selector's restriction: low-, high- and band-pass only.
    EXPECT_TRUE(p.SetParameterStepCount(FX::kMode, 3, 0.0f, 1.0f));
    // With three steps left the top position is 2, band-pass, and the two combs cannot be selected
    // any more.
    p.SetParameter(FX::kMode, 1.0f);
    EXPECT_EQ(p.GetParameterRecord(FX::kMode)->GetValue(), 2.0f);
}

// Renders a stereo tone through the insert face with a fixed wet amount.
std::vector<std::vector<float>> RenderFx(float wet, bool inPlace, size_t n) {
    // A new unit for each call, so two renderings with equal settings start from the same state
    // and can be compared sample by sample.
    FX p("MultiModeFilter");
    p.SetParameterPlain(FX::kMode, 0.0f);
    p.SetParameterPlain(FX::kSlope, 24.0f);
    p.SetParameterPlain(FX::kFreq, 300.0f);
    p.SetParameterPlain(FX::kWet, wet);
    p.Init(kBlock, kRate);
    RigOptions o;
    o.inPlace = inPlace;
    return RunUnit(p, {Sine(n, 3000, kRate), Sine(n, 2000, kRate), Absent(), Absent(), Absent()}, o);
}

TEST(MultiModeFilterPresetVesperFX, WetZeroIsTheInputAndWetOneTheFilteredSignal) {
    const size_t n = 4800;
    const auto x = Sine(n, 3000, kRate);
    const auto dry = RenderFx(0.0f, false, n);
    // Bit for bit, from the first sample on: at wet 0 the mix may not add even a rounding error.
    EXPECT_EQ(std::memcmp(dry[0].data(), x.samples.data(), n * sizeof(float)), 0);
    const auto wet = RenderFx(1.0f, false, n);
    // 24 dB/oct at 300 Hz: a 3 kHz tone is about 80 dB down.
    EXPECT_LT(Db(RmsOf(wet[0], n / 2, n) / RmsOf(x.samples, n / 2, n)), -70.0);
    const auto half = RenderFx(0.5f, false, n);
    // The filtered part is about 80 dB down and adds next to nothing, leaving half the input, or
    // -6.02 dB.
    EXPECT_NEAR(Db(RmsOf(half[0], n / 2, n) / RmsOf(x.samples, n / 2, n)), Db(0.5), 0.05);
    // In place, the dry signal is kept for the mix.
    EXPECT_EQ(RenderFx(0.5f, true, n), half);
}

TEST(MultiModeFilterPresetVesperFX, TheWetAmountGlidesAfterARampOverOneBlock) {
    FX p("MultiModeFilter");
    // A high-pass at 20 kHz removes DC: the output is (1 - wet) x input.
    p.SetParameterPlain(FX::kMode, 1.0f);
    p.SetParameterPlain(FX::kFreq, 20000.0f);
    p.SetParameterPlain(FX::kSlope, 36.0f);
    p.Init(kBlock, kRate);
    RigOptions o;
    o.beforeBlock = [&](uint32_t b, size_t) {
        // Block 10 starts at frame 480. Wet has been at its initial 0 until then, so the output
        // has equalled the constant 1.
        if (b == 10)
            p.SetParameterPlain(FX::kWet, 1.0f);
    };
    const size_t n = 40 * kBlock;
    const auto y = RunUnit(p, {Constant(n, 1.0f), Constant(n, 1.0f), Absent(), Absent(), Absent()}, o)[0];
    EXPECT_EQ(y[10 * kBlock - 1], 1.0f);
    // A ramp over 48 frames moves the output by about 1/48 at most on its first sample, so it
    // stays near 0.98 or above; an immediate switch would drop it to near 0.
    EXPECT_GT(y[10 * kBlock], 0.95f);
    // One block of ramp, then 10 ms of the one-pole: within e^-5.
    EXPECT_LT(y[11 * kBlock + 480], std::exp(-5.0f) * 1.1f);
    // The steepest slope allowed is that of the ramp, 1/48 = 0.0208 per sample, with 5% to spare.
    // The scan starts inside block 10; the step into it is covered by the check on its first
    // sample.
    EXPECT_LE(test::MaxStep(y.data() + 10 * kBlock, n - 10 * kBlock), 1.0f / float(kBlock) * 1.05f);
}

}  // namespace
}  // namespace Quillon::dsp

namespace Quillon::test {
// Instantiated in the namespace of UnitHarness, because the macro looks up that suite's
// registration by its unqualified name. The harness structs can be named from here as they sit in
// the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(MultiModeFilterPresetVesperFilter, UnitHarness,
                               ::testing::Types<dsp::VesperFilterHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(MultiModeFilterPresetVesperFX, UnitHarness, ::testing::Types<dsp::VesperFXHarness>);
}  // namespace Quillon::test
