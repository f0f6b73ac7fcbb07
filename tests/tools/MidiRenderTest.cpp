// A Standard MIDI File rendered through tzhost: two tracks merged, a tempo
// change, notes and a pitch bend. The timing and the bend are observed where
// the host hands them to the library (--dump-events: the host buffer and the
// frame each message was applied at) and in the library's own parameter value
// after the render (--print).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/MidiFileWriter.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::JsonNumber;
using Quillon::test::LinesWith;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;

using namespace Quillon::test::midi;

constexpr double kRate = 48000.0;
constexpr uint32_t kHostFrames = 256;

// The song: 120 BPM for four beats, then 80 BPM.
constexpr uint32_t kTempoChangeTick = 4 * kPulsesPerQuarter;
constexpr double kSecondsPerQuarterBefore = 0.5;
constexpr double kSecondsPerQuarterAfter = 0.75;

double SecondsAt(uint32_t tick) {
    const double quarters = double(tick) / kPulsesPerQuarter;
    const double change = double(kTempoChangeTick) / kPulsesPerQuarter;
    if (quarters <= change)
        return quarters * kSecondsPerQuarterBefore;
    return change * kSecondsPerQuarterBefore + (quarters - change) * kSecondsPerQuarterAfter;
}

constexpr uint16_t kBendUp = 12288;  // half way up: normalised 0.75

// Channel messages of the song, by track; what the host must hand over.
const std::vector<FileEvent> kConductor = {
    {0, Tempo(500000)},
    {0, std::string("\xFF\x01\x05", 3) + "intro"},  // a text event: skipped
    {kTempoChangeTick, Tempo(750000)},
    {2160, Msg(0x91, 48, 90)},  // channel 2, after the tempo change
    {2640, Msg(0x81, 48, 0)},
};
const std::vector<FileEvent> kMelody = {
    {0, Msg(0x90, 60, 100)},
    {480, Msg(0x80, 60, 0)},
    {600, std::string("\xF0\x03\x7E\x7F\xF7", 5)},  // system exclusive: skipped
    {960, Msg(0x90, 64, 100)},
    {1440, Msg(0x80, 64, 0)},
    {2400, Msg(0x90, 67, 100)},
    {2640, Msg(0xE0, kBendUp & 0x7F, kBendUp >> 7)},
    {2880, Msg(0x80, 67, 0)},
};

bool IsChannelMessage(const FileEvent& e) {
    const auto status = uint8_t(e.bytes[0]);
    return status >= 0x80 && status < 0xF0;
}

std::string DataField(const std::string& b) {
    return "\"data\":[" + std::to_string(uint8_t(b[0])) + "," + std::to_string(uint8_t(b[1])) + "," +
           std::to_string(uint8_t(b[2])) + "]";
}

class MidiRender : public ::testing::Test {
protected:
    HostRun Render(const std::string& midiFile) {
        return RunTzhost({"--midi", midiFile, "--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--rate", "48000",
                          "--frames", std::to_string(kHostFrames), "--dump-events", "--print", "VST3_PitchBend",
                          "--quiet", "--out", folder / "song.wav"});
    }

    TempFolder folder;
};

TEST_F(MidiRender, EventsReachTheLibraryInTheBlockOfTheirTimeAndTheBendIsSet) {
    const std::string path = folder.Write("song.mid", File(1, {Track(kConductor), Track(kMelody)}));
    const HostRun run = Render(path);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    size_t expectedLines = 0;
    for (const auto* track : {&kConductor, &kMelody}) {
        for (const FileEvent& e : *track) {
            if (!IsChannelMessage(e))
                continue;
            ++expectedLines;
            SCOPED_TRACE(DataField(e.bytes));
            const auto lines = LinesWith(run.out, DataField(e.bytes));
            ASSERT_EQ(lines.size(), 1u) << run.out;
            const double expectedFrame = std::round(SecondsAt(e.tick) * kRate);
            // Applied at its own frame, in the host buffer that holds it.
            EXPECT_EQ(JsonNumber(lines[0], "due"), expectedFrame);
            EXPECT_EQ(JsonNumber(lines[0], "frame"), expectedFrame);
            EXPECT_EQ(JsonNumber(lines[0], "block"), std::floor(expectedFrame / kHostFrames));
        }
    }
    // Nothing else went in: no meta event, no system exclusive.
    EXPECT_EQ(LinesWith(run.out, "\"block\":").size(), expectedLines) << run.out;

    // The bend goes in as the engine's pitch-bend parameter, half way up, and
    // the library holds that value after the render.
    const auto during = LinesWith(run.out, DataField(Msg(0xE0, kBendUp & 0x7F, kBendUp >> 7)));
    ASSERT_EQ(during.size(), 1u);
    EXPECT_NE(during[0].find("\"name\":\"VST3_PitchBend\""), std::string::npos) << during[0];
    EXPECT_NEAR(JsonNumber(during[0], "value"), 0.75, 1e-4);
    const auto after = LinesWith(run.out, "{\"kind\":\"parameter\"");
    ASSERT_EQ(after.size(), 1u) << run.out;
    EXPECT_NEAR(JsonNumber(after[0], "value"), 0.75, 1e-4);

    // The render lasts to the last event plus the 2 s tail.
    const auto wav = Quillon::test::ParseWav(Quillon::test::ReadFile(folder / "song.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(double(wav.Frames()), std::round((SecondsAt(2880) + 2.0) * kRate));
}

// The same song as one type-0 track plays the same messages at the same
// times.
TEST_F(MidiRender, TypeZeroFilePlaysLikeTypeOne) {
    std::vector<FileEvent> merged = kConductor;
    merged.insert(merged.end(), kMelody.begin(), kMelody.end());
    std::stable_sort(merged.begin(), merged.end(),
                     [](const FileEvent& a, const FileEvent& b) { return a.tick < b.tick; });
    const HostRun one = Render(folder.Write("one.mid", File(1, {Track(kConductor), Track(kMelody)})));
    const HostRun zero = Render(folder.Write("zero.mid", File(0, {Track(merged)})));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(zero.exitCode, 0) << zero.err;
    auto sorted = [](std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted(LinesWith(zero.out, "\"block\":")), sorted(LinesWith(one.out, "\"block\":")));
}

// Each kind of channel message as the engine receives it: the ones it takes
// as parameters (bend, channel pressure, mod wheel, sustain; per channel with
// MPE on) become parameter changes, the others go as MIDI events.
TEST_F(MidiRender, ChannelMessagesReachTheEngineAsTheShellMapsThem) {
    struct Route {
        std::string message;
        bool mpe;
        const char* parameter;  // null: handed over as a MIDI event
        double value;
    };
    const Route routes[] = {
        {Msg(0x90, 60, 100), false, nullptr, 0},
        {Msg(0xA0, 60, 64), false, nullptr, 0},           // key pressure
        {Msg(0xB0, 7, 100), false, nullptr, 0},           // volume controller
        {Msg(0xC0, 5, 0), false, nullptr, 0},             // program change
        {Msg(0xE3, 0, 0), false, "VST3_PitchBend", 0.0},  // fully down
        {Msg(0xE0, 0x7F, 0x7F), false, "VST3_PitchBend", 1.0},
        {Msg(0xE0, 0, 0x40), false, "VST3_PitchBend", 0.5},  // centre
        {Msg(0xD0, 127, 0), false, "VST3_AfterTouch", 1.0},
        {Msg(0xB0, 1, 127), false, "VST3_CtrlModWheel", 1.0},
        {Msg(0xB0, 64, 0), false, "VST3_CtrlSustainOnOff", 0.0},
        {Msg(0xB0, 74, 127), false, nullptr, 0},  // brightness: an event without MPE
        {Msg(0xE2, 0x7F, 0x7F), true, "MPE_PitchBend_2", 1.0},
        {Msg(0xD5, 127, 0), true, "MPE_Aftertouch_5", 1.0},
        {Msg(0xBF, 74, 127), true, "MPE_Brightness_15", 1.0},
        {Msg(0xB0, 1, 127), true, "VST3_CtrlModWheel", 1.0},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(DataField(r.message) + (r.mpe ? " with MPE" : ""));
        std::string bytes = r.message;
        if ((uint8_t(bytes[0]) & 0xF0) == 0xC0 || (uint8_t(bytes[0]) & 0xF0) == 0xD0)
            bytes.resize(2);
        // A note later in the file: a file without notes is refused.
        const std::string path = folder.Write("one.mid", File(0, {Track({{0, bytes}, {960, Msg(0x90, 60, 100)}})}));
        std::vector<std::string> args = {"--midi", path,      "--dump-events", "--seconds",
                                         "0.1",    "--quiet", "--out",         folder / "one.wav"};
        if (r.mpe)
            args.insert(args.end(), {"--set", "MPE_Enabled=1"});
        const HostRun run = RunTzhost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto lines = LinesWith(run.out, "\"block\":0,");
        ASSERT_EQ(lines.size(), 1u) << run.out;
        if (!r.parameter) {
            EXPECT_NE(lines[0].find("\"kind\":\"event\""), std::string::npos) << lines[0];
            continue;
        }
        EXPECT_NE(lines[0].find("\"name\":\"" + std::string(r.parameter) + "\""), std::string::npos) << lines[0];
        EXPECT_NEAR(JsonNumber(lines[0], "value"), r.value, 1e-6) << lines[0];
    }
}

}  // namespace
