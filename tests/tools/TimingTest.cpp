// What a musician means, rendered: a note sounds at its own time whatever the
// host buffer size, a note list's "set" line moves a knob of a held note at
// its time, and --seed makes a render with random generators repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::JsonNumber;
using Quillon::test::LinesWith;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kRate = 48000.0;
constexpr long kLibraryBlock = 48;                // frames of the library's block at 48 kHz
constexpr float kRoundingTolerance = 3.1623e-4f;  // -70 dB, relative to the peak

std::vector<float> Left(const WavData& w) {
    std::vector<float> left;
    for (size_t i = 0; i < w.samples.size(); i += w.channels)
        left.push_back(w.samples[i]);
    return left;
}

// First frame whose sample stands out from silence; -1 for none.
long Onset(const std::vector<float>& x) {
    const auto it = std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 1e-5f; });
    return it == x.end() ? -1 : long(it - x.begin());
}

WavData Render(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--quiet", "--out", out});
    const HostRun run = RunTzhost(all);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    WavData w = ParseWav(ReadFile(out));
    EXPECT_TRUE(w.ok) << w.error;
    return w;
}

// A note at 0.1 s (frame 4800) starts within one library block of its frame
// for every host buffer size, and renders with small and large host buffers
// agree. The plain saw patch carries the comparison: the library's voice
// filter does not yet render a block split into shorter calls the same as
// the whole block.
TEST(Timing, NoteStartsAtItsFrameWhateverTheHostBuffer) {
    TempFolder folder;
    const std::string notes = folder.Write("late.txt", "0.1 0.2 69 100\n");
    std::vector<float> small, large;
    for (const char* frames : {"1", "48", "64", "512", "4096"}) {
        SCOPED_TRACE(std::string("--frames ") + frames);
        const WavData w = Render({"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--seconds",
                                  "0.4", "--frames", frames},
                                 folder / (std::string(frames) + ".wav"));
        const std::vector<float> left = Left(w);
        const long onset = Onset(left);
        EXPECT_GE(onset, 4800 - kLibraryBlock);
        EXPECT_LE(onset, 4800 + kLibraryBlock);
        if (std::string(frames) == "48")
            small = left;
        if (std::string(frames) == "4096")
            large = left;
    }
    ASSERT_EQ(small.size(), large.size());
    const float peak = Quillon::test::PeakAbs(small);
    ASSERT_GT(peak, 0.01f);
    float difference = 0.0f;
    for (size_t i = 0; i < small.size(); ++i)
        difference = std::max(difference, std::fabs(small[i] - large[i]));
    EXPECT_LE(difference, kRoundingTolerance * peak);
}

// Spectral centroid over the harmonics of `f` up to 8 kHz.
double HarmonicCentroid(const std::vector<float>& x, double f) {
    double weighted = 0.0, total = 0.0;
    for (double h = f; h < 8000.0; h += f) {
        const double m = Quillon::test::ToneMagnitude(x.data(), x.size(), kRate, h);
        weighted += h * m;
        total += m;
    }
    return total > 0.0 ? weighted / total : 0.0;
}

// The init patch's low-pass voice filter, closed, then opened by a set line
// at 0.5 s while key 48 is held: the spectrum brightens from that time on.
TEST(Timing, SetLineMovesTheCutoffOfAHeldNoteAtItsTime) {
    TempFolder folder;
    const std::string notes = folder.Write("sweep.txt", "0 set LayerB_Filter_Cutoff 0.35\n"
                                                        "0 1 48 100\n"
                                                        "0.5 set LayerB_Filter_Cutoff 0.85   # open the filter\n");
    const HostRun run =
        RunTzhost({"--notes", notes, "--seconds", "1", "--dump-events", "--quiet", "--out", folder / "sweep.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Both changes are applied at their own frames.
    const auto changes = LinesWith(run.out, "\"name\":\"LayerB_Filter_Cutoff\"");
    ASSERT_EQ(changes.size(), 2u) << run.out;
    EXPECT_EQ(JsonNumber(changes[0], "frame"), 0.0);
    EXPECT_EQ(JsonNumber(changes[1], "frame"), 24000.0);
    EXPECT_NEAR(JsonNumber(changes[1], "value"), 0.85, 1e-6);

    const WavData w = ParseWav(ReadFile(folder / "sweep.wav"));
    ASSERT_TRUE(w.ok) << w.error;
    const std::vector<float> left = Left(w);
    const auto slice = [&](double from, double to) {
        return std::vector<float>(left.begin() + long(from * kRate), left.begin() + long(to * kRate));
    };
    constexpr double kC3 = 130.812783;
    const double before = HarmonicCentroid(slice(0.3, 0.49), kC3);
    const double after = HarmonicCentroid(slice(0.6, 0.8), kC3);
    EXPECT_GT(before, 0.0);
    EXPECT_GT(after, 2.0 * before) << "centroid " << before << " Hz before, " << after << " Hz after";
}

// Patches with random generators: two renders with --seed 7 write the same
// file; two without a seed differ. The noise source, and the harmonic
// engine's random stereo spread, which its partials draw when the engine is
// built.
TEST(Timing, SeedMakesARandomRenderRepeat) {
    struct Patch {
        const char* name;
        std::vector<std::string> settings;
    };
    const std::vector<Patch> patches = {
        {"noise", {"--set", "Synth1_Engine_VA3Osc_NoiseGain=1", "--set", "Synth1_Engine_VA3Osc_Osc1Volume=0"}},
        {"harmonic stereo spread", {"--set", "Synth1_Engine_ModuleType_Internal=0.7",
                                    "--set", "Synth1_Engine_HarmonicOsc_HarmNb=0.4666758",
                                    "--set", "Synth1_Engine_HarmonicOsc_Ratio=0.3333333",
                                    "--set", "Synth1_Engine_HarmonicOsc_Tilt=0.5",
                                    "--set", "Synth1_Engine_HarmonicOsc_OddEven=0.5",
                                    "--set", "Synth1_Engine_HarmonicOsc_Volume=1",
                                    "--set", "Synth1_Engine_HarmonicOsc_EnableEffect=0",
                                    "--set", "Synth1_Engine_HarmonicOsc_SelStereo=0.5",
                                    "--set", "Synth1_Engine_HarmonicOsc_StereoRndDepth=1",
                                    "--set", "Synth1_Engine_HarmonicOsc_StereoRndRate=0.5"}},
    };
    TempFolder folder;
    const std::string notes = folder.Write("note.txt", "0 0.2 60 100\n");
    for (const Patch& patch : patches) {
        SCOPED_TRACE(patch.name);
        const auto render = [&](const std::string& name, bool seeded) {
            std::vector<std::string> args = {"--notes", notes, "--seconds", "0.3"};
            args.insert(args.end(), patch.settings.begin(), patch.settings.end());
            if (seeded)
                args.insert(args.end(), {"--seed", "7"});
            const WavData w = Render(args, folder / name);
            EXPECT_GT(Quillon::test::PeakAbs(w.samples), 1e-3f) << name << ": the patch sounds";
            return ReadFile(folder / name);
        };
        EXPECT_TRUE(render("seeded1.wav", true) == render("seeded2.wav", true));
        EXPECT_FALSE(render("free1.wav", false) == render("free2.wav", false));
    }
}

}  // namespace
