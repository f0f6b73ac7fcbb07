// The wavetable oscillator playing the tables a loader makes: the built-in
// table (sine, triangle, saw, square) and a table read from a WAV file play
// at the note's frequency, frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/WavetableLoader.h"
#include "tests/samples/SampleTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/synth/WTOscTestRig.h"

namespace Quillon::dsp {
namespace {

constexpr float kRate = 44100.0f;
constexpr uint32_t kBlock = 44;
constexpr size_t kSettle = 4410;

// Rising zero-crossing frequency of each frame of the table, played at hz.
std::vector<double> FrameFrequencies(const Processor::WavetableTable& table, float hz) {
    std::vector<double> result;
    for (uint32_t f = 0; f < table.size(); ++f) {
        test::WTOscRig rig(kRate, kBlock);
        rig.Install(table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, hz);
        // The middle of frame f when stepping through the frames.
        rig.osc->SetParameter(WTOsc::kFrameIndex, (float(f) + 0.5f) / float(table.size()));
        rig.Init();
        rig.Render(44100);
        result.push_back(test::ZeroCrossingFrequency(rig.out[0].data() + kSettle, rig.out[0].size() - kSettle, kRate));
    }
    return result;
}

TEST(WTOscLoadedTable, BuiltInTablePlaysAtTheNoteFrequency) {
    Processor::WavetableLoader loader;
    loader.Load();  // no path: the built-in table
    const Processor::WavetableTable& table = loader.GetResult();
    ASSERT_EQ(table.size(), 4u);
    for (const float hz : {110.0f, 440.0f, 1760.0f}) {
        const auto f = FrameFrequencies(table, hz);
        for (size_t k = 0; k < f.size(); ++k)
            EXPECT_NEAR(f[k], hz, hz * 1e-3) << "frame " << k << " at " << hz << " Hz";
    }
}

TEST(WTOscLoadedTable, TableFromAWavFilePlaysAtTheNoteFrequency) {
    // Three frames of one cycle each: a sine with a third harmonic, a pulse
    // of width 0.3, a sine with a second harmonic.
    std::vector<float> samples;
    for (uint32_t f = 0; f < 3; ++f) {
        for (uint32_t i = 0; i < 2048; ++i) {
            const double x = i / 2048.0, w = 2.0 * std::numbers::pi * x;
            const double v = f == 0 ? std::sin(w) + 0.3 * std::sin(3.0 * w)
                                    : (f == 1 ? (x < 0.3 ? 0.8 : -0.8) : 0.8 * std::sin(w) + 0.2 * std::sin(2.0 * w));
            samples.push_back(float(v));
        }
    }
    test::TempFolder folder;
    const std::string path = folder / "frames.wav";
    test::WavFormat format;
    format.floatData = true;
    test::WriteBytes(path, test::MakeWav({samples}, format));
    Processor::WavetableLoader loader;
    engine::SamplePath samplePath;
    samplePath.Assign(path.data(), path.size());
    loader.SetPath(samplePath);
    loader.Load();
    const Processor::WavetableTable& table = loader.GetResult();
    ASSERT_EQ(table.size(), 3u);
    for (const float hz : {220.0f, 880.0f}) {
        const auto f = FrameFrequencies(table, hz);
        for (size_t k = 0; k < f.size(); ++k)
            EXPECT_NEAR(f[k], hz, hz * 1e-3) << "frame " << k << " at " << hz << " Hz";
    }
}

}  // namespace
}  // namespace Quillon::dsp
