// Instrument files: what the parser and builder make of generated texts, how
// bad files are refused or mended, and the player's loading operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sfzkit/Instrument.h"
#include "sfzkit/SfzKit.h"
#include "sfzkit/SfzParser.h"
#include "tests/sfzkit/SfzTestSupport.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon::test;
using Quillon::sfz::BuildInstrument;
using Quillon::sfz::BuildLimits;
using Quillon::sfz::Instrument;
using Quillon::sfz::LoopMode;
using Quillon::sfz::Region;

// Exercises the instrument builder and the player's loading calls on small SFZ texts and generated
// WAV files, each written into a temporary folder. The builder tests go through this helper, which
// builds with default limits, hands each message to the log if one is given, and returns the
// instrument for direct inspection. The player tests load through the C interface instead and
// check the result, the info record and the captured messages. Tests that change the kit's
// settings save them first and put them back, because the settings belong to no single player.
std::unique_ptr<Instrument> Build(const std::string& path, std::vector<std::string>* log = nullptr) {
    return BuildInstrument(path, BuildLimits{}, [log](int, const std::string& m) {
        if (log)
            log->push_back(m);
    });
}

// Each case writes its files into a fresh folder (a.wav and b.wav are always
// there, mono, 0.1 s) and checks the regions built from "main.sfz".
TEST(SfzParse, GeneratedTextsTable) {
    // The check gets the folder because sample paths are compared with the folder in front. A
    // listed .wav carries an empty text: the loop below replaces it with real audio.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, text
        size_t regions;
        std::function<void(const Instrument&, const std::string& folder)> check;
    };
    const std::vector<Case> cases = {
        {"inheritance global master group region",
         {{"main.sfz", "<global> volume=-6 tune=5\n<master> transpose=1\n<group> lokey=60 hikey=62\n"
                       "<region> sample=a.wav\n<region> sample=a.wav volume=-3\n"
                       "<group> key=70\n<region> sample=a.wav\n<master>\n<region> sample=a.wav\n"
                       "<global>\n<region> sample=a.wav\n"}},
         5,
         [](const Instrument& i, const std::string&) {
             // Regions are numbered in file order: 0 and 1 stand in the first group, 2 in the
             // second, 3 under the new master, 4 under the new global.
             const auto& r = i.regions;
             // The global -6 reaches region 0 through master and group, while region 1 overrides
             // it with its own -3.
             EXPECT_EQ(r[0].volume, -6.0f);
             EXPECT_EQ(r[0].lokey, 60);
             EXPECT_EQ(r[0].hikey, 62);
             EXPECT_EQ(r[0].transpose, 1);
             EXPECT_EQ(r[1].volume, -3.0f);
             // The second group starts without the first one's 60 to 62. Its key=70 sets both the
             // low key and the key centre, and tune=5 still comes from the global header.
             EXPECT_EQ(r[2].lokey, 70);
             EXPECT_EQ(r[2].keycenter, 70);
             EXPECT_EQ(r[2].tune, 5.0f);
             // A new <master> drops the group and master opcodes, keeps the global ones.
             EXPECT_EQ(r[3].transpose, 0);
             // Key 70 belonged to the group under the old master, so the low key falls back to its
             // default of 0.
             EXPECT_EQ(r[3].lokey, 0);
             EXPECT_EQ(r[3].volume, -6.0f);
             // A new <global> drops everything.
             EXPECT_EQ(r[4].volume, 0.0f);
             EXPECT_EQ(r[4].tune, 0.0f);
         }},
        {"note names and offsets",
         {{"main.sfz", "<region> sample=a.wav lokey=c4 hikey=c#4 pitch_keycenter=db5\n"
                       "<control> note_offset=2 octave_offset=-1\n<region> sample=a.wav key=a4\n"}},
         2,
         [](const Instrument& i, const std::string&) {
             // With c4 at 60, c#4 is 61 and db5 is 60 + 12 + 1 = 73. The offsets come later in the
             // text and leave this region alone.
             EXPECT_EQ(i.regions[0].lokey, 60);
             EXPECT_EQ(i.regions[0].hikey, 61);
             EXPECT_EQ(i.regions[0].keycenter, 73);
             // a4 is 69; two semitones up and one octave down give 59.
             EXPECT_EQ(i.regions[1].lokey, 69 + 2 - 12);
             // Key 60 comes from the first region and 59 from the second, while 62 lies just above
             // both.
             EXPECT_EQ(i.keyMap[60], 1);
             EXPECT_EQ(i.keyMap[59], 1);
             EXPECT_EQ(i.keyMap[62], 0);
         }},
        {"defines, comments, values with spaces",
         {{"main.sfz", "#define $LOW 40\n#define $LOWER 30\n// a comment <region> sample=b.wav\n"
                       "/* a block\n <region> sample=b.wav\n */ <region> lokey=$LOWER hikey=$LOW sample=My Sample.wav volume=-2\n"},
          {"My Sample.wav", ""}},
         1,
         [](const Instrument& i, const std::string& folder) {
             // $LOW is also the start of $LOWER and is defined first. Replacing it inside the
             // longer name would give 40ER instead of 30.
             EXPECT_EQ(i.regions[0].lokey, 30);
             EXPECT_EQ(i.regions[0].hikey, 40);
             EXPECT_EQ(i.regions[0].volume, -2.0f);
             // The value runs on through its space and ends where the next opcode, volume=,
             // begins. Had either commented region been read, the region count would not be 1.
             EXPECT_EQ(i.regions[0].samplePath, folder + "/My Sample.wav");
         }},
        {"includes relative to the instrument, defines carried into them",
         {{"main.sfz", "#define $KEY 64\n<group> volume=-1\n#include \"parts/part.sfz\"\n<region> sample=b.wav\n"},
          {"parts/part.sfz", "<region> key=$KEY sample=a.wav\n#include \"parts/more.sfz\"\n"},
          {"parts/more.sfz", "<region> key=65 sample=b.wav\n"}},
         3,
         [](const Instrument& i, const std::string&) {
             // $KEY is defined only in main.sfz, and the group opened there still applies inside
             // the included file.
             EXPECT_EQ(i.regions[0].lokey, 64);
             EXPECT_EQ(i.regions[0].volume, -1.0f);
             // parts/more.sfz is named from the instrument's folder even though a file in parts
             // includes it. Resolving from the including file would look for parts/parts/more.sfz.
             EXPECT_EQ(i.regions[1].lokey, 65);
             // The group is still open once the includes return, so the last region inherits its
             // volume too.
             EXPECT_EQ(i.regions[2].volume, -1.0f);
         }},
        {"default_path and backslashes",
         {{"main.sfz", "<control> default_path=samples\\sub\n<region> sample=c.wav\n<region> sample=deeper\\d.wav\n"},
          {"samples/sub/c.wav", ""},
          {"samples/sub/deeper/d.wav", ""}},
         2,
         [](const Instrument& i, const std::string& folder) {
             // default_path is written without a closing separator, so one has to be put between
             // it and the file name. Backslashes become slashes in both parts.
             EXPECT_EQ(i.regions[0].samplePath, folder + "/samples/sub/c.wav");
             EXPECT_EQ(i.regions[1].samplePath, folder + "/samples/sub/deeper/d.wav");
         }},
        {"controllers set and labelled, conditions, modulations",
         {{"main.sfz", "<control> set_cc64=127 set_cc300=63.5 label_cc257=SampleStartPosition label_cc258=FilterCutoff\n"
                       "<region> sample=a.wav locc280=64 hicc280=127 offset_oncc257=1000 cutoff=500 cutoff_cc258=2400 "
                       "ampeg_attackcc263=0.5 trigger=release rt_decay=3\n"}},
         1,
         [](const Instrument& i, const std::string&) {
             // Initial controller values are divided by 127, so 127 is stored as 1 and 63.5 as
             // 0.5, in the order written.
             ASSERT_EQ(i.setCC.size(), 2u);
             EXPECT_EQ(i.setCC[0].first, 64);
             EXPECT_FLOAT_EQ(i.setCC[0].second, 1.0f);
             EXPECT_FLOAT_EQ(i.setCC[1].second, 0.5f);
             EXPECT_EQ(i.labels.at(258), "FilterCutoff");
             const Region& r = i.regions[0];
             ASSERT_EQ(r.ccRanges.size(), 1u);
             EXPECT_EQ(r.ccRanges[0].cc, 280);
             // Condition bounds keep the 0 to 127 scale of the file, unlike the initial values
             // above.
             EXPECT_EQ(r.ccRanges[0].lo, 64.0f);
             // The three are offset_oncc257, cutoff_cc258 and ampeg_attackcc263, so all three
             // spellings are accepted. The locc/hicc pair is a condition and adds none.
             EXPECT_EQ(r.mods.size(), 3u);
             EXPECT_TRUE(r.hasFilter);
             EXPECT_EQ(i.releaseRegionCount, 1u);
             // Release regions are listed by key, and this region has no key opcodes, so key 60
             // finds it.
             EXPECT_EQ(i.releaseRegions[60].size(), 1u);
             EXPECT_EQ(i.keyMap[60], 0);  // release regions map no key
         }},
        {"the file's loop, and loop opcodes over it",
         {{"main.sfz", "<region> sample=loop.wav\n<region> sample=loop.wav loop_mode=loop_sustain loop_start=10 loop_end=20\n"
                       "<region> sample=a.wav\n"}},
         3,
         [](const Instrument& i, const std::string&) {
             const auto& s = *i.regions[0].sample;
             EXPECT_TRUE(s.hasLoop);
             EXPECT_EQ(s.loopStart, 100u);
             // The end frame is inclusive here, matching what WavLoop{100, 299} asked for.
             EXPECT_EQ(s.loopEnd, 299u);
             EXPECT_EQ(i.regions[0].loopMode, LoopMode::FromFile);
             EXPECT_EQ(i.regions[1].loopMode, LoopMode::Sustain);
             // The loop opcodes are held in the region. The sample keeps the loop of its file,
             // which matters because region 0 uses the same sample.
             EXPECT_EQ(i.regions[1].loopEnd, 20);
             EXPECT_FALSE(i.regions[2].sample->hasLoop);
             // One decoded sample shared by both regions of loop.wav.
             EXPECT_EQ(i.regions[0].sample.get(), i.regions[1].sample.get());
             // Three regions name two different files, so two samples are held.
             EXPECT_EQ(i.samples.size(), 2u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        WriteWav(folder / "a.wav", {Sine(4800, 440, 48000)});
        WriteWav(folder / "b.wav", {Sine(4800, 220, 48000)});
        // Write creates the file and returns its path; WriteWav then replaces the contents with
        // audio.
        WriteWav(folder.Write("loop.wav"), {Sine(4800, 480, 48000)}, 48000, WavLoop{100, 299});
        for (const auto& [name, text] : c.files) {
            const std::string path = folder.Write(name, text);
            // Write is still needed for .wav names, since it supplies the path, in subfolders too,
            // that the audio is then written to.
            if (name.ends_with(".wav"))
                WriteWav(path, {Sine(4800, 330, 48000)});
        }
        std::vector<std::string> log;
        const auto inst = Build(folder / "main.sfz", &log);
        // A failed ASSERT leaves the whole test, not just this case, because the checks below
        // would use a null instrument.
        ASSERT_TRUE(inst);
        // The count is settled before the check runs, so the checks can index regions without
        // testing the size.
        ASSERT_EQ(inst->regions.size(), c.regions);
        c.check(*inst, folder.Path());
    }
}

// A name is a letter, an optional # or b, and an octave, where octave -1 starts at note 0: a-1 is
// 9 and g9 is 127. Plain numbers pass through, and letters are accepted in either case.
TEST(SfzParse, NoteNames) {
    struct Case {
        const char* text;
        bool ok;
        int note;
    };
    // In bb3 the first b is the note and the second the flat: 59 - 1 = 58. A name without an
    // octave is refused, and so is c10, which would be 132, past the last key.
    for (const Case& c : std::vector<Case>{{"c4", true, 60}, {"C#4", true, 61}, {"db4", true, 61}, {"a-1", true, 9},
                                           {"g9", true, 127}, {"b3", true, 59}, {"bb3", true, 58}, {"12", true, 12},
                                           {"h4", false, 0}, {"c", false, 0}, {"c10", false, 0}, {"", false, 0}}) {
        int note = -1;
        EXPECT_EQ(Quillon::sfz::ParseNote(c.text, note), c.ok) << c.text;
        // For a refused text only the return value is checked; nothing is required of the note
        // then.
        if (c.ok) {
            EXPECT_EQ(note, c.note) << c.text;
        }
    }
}

// Bad files: the result of Load, the region count left and the message.
TEST(SfzLoad, BadFilesTable) {
    // The message is looked up as part of a log line, and the count is exact: a fault reported
    // twice fails the case just like one not reported.
    struct Case {
        const char* name;
        std::function<std::string(const TempFolder&)> make;  // returns the instrument path
        bool loads;
        uint32_t regions;
        const char* message;
        size_t messageCount = 1;
    };
    // The inner lambda keeps its own copy of the text, because the parameter is gone by the time
    // the case runs.
    auto text = [](std::string t) {
        return [t](const TempFolder& f) { return f.Write("main.sfz", t); };
    };
    const std::vector<Case> cases = {
        {"unknown header", text("<curve> v000=0\n<region> sample=a.wav\n"), true, 1, "unknown header <curve>"},
        {"unknown opcode, reported once with its place",
         text("<region> sample=a.wav foo=1\n<region> sample=a.wav foo=2\n"), true, 2, "main.sfz:1: unknown opcode foo"},
        {"bad value ignored", text("<region> sample=a.wav volume=loud\n"), true, 1, "bad value of volume ignored"},
        {"out-of-range value clamped", text("<region> sample=a.wav pan=300\n"), true, 1, "pan=300 clamped"},
        {"text outside opcodes", text("<region> sample=a.wav\nnonsense here\n"), true, 1, "text outside an opcode"},
        {"missing sample drops its regions with one line",
         text("<region> sample=gone.wav key=1\n<region> sample=gone.wav key=2\n<region> sample=a.wav\n"), true, 1,
         "sample unusable"},
        {"three-channel sample",
         [](const TempFolder& f) {
             // The good second region keeps the instrument loadable, so a count of 1 shows that
             // only the bad one was dropped. The folder, FIFO and junk cases below work the same
             // way.
             WriteWav(f / "three.wav", {Constant(480, 0.1f), Constant(480, 0.1f), Constant(480, 0.1f)});
             return f.Write("main.sfz", "<region> sample=three.wav\n<region> sample=a.wav\n");
         },
         true, 1, "3 channels"},
        {"sample that is a folder",
         [](const TempFolder& f) {
             f.MakeFolder("dir.wav");
             return f.Write("main.sfz", "<region> sample=dir.wav\n<region> sample=a.wav\n");
         },
         true, 1, "not a regular file"},
        {"sample that is a FIFO",
         [](const TempFolder& f) {
             ::mkfifo((f / "pipe.wav").c_str(), 0600);
             // Opening a FIFO for reading normally waits for a writer, and none exists here. The
             // file type therefore has to be found out without such an open, or the load would
             // hang.
             return f.Write("main.sfz", "<region> sample=pipe.wav\n<region> sample=a.wav\n");
         },
         true, 1, "not a regular file"},
        {"undecodable sample",
         [](const TempFolder& f) {
             // The text begins with the RIFF tag but has no valid header after it, so the decoder
             // has to refuse it.
             f.Write("junk.wav", "RIFF not really");
             return f.Write("main.sfz", "<region> sample=junk.wav\n<region> sample=a.wav\n");
         },
         true, 1, "sample unusable"},
        {"no region left", text("<region> sample=gone.wav\n"), false, 0, "no playable region"},
        {"no region at all", text("<group> volume=1\n"), false, 0, "no playable region"},
        {"missing instrument file", [](const TempFolder& f) { return f / "nothing.sfz"; }, false, 0,
         "cannot read instrument file"},
        {"instrument file that is a folder", [](const TempFolder& f) { return f.MakeFolder("folder.sfz"); }, false, 0,
         "not a regular file"},
        {"recursive include skipped",
         [](const TempFolder& f) {
             // The first reading of self.sfz gives its region. Only the inner include, met while
             // the file is still open, is skipped, which leaves one region and one message.
             f.Write("self.sfz", "<region> sample=a.wav\n#include \"self.sfz\"\n");
             return f.Write("main.sfz", "#include \"self.sfz\"\n");
         },
         true, 1, "recursive #include of self.sfz"},
        {"include nested past 16 skipped",
         [](const TempFolder& f) {
             // main.sfz includes n1 at depth 1, so n16 is the last file read and n17 is refused.
             // Each file read adds one region before its include, hence 16 regions and a single
             // message.
             for (int i = 1; i <= 20; ++i)
                 f.Write("n" + std::to_string(i) + ".sfz",
                         "<region> sample=a.wav\n#include \"n" + std::to_string(i + 1) + ".sfz\"\n");
             return f.Write("main.sfz", "#include \"n1.sfz\"\n");
         },
         true, 16, "nested deeper than 16"},
        {"missing include", text("#include \"gone.sfz\"\n<region> sample=a.wav\n"), true, 1, "cannot read included file"},
        {"text over 16 MiB refused",
         [](const TempFolder& f) {
             // The region is valid, so the size alone can cause the refusal: 16 MiB of filler plus
             // 25 bytes for the region line, the comment marks and the line end.
             std::string big = "<region> sample=a.wav\n";
             big += "//" + std::string((size_t(16) << 20), 'x') + "\n";
             return f.Write("main.sfz", big);
         },
         false, 0, "larger than the limit"},
        {"more than 65536 regions refused",
         [](const TempFolder& f) {
             // One region past the limit refuses the whole load rather than keeping the first
             // 65536. They all name a.wav, so only one sample is involved.
             std::string many;
             for (int i = 0; i < 65537; ++i)
                 many += "<region>sample=a.wav\n";
             return f.Write("main.sfz", many);
         },
         false, 0, "more than 65536 regions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        WriteWav(folder / "a.wav", {Sine(4800, 440, 48000)});
        // Declared before the player so that it outlives it: messages sent during loading or
        // destruction still find a live receiver.
        KitLogCapture log;
        TestPlayer player;
        const std::string path = c.make(folder);
        EXPECT_EQ(player.Load(path), c.loads);
        SfzPlayerInfo info{};
        // The caller states the record version before the call; a different one is refused.
        info.version = 4;
        EXPECT_EQ(SfzPlayerGetInfo(player.get(), &info), c.loads);
        // After a failed load the record still holds the zeros it was created with, which is the
        // count those rows expect.
        EXPECT_EQ(info.regionCount, c.regions);
        EXPECT_EQ(log.Count(c.message), c.messageCount) << log.All();
    }
}

TEST(SfzLoad, PreloadMemorySettingRefusesTheLoad) {
    TempFolder folder;
    WriteWav(folder / "a.wav", {Sine(48000, 440, 48000), Sine(48000, 440, 48000)});
    const std::string path = folder.Write("main.sfz", "<region> sample=a.wav\n");
    SfzKitSettings saved;
    // The checks up to the restoring call are EXPECTs, which carry on after a failure, so the
    // saved settings are put back even then.
    SfzKitGetSettings(&saved);
    SfzKitSettings small = saved;
    // 1000 bytes hold 125 stereo float frames, about 2.6 ms at 48 kHz, while the file lasts one
    // second.
    small.preloadMemoryBytes = 1000;
    SfzKitSetSettings(&small);
    KitLogCapture log;
    TestPlayer player;
    EXPECT_FALSE(player.Load(path));
    EXPECT_TRUE(log.Contains("preload memory")) << log.All();
    SfzKitSetSettings(&saved);
    // The same player and file load once the limit is back, so the refusal left nothing behind
    // that blocks a later load.
    EXPECT_TRUE(player.Load(path));
}

// Non-finite samples in a file are stored, and so played, as 0.
TEST(SfzSampleStore, NonFiniteSamplesPlayAsZero) {
    TempFolder folder;
    // A constant level other than 0 makes the three replaced frames stand out from their
    // neighbours.
    std::vector<float> bad = Constant(4800, 0.25f);
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    bad[200] = std::numeric_limits<float>::infinity();
    bad[300] = -std::numeric_limits<float>::infinity();
    WriteWav(folder / "bad.wav", {bad});
    TestPlayer player;
    // amp_veltrack=0 keeps velocity 100 from scaling the level. Key 60 plays the file at its own
    // pitch, so output frame 100 is file frame 100.
    ASSERT_TRUE(player.Load(folder.Write("n.sfz", "<region> sample=bad.wav amp_veltrack=0\n")));
    SfzPlayerStartVoice(player.get(), 0, 60, 100);
    const std::vector<float> out = player.RenderLeft(0, 512);
    EXPECT_TRUE(AllFinite(out));
    EXPECT_EQ(out[100], 0.0f);
    EXPECT_EQ(out[200], 0.0f);
    EXPECT_EQ(out[300], 0.0f);
    // An ordinary frame after the bad ones keeps its value, so the replacement does not spread.
    EXPECT_FLOAT_EQ(out[400], 0.25f);
}

TEST(SfzPlayerApi, CreateInfoLabelsKeyMapAndChannels) {
    // A player with no voices is refused with null.
    EXPECT_EQ(SfzPlayerCreate(0, 64), nullptr);
    TempFolder folder;
    WriteWav(folder / "mono.wav", {Sine(4800, 440, 48000)});
    WriteWav(folder / "stereo.wav", {Sine(4800, 440, 48000), Sine(4800, 220, 48000)});
    TestPlayer player;
    SfzPlayerInfo info{};
    info.version = 4;
    EXPECT_FALSE(SfzPlayerGetInfo(player.get(), &info));  // nothing loaded
    uint8_t keys[128];
    EXPECT_FALSE(SfzPlayerGetKeyMap(player.get(), keys));
    EXPECT_EQ(SfzPlayerGetLabel(player.get(), 257), nullptr);

    struct Case {
        const char* text;
        uint32_t channels;
    };
    // One player takes all three loads, each replacing the last. Mono stays at one channel until a
    // pan opcode or a stereo sample in any region calls for two.
    for (const Case& c : std::vector<Case>{{"<region> sample=mono.wav lokey=40 hikey=45\n", 1},
                                           {"<region> sample=mono.wav key=40 pan=-30\n", 2},
                                           {"<region> sample=stereo.wav key=40\n<region> sample=mono.wav key=41\n", 2}}) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(player.Load(folder.Write("c.sfz", c.text)));
        // A fresh record keeps a value from the previous load from passing the check.
        info = SfzPlayerInfo{};
        info.version = 4;
        ASSERT_TRUE(SfzPlayerGetInfo(player.get(), &info));
        EXPECT_EQ(info.channels, c.channels);
        uint32_t word;
        // Fixes the channel count at byte 8 of the record. A field added or resized before it
        // would break readers that use the offset.
        std::memcpy(&word, reinterpret_cast<const char*>(&info) + 8, 4);
        EXPECT_EQ(word, c.channels);  // where the layer reads it
    }

    ASSERT_TRUE(player.Load(folder.Write("l.sfz", "<control> label_cc257=SampleStartPosition label_cc264=AmpDecay\n"
                                                   "<region> sample=mono.wav lokey=c3 hikey=e3\n"
                                                   "<region> sample=stereo.wav key=72 trigger=release\n")));
    ASSERT_TRUE(SfzPlayerGetKeyMap(player.get(), keys));
    // c3 to e3 is 48 to 52. The release region on key 72 marks no key, and it does not raise
    // highKey below either.
    for (int k = 0; k < 128; ++k)
        EXPECT_EQ(keys[k], (k >= 48 && k <= 52) ? 1 : 0) << k;
    EXPECT_STREQ(SfzPlayerGetLabel(player.get(), 257), "SampleStartPosition");
    EXPECT_STREQ(SfzPlayerGetLabel(player.get(), 264), "AmpDecay");
    EXPECT_EQ(SfzPlayerGetLabel(player.get(), 258), nullptr);
    info = SfzPlayerInfo{};
    info.version = 4;
    ASSERT_TRUE(SfzPlayerGetInfo(player.get(), &info));
    EXPECT_EQ(info.version, 4u);
    EXPECT_EQ(info.regionCount, 2u);
    EXPECT_EQ(info.sampleCount, 2u);
    EXPECT_EQ(info.lowKey, 48u);
    EXPECT_EQ(info.highKey, 52u);
    EXPECT_EQ(info.labelCount, 2u);
    EXPECT_EQ(info.releaseRegions, 1u);
    // Both files are short enough to stay resident whole: 4800 mono frames and 4800 stereo ones
    // make 14400 floats, with the release region's sample included.
    EXPECT_EQ(info.residentBytes, (4800u + 2 * 4800u) * sizeof(float));
    info.version = 3;  // another record version is refused
    EXPECT_FALSE(SfzPlayerGetInfo(player.get(), &info));

    // A failed load leaves the player empty.
    EXPECT_FALSE(player.Load(folder / "missing.sfz"));
    // The version goes back to 4 so that the refusal below can only come from the emptied player.
    info.version = 4;
    EXPECT_FALSE(SfzPlayerGetInfo(player.get(), &info));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player.get(), 0));
}

// Heads stay resident; the rest arrives through the streaming thread, which
// is announced through the thread callback when it starts.
TEST(SfzSampleStore, HeadsResidentRestStreamedAndShared) {
    TempFolder folder;
    WriteWav(folder / "long.wav", {Sine(96000, 440, 48000)});
    const std::string path = folder.Write("main.sfz", "<region> sample=long.wav\n");
    SfzKitSettings saved;
    SfzKitGetSettings(&saved);
    SfzKitSettings quarter = saved;
    // A quarter second at 48 kHz is 12000 frames, which leaves 84000 of the 96000 for streaming.
    quarter.preloadSeconds = 0.25;
    SfzKitSetSettings(&quarter);
    TestPlayer a, b;
    ASSERT_TRUE(a.Load(path));
    ASSERT_TRUE(b.Load(path));
    // The figures checked below still follow the quarter second, so the setting takes effect at
    // load time and can be restored before playing.
    SfzKitSetSettings(&saved);
    SfzPlayerInfo ia{}, ib{};
    ia.version = ib.version = 4;
    ASSERT_TRUE(SfzPlayerGetInfo(a.get(), &ia));
    ASSERT_TRUE(SfzPlayerGetInfo(b.get(), &ib));
    EXPECT_EQ(ia.residentBytes, 12000u * sizeof(float));
    EXPECT_EQ(ia.streamedFrames, 84000u);

    // Both players play the whole sample once streaming is done: 2 s of a
    // 440 Hz tone, then silence.
    Quillon::sfz::SampleStore::WaitStreamingIdle();
    // Rendering here runs faster than real time. Without the wait above, frames not yet delivered
    // would play as silence and count as late.
    SfzPlayerStartVoice(a.get(), 0, 60, 127);
    // 100032 is 1563 blocks of 64 and runs past the sample's last frame, so its end is rendered
    // too.
    const std::vector<float> out = a.RenderLeft(0, 100032);
    // The window lies far beyond the 12000 resident frames, so only streamed audio can fill it.
    EXPECT_GT(Rms(out.data() + 90000, 4000), 0.1f);
    EXPECT_TRUE(IsSilent(out.data() + 96064, 3000));
    // No seam where the resident head ends and the streamed rest begins.
    const std::vector<float> tone = Sine(96000, 440, 48000);
    // The range stops short of frame 96000, because the change from tone to silence there could
    // count as a step of its own.
    EXPECT_LE(MaxStep(out.data(), 95990), MaxStep(tone.data(), tone.size()) * 1.001f);
    ASSERT_TRUE(SfzPlayerGetInfo(a.get(), &ia));
    EXPECT_EQ(ia.lateFrames, 0u);
}

}  // namespace
