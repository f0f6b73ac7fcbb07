// The virtual-analog oscillator: pitch with and without key tracking, hard
// sync, linear FM from oscillator 3 and from the external input, drift
// reproducibility, skipping of silent oscillators, the mended faults (absent
// switched inputs, pulse-width rendering per frame count, cleared FM buffer),
// alias energy of the band-limited saw alone and stacked, and the shared unit
// harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <numbers>
#include <vector>

#include "synth/PolyBlepPostFilter.h"
#include "synth/VA3Osc.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/synth/PolyBlepTestRig.h"
#include "tests/synth/VA3OscTestRig.h"

namespace Quillon::test {
namespace {

using dsp::VA3Osc;

constexpr float kRate = 48000.0f;
constexpr double kSilentDb = -70.0;

// Oscillator k (0..2) alone: the others at the bottom of their level range.
void Solo(VA3Osc& osc, uint32_t k, int32_t wave) {
    for (uint32_t j = 0; j < 3; ++j)
        osc.SetParameterPlain(VA3Osc::kOsc1Volume + j, j == k ? 0.0f : float(kSilentDb));
    osc.SetParameterPlain(VA3Osc::kOsc1Wave + k, float(wave));
}

double MeasuredHz(const std::vector<float>& x) {
    return ZeroCrossingFrequency(x.data() + 4800, x.size() - 4800, kRate);
}

struct PitchCase {
    const char* name;
    uint32_t osc;
    float freq;
    bool keyTrack, oscKey;
    uint32_t id;  // one extra plain setting (kNumParams: none)
    float value;
    double expected;
};

class VA3OscPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(VA3OscPitch, OscillatorPlaysItsFrequency) {
    const PitchCase c = GetParam();
    VA3OscRig rig;
    VA3Osc& osc = rig.osc();
    Solo(osc, c.osc, VA3Osc::kSine);
    osc.SetParameterPlain(VA3Osc::kFreq, c.freq);
    osc.SetParameter(VA3Osc::kKeyTrack, c.keyTrack ? 1.0f : 0.0f);
    osc.SetParameter(VA3Osc::kOsc2Key, c.oscKey ? 1.0f : 0.0f);
    osc.SetParameter(VA3Osc::kOsc3Key, c.oscKey ? 1.0f : 0.0f);
    if (c.id < VA3Osc::kNumParams)
        osc.SetParameterPlain(c.id, c.value);
    rig.Init();
    const auto out = rig.Render(48000);
    EXPECT_NEAR(MeasuredHz(out.left), c.expected, c.expected * 2e-6 + 1e-3);
    EXPECT_NEAR(osc.GetOscillatorFrequency(c.osc), c.expected, c.expected * 1e-6);
}

constexpr uint32_t kNone = VA3Osc::kNumParams;
INSTANTIATE_TEST_SUITE_P(
    Table, VA3OscPitch,
    ::testing::Values(PitchCase{"KeyTrackOffIgnoresFreq", 0, 440.0f, false, false, kNone, 0.0f, 261.62558},
                      PitchCase{"KeyTrackOnLow", 0, 110.0f, true, false, kNone, 0.0f, 110.0},
                      PitchCase{"KeyTrackOnMiddle", 0, 440.0f, true, false, kNone, 0.0f, 440.0},
                      PitchCase{"KeyTrackOnHigh", 0, 1760.5f, true, false, kNone, 0.0f, 1760.5},
                      PitchCase{"Osc2KeyOffStaysOnMiddleC", 1, 440.0f, true, false, kNone, 0.0f, 261.62558},
                      PitchCase{"Osc3KeyOnFollows", 2, 523.0f, true, true, kNone, 0.0f, 523.0},
                      PitchCase{"CoarseTuneOctave", 0, 440.0f, true, false, VA3Osc::kCoarseTune, 12.0f, 880.0},
                      PitchCase{"RangeOctaveDown", 0, 440.0f, true, false, VA3Osc::kOsc1Range, -12.0f, 220.0},
                      PitchCase{"FineTuneHalfSemitone", 0, 440.0f, true, false, VA3Osc::kFineTune, 0.5f, 452.89298},
                      PitchCase{"MasterTuneHalf", 0, 440.0f, true, false, VA3Osc::kMasterTuneFactor, 0.5f, 220.0},
                      PitchCase{"Osc2DetuneSemitone", 1, 440.0f, true, true, VA3Osc::kOsc2Detune, 1.0f, 466.16376},
                      PitchCase{"Osc3DetuneUntracked", 2, 440.0f, false, true, VA3Osc::kOsc3Detune, -1.0f, 246.94165}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VA3Osc, FrequencyOffsetModeAddsHertzAndIgnoresDetune) {
    for (const float freq : {220.0f, 1000.0f}) {
        VA3OscRig rig;
        VA3Osc& osc = rig.osc();
        Solo(osc, 1, VA3Osc::kSine);
        osc.SetParameterPlain(VA3Osc::kFreq, freq);
        for (uint32_t id : {VA3Osc::kKeyTrack, VA3Osc::kOsc2Key, VA3Osc::kOsc2FreqOffsetMode})
            osc.SetParameter(id, 1.0f);
        osc.SetParameterPlain(VA3Osc::kOsc2FreqOffset, 2.0f);
        osc.SetParameterPlain(VA3Osc::kOsc2Detune, 1.0f);
        rig.Init();
        const auto out = rig.Render(48000);
        EXPECT_NEAR(MeasuredHz(out.left), freq + 2.0, 2e-3) << freq;
    }
}

// "CoarseTune" modulation (input 18) snaps to the scale relative to the knob
// when "Quantize" is on: C major, a semitone up stays on the root (ties go
// down), three semitones up land on the second degree.
TEST(VA3Osc, QuantizedCoarseModulationSnapsToTheScale) {
    struct Case {
        bool quantize;
        double semitones, expected;
    };
    constexpr uint32_t kMajor = 0xAB5;  // pitch classes 0, 2, 4, 5, 7, 9, 11
    for (const Case c : {Case{true, 1.0, 0.0}, Case{true, 3.0, 2.0}, Case{true, 5.0, 5.0}, Case{false, 3.0, 3.0}}) {
        VA3OscRig rig;
        VA3Osc& osc = rig.osc();
        Solo(osc, 0, VA3Osc::kSine);
        osc.SetParameterPlain(VA3Osc::kFreq, 440.0f);
        osc.SetParameter(VA3Osc::kKeyTrack, 1.0f);
        osc.SetParameterPlain(VA3Osc::kScale, float(kMajor));
        osc.SetParameter(VA3Osc::kQuantize, c.quantize ? 1.0f : 0.0f);
        rig.SetModulation(VA3Osc::kCoarseTuneInput, float(c.semitones / 48.0));  // -24..24 semitones
        rig.Init();
        rig.Render(96);
        EXPECT_NEAR(osc.GetOscillatorFrequency(0), 440.0 * std::exp2(c.expected / 12.0), 1e-2)
            << c.semitones << (c.quantize ? " quantized" : "");
    }
}

TEST(VA3Osc, FallingAndRisingSawAreNegatives) {
    VA3OscRig a, b;
    for (auto* r : {&a, &b}) {
        r->osc().SetParameterPlain(VA3Osc::kFreq, 333.0f);
        r->osc().SetParameter(VA3Osc::kKeyTrack, 1.0f);
    }
    Solo(a.osc(), 0, VA3Osc::kSawDown);
    Solo(b.osc(), 0, VA3Osc::kSawUp);
    a.Init();
    b.Init();
    const auto x = a.Render(4800), y = b.Render(4800);
    for (size_t i = 0; i < x.left.size(); ++i)
        ASSERT_EQ(x.left[i], -y.left[i]) << i;
}

// Oscillator 1 silent at 100 Hz as sync master, oscillator 2 a saw at 270 Hz:
// the output repeats every master period.
TEST(VA3Osc, HardSyncRestartsOscillator2AtEachCycleOfASilentOscillator1) {
    auto render = [](bool sync) {
        VA3OscRig rig;
        VA3Osc& osc = rig.osc();
        Solo(osc, 1, VA3Osc::kSawUp);
        osc.SetParameterPlain(VA3Osc::kFreq, 100.0f);
        osc.SetParameter(VA3Osc::kKeyTrack, 1.0f);
        osc.SetParameterPlain(VA3Osc::kOsc2Range, 12.0f * std::log2(2.7f));
        osc.SetParameter(VA3Osc::kOsc2Key, 1.0f);
        osc.SetParameter(VA3Osc::kHardSync, sync ? 1.0f : 0.0f);
        rig.Init();
        const auto out = rig.Render(48000);
        return std::make_pair(out.left, osc.GetRenderedPaths());
    };
    const auto [synced, syncedPaths] = render(true);
    const auto [free, freePaths] = render(false);
    EXPECT_EQ(syncedPaths, 2u);  // the silent master still runs
    EXPECT_EQ(freePaths, 1u);
    auto periodicError = [](const std::vector<float>& x) {
        float worst = 0.0f;
        for (size_t i = 4800; i + 480 < x.size(); ++i)
            worst = std::max(worst, std::fabs(x[i] - x[i + 480]));
        return worst;
    };
    EXPECT_LT(periodicError(synced), 0.02f);
    EXPECT_GT(periodicError(free), 0.5f);
    EXPECT_GT(ToneMagnitude(synced.data() + 4800, 32768, kRate, 100.0), 0.05);
}

// Carrier 1000 Hz (sine), modulator 125 Hz, deviation 250 Hz: index 2, so the
// carrier falls to J0(2) and the first sidebands rise to J1(2).
constexpr double kJ0 = 0.22389078, kJ1 = 0.57672481;
constexpr float kCarrier = 1000.0f, kModulator = 125.0f, kDeviation = 250.0f;

void FmPatch(VA3Osc& osc) {
    Solo(osc, 0, VA3Osc::kSine);
    osc.SetParameterPlain(VA3Osc::kFreq, kCarrier);
    for (uint32_t id : {VA3Osc::kKeyTrack, VA3Osc::kOsc3Key, VA3Osc::kOsc1FM})
        osc.SetParameter(id, 1.0f);
    osc.SetParameterPlain(VA3Osc::kOsc3Range, -36.0f);  // 125 Hz
    osc.SetParameterPlain(VA3Osc::kFMGain, kDeviation / VA3Osc::kFmHzPerUnit);
}

void ExpectFmSidebands(const std::vector<float>& x, double carrier, double sideband, const char* what) {
    const float* w = x.data() + 4800;
    EXPECT_NEAR(ToneMagnitude(w, 32768, kRate, kCarrier), carrier, 0.02) << what;
    EXPECT_NEAR(ToneMagnitude(w, 32768, kRate, kCarrier + kModulator), sideband, 0.02) << what;
    EXPECT_NEAR(ToneMagnitude(w, 32768, kRate, kCarrier - kModulator), sideband, 0.02) << what;
}

TEST(VA3Osc, SilentOscillator3ModulatesOscillator1Linearly) {
    VA3OscRig rig;
    FmPatch(rig.osc());
    rig.osc().SetParameter(VA3Osc::kOsc3FM, 1.0f);  // no effect
    rig.Init();
    const auto out = rig.Render(48000);
    ExpectFmSidebands(out.left, kJ0, kJ1, "oscillator 3");
    EXPECT_EQ(rig.osc().GetRenderedPaths(), 2u);
}

TEST(VA3Osc, ExternalModulatorReplacesOscillator3AndAbsentInputIsNoModulation) {
    VA3OscRig rig;
    FmPatch(rig.osc());
    rig.osc().SetParameter(VA3Osc::kCrossModConnected, 1.0f);
    rig.osc().SetParameter(VA3Osc::kConfModOscOutOn, 1.0f);
    rig.SetAudio(VA3Osc::kCrossModInput,
                 [](uint64_t i) { return float(std::sin(2.0 * std::numbers::pi * kModulator * double(i) / kRate)); });
    rig.Init();
    const auto out = rig.Render(48000);
    ExpectFmSidebands(out.left, kJ0, kJ1, "external");
    EXPECT_EQ(rig.osc().GetRenderedPaths(), 1u);
    for (size_t i = 0; i < out.modulator.size(); i += 97)
        EXPECT_FLOAT_EQ(out.modulator[i], float(std::sin(2.0 * std::numbers::pi * kModulator * double(i) / kRate)));

    // "CrossModConnected" on without the input: nothing modulates the carrier.
    VA3OscRig bare;
    FmPatch(bare.osc());
    bare.osc().SetParameter(VA3Osc::kCrossModConnected, 1.0f);
    bare.osc().SetParameter(VA3Osc::kConfModOscOutOn, 1.0f);
    bare.Init();
    const auto plain = bare.Render(48000);
    ExpectFmSidebands(plain.left, 1.0, 0.0, "absent input");
    EXPECT_TRUE(IsSilent(plain.modulator.data(), plain.modulator.size()));
}

// FM switched on while oscillator 3 is silent: the FM read in that first block
// comes from oscillator 3 alone, never from what an external modulator left in
// the FM buffer two blocks before.
TEST(VA3Osc, FirstFmBlockWithoutModulatorReadsNoModulation) {
    auto render = [](bool externalSignal) {
        VA3OscRig rig;
        VA3Osc& osc = rig.osc();
        FmPatch(osc);
        osc.SetParameter(VA3Osc::kOsc1FM, 0.0f);
        osc.SetParameter(VA3Osc::kCrossModConnected, 1.0f);
        if (externalSignal)
            rig.SetAudio(VA3Osc::kCrossModInput, [](uint64_t) { return 1.0f; });
        rig.Init();
        auto out = rig.Render(96);  // external modulator written, unused
        osc.SetParameter(VA3Osc::kCrossModConnected, 0.0f);
        osc.SetParameterPlain(VA3Osc::kFMGain, 0.0f);
        const auto off = rig.Render(48);  // FM off
        osc.SetParameterPlain(VA3Osc::kFMGain, kDeviation / VA3Osc::kFmHzPerUnit);
        osc.SetParameter(VA3Osc::kOsc1FM, 1.0f);
        const auto first = rig.Render(48);  // FM on, oscillator 3 not yet running
        out.left.insert(out.left.end(), off.left.begin(), off.left.end());
        out.left.insert(out.left.end(), first.left.begin(), first.left.end());
        return out.left;
    };
    const auto withStale = render(true), clean = render(false);
    ASSERT_EQ(withStale.size(), clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
        ASSERT_NEAR(withStale[i], clean[i], 1e-6f) << i;
}

// The per-sample pulse width slews by time: blocks of 16 frames and of 48
// frames give the same waveform.
TEST(VA3Osc, ModulatedPulseWidthFollowsTheFramesRendered) {
    auto render = [](uint32_t split) {
        VA3OscRig rig;
        Solo(rig.osc(), 0, VA3Osc::kPulse);
        rig.osc().SetParameterPlain(VA3Osc::kFreq, 300.0f);
        rig.osc().SetParameter(VA3Osc::kKeyTrack, 1.0f);
        rig.Init();
        rig.SetModulation(VA3Osc::kOsc1PulseWidthInput, 0.9f);
        return rig.Render(4800, split).left;
    };
    const auto whole = render(0), split = render(16);
    float worst = 0.0f;
    for (size_t i = 0; i < whole.size(); ++i)
        worst = std::max(worst, std::fabs(whole[i] - split[i]));
    EXPECT_LT(worst, 1e-3f);
}

TEST(VA3Osc, SilentOscillatorsAreSkippedAndNothingHeardEndsTheBlock) {
    struct Case {
        const char* name;
        float volumes[3];
        bool modOscOn;
        uint32_t paths;
        bool silent;
    };
    const Case cases[] = {
        {"AllAtTheBottom", {-70.0f, -70.0f, -70.0f}, false, 0, true},
        {"OnlyOscillator1", {0.0f, -70.0f, -70.0f}, false, 1, false},
        {"ModulatorRequested", {0.0f, -70.0f, -70.0f}, true, 2, false},
        {"ModulatorAloneIsUnheard", {-70.0f, -70.0f, -70.0f}, true, 1, true},
        {"AllThree", {0.0f, -20.0f, -40.0f}, false, 3, false},
    };
    for (const Case& c : cases) {
        VA3OscRig rig;
        VA3Osc& osc = rig.osc();
        for (uint32_t k = 0; k < 3; ++k)
            osc.SetParameterPlain(VA3Osc::kOsc1Volume + k, c.volumes[k]);
        osc.SetParameter(VA3Osc::kModOscOn, c.modOscOn ? 1.0f : 0.0f);
        rig.Init();
        const auto out = rig.Render(4800);
        EXPECT_EQ(osc.GetRenderedPaths(), c.paths) << c.name;
        EXPECT_EQ(IsSilent(out.left.data(), out.left.size()) && IsSilent(out.right.data(), out.right.size()), c.silent)
            << c.name;
    }
}

TEST(VA3Osc, DriftIsReproducibleWithAFixedSeedAndNewPerNote) {
    auto make = [](uint32_t seed) {
        auto rig = std::make_unique<VA3OscRig>(kRate, 48, seed);
        rig->osc().SetParameterPlain(VA3Osc::kPitchDriftST, 0.5f);
        rig->osc().SetParameterPlain(VA3Osc::kOsc2Volume, 0.0f);
        rig->Init();
        return rig;
    };
    auto a = make(42), b = make(42), c = make(43);
    const auto x = a->Render(9600), y = b->Render(9600), z = c->Render(9600);
    EXPECT_EQ(x.left, y.left);
    EXPECT_NE(x.left, z.left);
    for (uint32_t k = 0; k < 3; ++k) {
        const float d = a->osc().GetPitchDrift(k);
        EXPECT_EQ(d, b->osc().GetPitchDrift(k));
        EXPECT_NE(d, c->osc().GetPitchDrift(k));
        EXPECT_LE(std::fabs(d), 0.5f);
        EXPECT_NEAR(a->osc().GetOscillatorFrequency(0), 261.62558 * std::exp2(a->osc().GetPitchDrift(0) / 12.0), 1e-3);
    }
    // A new note (a reset) draws a new offset.
    const float first = a->osc().GetPitchDrift(0);
    a->osc().Reset(false);
    a->Render(48);
    EXPECT_NE(a->osc().GetPitchDrift(0), first);

    // No drift: exact pitch.
    auto exact = std::make_unique<VA3OscRig>(kRate, 48, 42);
    exact->Init();
    exact->Render(48);
    EXPECT_EQ(exact->osc().GetPitchDrift(0), 0.0f);
    EXPECT_FLOAT_EQ(exact->osc().GetOscillatorFrequency(0), 261.62558f);
}

// --- alias energy -------------------------------------------------------------

constexpr size_t kFft = 1u << 16;
constexpr size_t kSettle = 9600;

// Energy up to 20 kHz outside the harmonics of every copy's frequency.
double AliasDb(const std::vector<float>& x, const std::vector<double>& fundamentals) {
    const auto power = PowerSpectrum(x, kSettle, kFft);
    std::vector<double> masked = power;
    const double binHz = kRate / double(kFft);
    for (double f0 : fundamentals)
        for (double f = 0.0; f < kRate / 2.0; f += f0) {
            const auto centre = int64_t(std::llround(f / binHz));
            for (int64_t b = std::max<int64_t>(0, centre - 10); b <= std::min<int64_t>(centre + 10, masked.size() - 1);
                 ++b)
                masked[size_t(b)] = 0.0;
        }
    double e = 0.0;
    for (size_t b = 0; b <= size_t(20000.0 / binHz); ++b)
        e += masked[b];
    return PowerDb(e);
}

// The oscillator's saw against the naive saw of the same copies (frequency,
// gain, start phase). Every waveform but the sine passes the post filter,
// which lifts the top octave, images included, by up to 13 dB: against the
// naive stack through the same filter (the oscillator with band-limiting off)
// the band-limiting cuts the images by at least 30 dB; against the bare naive
// stack the lift costs about 10 dB of that near 20 kHz, leaving some 28 dB.
TEST(VA3Osc, BandLimitedSawAliasesFarLessThanTheNaiveSawAloneAndStacked) {
    for (const uint32_t copies : {1u, 8u}) {
        VA3OscRig rig;
        VA3Osc& osc = rig.osc();
        Solo(osc, 0, VA3Osc::kSawUp);
        osc.SetParameterPlain(VA3Osc::kFreq, 5000.0f);
        osc.SetParameter(VA3Osc::kKeyTrack, 1.0f);
        osc.SetParameterPlain(VA3Osc::kUnisonVoices, float(copies));
        osc.SetParameterPlain(VA3Osc::kUnisonDetune, 10.0f);  // +-0.6 semitones
        rig.Init();
        const auto out = rig.Render(kSettle + kFft);

        std::vector<float> naive(out.left.size(), 0.0f);
        std::vector<double> fundamentals;
        const dsp::Unison& unison = osc.GetUnison();
        ASSERT_EQ(unison.GetActiveVoiceCount(), copies);
        for (uint32_t v = 0; v < copies; ++v) {
            const float hz = unison.GetVoiceRatio(v) * 5000.0f;
            const double increment = double(hz / kRate);
            fundamentals.push_back(increment * kRate);
            const double gain = unison.GetLeftGains(v)[0];
            double phase = unison.GetVoicePhase(v);
            for (float& s : naive) {
                phase += increment;
                phase -= std::floor(phase);
                s += float(gain * (2.0 * phase - 1.0));
            }
        }
        std::vector<float> naiveFiltered = naive;
        dsp::PolyBlepPostFilter filter("PolyBlepPostFilter");
        filter.SetParameter(dsp::PolyBlepPostFilter::kOn, 1.0f);
        filter.Init(uint32_t(naiveFiltered.size()), kRate);
        const float* in[1] = {naiveFiltered.data()};
        float* io[1] = {naiveFiltered.data()};
        dsp::ProcessContext c;
        c.inputs = in;
        c.numInputs = 1;
        c.outputs = io;
        c.numOutputs = 1;
        c.numFrames = uint32_t(naiveFiltered.size());
        filter.RunBlock(c);

        const double limited = AliasDb(out.left, fundamentals);
        const double sameFilter = AliasDb(naiveFiltered, fundamentals) - limited;
        const double bare = AliasDb(naive, fundamentals) - limited;
        std::printf("%u copies: alias reduction %.1f dB against the naive saw through the post filter, %.1f dB "
                    "against the bare naive saw\n",
                    copies, sameFilter, bare);
        RecordProperty("reduction_same_filter_db_" + std::to_string(copies), std::to_string(sameFilter));
        RecordProperty("reduction_bare_db_" + std::to_string(copies), std::to_string(bare));
        EXPECT_GE(sameFilter, 30.0) << copies << " copies";
        EXPECT_GE(bare, 25.0) << copies << " copies";
    }
}

// --- unit harness --------------------------------------------------------------

// A full patch: three waveforms, unison of three copies in stereo, noise,
// hard sync and FM from oscillator 3, with modulated levels, pitch, pulse
// width and unison inputs.
struct VA3OscHarness {
    using Unit = VA3Osc;
    static std::unique_ptr<Unit> Make() {
        auto osc = std::make_unique<VA3Osc>("VA3Osc", 17);
        ApplyEngineMapping(*osc);
        CentreTuning(*osc);
        VA3Osc& o = *osc;
        o.SetParameterPlain(VA3Osc::kFreq, 220.0f);
        o.SetParameter(VA3Osc::kKeyTrack, 1.0f);
        o.SetParameterPlain(VA3Osc::kOsc1Wave, float(VA3Osc::kSawUp));
        o.SetParameterPlain(VA3Osc::kOsc2Wave, float(VA3Osc::kPulse));
        o.SetParameterPlain(VA3Osc::kOsc3Wave, float(VA3Osc::kTriangle));
        o.SetParameterPlain(VA3Osc::kOsc2Volume, -12.0f);
        o.SetParameterPlain(VA3Osc::kOsc3Volume, -70.0f);
        o.SetParameterPlain(VA3Osc::kNoiseGain, -30.0f);
        o.SetParameterPlain(VA3Osc::kOsc2Range, 7.3f);
        o.SetParameter(VA3Osc::kHardSync, 1.0f);
        o.SetParameter(VA3Osc::kOsc1FM, 1.0f);
        o.SetParameterPlain(VA3Osc::kFMGain, 0.01f);
        o.SetParameterPlain(VA3Osc::kUnisonVoices, 3.0f);
        o.SetParameterPlain(VA3Osc::kUnisonDetune, 20.0f);
        o.SetParameter(VA3Osc::kUnisonStereo, 0.7f);
        return osc;
    }
    static constexpr uint32_t kInputs = VA3Osc::kNumInputs, kOutputs = VA3Osc::kNumOutputs, kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        switch (b.channel) {
        case VA3Osc::kFineTuneInput:
        case VA3Osc::kOsc2PulseWidthInput:
        case VA3Osc::kOsc1VolumeInput:
        case VA3Osc::kNoiseTypeInput:
        case VA3Osc::kUnisonStereoInput:
            for (uint32_t i = 0; i < b.frames; ++i)
                b.data[i] = b.extreme ? 1.0f : -0.05f;
            *b.marker = 1.0f;
            return true;
        case VA3Osc::kCrossModInput:
            for (uint32_t i = 0; i < b.frames; ++i)
                b.data[i] = float(std::sin(2.0 * std::numbers::pi * 97.0 * double(b.firstFrame + i) / b.sampleRate));
            return true;
        default: return false;
        }
    }
    // Noise runs on across resets by design: restart it so a reset unit and a
    // fresh one draw the same noise.
    static void Start(Unit& unit) { unit.SetSeed(17); }
    // Levels ramp over one block and the unison's stereo amount over one block
    // of DoInit's size, and the phase generators accumulate four lanes at a
    // time: split blocks follow slightly different paths.
    static constexpr float kTolerance = 1e-3f;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(VA3Osc, UnitHarness, ::testing::Types<VA3OscHarness>);

}  // namespace Quillon::test
