// Inputs tzhost must refuse: each refusal exits non-zero with one line on
// standard error that names the problem, comes within a second, and leaves
// the folder as it was (no partial output, an older output file untouched).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;

// A refusal comes before any rendering: a fraction of a second on an idle
// machine (mostly loading the engine). The bounds leave room for a machine
// busy with other tests, and for a sanitized host several times slower, while
// still failing a refusal that renders first.
#ifdef __SANITIZE_ADDRESS__
constexpr double kRefusalSeconds = 10.0;
#else
constexpr double kRefusalSeconds = 3.0;
#endif
// Expected where the trouble lies in a file, a path or the combination of options, as opposed to
// kExitUsage, where one option or its value is refused by itself.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Written to out.wav before each test and compared after each case, so any overwriting or
// truncation shows.
const std::string kOldOutput = "an older render";

// A MIDI file with a damaged first track: a data byte where an event must
// start, then a meta event whose length runs past the end of the file (the
// MIDI file library alone reads past its buffer on it, or stops with a failed
// assertion).
constexpr const char* kBrokenMidi =
    "4d546864000000060001000201e04d54726b0000001300ff510307a12087405c51030f424000ff2fda4d54726b00e8001c00903c6483"
    "60803c0083609040648170e00060817080400000ee2f00";

// One track: note 60 on at 0, off 480 ticks later, end of track.
const std::string kOneNoteTrack = "4d54726b0000000d00903c648360803c0000ff2f00";

// Takes two digits per byte, so "3c" gives the single byte 0x3c; a digit left over at the end is
// dropped. Bytes of 0 are kept, since push_back does not treat them as an end.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// One command line and the refusal expected from it. ExpectRefusals turns it into a run of the
// host and checks the exit code, the message and the folder.
struct BadInput {
    const char* what;
    // A function instead of a fixed list, because the folder's path is known only at run time. It
    // may also create the input file it names, as the note list cases do.
    std::function<std::vector<std::string>(const TempFolder&)> args;
    int exitCode;
    // Each must occur somewhere in the line; their order does not matter.
    std::vector<std::string> mentions;  // substrings of the one line ("%" stands for the folder)
    // Handed to RunTzhost in bytes. It comes last with a default, so that cases without a limit
    // can leave it out.
    uint64_t fileSizeLimit = 0;
};

class BadInputs : public ::testing::Test {
protected:
    // Runs before each test on a new fixture, so the two tests do not share a folder. A fatal
    // failure in here makes GoogleTest skip the test body.
    void SetUp() override {
        ASSERT_FALSE(folder.Path().empty());
        folder.Write("out.wav", kOldOutput);
        folder.Write("empty.mid", "");
        folder.Write("text.mid", "this is a note to self, not music\n");
        folder.Write("broken.mid", FromHex(kBrokenMidi));
        folder.Write("notes.txt", "0 1 60 100\n");
        // A header that announces two tracks, and nothing after it.
        folder.Write("header-only.mid", FromHex("4d546864000000060001000201e0"));
        // A header with a division of 0, then one track with a note.
        folder.Write("division0.mid", FromHex("4d54686400000006000000010000" + kOneNoteTrack));
        // A track of controllers and a tempo, but no note.
        folder.Write("no-notes.mid", FromHex("4d546864000000060000000101e0"
                                             "4d54726b0000000f00b0074000ff510307a12000ff2f00"));
        folder.Write("unknown-set.txt", "0 1 60 100\n0.5 set No_Such_Knob 0.5\n");
        folder.Write("path-set.txt", "0 1 60 100\n0.5 set Synth1_Engine_WavetableFilePath 0.5\n");
        folder.Write("late.txt", "0 1 60 100\n7200 1 62 100\n");
        folder.Write("bad.tzp", "# a preset\nMasterVolume = 0.5\nPolyphony = loud\n");
        folder.Write("unknown.tzp", "MasterVolume = 0.5\nNo_Such_Knob = 0.5\n");
        folder.Write("nothing.sfz", "just some words, no region\n");
        // Names the instrument without a folder, while the expected message shows it inside the
        // preset's folder.
        folder.Write("mic.tzp", "MultiSample1_Mic1_FilePath = \"nothing.sfz\"\n");
        ::mkdir((folder / "dir").c_str(), 0700);
        // Nothing ever opens the writing end, so a host that opened it for reading in the ordinary
        // way would wait instead of refusing.
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    }

    TempFolder folder;
};

// 5 + 300 + 4 = 309 characters, over the 256 bytes that the message names. The file need not
// exist, since the length alone is to be refused.
const std::string kLongPath = "/tmp/" + std::string(300, 'x') + ".wav";

// All of these run one after another in the same folder, so a case must not alter a file that a
// later one uses.
const BadInput kBadInputs[] = {
    {"missing MIDI file",
     [](const TempFolder& f) {
         // SetUp never creates gone.mid.
         return std::vector<std::string>{"--midi", f / "gone.mid"};
     },
     kExitFailure,
     {"--midi", "%/gone.mid", "No such file"}},
    {"folder as note list",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f / "dir"};
     },
     kExitFailure,
     {"--notes", "%/dir", "is a folder"}},
    {"FIFO as preset",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--preset", f / "fifo"};
     },
     kExitFailure,
     {"--preset", "%/fifo", "FIFO"}},
    {"FIFO as MIDI file",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "fifo"};
     },
     kExitFailure,
     {"%/fifo", "not a regular file"}},
    {"empty MIDI file",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "empty.mid"};
     },
     kExitFailure,
     {"%/empty.mid", "empty"}},
    {"text as MIDI file",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "text.mid"};
     },
     kExitFailure,
     {"%/text.mid", "not a MIDI file"}},
    {"MIDI file with a damaged track",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "broken.mid"};
     },
     kExitFailure,
     {"%/broken.mid", "not a MIDI file that can be read", "track 1"}},
    {"MIDI file whose tracks never follow",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "header-only.mid"};
     },
     kExitFailure,
     {"%/header-only.mid", "announces 2 tracks but none follows"}},
    {"MIDI file with division 0",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "division0.mid"};
     },
     kExitFailure,
     {"%/division0.mid", "division of 0"}},
    {"MIDI file without notes",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--midi", f / "no-notes.mid"};
     },
     kExitFailure,
     {"%/no-notes.mid", "holds no notes"}},
    {"note list: unknown parameter on a set line",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f / "unknown-set.txt"};
     },
     kExitFailure,
     {"%/unknown-set.txt:2: ", "unknown parameter 'No_Such_Knob'"}},
    {"note list: a file path on a set line",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f / "path-set.txt"};
     },
     kExitFailure,
     {"%/path-set.txt:2: ", "Synth1_Engine_WavetableFilePath", "takes bytes"}},
    {"no bound on the length",
     [](const TempFolder&) {
         // Zero must be refused and not taken to mean "unlimited".
         return std::vector<std::string>{"--max-seconds", "0"};
     },
     kExitUsage,
     {"--max-seconds: expected a length above 0 s"}},
    {"bad preset line",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--preset", f / "bad.tzp"};
     },
     kExitFailure,
     {"%/bad.tzp:3: ", "loud"}},
    {"unknown parameter in a preset",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--preset", f / "unknown.tzp"};
     },
     kExitFailure,
     {"%/unknown.tzp:2: ", "unknown parameter 'No_Such_Knob'"}},
    {"unknown parameter set",
     [](const TempFolder&) {
         return std::vector<std::string>{"--set", "No_Such_Knob=0.5"};
     },
     kExitUsage,
     {"unknown parameter 'No_Such_Knob'"}},
    {"unknown parameter printed",
     [](const TempFolder&) {
         return std::vector<std::string>{"--print", "No_Such_Knob"};
     },
     kExitUsage,
     {"--print", "unknown parameter 'No_Such_Knob'"}},
    {"value out of range",
     [](const TempFolder&) {
         return std::vector<std::string>{"--set", "MasterVolume=1.5"};
     },
     kExitUsage,
     {"MasterVolume", "0 to 1"}},
    {"rate below the engine's",
     [](const TempFolder&) {
         return std::vector<std::string>{"--rate", "22050"};
     },
     kExitUsage,
     {"--rate 22050", "44100 to 384000 Hz"}},
    {"rate above the engine's",
     [](const TempFolder&) {
         return std::vector<std::string>{"--rate", "768000"};
     },
     kExitUsage,
     {"--rate 768000", "44100 to 384000 Hz"}},
    {"host buffer too large",
     [](const TempFolder&) {
         // One above the largest accepted size, so an off-by-one in the limit would show.
         return std::vector<std::string>{"--frames", "8193"};
     },
     kExitUsage,
     {"--frames", "8192"}},
    {"note past --max-seconds",
     [](const TempFolder& f) {
         // No --max-seconds is given, so the start at 7200 s is measured against the host's
         // default bound.
         return std::vector<std::string>{"--notes", f / "late.txt"};
     },
     kExitFailure,
     {"%/late.txt:2", "key 62", "--max-seconds"}},
    {"length past the WAV limit",
     [](const TempFolder&) {
         // Each value is fine by itself; together they ask for 1,152,000,000 frames. At 8 bytes a
         // frame, the 1398.101 s in the message come to 4,294,966,272 bytes, just under 2^32.
         return std::vector<std::string>{"--rate", "384000", "--seconds", "3000"};
     },
     kExitFailure,
     {"--seconds", "at most 1398.101 s at 384000 Hz"}},
    {"file path too long",
     [](const TempFolder&) {
         return std::vector<std::string>{"--blob", "Synth1_Engine_SampleFilePath1=" + kLongPath};
     },
     kExitFailure,
     {"Synth1_Engine_SampleFilePath1", "at most 256 bytes for a sample path"}},
    {"sample path to a folder",
     [](const TempFolder& f) {
         // The / binds tighter than the +, so the folder and "dir" are joined before the
         // parameter's name is put in front.
         return std::vector<std::string>{"--blob", "Synth1_Engine_WavetableFilePath=" + f / "dir"};
     },
     kExitFailure,
     {"Synth1_Engine_WavetableFilePath", "%/dir", "is a folder"}},
    {"instrument that loads nothing",
     [](const TempFolder& f) {
         // The fault is one step removed: the preset itself can be read, but the instrument it
         // names holds no region.
         return std::vector<std::string>{"--preset", f / "mic.tzp"};
     },
     kExitFailure,
     {"MultiSample1_Mic1_FilePath", "%/nothing.sfz", "failed to load"}},
    {"unknown option",
     [](const TempFolder&) {
         return std::vector<std::string>{"--loudness", "11"};
     },
     kExitUsage,
     {"unknown option '--loudness'", "see --help"}},
    {"output in a missing folder",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--out", f / "no/such/out.wav"};
     },
     kExitFailure,
     {"%/no/such/out.wav", "No such file"}},
    {"output is a folder",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--out", f / "dir"};
     },
     kExitFailure,
     {"%/dir", "folder"}},
    {"full disk",
     [](const TempFolder&) {
         // On Linux this device can be opened, but every write to it fails for lack of space, so
         // the error shows up only once data is written.
         return std::vector<std::string>{"--out", "/dev/full"};
     },
     kExitFailure,
     {"/dev/full", "No space left on device"}},
    {"file-size limit reached while writing",
     [](const TempFolder& f) {
         // The limit is 262144 bytes. Two seconds at 44100 Hz, the lowest rate accepted, are 88200
         // frames, which pass it from 3 bytes a frame on. Part of the file may already be written
         // by then, and big.wav must still be gone afterwards.
         return std::vector<std::string>{"--out", f / "big.wav", "--seconds", "2"};
     },
     kExitFailure,
     {"%/big.wav", "File too large"},
     256 * 1024},
};

// A note list with one fault: each names its line, the field and its value.
const BadInput kBadNoteLists[] = {
    {"note list: negative start",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f.Write("bad-start.txt", "-1 1 60 100\n")};
     },
     kExitFailure,
     {"%/bad-start.txt:1: ", "start '-1' is not a time in seconds"}},
    {"note list: zero length",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f.Write("bad-length.txt", "0 0 60 100\n")};
     },
     kExitFailure,
     {"%/bad-length.txt:1: ", "length '0' is not a length in seconds above 0"}},
    {"note list: key out of range",
     [](const TempFolder& f) {
         // 128 is the first value past the top key. The valid line before it shows that the line
         // number is really counted.
         return std::vector<std::string>{"--notes", f.Write("bad-key.txt", "0 1 60 100\n1 1 128 100\n")};
     },
     kExitFailure,
     {"%/bad-key.txt:2: ", "key '128' is not a MIDI key 0-127"}},
    {"note list: velocity 0",
     [](const TempFolder& f) {
         // In MIDI a note-on with velocity 0 means note off, so it cannot start a note.
         return std::vector<std::string>{"--notes", f.Write("bad-velocity.txt", "0 1 60 0\n")};
     },
     kExitFailure,
     {"%/bad-velocity.txt:1: ", "velocity '0' is not a velocity 1-127"}},
    {"note list: channel 17",
     [](const TempFolder& f) {
         // The channel is an optional fifth field, left out in the other lists; 17 is one past the
         // last channel.
         return std::vector<std::string>{"--notes", f.Write("bad-channel.txt", "0 1 60 100 17\n")};
     },
     kExitFailure,
     {"%/bad-channel.txt:1: ", "channel '17' is not a channel 1-16"}},
    {"note list: missing velocity",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f.Write("short.txt", "0 1 60\n")};
     },
     kExitFailure,
     {"%/short.txt:1: ", "missing velocity"}},
    {"note list: a field too many",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f.Write("long.txt", "0 1 60 100 1 loud\n")};
     },
     kExitFailure,
     {"%/long.txt:1: ", "unexpected 'loud' after the channel"}},
    {"note list: set value out of range",
     [](const TempFolder& f) {
         return std::vector<std::string>{"--notes", f.Write("bad-set.txt", "0 1 60 100\n0.5 set MasterVolume 1.5\n")};
     },
     kExitFailure,
     {"%/bad-set.txt:2: ", "value of MasterVolume", "outside the normalised range"}},
};

// Replaces only the first "%", so a "%" within the folder's own path is left alone. With the
// folder /tmp/t, "%/dir" becomes "/tmp/t/dir"; text without the sign comes back unchanged.
std::string Expand(const std::string& text, const TempFolder& f) {
    std::string s = text;
    if (const size_t at = s.find('%'); at != std::string::npos)
        s.replace(at, 1, f.Path());
    return s;
}

void ExpectRefusals(const TempFolder& folder, const BadInput* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const BadInput& c = cases[i];
        SCOPED_TRACE(c.what);
        // Must come before the folder is listed: building the arguments may write the input file,
        // which would otherwise count as a change made by the host.
        std::vector<std::string> args = c.args(folder);
        // Cases without an output of their own are pointed at the older render, so a host that
        // wrongly went on to render would overwrite it and fail the last check.
        if (std::find(args.begin(), args.end(), "--out") == args.end()) {
            args.push_back("--out");
            args.push_back(folder / "out.wav");
        }
        const auto before = folder.Entries();
        HostRun run = RunTzhost(args, c.fileSizeLimit);
        // The second run replaces the first entirely, and its time and messages are the ones
        // checked. The folder listing still dates from before both runs, so leftovers of either
        // are noticed.
        if (run.seconds >= kRefusalSeconds)
            run = RunTzhost(args, c.fileSizeLimit);  // measured again: the machine may be busy with other work
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const auto lines = run.ErrLines();
        // Fatal, because lines[0] is read next. A failure here leaves the function and skips the
        // remaining cases of the table.
        ASSERT_EQ(lines.size(), 1u) << run.err;
        // Searching backwards from position 0 can only match at the start, so this checks for a
        // prefix.
        EXPECT_EQ(lines[0].rfind("tzhost: ", 0), 0u) << lines[0];
        for (const std::string& m : c.mentions)
            EXPECT_NE(lines[0].find(Expand(m, folder)), std::string::npos)
                << "missing '" << Expand(m, folder) << "' in: " << lines[0];
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_LT(run.seconds, kRefusalSeconds);
        EXPECT_EQ(folder.Entries(), before) << "the folder changed";
        // Compares the contents, so that a file rewritten under its old name is caught whatever
        // the listing shows. It applies also to cases that write elsewhere.
        EXPECT_EQ(Quillon::test::ReadFile(folder / "out.wav"), kOldOutput);
    }
}

TEST_F(BadInputs, EachIsRefusedWithOneLineQuicklyAndLeavesNoFile) {
    ExpectRefusals(folder, kBadInputs, std::size(kBadInputs));
}

// Kept apart from the other table so that a fatal failure there does not stop these cases from
// running.
TEST_F(BadInputs, NoteListFaultsNameTheLineTheFieldAndItsValue) {
    ExpectRefusals(folder, kBadNoteLists, std::size(kBadNoteLists));
}

}  // namespace
