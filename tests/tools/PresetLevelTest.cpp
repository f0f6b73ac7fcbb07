// The shipped presets are levelled for playing, and the README's examples
// make sound:
// - every preset, on a dense piano-like passage (sixteen voices at velocity
//   100), peaks below -1 dBFS and measures -23 to -14 LUFS, and one held
//   note of it measures at least -30 LUFS;
// - the pad is a pad: a slow attack and a stereo spread;
// - each example command of the README's Rendering section, run with its
//   input files made here, writes a file that is not silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::JsonNumber;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;

// Eight four-note chords (bass, fifth, tenth and octave above a root) every
// half second, each held 1.9 s: up to sixteen voices at once.
std::string DensePassage() {
    const int roots[] = {0, 9, 5, 7, 0, 9, 5, 7};
    std::ostringstream notes;
    for (int i = 0; i < 8; ++i)
        for (const int key : {36 + roots[i], 55 + roots[i], 64 + roots[i], 72 + roots[i]})
            notes << 0.5 * i << " 1.9 " << key << " 100\n";
    return notes.str();
}

std::vector<std::string> Presets() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TZ_PRESET_DIR))
        if (entry.path().extension() == ".tzp")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Level {
    double peakDbfs = NAN;
    double lufs = NAN;
};

Level Measure(const TempFolder& folder, const std::string& preset, const std::string& notes) {
    const HostRun run = RunTzhost({"--preset", std::string(TZ_PRESET_DIR) + "/" + preset, "--notes", notes, "--json",
                                   "--quiet", "--out", folder / "level.wav"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return {JsonNumber(run.out, "peak_dbfs"), JsonNumber(run.out, "integrated_lufs")};
}

class ShippedPreset : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedPreset, IsLevelledForADensePassageAndASingleNote) {
    TempFolder folder;
    const Level dense = Measure(folder, GetParam(), folder.Write("dense.txt", DensePassage()));
    EXPECT_LT(dense.peakDbfs, -1.0);
    EXPECT_GE(dense.lufs, -23.0);
    EXPECT_LE(dense.lufs, -14.0);
    const Level single = Measure(folder, GetParam(), folder.Write("single.txt", "0 2 60 100\n"));
    EXPECT_GE(single.lufs, -30.0);
}

INSTANTIATE_TEST_SUITE_P(Presets, ShippedPreset, ::testing::ValuesIn(Presets()),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(ShippedPresets, CoverTheIntendedSet) {
    const std::vector<std::string> names = Presets();
    for (const char* expected : {"init.tzp", "demo.tzp", "saw.tzp", "pad.tzp"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

// The pad swells in (a slow attack) and spreads its unison copies across the
// stereo field.
TEST(ShippedPresets, PadSwellsInAndIsStereo) {
    TempFolder folder;
    const HostRun run = RunTzhost({"--preset", std::string(TZ_PRESET_DIR) + "/pad.tzp", "--notes",
                                   folder.Write("one.txt", "0 1.5 57 100\n"), "--seconds", "1.5", "--quiet", "--out",
                                   folder / "pad.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto wav = ParseWav(ReadFile(folder / "pad.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    std::vector<float> left, right, side;
    for (size_t i = 0; i + 1 < wav.samples.size(); i += 2) {
        left.push_back(wav.samples[i]);
        right.push_back(wav.samples[i + 1]);
        side.push_back(wav.samples[i] - wav.samples[i + 1]);
    }
    const auto window = [&](const std::vector<float>& x, double from, double to) {
        return std::vector<float>(x.begin() + long(from * wav.rate), x.begin() + long(to * wav.rate));
    };
    const float start = Quillon::test::RmsDb(window(left, 0.0, 0.1));
    const float held = Quillon::test::RmsDb(window(left, 1.0, 1.4));
    EXPECT_GT(held, -40.0f);
    EXPECT_GT(held - start, 12.0f) << "a slow attack";
    EXPECT_GT(Quillon::test::RmsDb(window(side, 1.0, 1.4)), held - 20.0f) << "left and right differ";
}

// The example commands of the README's Rendering section: lines starting
// with the host's path, split into arguments ("..." quotes one).
std::vector<std::vector<std::string>> ReadmeExamples() {
    std::ifstream in(std::string(TZ_PRESET_DIR) + "/../README.md");
    std::vector<std::vector<std::string>> examples;
    bool rendering = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            rendering = line == "## Rendering";
        const std::string host = "    build/tools/tzhost/tzhost";
        if (!rendering || line.rfind(host, 0) != 0)
            continue;
        std::vector<std::string> args;
        std::string current;
        bool quoted = false, any = false;
        for (const char c : line.substr(host.size())) {
            if (c == '"') {
                quoted = !quoted;
                any = true;
            } else if (c == ' ' && !quoted) {
                if (any)
                    args.push_back(current);
                current.clear();
                any = false;
            } else {
                current.push_back(c);
                any = true;
            }
        }
        if (any)
            args.push_back(current);
        examples.push_back(args);
    }
    return examples;
}

// A type-0 MIDI file of three notes.
std::string SmallSong() {
    const std::string track = std::string("\x00\x90\x3C\x64\x83\x60\x80\x3C\x00\x00\x90\x40\x64\x83\x60\x80\x40\x00"
                                          "\x00\x90\x43\x64\x83\x60\x80\x43\x00\x00\xFF\x2F\x00",
                                          31);
    return std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xE0", 14) + "MTrk" + std::string("\x00\x00\x00", 3) +
           char(track.size()) + track;
}

TEST(Readme, EveryRenderingExampleMakesSound) {
    TempFolder folder;
    const auto examples = ReadmeExamples();
    ASSERT_GE(examples.size(), 3u);
    const std::string song = folder.Write("song.mid", SmallSong());
    const std::string notes = folder.Write("notes.txt", "0 1 60 100\n0.5 1 64 100\n");
    for (std::vector<std::string> args : examples) {
        std::string shown;
        for (std::string& a : args) {
            shown += a + " ";
            if (a == "song.mid")
                a = song;
            else if (a == "notes.txt")
                a = notes;
            else if (a.rfind("presets/", 0) == 0)
                a = std::string(TZ_PRESET_DIR) + "/" + a.substr(8);
        }
        SCOPED_TRACE(shown);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--out")
                args[i + 1] = folder / "example.wav";
        args.insert(args.end(), {"--json", "--quiet"});
        const HostRun run = RunTzhost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_GT(JsonNumber(run.out, "peak_dbfs"), -40.0) << run.out;
        EXPECT_EQ(run.out.find("\"silent\":true"), std::string::npos) << run.out;
    }
}

}  // namespace
