// The granular sample engine through tzhost, on the plain saw patch's first
// synth part with a test-written sample file in its first slot (its root
// note is 60; "MainVolume" 0 dB, key tracking on, the part's tunings centred):
// - sample playback (engine type 4) of a 1 s, 1 kHz sine: note 72 sounds at
//   2000 Hz and note 60 at 1000 Hz; reversed, a rising sample falls; a
//   forward loop with a full cross-fade joins without a jump; the one-shot
//   ends with its 10 ms fade;
// - grains (engine type 2) of 10 ms on a 25 Hz clock, no random pitch or
//   density: an onset every 40 ms, the spectrum's peak at 1 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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

constexpr double kRate = 48000.0;
constexpr double kPitchTolerance = 0.0015;  // 0.15 %

// A 16-bit mono WAV file at 48 kHz of one second of f(t).
std::string WavFile(const std::function<double(double)>& f) {
    std::string data;
    for (uint32_t i = 0; i < uint32_t(kRate); ++i) {
        const auto s = int16_t(std::lround(30000.0 * f(double(i) / kRate)));
        data.push_back(char(s & 0xFF));
        data.push_back(char((s >> 8) & 0xFF));
    }
    const auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((v >> (8 * i)) & 0xFF));
        return out;
    };
    return "RIFF" + le(uint32_t(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(uint32_t(kRate), 4) + le(uint32_t(2 * kRate), 4) + le(2, 2) + le(16, 2) + "data" +
           le(uint32_t(data.size()), 4) + data;
}

double Sine1k(double t) { return std::sin(2.0 * std::numbers::pi * 1000.0 * t); }

// The normalised value of an exponential record (curve c) for `value`.
std::string Exponential(double value, double min, double max, double c) {
    return std::to_string(std::log1p((value - min) / (max - min) * (std::exp(c) - 1.0)) / c);
}

std::vector<float> RenderLeft(const TempFolder& folder, const std::string& sample, const std::string& notes,
                              double seconds, std::vector<std::string> sets, std::string* feedback = nullptr) {
    const std::string notesFile = folder.Write("notes.txt", notes);
    std::vector<std::string> args = {"--preset",
                                     std::string(TZ_PRESET_DIR) + "/saw.tzp",
                                     "--notes",
                                     notesFile,
                                     "--seconds",
                                     std::to_string(seconds),
                                     "--quiet",
                                     "--out",
                                     folder / "render.wav",
                                     "--blob",
                                     "Synth1_Engine_SampleFilePath1=" + sample};
    sets.insert(sets.end(),
                {"Synth1_Engine_SampleGranularOsc_Slot1_RootNote_Internal=0.47",  // note 60
                 "Synth1_Engine_SampleGranularOsc_MainVolume=1", "Synth1_Engine_SampleGranularOsc_KeyTrack=1"});
    for (const std::string& s : sets)
        args.insert(args.end(), {"--set", s});
    if (feedback)
        args.push_back("--dump-feedback");
    const HostRun run = RunTzhost(args);
    if (feedback)
        *feedback = run.out + run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    for (size_t i = 0; i + 1 < wav.samples.size(); i += 2)
        left.push_back(wav.samples[i]);
    return left;
}

std::vector<float> Slice(const std::vector<float>& x, double from, double to) {
    const auto a = std::min(x.size(), size_t(from * kRate));
    const auto b = std::min(x.size(), size_t(to * kRate));
    return {x.begin() + long(a), x.begin() + long(b)};
}

const std::string kSamplePlayback = "Synth1_Engine_ModuleType_Internal=1";  // type 4 of 0..4

TEST(GranularPatch, SamplePlaybackAtTheNotesPitch) {
    TempFolder folder;
    const std::string sine = folder.Write("sine.wav", WavFile(Sine1k));
    // Note 72 plays the 1 s sample in 0.5 s; note 60 in 1 s.
    const std::vector<float> out = RenderLeft(folder, sine, "0 1 72 100\n1.5 1 60 100\n", 3.0, {kSamplePlayback});
    ASSERT_TRUE(Quillon::test::AllFinite(out));
    const std::vector<float> high = Slice(out, 0.1, 0.4), low = Slice(out, 1.7, 2.3);
    EXPECT_NEAR(Quillon::test::ZeroCrossingFrequency(high.data(), high.size(), kRate), 2000.0,
                2000.0 * kPitchTolerance);
    EXPECT_NEAR(Quillon::test::ZeroCrossingFrequency(low.data(), low.size(), kRate), 1000.0, 1000.0 * kPitchTolerance);
    EXPECT_GT(Quillon::test::RmsDb(low), -30.0f);
}

TEST(GranularPatch, ReverseLoopAndEndFade) {
    TempFolder folder;
    // Reversed, a sine rising over the sample falls.
    const std::string rising = folder.Write("rising.wav", WavFile([](double t) { return t * Sine1k(t); }));
    const std::vector<float> reversed = RenderLeft(
        folder, rising, "0 1 60 100\n", 1.2, {kSamplePlayback, "Synth1_Engine_SampleGranularOsc_Slot1_Reverse=1"});
    EXPECT_GT(Quillon::test::RmsDb(Slice(reversed, 0.05, 0.15)),
              Quillon::test::RmsDb(Slice(reversed, 0.8, 0.9)) + 6.0f);

    // A forward loop over a stretch of no whole number of cycles, with the
    // full cross-fade: no step beyond the sine's own (1.5 x for the up to
    // 3 dB of the equal-power fade).
    const std::string sine = folder.Write("sine.wav", WavFile(Sine1k));
    const std::vector<float> looped = RenderLeft(folder, sine, "0 2.5 60 100\n", 2.4,
                                                 {kSamplePlayback, "Synth1_Engine_SampleGranularOsc_Slot1_LoopOn=1",
                                                  "Synth1_Engine_SampleGranularOsc_Slot1_LoopStart=0.3",
                                                  "Synth1_Engine_SampleGranularOsc_Slot1_LoopStop=0.5013",
                                                  "Synth1_Engine_SampleGranularOsc_Slot1_CrossFade=1"});
    const std::vector<float> steady = Slice(looped, 0.1, 0.25);
    const float amplitude = Quillon::test::PeakAbs(steady);
    ASSERT_GT(amplitude, 0.01f);
    const std::vector<float> held = Slice(looped, 0.1, 2.3);
    const float ownStep = amplitude * 2.0f * std::sin(float(std::numbers::pi) * 1000.0f / float(kRate));
    EXPECT_LT(Quillon::test::MaxStep(held.data(), held.size()), 1.5f * ownStep);

    // The one-shot's last 10 ms fade out, then silence while the note holds.
    const std::vector<float> once = RenderLeft(folder, sine, "0 1.5 60 100\n", 1.4, {kSamplePlayback});
    const float peak = Quillon::test::PeakAbs(once);
    size_t end = once.size();
    while (end > 0 && std::fabs(once[end - 1]) < 1e-3f * peak)
        --end;
    ASSERT_GT(end, size_t(0.9 * kRate));
    ASSERT_LT(end, size_t(1.1 * kRate));
    const auto window = [&](double fromMs, double toMs) {
        const std::vector<float> w(once.begin() + long(end) - long(fromMs * kRate / 1000.0),
                                   once.begin() + long(end) - long(toMs * kRate / 1000.0));
        return Quillon::test::PeakAbs(w);
    };
    EXPECT_GT(window(10.0, 8.0), 0.7f * window(30.0, 20.0));
    EXPECT_LT(window(2.5, 0.0), 0.3f * window(30.0, 20.0));
}

TEST(GranularPatch, GrainsFollowTheClock) {
    TempFolder folder;
    const std::string sine = folder.Write("sine.wav", WavFile(Sine1k));
    const std::vector<float> out = RenderLeft(
        folder, sine, "0 1 60 100\n", 1.0,
        {"Synth1_Engine_ModuleType_Internal=0.5",  // type 2: grains
         "Synth1_Engine_SampleGranularOsc_GrainSizeAbsolute=" + Exponential(10.0, 1.0, 1000.0, 4.4145),
         "Synth1_Engine_SampleGranularOsc_RandomPitch=0", "Synth1_Engine_SampleGranularOsc_RandomDensity=0",
         "Synth1_Engine_SampleGranularOsc_GranularPhaseHelper_RateUnSynced=" + Exponential(25.0, 0.05, 250.0, 6.0)});
    const std::vector<float> held = Slice(out, 0.1, 0.9);
    ASSERT_TRUE(Quillon::test::AllFinite(held));
    const float peak = Quillon::test::PeakAbs(held);
    ASSERT_GT(peak, 0.01f);
    std::vector<double> onsets;
    bool loud = false;
    for (size_t i = 0; i + 48 <= held.size(); i += 48) {
        const float level = Quillon::test::PeakAbs(held.data() + i, 48);
        if (!loud && level > 0.05f * peak)
            onsets.push_back(double(i) / kRate);
        loud = level > 0.01f * peak;
    }
    ASSERT_GE(onsets.size(), 15u);
    for (size_t k = 1; k < onsets.size(); ++k)
        EXPECT_NEAR(onsets[k] - onsets[k - 1], 0.040, 0.0015) << "onset " << k;
    const double at1k = Quillon::test::ToneMagnitude(held.data(), held.size(), kRate, 1000.0);
    for (const double other : {500.0, 750.0, 1250.0, 1500.0, 2000.0})
        EXPECT_GT(at1k, 2.0 * Quillon::test::ToneMagnitude(held.data(), held.size(), kRate, other)) << other;
}

// While 200 ms grains sound, the part's grains record counts them, in
// slot 0.
TEST(GranularPatch, GrainsRecordShowsTheSoundingGrains) {
    TempFolder folder;
    const std::string sine = folder.Write("sine.wav", WavFile(Sine1k));
    std::string dump;
    RenderLeft(folder, sine, "0 1 60 100\n", 0.6, {"Synth1_Engine_ModuleType_Internal=0.5"}, &dump);
    const std::string key = "\"id\":20162,";  // "Synth1_Engine_SampleGranularOsc_GrainsFeedback"
    uint32_t withGrains = 0;
    for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1)) {
        const size_t hex = dump.find("\"hex\":\"", at) + 7;
        const uint32_t count = uint32_t(std::stoul(dump.substr(hex, 2), nullptr, 16));
        EXPECT_LE(count, 20u);
        if (count > 0) {
            ++withGrains;
            EXPECT_EQ(dump.substr(hex + 8, 8), "00000000") << "slot 0";
        }
    }
    EXPECT_GE(withGrains, 3u);
}

}  // namespace
