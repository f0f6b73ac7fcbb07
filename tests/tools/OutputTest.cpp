// What tzhost writes, as users and scripts rely on it: the host buffer size
// does not change a render (beyond rounding), standard output carries the same
// file as a named output, and every shipped preset renders.
//
// The library renders a host buffer as whole blocks of its own (48 frames at
// 48 kHz) and a shorter block for the rest, so a host buffer that is not a
// multiple of the block moves the engine's block boundaries; the per-block
// control steps (oscillator increments, smoother ramps) then round
// differently. Such renders agree with the reference to within -70 dB of its
// peak; buffers that are whole multiples of the block render bit for bit the
// same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;

constexpr int kLibraryBlock = 48;                 // frames of the library's block at 48 kHz
constexpr const char* kReferenceFrames = "480";   // ten blocks
constexpr float kRoundingTolerance = 3.1623e-4f;  // -70 dB, relative to the peak

// A short render of the saw preset with one note held from the first frame to
// past the end, so that nothing depends on where the host's buffers start.
std::vector<std::string> SteadyRender(const std::string& out) {
    static const TempFolder notesFolder;
    static const std::string notes = notesFolder.Write("held.txt", "0 10 57 100\n");
    return {
        "--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--seconds", "0.3", "--quiet", "--out",
        out};
}

// Sample values, so that a zero's sign does not count.
std::vector<float> Samples(const std::string& path) {
    const auto wav = Quillon::test::ParseWav(ReadFile(path));
    EXPECT_TRUE(wav.ok) << wav.error;
    return wav.samples;
}

void ExpectSameRenderWithHostBuffers(const std::vector<const char*>& sizes) {
    TempFolder folder;
    auto referenceArgs = SteadyRender(folder / "reference.wav");
    referenceArgs.push_back("--frames");
    referenceArgs.push_back(kReferenceFrames);
    const HostRun reference = RunTzhost(referenceArgs);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<float> expected = Samples(folder / "reference.wav");
    EXPECT_EQ(expected.size(), 2u * 14400u);  // 0.3 s of stereo at 48 kHz
    float peak = 0.0f;
    for (const float x : expected)
        peak = std::max(peak, std::abs(x));
    EXPECT_GT(peak, 0.01f) << "the saw sounds";
    for (const char* frames : sizes) {
        SCOPED_TRACE(frames);
        auto args = SteadyRender(folder / "split.wav");
        args.push_back("--frames");
        args.push_back(frames);
        const HostRun run = RunTzhost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<float> split = Samples(folder / "split.wav");
        ASSERT_EQ(split.size(), expected.size());
        if (std::stoi(frames) % kLibraryBlock == 0) {
            EXPECT_TRUE(split == expected);
            continue;
        }
        float difference = 0.0f;
        for (size_t i = 0; i < split.size(); ++i)
            difference = std::max(difference, std::abs(split[i] - expected[i]));
        EXPECT_LE(difference, kRoundingTolerance * peak);
    }
}

// Buffers below, at and above the library's block (48 frames at 48 kHz), up to
// the largest, in whole groups of 4 frames; multiples of the block among them.
TEST(Output, HostBufferSizeDoesNotChangeTheFile) {
    ExpectSameRenderWithHostBuffers({"4", "48", "96", "100", "4096", "4800", "8192"});
}

TEST(Output, OddHostBufferSizesDoNotChangeTheFile) { ExpectSameRenderWithHostBuffers({"1", "3", "7", "333"}); }

TEST(Output, StandardOutputCarriesTheSameFile) {
    TempFolder folder;
    const HostRun toFile = RunTzhost(SteadyRender(folder / "file.wav"));
    const HostRun toStdout = RunTzhost(SteadyRender("-"));
    ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_TRUE(toStdout.out == ReadFile(folder / "file.wav"));
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"file.wav"});
}

TEST(Output, EveryShippedPresetRenders) {
    TempFolder folder;
    const std::string notes = folder.Write("notes.txt", "0 0.5 60 100\n0.25 0.5 64 90\n");
    int presets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TZ_PRESET_DIR)) {
        if (entry.path().extension() != ".tzp")
            continue;
        ++presets;
        SCOPED_TRACE(entry.path().string());
        const HostRun run = RunTzhost(
            {"--preset", entry.path().string(), "--notes", notes, "--json", "--quiet", "--out", folder / "preset.wav"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto wav = Quillon::test::ParseWav(ReadFile(folder / "preset.wav"));
        ASSERT_TRUE(wav.ok) << wav.error;
        EXPECT_EQ(wav.Frames(), 132000u);  // the last note ends at 0.75 s, then the 2 s tail, at 48 kHz
        for (const float x : wav.samples)
            ASSERT_TRUE(std::isfinite(x));
    }
    EXPECT_GE(presets, 3) << "the demo patch, the saw and the pad";
}

// Output targets that must not hang, lose a file or change what the user
// set up: a FIFO nobody reads ends with the signal that interrupts the wait;
// a read-only file is refused and kept; a symbolic link is written through;
// an existing file keeps its permissions.
struct OutputCase {
    const char* what;
    std::vector<std::string> wrapper;  // runs tzhost (a signal after a while)
    int exitCode;
    const char* mentions;  // in the last line of standard error; null: none
};

TEST(Output, FifoWithoutAReaderEndsWithTheSignal) {
    const OutputCase cases[] = {
        {"SIGINT", {"/usr/bin/timeout", "--preserve-status", "-s", "INT", "2"}, 130, "waiting for a reader"},
        {"SIGTERM", {"/usr/bin/timeout", "--preserve-status", "-s", "TERM", "1"}, 130, "waiting for a reader"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
        const HostRun run = RunTzhost({"--seconds", "0.1", "--out", folder / "fifo"}, 0, c.wrapper);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const auto lines = run.ErrLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.mentions), std::string::npos) << run.err;
        EXPECT_NE(lines.back().find("nothing written"), std::string::npos) << run.err;
        EXPECT_LT(run.seconds, 20.0);
        EXPECT_EQ(folder.Entries(), std::vector<std::string>{"fifo"});
    }
}

TEST(Output, ReadOnlyFileIsRefusedAndKept) {
    TempFolder folder;
    const std::string target = folder.Write("kept.wav", "an older render");
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    const HostRun run = RunTzhost({"--seconds", "0.1", "--quiet", "--out", target});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("'" + target + "' is read-only"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(target), "an older render");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"kept.wav"});
}

TEST(Output, SymbolicLinkIsWrittenThroughAndPermissionsKept) {
    TempFolder folder;
    ::mkdir((folder / "renders").c_str(), 0700);
    const std::string target = folder.Write("renders/take.wav", "an older render");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("renders/take.wav", (folder / "latest.wav").c_str()), 0);
    const HostRun run = RunTzhost({"--seconds", "0.1", "--quiet", "--out", folder / "latest.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "latest.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    const auto wav = Quillon::test::ParseWav(ReadFile(target));
    EXPECT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.Frames(), 4800u);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file keeps its permissions";
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"latest.wav", "renders"}));
}

// 24-bit PCM holds the same render as float to within its step.
TEST(Output, Pcm24HoldsTheFloatRender) {
    TempFolder folder;
    auto floatArgs = SteadyRender(folder / "float.wav");
    auto pcmArgs = SteadyRender(folder / "pcm24.wav");
    pcmArgs.push_back("--pcm24");
    ASSERT_EQ(RunTzhost(floatArgs).exitCode, 0);
    const HostRun run = RunTzhost(pcmArgs);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pcm = Quillon::test::ParseWav(ReadFile(folder / "pcm24.wav"));
    ASSERT_TRUE(pcm.ok) << pcm.error;
    EXPECT_EQ(pcm.bits, 24);
    const std::vector<float> reference = Samples(folder / "float.wav");
    ASSERT_EQ(pcm.samples.size(), reference.size());
    float difference = 0.0f;
    for (size_t i = 0; i < reference.size(); ++i)
        difference = std::max(difference, std::abs(pcm.samples[i] - reference[i]));
    EXPECT_LE(difference, 1.0f / 8388607.0f);
}

}  // namespace
