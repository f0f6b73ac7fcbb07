// The phaser filter model through tzhost: a white-noise voice through the
// voice filter's phaser model (4 stages, corner 1 kHz, no envelope) shows its
// two notches, 414 Hz and 2.39 kHz, in the long-term spectrum. The default
// patch plays its synth part in layer B, so layer B's voice filter is set.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;
constexpr size_t kSegment = 8192;

// Long-term power at `f` (dB): Hann-windowed DFT bins of consecutive half-
// overlapping segments, averaged.
double LongTermDb(const std::vector<float>& x, double f) {
    double sum = 0.0;
    int count = 0;
    const double w = 2.0 * std::numbers::pi * f / kRate;
    for (size_t start = 0; start + kSegment <= x.size(); start += kSegment / 2, ++count) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < kSegment; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(kSegment));
            re += hann * x[start + i] * std::cos(w * double(i));
            im -= hann * x[start + i] * std::sin(w * double(i));
        }
        sum += re * re + im * im;
    }
    return 10.0 * std::log10(sum / std::max(count, 1) + 1e-30);
}

TEST(PhaserFilterRender, NoiseVoiceShowsTheFourStageNotches) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 2.0 60 100\n");
    // The voice filter's front "Cutoff" at 1 kHz (exponential, curve 7.1, over
    // 20..20000 Hz), which it hands to the phaser model's "Freq".
    const double cutoff = std::log(1.0 + (1000.0 - 20.0) / 19980.0 * (std::exp(7.1) - 1.0)) / 7.1;
    const HostRun run = RunTzhost({"--notes", notes, "--seconds", "2", "--rate", "48000", "--seed", "3", "--quiet",
                                   "--out", folder / "noise.wav", "--set", "Synth1_Engine_VA3Osc_NoiseGain=1", "--set",
                                   "Synth1_Engine_VA3Osc_Osc1Volume=0", "--set", "LayerB_FilterOn1=1", "--set",
                                   "LayerB_Filter_ModuleType=0.75", "--set", "LayerB_Filter_EnvelopeAmount=0.5",
                                   "--set", "LayerB_Filter_Cutoff=" + std::to_string(cutoff)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "noise.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    for (size_t i = size_t(0.1 * kRate) * wav.channels; i < wav.samples.size(); i += wav.channels)
        left.push_back(wav.samples[i]);
    ASSERT_GT(left.size(), size_t(1.5 * kRate));

    for (const double notch : {414.0, 2390.0}) {
        // The deepest point within +-10 % in 0.5 % steps.
        double best = 0.0, bestDb = 1e9;
        for (double f = notch * 0.9; f <= notch * 1.1; f *= 1.005) {
            const double db = LongTermDb(left, f);
            if (db < bestDb) {
                bestDb = db;
                best = f;
            }
        }
        EXPECT_NEAR(best, notch, 0.03 * notch);
        // Well below the spectrum an octave away on either side.
        const double around = 0.5 * (LongTermDb(left, notch * 0.6) + LongTermDb(left, notch * 1.6));
        EXPECT_LT(bestDb, around - 15.0) << notch << " Hz";
    }
}

}  // namespace
