// The arpeggiator and the chord generator through tzhost, as a musician uses
// them: a MIDI file holding C4, E4 and G4 with a tempo change from 120 to 140
// BPM, the arpeggiator on sixteenths. Onsets fall on the song's sixteenths
// (6000 frames apart at 120 BPM, 5142.9 at 140 BPM at 48 kHz) and the notes
// come in the chosen order; a chord of 0, 4 and 7 semitones sounds its three
// notes from one key and is arpeggiated when the arpeggiator is on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/MidiFileWriter.h"
#include "tests/tools/TzhostRun.h"

namespace {

using namespace Quillon::test::midi;
using Quillon::test::AddSettings;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;

constexpr double kRate = 48000.0;
constexpr double kLibraryBlock = 48.0;
// The song: 120 BPM for two beats (1 s), then 140 BPM.
constexpr uint32_t kTempoChangeTick = 2 * kPulsesPerQuarter;
constexpr double kChangeSeconds = 1.0;
constexpr double kSixteenthBefore = 0.125;
constexpr double kSixteenthAfter = 60.0 / 140.0 / 4.0;

constexpr double kC4 = 261.6256;
constexpr double kE4 = 329.6276;
constexpr double kG4 = 391.9954;

std::string Song(const std::vector<uint8_t>& keys) {
    std::vector<FileEvent> events = {{0, Tempo(500000)}};
    for (const uint8_t k : keys)
        events.push_back({0, Msg(0x90, k, 100)});
    events.push_back({kTempoChangeTick, Tempo(428571)});
    const uint32_t end = kTempoChangeTick + 8 * kPulsesPerQuarter;
    for (const uint8_t k : keys)
        events.push_back({end, Msg(0x80, k, 0)});
    return File(0, {Track(events)});
}

// Left channel of a 2 s render of the saw patch with the given settings.
std::vector<float> Render(TempFolder& folder, const std::string& song, const std::vector<std::string>& settings) {
    const std::string midi = folder.Write("song.mid", song);
    std::vector<std::string> args = {"--midi", midi, "--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp",
                                     "--seconds", "2", "--out", folder / "arp.wav", "--quiet"};
    AddSettings(args, settings);
    const auto run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto wav = ParseWav(ReadFile(folder / "arp.wav"));
    std::vector<float> left;
    for (size_t i = 0; i < wav.samples.size(); i += wav.channels)
        left.push_back(wav.samples[i]);
    return left;
}

// Frames where the sound starts after at least 10 ms below a twentieth of the
// render's peak.
std::vector<long> Onsets(const std::vector<float>& x) {
    const float threshold = 0.05f * Quillon::test::PeakAbs(x);
    const long quiet = long(0.010 * kRate);
    std::vector<long> onsets;
    long below = quiet;
    for (long i = 0; i < long(x.size()); ++i) {
        if (std::fabs(x[size_t(i)]) < threshold) {
            ++below;
            continue;
        }
        if (below >= quiet)
            onsets.push_back(i);
        below = 0;
    }
    return onsets;
}

// Which of C4, E4 and G4 sounds loudest over the 30 ms after `onset`.
double NoteAt(const std::vector<float>& x, long onset) {
    const size_t n = size_t(0.030 * kRate);
    if (size_t(onset) + n > x.size())
        return 0.0;
    const float* p = x.data() + onset;
    double best = 0.0, bestMagnitude = -1.0;
    for (const double f : {kC4, kE4, kG4}) {
        const double m = Quillon::test::ToneMagnitude(p, n, kRate, f);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = f;
        }
    }
    return best;
}

// The song's sixteenth k in frames.
double Sixteenth(int k) {
    const double seconds = k < 8 ? k * kSixteenthBefore : kChangeSeconds + (k - 8) * kSixteenthAfter;
    return seconds * kRate;
}

const std::vector<std::string> kArpeggiator = {"ArpSeq_On=1", "ArpSeq_MidiSync=1", "ArpSeq_RateSynced=0.5"};

TEST(ArpeggiatorRender, StepsFollowTheSongsSixteenthsThroughATempoChangeInOrder) {
    struct Case {
        const char* mode;
        std::vector<double> notes;
    };
    const Case cases[] = {{"ArpSeq_ArpModeInternal=0", {kC4, kE4, kG4}}, {"ArpSeq_ArpModeInternal=0.2", {kG4, kE4, kC4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempFolder folder;
        std::vector<std::string> settings = kArpeggiator;
        settings.push_back(c.mode);
        const auto left = Render(folder, Song({60, 64, 67}), settings);
        const auto onsets = Onsets(left);
        ASSERT_GE(onsets.size(), 15u);
        for (int k = 0; k < 15; ++k) {
            EXPECT_NEAR(double(onsets[size_t(k)]), Sixteenth(k), 2 * kLibraryBlock) << "step " << k;
            EXPECT_EQ(NoteAt(left, onsets[size_t(k)]), c.notes[size_t(k) % 3]) << "step " << k;
        }
    }
}

TEST(ArpeggiatorRender, ChordFromOneKeySoundsAndIsArpeggiated) {
    const std::vector<std::string> chord = {"ChordGenerator_ChordOn=1", "ChordGenerator_ChordKey5=1",
                                            "ChordGenerator_ChordKey8=1"};
    TempFolder folder;
    const auto held = Render(folder, Song({60}), chord);
    const size_t n = size_t(0.2 * kRate);
    ASSERT_GT(held.size(), size_t(0.1 * kRate) + n);
    const float* p = held.data() + size_t(0.1 * kRate);
    const double off = Quillon::test::ToneMagnitude(p, n, kRate, 293.6648);  // D4: not in the chord
    for (const double f : {kC4, kE4, kG4})
        EXPECT_GT(Quillon::test::ToneMagnitude(p, n, kRate, f), 10.0 * off) << f << " Hz";

    std::vector<std::string> settings = chord;
    settings.insert(settings.end(), kArpeggiator.begin(), kArpeggiator.end());
    settings.push_back("ArpSeq_ArpModeInternal=0");
    const auto left = Render(folder, Song({60}), settings);
    const auto onsets = Onsets(left);
    ASSERT_GE(onsets.size(), 6u);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(NoteAt(left, onsets[size_t(k)]), (std::vector<double>{kC4, kE4, kG4})[size_t(k) % 3]) << k;
}

}  // namespace

namespace {

// A note at 0.3 s, between two sixteenths: with the transport playing the
// first step waits for the song's next sixteenth (0.375 s); stopped, the clock
// starts with the note.
TEST(ArpeggiatorRender, StoppedTransportStartsTheFirstStepWithTheNote) {
    for (const char* transport : {"playing", "stopped"}) {
        SCOPED_TRACE(transport);
        TempFolder folder;
        const std::string notes = folder.Write("notes.txt", "0.3 1 60 100\n");
        std::vector<std::string> args = {"--notes", notes, "--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp",
                                         "--seconds", "1", "--transport", transport, "--out", folder / "arp.wav",
                                         "--quiet"};
        AddSettings(args, kArpeggiator);
        const auto run = RunTzhost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto wav = ParseWav(ReadFile(folder / "arp.wav"));
        std::vector<float> left;
        for (size_t i = 0; i < wav.samples.size(); i += wav.channels)
            left.push_back(wav.samples[i]);
        const auto onsets = Onsets(left);
        ASSERT_FALSE(onsets.empty());
        const double expected = std::string(transport) == "playing" ? 0.375 * kRate : 0.3 * kRate;
        EXPECT_NEAR(double(onsets[0]), expected, 2 * kLibraryBlock);
    }
}

}  // namespace
