// The multi-sample part through tzhost with a generated instrument: a zone per
// octave of looped stereo sines at the zone's root as "MultiSample1_Mic1_FilePath"
// (and, an octave up, as Mic2), the part, its layer and the master at 0 dB.
// Notes sound at their equal-tempered frequencies at 44.1, 48 and 96 kHz; the
// keyboard offset and the coarse tuning transpose; the second microphone
// follows "NbActiveLayers" and "LayerMix"; the voice ends after its release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::AddSettings;
using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr double kPi = 3.141592653589793;
// Normalised value shared by the part, layer and master volumes, kept as text so that the same
// digits go into every setting.
constexpr const char* kZeroDecibels = "0.669950545";

// Equal temperament around A = 69 at 440 Hz. The divisor is a double: with integer division every
// note would snap to an octave of 440, while note 60 must give 440 * 2^(-9/12) = 261.63 Hz.
double NoteHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Appends the low `bytes` bytes of v, least significant first, as RIFF fields need: 48000 (0xBB80)
// in four bytes becomes 80 BB 00 00.
void Put(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Two seconds of a stereo sine at 48 kHz, 16-bit.
std::string SineWav(double hz) {
    constexpr uint32_t kFrames = 96000;
    std::string data;
    for (uint32_t i = 0; i < kFrames; ++i) {
        // The peak of 12000 stays well inside 16 bits. Going through int16_t and uint16_t keeps
        // the two's complement pattern, so -12000 becomes 0xD120 and is stored as 20 D1.
        const auto v = uint16_t(int16_t(std::lround(12000.0 * std::sin(2.0 * kPi * hz * i / 48000.0))));
        Put(data, v, 2);
        Put(data, v, 2);
    }
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus the 384000 data bytes.
    Put(s, uint32_t(36 + data.size()), 4);
    s += "WAVEfmt ";
    // Format chunk in order: its size, PCM, two channels, frame rate, bytes per second, bytes per
    // frame, bits per sample.
    Put(s, 16, 4), Put(s, 1, 2), Put(s, 2, 2), Put(s, 48000, 4), Put(s, 48000 * 4, 4), Put(s, 4, 2), Put(s, 16, 2);
    s += "data";
    Put(s, uint32_t(data.size()), 4);
    return s + data;
}

// A zone per octave (roots 24, 36, ... 108), each a looped sine at its root
// times `factor`.
std::string WriteInstrument(const TempFolder& folder, const std::string& name, double factor) {
    std::string text;
    // Key ranges meet without gap or overlap: root 60 covers 54 to 65 and root 72 covers 66 to 77.
    // Note 69 therefore plays the sample of root 72, pitched down three semitones.
    for (int root = 24; root <= 108; root += 12) {
        const std::string wav = name + std::to_string(root) + ".wav";
        // `factor` changes the recorded tone but not pitch_keycenter, so with 2.0 every note
        // sounds an octave above its key.
        folder.Write(wav, SineWav(NoteHz(root) * factor));
        text += "<region> sample=" + wav + " lokey=" + std::to_string(root - 6) + " hikey=" +
                std::to_string(root + 5) + " pitch_keycenter=" + std::to_string(root) +
                " loop_mode=loop_continuous ampeg_release=0.05\n";
    }
    return folder.Write(name + ".sfz", text);
}

struct Render {
    std::vector<float> left;
    double rate = 0;
};

// Renders one note from time 0 and returns the left channel. The folder must already hold low.sfz.
// Each call overwrites notes.txt and render.wav, but the samples come back in memory, so several
// results can be compared.
Render Play(const TempFolder& folder, int note, double rate, const std::vector<std::string>& settings,
            double seconds = 0.6, double length = 0.5) {
    const std::string notes = folder.Write("notes.txt", "0 " + std::to_string(length) + " " + std::to_string(note) +
                                                            " 100\n");
    std::vector<std::string> args = {"--no-preset", "--notes", notes, "--rate", std::to_string(int(rate)),
                                     "--seconds", std::to_string(seconds), "--quiet", "--out", folder / "render.wav",
                                     "--blob", "MultiSample1_Mic1_FilePath=" + (folder / "low.sfz")};
    AddSettings(args, {std::string("MultiSample1_Volume=") + kZeroDecibels,
                                 std::string("LayerA_Volume=") + kZeroDecibels, std::string("LayerA_Part1Volume=1"),
                                 std::string("LayerA_Filter_Part1Pan=0.5"), std::string("LayerA_Tuning=0.5"),
                                 std::string("MultiSample1_VCAEnv_ADSR_Sustain=1"), std::string("Master Tune=0.5"),
                                 std::string("VST3_PitchBend=0.5"),
                                 std::string("MasterVolume=") + kZeroDecibels});
    for (const std::string& s : settings) {
        // The second microphone's setting carries a file path and goes in as a blob, like the
        // first one's; the others are numeric. rfind with position 0 matches only at the start of
        // the string.
        args.push_back(s.rfind("MultiSample1_Mic2", 0) == 0 ? "--blob" : "--set");
        args.push_back(s);
    }
    const HostRun run = RunTzhost(args);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a Render.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    Render r;
    r.rate = rate;
    // Steps by whole frames and takes the first channel of each.
    for (size_t i = 0; i + 1 < wav.samples.size(); i += wav.channels)
        r.left.push_back(wav.samples[i]);
    return r;
}

// The held part of the note, from 0.15 s to 0.45 s.
std::vector<float> Held(const Render& r) {
    // Skips the attack and stops 0.05 s before the default note-off at 0.5 s; at 48 kHz that is
    // about frames 7200 to 21600.
    const auto from = long(0.15 * r.rate), to = long(0.45 * r.rate);
    // A render too short for the window gives an empty result instead of iterators past the end.
    if (long(r.left.size()) < to)
        return {};
    return {r.left.begin() + from, r.left.begin() + to};
}

// Counting zero crossings suits a single sine; where two tones sound together the tests measure
// each with ToneMagnitude instead.
double Hz(const Render& r) {
    const auto held = Held(r);
    return Quillon::test::ZeroCrossingFrequency(held.data(), held.size(), r.rate);
}

class MultiSampleRender : public ::testing::Test {
protected:
    void SetUp() override {
        // This path is not kept because Play builds it again from the folder; the other is passed
        // in by the test that loads a second microphone.
        WriteInstrument(folder, "low", 1.0);
        high = WriteInstrument(folder, "high", 2.0);
    }
    TempFolder folder;
    std::string high;
};

TEST_F(MultiSampleRender, NotesSoundAtTheirFrequenciesAtEachRate) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        // The tolerance of 0.15 % is 0.66 Hz at 440 Hz, under 3 cents. Note 69 needs its sample
        // transposed, while note 60 plays at its zone's root.
        EXPECT_NEAR(Hz(Play(folder, 69, rate, {})), 440.0, 440.0 * 0.0015) << rate;
        EXPECT_NEAR(Hz(Play(folder, 60, rate, {})), 261.63, 261.63 * 0.0015) << rate;
    }
}

// Untransposed, these notes would sound at 220 and 440 Hz, so a setting without effect misses its
// expected value by an octave.
TEST_F(MultiSampleRender, KeyboardOffsetAndCoarseTuningTranspose) {
    // "TuningMode" 1, "KeyboardOffset" step 9 (+12): note 57 plays the zone of
    // 69 at 440 Hz.
    EXPECT_NEAR(Hz(Play(folder, 57, 48000.0, {"MultiSample1_TuningMode=1", "MultiSample1_KeyboardOffset=0.72"})), 440.0,
                440.0 * 0.0015);
    // "CoarseInternal" +12 (normalised 0.75 of -24..24) in "TuningMode" 0.
    EXPECT_NEAR(Hz(Play(folder, 69, 48000.0, {"MultiSample1_CoarseInternal=0.75"})), 880.0, 880.0 * 0.0015);
}

TEST_F(MultiSampleRender, SecondMicrophoneFollowsTheLayerSwitches) {
    // The second instrument sounds an octave up, so for note 69 a tone at 440 Hz tells of the
    // first microphone and one at 880 Hz of the second.
    const std::string mic2 = "MultiSample1_Mic2_FilePath=" + high;
    const auto level = [](const Render& r) {
        const auto held = Held(r);
        return Quillon::test::RmsDb(held.data(), held.size());
    };
    const auto tone = [](const Render& r, double hz) {
        const auto held = Held(r);
        return Quillon::test::ToneMagnitude(held.data(), held.size(), r.rate, hz);
    };
    const Render one = Play(folder, 69, 48000.0, {mic2});
    EXPECT_NEAR(Hz(one), 440.0, 1.0) << "one active layer: the second microphone is silent";
    EXPECT_LT(tone(one, 880.0), 1e-3 * tone(one, 440.0));
    const Render both = Play(folder, 69, 48000.0,
                             {mic2, "MultiSample1_Engine_SFZVoicePlayer_NbActiveLayers=1",
                              "MultiSample1_Engine_SFZVoicePlayer_LayerMix=0.5"});
    EXPECT_NEAR(tone(both, 880.0) / tone(both, 440.0), 1.0, 0.05) << "equal at the centre";
    const Render second = Play(folder, 69, 48000.0,
                               {mic2, "MultiSample1_Engine_SFZVoicePlayer_NbActiveLayers=1",
                                "MultiSample1_Engine_SFZVoicePlayer_LayerMix=1"});
    EXPECT_NEAR(Hz(second), 880.0, 2.0) << "the second microphone alone";
    // Both instruments are written with the same amplitude, so either microphone alone must come
    // out equally loud, within 0.5 dB.
    EXPECT_NEAR(level(second), level(one), 0.5);
}

TEST_F(MultiSampleRender, TheVoiceEndsAfterItsRelease) {
    // The note ends at 0.3 s and its release is set to 0.05 s, so by 0.7 s the voice must be
    // silent. The samples loop, so a voice that missed its release would still sound in the tail.
    const Render r = Play(folder, 69, 48000.0, {}, 1.0, 0.3);
    const auto tail = std::vector<float>(r.left.begin() + long(0.7 * r.rate), r.left.end());
    EXPECT_LT(Quillon::test::PeakAbs(tail), 1e-5f);
}

}  // namespace
