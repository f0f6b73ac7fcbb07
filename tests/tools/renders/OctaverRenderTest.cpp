// The octaver delay in layer A's first insert slot through tzhost: the init
// patch's synth part routed into layer A, a short 220 Hz note, the octaver
// wet only at +12 semitones with no detune, the low-pass open and 250 ms:
// the first echo's strongest partial is the note's fundamental an octave up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::AddSettings;
using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::ToneMagnitude;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;

std::vector<float> RenderLeft(const char* tuning) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 0.1 57 100\n");
    std::vector<std::string> args = {"--notes", notes, "--rate", std::to_string(int(kRate)), "--seconds", "0.6",
                                     "--quiet", "--out", folder / "render.wav",
                                     // Parts of layer B (where the init patch plays) into layer A.
                                     "--blob-bytes", "LayerPartsRouting=2,3,0,1"};
    AddSettings(args, {"LayerA_Volume=0.669950545", "LayerA_Part1Volume=1", tuning, "LayerA_Filter_Part1Pan=0.5",
          "LayerA_FX_Enable=1", "LayerA_InsertFx1_ModuleType=0.7941", "LayerA_InsertFx1_OctaverDelay_DryWet=1",
          "LayerA_InsertFx1_OctaverDelay_PitchShift=0.75", "LayerA_InsertFx1_OctaverDelay_Detune=0.5",
          "LayerA_InsertFx1_OctaverDelay_LPFreq=1", "LayerA_InsertFx1_OctaverDelay_DelayTimeMs=0.393"});
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    for (size_t i = 0; i + 1 < wav.samples.size(); i += 2)
        left.push_back(wav.samples[i]);
    return left;
}

// The strongest partial of the first echo, between 100 Hz and 4 kHz on a
// 1 Hz grid, then a parabola through its neighbours.
double FirstEchoPeak(const std::vector<float>& y) {
    const size_t from = size_t(0.25 * kRate), length = size_t(0.15 * kRate);
    EXPECT_GT(Quillon::test::RmsDb(y.data() + from, length), -50.0);
    double best = 0.0, bestMagnitude = -1.0;
    for (double f = 100.0; f <= 4000.0; f += 1.0) {
        const double m = ToneMagnitude(y.data() + from, length, kRate, f);
        if (m > bestMagnitude)
            bestMagnitude = m, best = f;
    }
    const double lo = ToneMagnitude(y.data() + from, length, kRate, best - 1.0);
    const double hi = ToneMagnitude(y.data() + from, length, kRate, best + 1.0);
    const double curve = lo - 2.0 * bestMagnitude + hi;
    return best + (curve < 0.0 ? 0.5 * (lo - hi) / curve : 0.0);
}

// A grain of the +12 shift restarts 120.1 ms later in its input; the 220 Hz
// note has 26.4 cycles there, so the echo is a comb of lines 8.3 Hz apart
// (the grain rate) around 440 Hz whose strongest lies up to half that away:
// within 0.3 % plus half the grain rate.
TEST(OctaverRender, FirstEchoIsTheNoteAnOctaveUp) {
    const std::vector<float> y = RenderLeft("LayerA_Tuning=0.5");
    ASSERT_GT(y.size(), size_t(0.55 * kRate));
    // Wet only: nothing before the echo, which starts half a grain window
    // (60 ms) before 250 ms.
    EXPECT_LT(Quillon::test::PeakAbs(y.data(), size_t(0.15 * kRate)), 1e-4f);
    EXPECT_NEAR(FirstEchoPeak(y), 440.0, 440.0 * 0.003 + 0.5 * 8.325);
}

// Tuned 28.1 cents down, to 216.45 Hz, the note has 26 whole cycles in the
// grain window: the grains restart in phase and the echo's strongest partial
// is the octave itself, within 0.3 %.
TEST(OctaverRender, GrainCoherentNoteEchoesAtItsOctave) {
    const std::vector<float> y = RenderLeft("LayerA_Tuning=0.49414");
    ASSERT_GT(y.size(), size_t(0.55 * kRate));
    const double octave = 2.0 * 220.0 * std::exp2(-0.28128 / 12.0);
    EXPECT_NEAR(FirstEchoPeak(y), octave, octave * 0.003);
}

}  // namespace
