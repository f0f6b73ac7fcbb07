// Sound through tzhost, measured in the files it writes:
// - the plain virtual-analog patch (presets/saw.tzp: one saw, layer and part
//   volumes at 0 dB, the master levelled, every tuning centred, "KeyTrack" on) plays
//   note 69 at 440 Hz and note 60 at 261.63 Hz at 44.1, 48 and 96 kHz, left
//   equal to right (a centred mono voice), and falls silent after note-off;
// - the same part on its wavetable engine plays at the note's pitch with the
//   built-in table and with a table read from a WAV file (a frame with a
//   strong second harmonic, so the file's table is told from the built-in
//   sine);
// - the same part on its harmonic engine (eight harmonics, "Ratio" 1, tilt,
//   odd/even and stereo centred, no partial effect, "Volume" 0 dB) plays
//   note 69 with its fundamental at 440 Hz;
// - the built-in demo sounds and ends in silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kPitchTolerance = 0.0015;  // 0.15 %
constexpr double kA4 = 440.0;
constexpr double kC4 = 261.625565;

// Note 69 from 0 to 1 s, note 60 from 1.5 to 2.5 s.
constexpr const char* kTwoNotes = "0 1 69 100\n1.5 1 60 100\n";
constexpr double kRenderSeconds = 3.5;

// Parameters that move the saw patch's first synth part onto its wavetable
// engine at 0 dB (the engine type is stepped over five values: the
// wavetable engine is the second).
const std::vector<std::string> kWavetableEngine = {"--set", "Synth1_Engine_ModuleType_Internal=0.25", "--set",
                                                   "Synth1_Engine_WTOsc_MainVolume=1"};

struct Channels {
    std::vector<float> left;
    std::vector<float> right;
    double rate = 0.0;

    std::vector<float> Left(double from, double to) const { return Slice(left, from, to); }
    std::vector<float> Right(double from, double to) const { return Slice(right, from, to); }
    std::vector<float> Slice(const std::vector<float>& x, double from, double to) const {
        const auto a = size_t(from * rate);
        const auto b = std::min(x.size(), size_t(to * rate));
        return a < b ? std::vector<float>(x.begin() + long(a), x.begin() + long(b)) : std::vector<float>{};
    }
};

Channels Render(const TempFolder& folder, double rate, const std::vector<std::string>& extra) {
    const std::string notes = folder.Write("notes.txt", kTwoNotes);
    std::vector<std::string> args = {"--preset",
                                     std::string(TZ_PRESET_DIR) + "/saw.tzp",
                                     "--notes",
                                     notes,
                                     "--rate",
                                     std::to_string(int(rate)),
                                     "--seconds",
                                     std::to_string(kRenderSeconds),
                                     "--quiet",
                                     "--out",
                                     folder / "render.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.channels, 2u);
    Channels c;
    c.rate = rate;
    for (size_t i = 0; i + 1 < wav.samples.size(); i += 2) {
        c.left.push_back(wav.samples[i]);
        c.right.push_back(wav.samples[i + 1]);
    }
    return c;
}

double Frequency(const std::vector<float>& x, double rate) {
    return Quillon::test::ZeroCrossingFrequency(x.data(), x.size(), rate);
}

class PlainPatch : public ::testing::TestWithParam<double> {};

TEST_P(PlainPatch, PlaysTheNotesPitchCentredAndFallsSilentAfterNoteOff) {
    const double rate = GetParam();
    TempFolder folder;
    const Channels c = Render(folder, rate, {});
    ASSERT_GE(c.left.size(), size_t(3.4 * rate));
    ASSERT_TRUE(Quillon::test::AllFinite(c.left) && Quillon::test::AllFinite(c.right));

    // Half a second of each held note, past its start.
    const std::vector<float> a4 = c.Left(0.3, 0.8);
    const std::vector<float> c4 = c.Left(1.8, 2.3);
    EXPECT_NEAR(Frequency(a4, rate), kA4, kA4 * kPitchTolerance);
    EXPECT_NEAR(Frequency(c4, rate), kC4, kC4 * kPitchTolerance);
    EXPECT_GT(Quillon::test::RmsDb(a4), -40.0f) << "the saw is heard";
    EXPECT_GT(Quillon::test::RmsDb(c4), -40.0f);

    // A centred mono voice: both channels carry the same samples.
    EXPECT_EQ(c.left, c.right);

    // After each note-off the 50 ms release runs out: silence before the next
    // note and at the end.
    for (const auto& [from, to] : {std::pair{1.15, 1.45}, std::pair{2.7, 3.5}}) {
        const std::vector<float> quiet = c.Left(from, to);
        EXPECT_LT(Quillon::test::PeakAbs(quiet), 1e-5f) << from << " .. " << to << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PlainPatch, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

// Normalised settings that move the saw patch's first synth part onto its
// harmonic engine (the fourth of five engine types).
const std::vector<std::string> kHarmonicEngine = {
    "--set", "Synth1_Engine_ModuleType_Internal=0.7",  "--set", "Synth1_Engine_HarmonicOsc_HarmNb=0.4666758",
    "--set", "Synth1_Engine_HarmonicOsc_Ratio=0.3333333", "--set", "Synth1_Engine_HarmonicOsc_Tilt=0.5",
    "--set", "Synth1_Engine_HarmonicOsc_OddEven=0.5",  "--set", "Synth1_Engine_HarmonicOsc_StereoOdd=0.5",
    "--set", "Synth1_Engine_HarmonicOsc_StereoEven=0.5", "--set", "Synth1_Engine_HarmonicOsc_EnableEffect=0",
    "--set", "Synth1_Engine_HarmonicOsc_Volume=1"};

// The strongest frequency between lo and hi Hz: a 1 Hz scan, then 0.05 Hz
// around its best.
double PeakFrequency(const std::vector<float>& x, double rate, double lo, double hi) {
    const auto scan = [&](double from, double to, double step) {
        double best = from, level = -1.0;
        for (double f = from; f <= to; f += step) {
            const double m = Quillon::test::ToneMagnitude(x.data(), x.size(), rate, f);
            if (m > level) {
                level = m;
                best = f;
            }
        }
        return best;
    };
    const double coarse = scan(lo, hi, 1.0);
    return scan(coarse - 1.0, coarse + 1.0, 0.05);
}

TEST(HarmonicPatch, PlaysNote69WithItsFundamentalAt440Hz) {
    constexpr double kRate = 48000.0;
    TempFolder folder;
    const Channels c = Render(folder, kRate, kHarmonicEngine);
    const std::vector<float> a4 = c.Left(0.3, 0.8);
    ASSERT_TRUE(Quillon::test::AllFinite(a4));
    EXPECT_GT(Quillon::test::RmsDb(a4), -40.0f) << "the partials are heard";
    EXPECT_NEAR(PeakFrequency(a4, kRate, 400.0, 480.0), kA4, kA4 * kPitchTolerance);
    EXPECT_NEAR(PeakFrequency(a4, kRate, 840.0, 920.0), 2.0 * kA4, 2.0 * kA4 * kPitchTolerance)
        << "the second partial on the second harmonic";
    EXPECT_EQ(c.left, c.right) << "stereo inactive: equal channels";
}

// One 2048-sample frame of sin(x) + 0.5 sin(2x) as a 16-bit mono WAV file.
std::string WavetableFile() {
    constexpr uint32_t kFrame = 2048;
    std::string data;
    for (uint32_t i = 0; i < kFrame; ++i) {
        const double x = 2.0 * std::numbers::pi * double(i) / kFrame;
        const auto s = int16_t(std::lround(20000.0 * (std::sin(x) + 0.5 * std::sin(2.0 * x)) / 1.3));
        data.push_back(char(s & 0xFF));
        data.push_back(char((s >> 8) & 0xFF));
    }
    const auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((v >> (8 * i)) & 0xFF));
        return out;
    };
    return "RIFF" + le(uint32_t(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) +
           le(96000, 4) + le(2, 2) + le(16, 2) + "data" + le(uint32_t(data.size()), 4) + data;
}

// The second harmonic over the fundamental, in dB.
double SecondHarmonicDb(const std::vector<float>& x, double rate, double f) {
    const double h1 = Quillon::test::ToneMagnitude(x.data(), x.size(), rate, f);
    const double h2 = Quillon::test::ToneMagnitude(x.data(), x.size(), rate, 2.0 * f);
    return 20.0 * std::log10(h2 / h1);
}

TEST(WavetablePatch, BuiltInTableAndAFileTablePlayAtTheNotesPitch) {
    constexpr double kRate = 48000.0;
    TempFolder folder;
    const Channels builtIn = Render(folder, kRate, kWavetableEngine);
    const std::string table = folder.Write("table.wav", WavetableFile());
    std::vector<std::string> withFile = kWavetableEngine;
    withFile.insert(withFile.end(), {"--blob", "Synth1_Engine_WavetableFilePath=" + table});
    const Channels fromFile = Render(folder, kRate, withFile);
    for (const Channels* c : {&builtIn, &fromFile}) {
        SCOPED_TRACE(c == &builtIn ? "built-in table" : "table from a file");
        const std::vector<float> a4 = c->Left(0.3, 0.8);
        const std::vector<float> c4 = c->Left(1.8, 2.3);
        EXPECT_NEAR(Frequency(a4, kRate), kA4, kA4 * kPitchTolerance);
        EXPECT_NEAR(Frequency(c4, kRate), kC4, kC4 * kPitchTolerance);
        EXPECT_GT(Quillon::test::RmsDb(a4), -40.0f);
    }
    // The built-in table's first frame is a sine; the file's frame has its
    // second harmonic at half the fundamental (-6 dB).
    EXPECT_LT(SecondHarmonicDb(builtIn.Left(0.3, 0.8), kRate, kA4), -30.0);
    EXPECT_NEAR(SecondHarmonicDb(fromFile.Left(0.3, 0.8), kRate, kA4), -6.0, 1.5);
}

// The built-in demo sounds, and its last voice has ended before the render
// does (the render runs 2 s past the last note-off).
TEST(Demo, SoundsAndEndsInSilence) {
    TempFolder folder;
    const HostRun run = RunTzhost({"--demo", "--quiet", "--out", folder / "demo.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "demo.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_TRUE(Quillon::test::AllFinite(wav.samples));
    EXPECT_GT(Quillon::test::PeakAbs(wav.samples), 0.05f);
    const size_t lastHalfSecond = size_t(wav.rate / 2) * 2;
    ASSERT_GT(wav.samples.size(), lastHalfSecond);
    const std::vector<float> tail(wav.samples.end() - long(lastHalfSecond), wav.samples.end());
    EXPECT_LT(Quillon::test::PeakAbs(tail), 1e-5f);
}

}  // namespace
