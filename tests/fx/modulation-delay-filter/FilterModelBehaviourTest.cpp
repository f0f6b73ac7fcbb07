// Behaviour of the voice filter's models beyond their responses: their records
// as the voice filter addresses them, channel handling, mode fades, and the
// safe handling of values and inputs outside their ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/fx/modulation-delay-filter/FilterModelSetup.h"

namespace Quillon::test {
namespace {

using dsp::CombFilter;
using dsp::FormantFilter;
using dsp::PhaserFilter;
using dsp::SemMultiModeFilter;
using dsp::SurgeonFilter;

constexpr float kRate = 48000.0f;
const uint32_t kBlock = ProcessorBlockSize(kRate);

std::string NameOf(dsp::Module& m, uint32_t id) {
    char buf[256];
    dsp::ParameterNameSink sink(buf, sizeof(buf));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

struct ModelCase {
    const char* name;
    std::function<std::unique_ptr<dsp::Module>()> make;
    uint32_t inputs;
    uint32_t stereoId;
};

const std::vector<ModelCase>& Models() {
    static const std::vector<ModelCase> models = {
        {"SemMultiModeFilter", [] { return std::unique_ptr<dsp::Module>(MakeSem()); }, SemMultiModeFilter::kNumInputs,
         SemMultiModeFilter::kStereo},
        {"SurgeonFilter", [] { return std::unique_ptr<dsp::Module>(MakeSurgeon()); }, SurgeonFilter::kNumInputs,
         SurgeonFilter::kStereo},
        {"CombFilter", [] { return std::unique_ptr<dsp::Module>(MakeComb()); }, CombFilter::kNumInputs,
         CombFilter::kStereo},
        {"FormantFilter", [] { return std::unique_ptr<dsp::Module>(MakeFormant()); }, FormantFilter::kNumInputs,
         FormantFilter::kStereo},
        {"PhaserFilter", [] { return std::unique_ptr<dsp::Module>(MakePhaser()); }, PhaserFilter::kNumInputs,
         PhaserFilter::kStereo},
    };
    return models;
}

TEST(FilterModels, RecordsInTheOrderTheVoiceFilterAddresses) {
    struct Records {
        std::unique_ptr<dsp::Module> model;
        std::vector<std::string> names;
    };
    Records all[] = {
        {std::make_unique<SemMultiModeFilter>("SemMultiModeFilter"),
         {"Cutoff", "Resonance", "MultiMode", "BandPassSwitch", "Stereo", "FMAmount", "FMIsAudioRate"}},
        {std::make_unique<SurgeonFilter>("SurgeonFilter"), {"Freq", "Mode", "Width", "WidthBP", "Stereo", "FMAmount"}},
        {std::make_unique<CombFilter>("CombFilter"),
         {"FilterType", "Freq", "Gain", "Stereo", "KbdAmount", "DampingFreq", "AllPassFreq", "SemitonesDampingFreq",
          "eConfDampingSemitones"}},
        {std::make_unique<PhaserFilter>(), {"Freq", "Feedback", "NPoles", "Stereo", "FMAmount"}},
        {std::make_unique<FormantFilter>("FormantFilter"), {"FreqShift", "Vowel", "Q", "Blend", "Stereo", "Singer"}},
    };
    for (Records& r : all) {
        ASSERT_EQ(r.model->GetNumParameters(), r.names.size()) << r.model->GetName();
        for (uint32_t id = 0; id < r.names.size(); ++id)
            EXPECT_EQ(NameOf(*r.model, id), r.model->GetName() + "_" + r.names[id]);
        EXPECT_EQ(r.model->GetNumOutputs(), 2u);
    }
    EXPECT_EQ(all[0].model->GetNumInputs(), 7u);
    EXPECT_EQ(all[1].model->GetNumInputs(), 6u);
    EXPECT_EQ(all[2].model->GetNumInputs(), 9u);
    EXPECT_EQ(all[3].model->GetNumInputs(), 6u);
    EXPECT_EQ(all[4].model->GetNumInputs(), 6u);
    EXPECT_EQ(all[3].model->GetName(), "PhaserFilter");

    // Constructor values and the kinds the voice filter builds on.
    auto plain = [](dsp::Module& m, uint32_t id) { return m.GetParameterRecord(id)->GetValue(); };
    EXPECT_EQ(plain(*all[0].model, SemMultiModeFilter::kStereo), 1.0f);
    EXPECT_EQ(plain(*all[0].model, SemMultiModeFilter::kFMIsAudioRate), 1.0f);
    EXPECT_EQ(plain(*all[2].model, CombFilter::kFreq), 20.0f);
    EXPECT_FLOAT_EQ(all[2].model->GetParameterRecord(CombFilter::kGain)->hi, 0.99f);
    EXPECT_FLOAT_EQ(all[2].model->GetParameterRecord(CombFilter::kDampingFreq)->hi, 22000.0f);
    EXPECT_FLOAT_EQ(plain(*all[3].model, PhaserFilter::kFreq), 5000.0f);
    EXPECT_EQ(plain(*all[3].model, PhaserFilter::kNPoles), 2.0f);
    EXPECT_EQ(all[3].model->GetParameterRecord(PhaserFilter::kNPoles)->stepCount, 6.0f);
    EXPECT_EQ(plain(*all[4].model, FormantFilter::kSinger), 5.0f);
    EXPECT_EQ(all[4].model->GetParameterRecord(FormantFilter::kSinger)->stepCount, 7.0f);
    EXPECT_FLOAT_EQ(all[4].model->GetParameterRecord(FormantFilter::kVowel)->hi, 4.0f);
}

class EachModel : public ::testing::TestWithParam<ModelCase> {};

// With "Stereo" off only channel 0 is processed and written.
TEST_P(EachModel, MonoWritesOnlyTheFirstChannel) {
    auto m = GetParam().make();
    m->SetParameter(GetParam().stereoId, 0.0f);
    m->Init(kBlock, kRate);
    FilterModelRig rig(*m, GetParam().inputs, kBlock);
    const auto x = Sine(Frames(0.05, kRate), 440.0, kRate, 0.5);
    const auto y = rig.Run(x, x, {}, -9.0f);
    for (float v : y[1])
        ASSERT_EQ(v, -9.0f);
    EXPECT_GT(PeakAbs(y[0]), 0.0f);
}

// A non-finite input sample does not stay in the recursive state: a block
// later the output is finite again.
TEST_P(EachModel, NonFiniteInputIsForgotten) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto m = GetParam().make();
        m->SetParameter(GetParam().stereoId, 1.0f);
        m->Init(kBlock, kRate);
        FilterModelRig rig(*m, GetParam().inputs, kBlock);
        auto x = Sine(Frames(0.2, kRate), 440.0, kRate, 0.5);
        x[kBlock + 5] = bad;
        const auto y = rig.Run(x, x);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE(AllFinite(y[ch].data() + 3 * kBlock, y[ch].size() - 3 * kBlock)) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EachModel, ::testing::ValuesIn(Models()),
                         [](const ::testing::TestParamInfo<ModelCase>& i) { return std::string(i.param.name); });

// Plain values arrive unclamped (SetParameterPlain passes them on as they
// are); each is held to its range, so the output stays finite and no louder
// than at the range's end.
struct PlainCase {
    const char* name;
    int model;  // index into Models()
    std::vector<std::pair<uint32_t, float>> base;
    uint32_t id;
    float value;
    float limitValue;  // the in-range value it must sound no louder than
};

class OutOfRangePlainValue : public ::testing::TestWithParam<PlainCase> {};

TEST_P(OutOfRangePlainValue, StaysBounded) {
    const PlainCase& c = GetParam();
    auto render = [&](float v) {
        auto m = Models()[size_t(c.model)].make();
        for (const auto& [id, value] : c.base)
            m->SetParameterPlain(id, value);
        m->SetParameterPlain(c.id, v);
        m->Init(kBlock, kRate);
        FilterModelRig rig(*m, Models()[size_t(c.model)].inputs, kBlock);
        std::vector<float> x(Frames(1.0, kRate), 0.0f);
        for (size_t i = 0; i < x.size(); i += 997)
            x[i] = 0.5f;  // a pulse train excites every frequency
        return rig.Run(x, x)[0];
    };
    const auto out = render(c.value);
    ASSERT_TRUE(AllFinite(out));
    const auto limit = render(c.limitValue);
    EXPECT_LE(PeakAbs(out), PeakAbs(limit) * 1.01f + 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Models, OutOfRangePlainValue,
    ::testing::Values(
        PlainCase{"SemCutoffFarAbove",
                  0,
                  {{SemMultiModeFilter::kResonance, 0.8f}},
                  SemMultiModeFilter::kCutoff,
                  1e9f,
                  20000.0f},
        PlainCase{"SemCutoffNegative", 0, {}, SemMultiModeFilter::kCutoff, -500.0f, 20.0f},
        PlainCase{"SemStereoHuge", 0, {}, SemMultiModeFilter::kStereo, 7.0f, 1.0f},
        PlainCase{"SurgeonFreqFarAbove", 1, {}, SurgeonFilter::kFreq, 1e9f, 20000.0f},
        PlainCase{"SurgeonFreqZero", 1, {{SurgeonFilter::kMode, 1.0f}}, SurgeonFilter::kFreq, 0.0f, 20.0f},
        PlainCase{"SurgeonModeHuge", 1, {}, SurgeonFilter::kMode, 40.0f, 3.0f},
        PlainCase{"CombFreqZero", 2, {{CombFilter::kGain, 0.9f}}, CombFilter::kFreq, 0.0f, 20.0f},
        PlainCase{"CombGainAboveOne", 2, {{CombFilter::kFreq, 300.0f}}, CombFilter::kGain, 1.5f, 0.99f},
        PlainCase{"CombGainAboveOneDamped",
                  2,
                  {{CombFilter::kFreq, 300.0f}, {CombFilter::kFilterType, 2.0f}},
                  CombFilter::kGain,
                  3.0f,
                  0.99f},
        PlainCase{"CombDampingPastNyquist",
                  2,
                  {{CombFilter::kFreq, 300.0f}, {CombFilter::kFilterType, 4.0f}, {CombFilter::kGain, 0.9f}},
                  CombFilter::kDampingFreq,
                  1e6f,
                  0.49f * kRate},
        PlainCase{"CombAllPassHuge",
                  2,
                  {{CombFilter::kFreq, 300.0f}, {CombFilter::kFilterType, 3.0f}, {CombFilter::kGain, 0.9f}},
                  CombFilter::kAllPassFreq,
                  50.0f,
                  1.0f},
        PlainCase{"CombTypeHuge", 2, {{CombFilter::kGain, 0.5f}}, CombFilter::kFilterType, 99.0f, 4.0f},
        PlainCase{"FormantVowelHuge",
                  3,
                  {{FormantFilter::kFreqShift, 1.0f}, {FormantFilter::kQ, 1.0f}},
                  FormantFilter::kVowel,
                  100.0f,
                  4.0f},
        PlainCase{"FormantVowelNegative",
                  3,
                  {{FormantFilter::kFreqShift, 1.0f}, {FormantFilter::kQ, 1.0f}},
                  FormantFilter::kVowel,
                  -7.0f,
                  0.0f},
        PlainCase{"FormantSingerHuge",
                  3,
                  {{FormantFilter::kFreqShift, 1.0f}, {FormantFilter::kQ, 1.0f}},
                  FormantFilter::kSinger,
                  1000.0f,
                  6.0f},
        PlainCase{"FormantShiftHuge",
                  3,
                  {{FormantFilter::kQ, 1.0f}},
                  FormantFilter::kFreqShift,
                  1e6f,
                  0.45f * kRate / 800.0f}),
    [](const ::testing::TestParamInfo<PlainCase>& i) { return std::string(i.param.name); });

// As constructed (before an owner installs its ranges) the formant filter's
// factor records start at 0: a zero Q must not divide by zero.
TEST(FormantFilter, UnconfiguredModelStaysFinite) {
    FormantFilter m("FormantFilter");
    m.Init(kBlock, kRate);
    FilterModelRig rig(m, FormantFilter::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.1, kRate), 440.0, kRate, 0.5);
    const auto y = rig.Run(x, x);
    EXPECT_TRUE(AllFinite(y[0]));
    EXPECT_TRUE(AllFinite(y[1]));
}

// FM that drives the cutoff past its upper bound sounds like the bound itself
// (no ringing near Nyquist from an unbounded high-cutoff term).
TEST(SemMultiModeFilter, FMPastTheTopSoundsLikeTheTop) {
    auto response = [](bool fm) {
        auto m = MakeSem();
        m->SetParameterPlain(SemMultiModeFilter::kCutoff, fm ? 10000.0f : 20000.0f);
        m->SetParameterPlain(SemMultiModeFilter::kResonance, 0.5f);
        if (fm)
            m->SetParameterPlain(SemMultiModeFilter::kFMAmount, 1.0f);
        m->Init(kBlock, kRate);
        FilterModelRig rig(*m, SemMultiModeFilter::kNumInputs, kBlock);
        if (fm)
            rig.SetConstant(SemMultiModeFilter::kFMSourceInput, 1.0f);
        std::vector<float> x(Frames(0.3, kRate), 0.0f);
        x[Frames(0.01, kRate)] = 0.01f;
        return rig.Run(x, x)[0];
    };
    const auto withFm = response(true);
    const auto atTop = response(false);
    ASSERT_TRUE(AllFinite(withFm));
    for (double f : {1000.0, 10000.0, 20000.0, 23000.0})
        EXPECT_NEAR(ResponseDb(withFm, kRate, f), ResponseDb(atTop, kRate, f), 1.0) << f << " Hz";
}

// "FMAmount" has no effect while input 6 is absent or unmarked.
TEST(SemMultiModeFilter, FMNeedsAMarkedSource) {
    auto render = [](int source) {
        auto m = MakeSem();
        m->SetParameterPlain(SemMultiModeFilter::kCutoff, 1000.0f);
        m->SetParameterPlain(SemMultiModeFilter::kFMAmount, source == 0 ? 0.0f : 1.0f);
        m->Init(kBlock, kRate);
        FilterModelRig rig(*m, SemMultiModeFilter::kNumInputs, kBlock);
        if (source == 2)
            rig.SetConstant(SemMultiModeFilter::kFMSourceInput, 0.7f, false);
        const auto x = Sine(Frames(0.1, kRate), 440.0, kRate, 0.3);
        return rig.Run(x, x)[0];
    };
    const auto reference = render(0);
    EXPECT_EQ(render(1), reference);
    EXPECT_EQ(render(2), reference);
}

// At 20 Hz and 384 kHz twenty float sections would work at their precision's
// edge; the double-precision cascade keeps the passband at unity.
TEST(SurgeonFilter, LowCornerAtTheHighestRateKeepsItsPassband) {
    const float rate = 384000.0f;
    const uint32_t block = ProcessorBlockSize(rate);
    for (float mode : {0.0f, 1.0f}) {
        auto m = MakeSurgeon();
        m->SetParameterPlain(SurgeonFilter::kFreq, mode == 0.0f ? 20.0f : 40.0f);
        m->SetParameterPlain(SurgeonFilter::kMode, mode);
        m->Init(block, rate);
        FilterModelRig rig(*m, SurgeonFilter::kNumInputs, block);
        const double pass = mode == 0.0f ? 5.0 : 200.0;
        EXPECT_NEAR(SteadyGainDb(rig, pass, rate, 0.5, 1.0, 0.8), 0.0, 0.3) << "mode " << mode;
        EXPECT_LT(SteadyGainDb(rig, mode == 0.0f ? 80.0 : 10.0, rate, 0.5, 1.0, 0.8), -80.0) << "mode " << mode;
    }
}

// A mode change fades the output out (at most 0.1 s), switches while silent
// and fades back in; a change that arrives during the fade-in is applied by a
// further fade instead of being lost.
TEST(SurgeonFilter, ModeChangesFadeAndAreNeverLost) {
    auto m = MakeSurgeon();
    m->SetParameterPlain(SurgeonFilter::kFreq, 1000.0f);
    m->SetParameterPlain(SurgeonFilter::kWidth, 50.0f);
    m->Init(kBlock, kRate);
    FilterModelRig rig(*m, SurgeonFilter::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.1, kRate), 250.0, kRate, 0.5);
    rig.Run(x, x);                                     // low-pass at 1 kHz passes 250 Hz
    m->SetParameterPlain(SurgeonFilter::kMode, 1.0f);  // high-pass: 250 Hz is gone
    const auto out = Sine(Frames(0.25, kRate), 250.0, kRate, 0.5);
    const auto fade = rig.Run(out, out)[0];
    EXPECT_LT(MaxStep(fade.data(), fade.size()), 0.05f);
    // Silent around the switch, within 0.1 s.
    const size_t silentBy = Frames(0.1, kRate) + kBlock;
    EXPECT_LT(PeakAbs(fade.data() + silentBy - 4 * kBlock, 4 * kBlock), 0.05f);

    // Now to notch while the high-pass fades in (the fade-out took 0.1 s).
    m->SetParameterPlain(SurgeonFilter::kMode, 0.0f);
    rig.Run(Sine(Frames(0.12, kRate), 250.0, kRate, 0.5), Sine(Frames(0.12, kRate), 250.0, kRate, 0.5));
    m->SetParameterPlain(SurgeonFilter::kMode, 1.0f);
    rig.Run(Sine(Frames(0.12, kRate), 250.0, kRate, 0.5), Sine(Frames(0.12, kRate), 250.0, kRate, 0.5));
    m->SetParameterPlain(SurgeonFilter::kMode, 2.0f);  // arrives while "1" fades in
    rig.Run(Sine(Frames(0.5, kRate), 250.0, kRate, 0.5), Sine(Frames(0.5, kRate), 250.0, kRate, 0.5));
    EXPECT_LT(SteadyGainDb(rig, 1000.0, kRate, 0.5, 0.1, 0.1), -100.0) << "the notch is in place";
}

// A host may send blocks shorter than the configured 48 frames, of any length
// up to it.
struct HostBlocks {
    const char* label;
    std::vector<uint32_t> frames;  // block lengths, cycled
};
void PrintTo(const HostBlocks& c, std::ostream* os) { *os << c.label; }
// Full blocks, two shorter lengths and a pattern that varies.
auto HostBlockPatterns() {
    return ::testing::Values(HostBlocks{"Full", {48}}, HostBlocks{"Sixteen", {16}}, HostBlocks{"Four", {4}},
                             HostBlocks{"Varying", {4, 48, 12, 36, 8}});
}

class SurgeonFilterHostBlocks : public ::testing::TestWithParam<HostBlocks> {};

// The frequency glides with its 5 ms smoothing time whatever the blocks are:
// e^-1 of a jump is left after 48 frames at 48 kHz, e^-2 after 96, and so on.
TEST_P(SurgeonFilterHostBlocks, FrequencyGlideKeepsItsTime) {
    const std::vector<uint32_t>& pattern = GetParam().frames;
    auto m = MakeSurgeon();
    m->SetParameterPlain(SurgeonFilter::kFreq, 1000.0f);
    m->Init(48, kRate);
    FilterModelRig rig(*m, SurgeonFilter::kNumInputs, 48);
    const auto x = Sine(48, 250.0, kRate, 0.5);
    rig.Run(x, x);
    ASSERT_FLOAT_EQ(m->GetFrequency(), 1000.0f);
    m->SetParameterPlain(SurgeonFilter::kFreq, 4000.0f);
    uint32_t done = 0;
    for (size_t b = 0; done < 480; ++b) {
        const uint32_t n = pattern[b % pattern.size()];
        rig.Run(Sine(n, 250.0, kRate, 0.5), Sine(n, 250.0, kRate, 0.5));
        done += n;
        const double expected = 4000.0 - 3000.0 * std::exp(-double(done) / 48.0);
        ASSERT_NEAR(m->GetFrequency(), expected, 0.5) << "after " << done << " frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, SurgeonFilterHostBlocks, HostBlockPatterns(),
                         [](const auto& info) { return std::string(info.param.label); });

class FormantFilterHostBlocks : public ::testing::TestWithParam<HostBlocks> {};

// "FreqShift" glides with its 4 ms smoothing time and "Q" with its 0.1 s
// whatever the blocks are: e^-1 of a jump is left after 38.4 and 960 frames at
// 48 kHz.
TEST_P(FormantFilterHostBlocks, ShiftAndQGlidesKeepTheirTimes) {
    const std::vector<uint32_t>& pattern = GetParam().frames;
    const struct {
        const char* label;
        uint32_t param;
        float (FormantFilter::*read)() const;
        double frames;  // time constant in frames
    } glides[] = {{"FreqShift", FormantFilter::kFreqShift, &FormantFilter::GetFreqShift, 38.4},
                  {"Q", FormantFilter::kQ, &FormantFilter::GetQ, 960.0}};
    for (const auto& g : glides) {
        SCOPED_TRACE(g.label);
        auto m = MakeFormant();
        m->SetParameterPlain(g.param, 1.0f);
        m->Init(48, kRate);
        FilterModelRig rig(*m, FormantFilter::kNumInputs, 48);
        const auto x = Sine(48, 440.0, kRate, 0.5);
        rig.Run(x, x);
        ASSERT_FLOAT_EQ(((*m).*g.read)(), 1.0f);
        m->SetParameterPlain(g.param, 3.0f);
        uint32_t done = 0;
        for (size_t b = 0; done < 5 * g.frames; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            rig.Run(Sine(n, 440.0, kRate, 0.5), Sine(n, 440.0, kRate, 0.5));
            done += n;
            const double expected = 3.0 - 2.0 * std::exp(-double(done) / g.frames);
            ASSERT_NEAR(((*m).*g.read)(), expected, 1e-4) << "after " << done << " frames";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, FormantFilterHostBlocks, HostBlockPatterns(),
                         [](const auto& info) { return std::string(info.param.label); });

class CombFilterHostBlocks : public ::testing::TestWithParam<HostBlocks> {};

// The damping frequency slews over its whole range (21990 Hz) in 10 ms
// whatever the blocks are: 21990 Hz per 480 frames at 48 kHz, so a move from
// 1 kHz to 12 kHz lands after 240 frames.
TEST_P(CombFilterHostBlocks, DampingSlewKeepsItsTime) {
    const std::vector<uint32_t>& pattern = GetParam().frames;
    auto m = MakeComb();
    m->SetParameterPlain(CombFilter::kFreq, 220.0f);
    m->SetParameterPlain(CombFilter::kFilterType, 2.0f);  // damped
    m->SetParameterPlain(CombFilter::kDampingFreq, 1000.0f);
    m->Init(48, kRate);
    FilterModelRig rig(*m, CombFilter::kNumInputs, 48);
    const auto x = Sine(48, 220.0, kRate, 0.1);
    rig.Run(x, x);
    ASSERT_FLOAT_EQ(m->GetDampingFrequency(), 1000.0f);
    m->SetParameterPlain(CombFilter::kDampingFreq, 12000.0f);
    uint32_t done = 0;
    for (size_t b = 0; done < 480; ++b) {
        const uint32_t n = pattern[b % pattern.size()];
        rig.Run(Sine(n, 220.0, kRate, 0.1), Sine(n, 220.0, kRate, 0.1));
        done += n;
        const double expected = std::min(1000.0 + 21990.0 * double(done) / 480.0, 12000.0);
        ASSERT_NEAR(m->GetDampingFrequency(), expected, 0.5) << "after " << done << " frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, CombFilterHostBlocks, HostBlockPatterns(),
                         [](const auto& info) { return std::string(info.param.label); });

// A type change fades loop and output out over 50 ms, clears and fades in.
TEST(CombFilter, TypeChangeFadesWithoutAClick) {
    auto m = MakeComb();
    m->SetParameterPlain(CombFilter::kFreq, 220.0f);
    m->SetParameterPlain(CombFilter::kGain, 0.95f);
    m->Init(kBlock, kRate);
    FilterModelRig rig(*m, CombFilter::kNumInputs, kBlock);
    const auto x = Sine(Frames(0.3, kRate), 220.0, kRate, 0.1);
    const auto steady = rig.Run(x, x)[0];
    const float steadyStep = MaxStep(steady.data() + steady.size() / 2, steady.size() / 2);
    m->SetParameterPlain(CombFilter::kFilterType, 3.0f);
    const auto change = rig.Run(x, x)[0];
    EXPECT_LE(MaxStep(change.data(), change.size()), steadyStep * 1.2f);
    EXPECT_LT(PeakAbs(change.data() + Frames(0.05, kRate), kBlock), 0.05f * PeakAbs(steady));
}

}  // namespace
}  // namespace Quillon::test
