// Measured responses of the voice filter's models, as one table: steady-state
// gains at design points (sine in, tone out) and peak frequencies (impulse
// response, finely searched), each row with the tolerance its design allows.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/fx/modulation-delay-filter/FilterModelSetup.h"

namespace Quillon::test {
namespace {

using dsp::CombFilter;
using dsp::FormantFilter;
using dsp::SemMultiModeFilter;
using dsp::SurgeonFilter;

enum class Model { kSem, kSurgeon, kComb, kFormant };
enum class Probe {
    kGainDb,  // steady gain at `frequency` within [lo, hi] dB
    kPeak,    // largest response within frequency x (1 -+ lo) lies within frequency x (1 -+ hi)
};

struct Setting {
    uint32_t id;
    float value;
    bool normalised = false;
};

struct ResponseCase {
    std::string name;
    Model model;
    float rate;
    std::vector<Setting> settings;
    Probe probe;
    double frequency;
    double lo;
    double hi;
    double amplitude = 0.1;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<dsp::Module> MakeModel(Model m) {
    switch (m) {
    case Model::kSem: return MakeSem();
    case Model::kSurgeon: return MakeSurgeon();
    case Model::kComb: return MakeComb();
    default: return MakeFormant();
    }
}

uint32_t InputCount(Model m) {
    switch (m) {
    case Model::kSem: return SemMultiModeFilter::kNumInputs;
    case Model::kSurgeon: return SurgeonFilter::kNumInputs;
    case Model::kComb: return CombFilter::kNumInputs;
    default: return FormantFilter::kNumInputs;
    }
}

double Cents(double ratio) { return std::pow(2.0, ratio / 1200.0) - 1.0; }

void AddSem(std::vector<ResponseCase>& cases) {
    using S = SemMultiModeFilter;
    for (float rate : {48000.0f, 192000.0f}) {
        const std::string r = rate == 48000.0f ? "48k" : "192k";
        const std::vector<Setting> lowPass = {{S::kCutoff, 1000.0f}};
        const std::vector<Setting> highPass = {{S::kCutoff, 1000.0f}, {S::kMultiMode, 1.0f}};
        const std::vector<Setting> notch = {{S::kCutoff, 1000.0f}, {S::kMultiMode, 0.5f}};
        const std::vector<Setting> bandPass = {{S::kCutoff, 1000.0f}, {S::kBandPassSwitch, 1.0f, true}};
        const std::vector<Setting> resonant = {{S::kCutoff, 1000.0f}, {S::kResonance, 1.0f}};
        // Two-pole low-pass, damping 2 (Q 0.5): -6 dB at the cutoff, 12 dB/octave.
        cases.push_back({"SemLowPassPassband" + r, Model::kSem, rate, lowPass, Probe::kGainDb, 100.0, -0.5, 0.2, 0.01});
        cases.push_back(
            {"SemLowPassAtCutoff" + r, Model::kSem, rate, lowPass, Probe::kGainDb, 1000.0, -7.0, -5.0, 0.01});
        cases.push_back(
            {"SemLowPassStopband" + r, Model::kSem, rate, lowPass, Probe::kGainDb, 8000.0, -40.0, -33.0, 0.01});
        // MultiMode 1: the mirror image.
        cases.push_back(
            {"SemHighPassPassband" + r, Model::kSem, rate, highPass, Probe::kGainDb, 10000.0, -1.0, 0.5, 0.01});
        cases.push_back(
            {"SemHighPassAtCutoff" + r, Model::kSem, rate, highPass, Probe::kGainDb, 1000.0, -7.0, -5.0, 0.01});
        cases.push_back(
            {"SemHighPassStopband" + r, Model::kSem, rate, highPass, Probe::kGainDb, 125.0, -40.0, -33.0, 0.01});
        // MultiMode 0.5: low-pass plus high-pass at half level, a notch at the cutoff.
        cases.push_back({"SemNotchBelow" + r, Model::kSem, rate, notch, Probe::kGainDb, 100.0, -6.5, -5.5, 0.01});
        cases.push_back(
            {"SemNotchAtCutoff" + r, Model::kSem, rate, notch, Probe::kGainDb, 1000.0, -200.0, -30.0, 0.01});
        cases.push_back({"SemNotchAbove" + r, Model::kSem, rate, notch, Probe::kGainDb, 10000.0, -7.0, -5.0, 0.01});
        // Band-pass switch: half level at the centre; a decade away the Q 0.5
        // band-pass passes 0.2 / |1 - 0.01 + 0.2j| of that (-20 dB in all).
        cases.push_back(
            {"SemBandPassCentre" + r, Model::kSem, rate, bandPass, Probe::kGainDb, 1000.0, -6.5, -5.5, 0.01});
        cases.push_back(
            {"SemBandPassSkirt" + r, Model::kSem, rate, bandPass, Probe::kGainDb, 100.0, -21.0, -19.0, 0.01});
        // Resonance 1: damping 0.036, a peak of about Q = 27.5 (29 dB) at the
        // cutoff, small signal (the saturator is linear there).
        cases.push_back(
            {"SemResonancePeakGain" + r, Model::kSem, rate, resonant, Probe::kGainDb, 1000.0, 26.0, 30.0, 0.001});
        cases.push_back({"SemResonancePeakAtCutoff" + r,
                         Model::kSem,
                         rate,
                         {{S::kCutoff, 1000.0f}, {S::kResonance, 0.9f}},
                         Probe::kPeak,
                         1000.0,
                         0.3,
                         0.03,
                         0.01});
        // Above 5 kHz the low-pass integrator's extra gain puts the resonance of a
        // 10 kHz cutoff near 12 kHz, at either rate.
        cases.push_back({"SemHighCutoffResonance" + r,
                         Model::kSem,
                         rate,
                         {{S::kCutoff, 10000.0f}, {S::kResonance, 0.9f}},
                         Probe::kPeak,
                         12000.0,
                         0.3,
                         0.03,
                         0.01});
    }
}

void AddSurgeon(std::vector<ResponseCase>& cases) {
    using S = SurgeonFilter;
    for (float rate : {48000.0f, 192000.0f}) {
        const std::string r = rate == 48000.0f ? "48k" : "192k";
        const std::vector<Setting> lowPass = {{S::kFreq, 1000.0f}};
        const std::vector<Setting> highPass = {{S::kFreq, 1000.0f}, {S::kMode, 1.0f}};
        const std::vector<Setting> notch = {{S::kFreq, 1000.0f}, {S::kMode, 2.0f}, {S::kWidth, 50.0f}};
        const std::vector<Setting> peak = {{S::kFreq, 1000.0f}, {S::kMode, 3.0f}, {S::kWidthBP, 70.0f}};
        // Ten Butterworth sections: -3 dB each, -30 dB at the corner, 240 dB/octave.
        cases.push_back(
            {"SurgeonLowPassPassband" + r, Model::kSurgeon, rate, lowPass, Probe::kGainDb, 250.0, -0.5, 0.1});
        cases.push_back(
            {"SurgeonLowPassCorner" + r, Model::kSurgeon, rate, lowPass, Probe::kGainDb, 1000.0, -31.0, -29.0});
        cases.push_back(
            {"SurgeonLowPassOctaveUp" + r, Model::kSurgeon, rate, lowPass, Probe::kGainDb, 2000.0, -200.0, -100.0});
        cases.push_back(
            {"SurgeonHighPassPassband" + r, Model::kSurgeon, rate, highPass, Probe::kGainDb, 4000.0, -0.5, 0.1});
        cases.push_back(
            {"SurgeonHighPassCorner" + r, Model::kSurgeon, rate, highPass, Probe::kGainDb, 1000.0, -31.0, -29.0});
        cases.push_back(
            {"SurgeonHighPassOctaveDown" + r, Model::kSurgeon, rate, highPass, Probe::kGainDb, 500.0, -200.0, -100.0});
        // Notch, width 50 (r = 2): low-pass at 500 Hz plus high-pass at 2 kHz.
        cases.push_back({"SurgeonNotchBelow" + r, Model::kSurgeon, rate, notch, Probe::kGainDb, 250.0, -3.5, -1.5});
        cases.push_back(
            {"SurgeonNotchCentre" + r, Model::kSurgeon, rate, notch, Probe::kGainDb, 1000.0, -200.0, -100.0});
        cases.push_back({"SurgeonNotchAbove" + r, Model::kSurgeon, rate, notch, Probe::kGainDb, 4000.0, -3.5, -1.5});
        // Band-pass (peak), width 70 (r = 2^1.4): high-pass at 379 Hz, low-pass at 2.64 kHz.
        cases.push_back({"SurgeonPeakCentre" + r, Model::kSurgeon, rate, peak, Probe::kGainDb, 1000.0, -3.0, -1.0});
        cases.push_back({"SurgeonPeakFarBelow" + r, Model::kSurgeon, rate, peak, Probe::kGainDb, 250.0, -200.0, -60.0});
        cases.push_back(
            {"SurgeonPeakFarAbove" + r, Model::kSurgeon, rate, peak, Probe::kGainDb, 4000.0, -200.0, -60.0});
    }
}

void AddComb(std::vector<ResponseCase>& cases) {
    using C = CombFilter;
    for (float rate : {48000.0f, 192000.0f}) {
        const std::string r = rate == 48000.0f ? "48k" : "192k";
        // Feedback comb, g 0.9: comp(0.9) / (1 - g) = +12.4 dB on the teeth,
        // comp(0.9) / (1 + g) = -13.1 dB between them.
        const std::vector<Setting> feedback = {{C::kFreq, 440.0f}, {C::kGain, 0.9f}};
        cases.push_back({"CombFeedbackTooth" + r, Model::kComb, rate, feedback, Probe::kGainDb, 440.0, 11.9, 12.9});
        cases.push_back({"CombFeedbackGap" + r, Model::kComb, rate, feedback, Probe::kGainDb, 660.0, -13.6, -12.6});
        // Feed-forward comb, g 0.9: 1 + g = +5.6 dB, 1 - g = -20 dB.
        const std::vector<Setting> forward = {{C::kFilterType, 1.0f}, {C::kFreq, 440.0f}, {C::kGain, 0.9f}};
        cases.push_back({"CombFeedForwardTooth" + r, Model::kComb, rate, forward, Probe::kGainDb, 440.0, 5.1, 6.1});
        cases.push_back({"CombFeedForwardGap" + r, Model::kComb, rate, forward, Probe::kGainDb, 660.0, -20.5, -19.5});
        // Every structure rings at the tuned frequency: the loop length takes out
        // the phase of the all-pass and of the damping sections (damping 3
        // octaves above f for the low-pass type, at f for the band-pass type, an
        // octave below f for the high-pass type).
        struct Structure {
            float type;
            float semitones;
            const char* name;
        };
        for (const Structure& s : {Structure{0.0f, 0.0f, "Feedback"}, Structure{1.0f, 0.0f, "FeedForward"},
                                   Structure{2.0f, 36.0f, "LowPass"}, Structure{3.0f, 0.0f, "BandPass"},
                                   Structure{4.0f, -12.0f, "HighPass"}}) {
            for (float f : {110.0f, 440.0f, 1500.0f}) {
                for (float dispersion : {0.0f, 0.5f, 1.0f}) {
                    if (s.type < 2.0f && dispersion > 0.0f)
                        continue;
                    cases.push_back(
                        {"CombPeak" + std::string(s.name) + std::to_string(int(f)) + "Hz" +
                             (dispersion == 0.0f ? "" : "Dispersion" + std::to_string(int(dispersion * 10))) + r,
                         Model::kComb,
                         rate,
                         {{C::kFilterType, s.type},
                          {C::kFreq, f},
                          {C::kGain, 0.9f},
                          {C::kAllPassFreq, dispersion},
                          {C::kConfDampingSemitones, 1.0f, true},
                          {C::kSemitonesDampingFreq, s.semitones}},
                         Probe::kPeak,
                         f,
                         0.2,
                         Cents(6.0)});
                }
            }
        }
    }
}

void AddFormant(std::vector<ResponseCase>& cases) {
    using F = FormantFilter;
    // Each formant of the table at least -26 dB strong shows as a peak within
    // 0.4 of its bandwidth (weaker ones hide under a neighbour's skirt).
    for (uint32_t singer = 0; singer < F::kSingers; ++singer) {
        for (uint32_t vowel = 0; vowel < F::kVowels; ++vowel) {
            const F::Formants e = F::TableEntry(singer, vowel);
            for (uint32_t j = 0; j < F::kFormants; ++j) {
                if (e.levelDb[j] < -26.0f)
                    continue;
                const double f = e.frequency[j];
                const double bw = e.bandwidth[j];
                cases.push_back({"FormantSinger" + std::to_string(singer) + "Vowel" + std::to_string(vowel) + "F" +
                                     std::to_string(j + 1),
                                 Model::kFormant,
                                 48000.0f,
                                 {{F::kSinger, float(singer)},
                                  {F::kVowel, float(vowel)},
                                  {F::kFreqShift, 1.0f},
                                  {F::kQ, 1.0f},
                                  {F::kBlend, -120.0f}},
                                 Probe::kPeak,
                                 f,
                                 1.5 * bw / f,
                                 0.4 * bw / f});
            }
        }
    }
    // The first formant peaks at the wet level of Q factor 1 (15.4 dB), with
    // the dry signal 120 dB down; "FreqShift" 2 moves it an octave up; "Vowel"
    // 1.5 sits half-way (raised cosine) between vowels 1 and 2 (400 and 350 Hz
    // for singer 1).
    const std::vector<Setting> wetOnly = {
        {F::kSinger, 0.0f}, {F::kFreqShift, 1.0f}, {F::kQ, 1.0f}, {F::kBlend, -120.0f}};
    cases.push_back({"FormantFirstPeakLevel", Model::kFormant, 48000.0f, wetOnly, Probe::kGainDb, 800.0, 14.9, 16.4});
    cases.push_back({"FormantShiftedOctave",
                     Model::kFormant,
                     48000.0f,
                     {{F::kSinger, 0.0f}, {F::kFreqShift, 2.0f}, {F::kQ, 1.0f}, {F::kBlend, -120.0f}},
                     Probe::kPeak,
                     1600.0,
                     0.1,
                     0.01});
    cases.push_back(
        {"FormantVowelMorph",
         Model::kFormant,
         48000.0f,
         {{F::kSinger, 1.0f}, {F::kVowel, 1.5f}, {F::kFreqShift, 1.0f}, {F::kQ, 1.0f}, {F::kBlend, -120.0f}},
         Probe::kPeak,
         375.0,
         0.1,
         0.01});
    // Formants at 192 kHz stay where they are.
    cases.push_back(
        {"FormantAt192k", Model::kFormant, 192000.0f, wetOnly, Probe::kPeak, 800.0, 0.1, 0.4 * 80.0 / 800.0});
}

std::vector<ResponseCase> AllCases() {
    std::vector<ResponseCase> cases;
    AddSem(cases);
    AddSurgeon(cases);
    AddComb(cases);
    AddFormant(cases);
    return cases;
}

class FilterModelResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(FilterModelResponse, MatchesTheDesign) {
    const ResponseCase& c = GetParam();
    auto module = MakeModel(c.model);
    for (const Setting& s : c.settings) {
        if (s.normalised)
            module->SetParameter(s.id, s.value);
        else
            module->SetParameterPlain(s.id, s.value);
    }
    const uint32_t block = ProcessorBlockSize(c.rate);
    module->Init(block, c.rate);
    FilterModelRig rig(*module, InputCount(c.model), block);
    if (c.probe == Probe::kGainDb) {
        const double settle = c.model == Model::kComb ? 0.5 : 0.2;
        const double gain = SteadyGainDb(rig, c.frequency, c.rate, c.amplitude, settle, 0.1);
        EXPECT_GE(gain, c.lo);
        EXPECT_LE(gain, c.hi);
    } else {
        // An impulse after the first 10 ms (past the comb's onset ramp and its
        // compensation glide after a reset), then the ringing.
        const size_t total = Frames(0.8, c.rate);
        std::vector<float> x(total, 0.0f);
        x[Frames(0.01, c.rate)] = float(c.amplitude);
        auto y = rig.Run(x, x);
        ASSERT_TRUE(AllFinite(y[0]));
        const double peak = PeakFrequency(y[0], c.rate, c.frequency * (1.0 - c.lo), c.frequency * (1.0 + c.lo));
        EXPECT_NEAR(peak / c.frequency, 1.0, c.hi) << "peak at " << peak << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FilterModelResponse, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Quillon::test
