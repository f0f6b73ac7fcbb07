// tzhost's reporting and start-up options as users and scripts rely on them:
// the start from the init patch or the engine's silent defaults, the silent
// and clipped warnings with --strict, the paced --realtime render, --version,
// --list and --list --json, and text files that start with a byte-order mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::JsonNumber;
using Quillon::test::LinesWith;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;

constexpr int kExitStrict = 3;

struct WarningCase {
    const char* what;
    std::vector<std::string> args;
    bool silent;
    bool clipped;
    const char* warning;  // in standard error; null: no warning
};

// Without a preset the init patch sounds; --no-preset starts from the
// engine's silent defaults; a hot master clips. Each warning comes even with
// --quiet, the JSON summary carries both flags, and --strict turns either
// into exit code 3.
TEST(HostOptions, SilentAndClippedRendersWarnAndFailWithStrict) {
    TempFolder folder;
    const std::string notes = folder.Write("chord.txt", "0 0.3 48 100\n0 0.3 55 100\n0 0.3 64 100\n");
    const WarningCase cases[] = {
        {"init patch", {}, false, false, nullptr},
        {"engine defaults", {"--no-preset"}, true, false, "warning: the render is silent"},
        {"hot master", {"--set", "MasterVolume=1", "--set", "Synth1_Volume=1"}, false, true, "samples clipped"},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool strict : {false, true}) {
            std::vector<std::string> args = {"--notes", notes,     "--seconds", "0.5",
                                             "--json",  "--quiet", "--out",     folder / "render.wav"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (strict)
                args.push_back("--strict");
            const HostRun run = RunTzhost(args);
            const bool faulty = c.silent || c.clipped;
            EXPECT_EQ(run.exitCode, strict && faulty ? kExitStrict : 0) << run.err;
            EXPECT_NE(run.out.find(std::string("\"silent\":") + (c.silent ? "true" : "false")), std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find(std::string("\"clipped\":") + (c.clipped ? "true" : "false")), std::string::npos)
                << run.out;
            if (c.warning)
                EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
            else
                EXPECT_EQ(run.err, "");
        }
    }
}

// --realtime paces the render: one second of audio takes at least a second,
// and the render is the same length as an offline one.
TEST(HostOptions, RealtimeRendersAtTheAudiosPace) {
    TempFolder folder;
    const std::string notes = folder.Write("note.txt", "0 0.5 60 100\n");
    const HostRun paced =
        RunTzhost({"--notes", notes, "--seconds", "1", "--realtime", "--quiet", "--out", folder / "paced.wav"});
    ASSERT_EQ(paced.exitCode, 0) << paced.err;
    EXPECT_GE(paced.seconds, 0.95);
    const HostRun offline = RunTzhost({"--notes", notes, "--seconds", "1", "--quiet", "--out", folder / "plain.wav"});
    ASSERT_EQ(offline.exitCode, 0) << offline.err;
    EXPECT_EQ(Quillon::test::ReadFile(folder / "paced.wav").size(), Quillon::test::ReadFile(folder / "plain.wav").size());
}

TEST(HostOptions, VersionNamesTheHostAndTheLibrary) {
    const HostRun run = RunTzhost({"--version"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("tzhost ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("library: "), std::string::npos) << run.out;
}

// Every parameter with its id, name, kind and default, as text and as JSON;
// both agree on the count, and a file-path parameter says so.
TEST(HostOptions, ListShowsKindsAndDefaultsAsTextAndJson) {
    const HostRun text = RunTzhost({"--list"});
    const HostRun json = RunTzhost({"--list", "--json"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto volume = LinesWith(text.out, "\tMasterVolume\t");
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_NE(volume[0].find("\tnumber\tdefault "), std::string::npos) << volume[0];
    const auto path = LinesWith(text.out, "\tSynth1_Engine_WavetableFilePath\t");
    ASSERT_EQ(path.size(), 1u);
    EXPECT_NE(path[0].find("\tfile path"), std::string::npos) << path[0];

    EXPECT_EQ(json.out.rfind("{\"parameters\":[", 0), 0u);
    const auto entries = LinesWith(json.out, "{\"id\":");
    EXPECT_EQ(entries.size(), LinesWith(text.out, "\t").size());
    const auto jsonVolume = LinesWith(json.out, "\"name\":\"MasterVolume\"");
    ASSERT_EQ(jsonVolume.size(), 1u);
    const double value = JsonNumber(jsonVolume[0], "default");
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 1.0);
    EXPECT_NE(jsonVolume[0].find("\"kind\":\"number\""), std::string::npos);
}

// A byte-order mark at the start of a preset or a note list is skipped.
TEST(HostOptions, ByteOrderMarkIsSkipped) {
    TempFolder folder;
    const std::string bom = "\xEF\xBB\xBF";
    const HostRun run = RunTzhost({"--preset", folder.Write("bom.tzp", bom + "MasterVolume = 0.3\n"), "--notes",
                                   folder.Write("bom.txt", bom + "0 0.2 60 100\n"), "--print", "MasterVolume",
                                   "--quiet", "--out", folder / "bom.wav"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto printed = LinesWith(run.out, "\"name\":\"MasterVolume\"");
    ASSERT_EQ(printed.size(), 1u) << run.out;
    EXPECT_NEAR(JsonNumber(printed[0], "value"), 0.3, 1e-6);
}

}  // namespace
