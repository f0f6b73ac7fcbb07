// Voices of the kit, measured on generated instruments: pitch, envelope
// stages, region selection, releases, loops, kills and controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sfzkit/SampleStore.h"
#include "sfzkit/SfzKit.h"
#include "tests/sfzkit/SfzTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon::test;

constexpr double kRate = 48000.0;
constexpr double kMiddleC = 261.6255653;

// First frame at or after `from` where pred(x) holds, or -1.
template <class Pred>
long FirstWhere(const std::vector<float>& x, size_t from, Pred pred) {
    for (size_t i = from; i < x.size(); ++i)
        if (pred(x[i]))
            return static_cast<long>(i);
    return -1;
}

// Level of a DC-tagged region: the mean of a window.
float Level(const std::vector<float>& x, size_t from, size_t n = 256) {
    double s = 0.0;
    for (size_t i = from; i < from + n; ++i)
        s += x[i];
    return static_cast<float>(s / static_cast<double>(n));
}

TEST(SfzVoice, PitchTable) {
    TempFolder folder;
    WriteWav(folder / "c48.wav", {Sine(96000, kMiddleC, 48000)}, 48000);
    WriteWav(folder / "c44.wav", {Sine(88200, kMiddleC, 44100)}, 44100);
    struct Case {
        const char* opcodes;
        uint32_t key;
        float voiceCents;
        double hz;
    };
    const std::vector<Case> cases = {
        {"sample=c48.wav", 60, 0.0f, 261.63},
        {"sample=c48.wav", 72, 0.0f, 523.25},
        {"sample=c48.wav", 53, 0.0f, 174.61},
        {"sample=c48.wav tune=50", 60, 0.0f, kMiddleC * std::exp2(50.0 / 1200.0)},
        {"sample=c48.wav transpose=-12", 60, 0.0f, 130.81},
        {"sample=c48.wav pitch_keycenter=48", 60, 0.0f, 523.25},
        {"sample=c48.wav pitch_keytrack=0", 72, 0.0f, 261.63},
        {"sample=c44.wav", 60, 0.0f, 261.63},
        {"sample=c44.wav", 72, 0.0f, 523.25},
        {"sample=c48.wav", 60, 100.0f, 277.18},
        {"sample=c48.wav pitch_veltrack=1200", 60, 0.0f, 523.25},  // at velocity 127
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opcodes) + " key " + std::to_string(c.key));
        TestPlayer player;
        ASSERT_TRUE(player.Load(folder.Write("p.sfz", std::string("<region> ") + c.opcodes + "\n")));
        SfzPlayerSetVoicePitch(player.get(), 3, c.voiceCents);
        SfzPlayerStartVoice(player.get(), 3, c.key, 127);
        const std::vector<float> out = player.RenderLeft(3, 14400);
        const double hz = ZeroCrossingFrequency(out.data() + 2400, 12000, kRate);
        EXPECT_NEAR(hz, c.hz, c.hz * 0.001);
    }
}

// A held DC sample shows the envelope itself; each stage ends within one
// 64-frame block of its time.
TEST(SfzVoice, EnvelopeStageTimes) {
    TempFolder folder;
    WriteWav(folder / "dc.wav", {Constant(48000, 1.0f)}, 48000, WavLoop{0, 47999});
    TestPlayer player;
    ASSERT_TRUE(player.Load(folder.Write("e.sfz", "<region> sample=dc.wav amp_veltrack=0 ampeg_delay=0.01 "
                                                    "ampeg_attack=0.05 ampeg_hold=0.02 ampeg_decay=0.1 "
                                                    "ampeg_sustain=50 ampeg_release=0.08\n")));
    SfzPlayerStartVoice(player.get(), 0, 60, 100);
    std::vector<float> out = player.RenderLeft(0, 19200);
    SfzPlayerStopVoice(player.get(), 0);
    const std::vector<float> tail = player.RenderLeft(0, 9600);
    out.insert(out.end(), tail.begin(), tail.end());

    const long delayEnd = FirstWhere(out, 0, [](float v) { return v > 1e-3f; });
    const long attackEnd = FirstWhere(out, 0, [](float v) { return v >= 0.999f; });
    const long holdEnd = FirstWhere(out, static_cast<size_t>(attackEnd), [](float v) { return v < 0.999f; });
    const long decayEnd = FirstWhere(out, static_cast<size_t>(holdEnd), [](float v) { return v <= 0.5005f; });
    const long releaseEnd = FirstWhere(out, 19200, [](float v) { return v <= 3.2e-5f; });
    EXPECT_NEAR(delayEnd, 480, 64);
    EXPECT_NEAR(attackEnd, 480 + 2400, 64);
    EXPECT_NEAR(holdEnd, 480 + 2400 + 960, 64);
    EXPECT_NEAR(decayEnd, 480 + 2400 + 960 + 4800, 64);
    EXPECT_NEAR(out[19000], 0.5f, 1e-3f);  // sustain
    EXPECT_NEAR(releaseEnd, 19200 + 3840, 64);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player.get(), 0));
}

// Regions tagged by constant levels show which ones a start chose.
class TaggedInstrument : public ::testing::Test {
protected:
    void SetUp() override {
        WriteWav(folder_ / "a.wav", {Constant(24000, 0.1f)}, 48000, WavLoop{0, 23999});
        WriteWav(folder_ / "b.wav", {Constant(24000, 0.2f)}, 48000, WavLoop{0, 23999});
        WriteWav(folder_ / "c.wav", {Constant(24000, 0.3f)});  // 0.5 s, no loop
    }
    bool Load(const std::string& text) {
        return player_.Load(folder_.Write("t.sfz", "<global> amp_veltrack=0 ampeg_release=0.01\n" + text));
    }
    // Starts a note and returns the level it sounds at.
    float Play(uint32_t voice, uint32_t key, uint32_t velocity) {
        SfzPlayerStartVoice(player_.get(), voice, key, velocity);
        return Level(player_.RenderLeft(voice, 1024), 512);
    }
    TempFolder folder_;
    TestPlayer player_;
};

TEST_F(TaggedInstrument, VelocityLayersRoundRobinsAndRandomAsWritten) {
    ASSERT_TRUE(Load("<region> sample=a.wav key=60 hivel=63\n<region> sample=b.wav key=60 lovel=64\n"
                     "<group> key=62 seq_length=3\n<region> sample=a.wav seq_position=1\n"
                     "<region> sample=b.wav seq_position=2\n<region> sample=c.wav seq_position=3\n"
                     "<group> key=64\n<region> sample=a.wav hirand=0.5\n<region> sample=b.wav lorand=0.5\n"));
    EXPECT_NEAR(Play(0, 60, 40), 0.1f, 1e-4f);
    EXPECT_NEAR(Play(1, 60, 64), 0.2f, 1e-4f);
    EXPECT_NEAR(Play(2, 60, 127), 0.2f, 1e-4f);
    for (const float expected : {0.1f, 0.2f, 0.3f, 0.1f, 0.2f}) {
        SfzPlayerKillVoice(player_.get(), 3);
        EXPECT_NEAR(Play(3, 62, 100), expected, 1e-4f);
    }
    int low = 0, high = 0;
    for (int i = 0; i < 40; ++i) {
        SfzPlayerKillVoice(player_.get(), 4);
        const float level = Play(4, 64, 100);
        low += std::abs(level - 0.1f) < 1e-4f;
        high += std::abs(level - 0.2f) < 1e-4f;
    }
    EXPECT_EQ(low + high, 40);  // exactly one of the two each time
    EXPECT_GT(low, 5);
    EXPECT_GT(high, 5);
    // Velocity 0, a key past 127 or a voice index past the player's start nothing.
    SfzPlayerStartVoice(player_.get(), 5, 60, 0);
    SfzPlayerStartVoice(player_.get(), 6, 128, 100);
    SfzPlayerStartVoice(player_.get(), 16, 60, 100);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 5));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 6));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 16));
}

// At most 32 regions sound under one voice index; the others are counted.
TEST_F(TaggedInstrument, ThirtyTwoRegionsAVoiceAndTheRestCounted) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "<region> sample=a.wav key=60\n";
    ASSERT_TRUE(Load(text));
    EXPECT_NEAR(Play(0, 60, 100), 32 * 0.1f, 1e-3f);
    SfzPlayerInfo info{};
    info.version = 4;
    ASSERT_TRUE(SfzPlayerGetInfo(player_.get(), &info));
    EXPECT_EQ(info.droppedVoices, 8u);
    EXPECT_NEAR(Play(1, 60, 100), 32 * 0.1f, 1e-3f);  // another index has its own 32
}

TEST_F(TaggedInstrument, OffByChokesTheGroupItNames) {
    ASSERT_TRUE(Load("<region> sample=a.wav key=46 group=1 off_by=2\n<region> sample=b.wav key=42 group=2\n"));
    EXPECT_NEAR(Play(0, 46, 100), 0.1f, 1e-4f);
    EXPECT_NEAR(Play(1, 42, 100), 0.2f, 1e-4f);  // the closed hat chokes the open one
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 0));
    EXPECT_TRUE(IsSilent(player_.RenderLeft(0, 128).data() + 48, 80));  // after a 1 ms fade
    EXPECT_NEAR(Play(2, 46, 100), 0.1f, 1e-4f);  // the open hat chokes nothing
    EXPECT_FALSE(SfzPlayerIsVoiceFree(player_.get(), 1));
}

TEST_F(TaggedInstrument, ReleaseSamplesOnlyWhenController280Allows) {
    ASSERT_TRUE(Load("<region> sample=a.wav key=60\n"
                     "<region> sample=c.wav key=60 trigger=release locc280=64 rt_decay=20\n"));
    struct Case {
        float cc280;
        float level;  // of the release sample after a note held 0.5 s
    };
    for (const Case c : {Case{0.0f, 0.0f}, Case{1.0f, 0.3f * 0.31622777f}}) {
        SCOPED_TRACE(c.cc280);
        SfzPlayerSetVoiceCC(player_.get(), 0, 280, c.cc280);
        SfzPlayerStartVoice(player_.get(), 0, 60, 100);
        player_.RenderLeft(0, 24000);
        SfzPlayerStopVoice(player_.get(), 0);
        const std::vector<float> out = player_.RenderLeft(0, 4800);
        EXPECT_NEAR(Level(out, 2000), c.level, 1e-3f);  // the held region's 10 ms release is over
        EXPECT_EQ(SfzPlayerIsVoiceFree(player_.get(), 0), c.cc280 < 0.5f);
        SfzPlayerKillVoice(player_.get(), 0);
        player_.RenderLeft(0, 128);
    }
}

TEST_F(TaggedInstrument, SustainPedalHoldsTheRelease) {
    ASSERT_TRUE(Load("<region> sample=a.wav key=60\n"));
    SfzPlayerSetVoiceCC(player_.get(), kSfzAllVoices, 64, 1.0f);
    EXPECT_NEAR(Play(0, 60, 100), 0.1f, 1e-4f);
    SfzPlayerStopVoice(player_.get(), 0);
    EXPECT_NEAR(Level(player_.RenderLeft(0, 4800), 4000), 0.1f, 1e-4f);
    EXPECT_FALSE(SfzPlayerIsVoiceFree(player_.get(), 0));
    SfzPlayerSetVoiceCC(player_.get(), 0, 64, 0.4f);  // below half: the pedal is up
    const std::vector<float> out = player_.RenderLeft(0, 4800);
    EXPECT_TRUE(IsSilent(out.data() + 1024, 1024, 1e-4f));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 0));
}

// A one-shot plays on after its note-off; a sustain loop is left at the
// note-off and the sample plays to its end under a long release.
TEST_F(TaggedInstrument, OneShotAndSustainLoopAtNoteOff) {
    ASSERT_TRUE(Load("<region> sample=c.wav key=60 loop_mode=one_shot\n"
                     "<region> sample=a.wav key=62 loop_mode=loop_sustain ampeg_release=20\n"));
    EXPECT_NEAR(Play(0, 60, 100), 0.3f, 1e-4f);
    SfzPlayerStopVoice(player_.get(), 0);
    std::vector<float> out = player_.RenderLeft(0, 9600);
    EXPECT_NEAR(Level(out, 9000), 0.3f, 1e-4f);  // unchanged after the note-off
    EXPECT_FALSE(SfzPlayerIsVoiceFree(player_.get(), 0));
    out = player_.RenderLeft(0, 24000);  // the 0.5 s sample ends
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 0));

    EXPECT_NEAR(Play(1, 62, 100), 0.1f, 1e-4f);  // 1024 frames in
    out = player_.RenderLeft(1, 48000);            // still looping while held
    EXPECT_NEAR(Level(out, 40000), 0.1f, 1e-4f);
    SfzPlayerStopVoice(player_.get(), 1);
    // Played on from frame (1024 + 48000) mod 24000 of 24000, then silence.
    out = player_.RenderLeft(1, 24000);
    EXPECT_GT(Level(out, 22000, 64), 0.07f);  // 0.46 s into a 20 s release
    EXPECT_TRUE(IsSilent(out.data() + 23200, 800));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 1));
}

TEST_F(TaggedInstrument, KillFadesWithinAMillisecondAndFreesTheIndexAtOnce) {
    ASSERT_TRUE(Load("<region> sample=a.wav key=60\n<region> sample=b.wav key=62\n"));
    EXPECT_NEAR(Play(0, 60, 100), 0.1f, 1e-4f);
    SfzPlayerKillVoice(player_.get(), 0);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 0));
    std::vector<float> out = player_.RenderLeft(0, 128);
    EXPECT_GT(out[0], 0.0f);                       // a fade, not a step
    EXPECT_TRUE(IsSilent(out.data() + 48, 80));    // 1 ms at 48 kHz
    // A start right after a kill under the same index sounds on its own.
    EXPECT_NEAR(Play(1, 60, 100), 0.1f, 1e-4f);
    SfzPlayerKillVoice(player_.get(), 1);
    EXPECT_NEAR(Play(1, 62, 100), 0.2f, 1e-4f);
    EXPECT_FALSE(SfzPlayerIsVoiceFree(player_.get(), 1));
}

TEST_F(TaggedInstrument, LoadEmptiesThePlayer) {
    ASSERT_TRUE(Load("<region> sample=a.wav key=60\n"));
    EXPECT_NEAR(Play(0, 60, 100), 0.1f, 1e-4f);
    ASSERT_TRUE(player_.Load(folder_.Write("other.sfz", "<region> sample=b.wav key=60\n")));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(player_.get(), 0));
    std::vector<float> l, r;
    EXPECT_FALSE(player_.Render(0, 256, l, r));
    EXPECT_TRUE(IsSilent(l.data(), l.size()));
    EXPECT_NEAR(Play(0, 60, 127), 0.2f * 1.0f, 1e-4f);
}

// The step at the loop seam is no larger than the sample's own steps, at the
// sample's pitch and above it.
TEST(SfzVoice, LoopSeamHasNoStep) {
    TempFolder folder;
    const std::vector<float> sine = Sine(4800, 480.0, 48000);  // 100 frames a period
    WriteWav(folder / "s.wav", {sine}, 48000, WavLoop{1000, 2999});
    const float own = MaxStep(sine.data(), sine.size());
    for (const uint32_t key : {60u, 67u}) {
        SCOPED_TRACE(key);
        TestPlayer player;
        ASSERT_TRUE(player.Load(folder.Write("l.sfz", "<region> sample=s.wav amp_veltrack=0\n")));
        SfzPlayerStartVoice(player.get(), 0, key, 100);
        const std::vector<float> out = player.RenderLeft(0, 24000);
        EXPECT_GT(Rms(out.data() + 20000, 4000), 0.3f);  // still playing, from the loop
        const float ratio = std::exp2(static_cast<float>(key - 60) / 12.0f);
        EXPECT_LE(MaxStep(out.data(), out.size()), own * ratio * 1.01f);
    }
}

// Pitches the opcodes accept but far above anything audible, on looped
// regions: the voice still renders at once, loops on, and reads nothing
// beyond the sample's own values.
TEST(SfzVoice, ExtremePitchOnALoopRendersInBoundedTime) {
    TempFolder folder;
    WriteWav(folder / "s.wav", {Sine(4800, 400.0, 48000)});
    const struct {
        const char* opcodes;
        uint32_t key;
    } cases[] = {
        {"pitch_keycenter=0 pitch_keytrack=1200", 127},             // 2^127 frames a frame
        {"transpose=127 tune=9600 loop_start=5 loop_end=6", 127},  // 2^24 frames a frame round a loop of two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes);
        TestPlayer player;
        ASSERT_TRUE(player.Load(
            folder.Write("x.sfz", std::string("<region> sample=s.wav loop_mode=loop_continuous ") + c.opcodes + "\n")));
        SfzPlayerStartVoice(player.get(), 0, c.key, 127);
        auto rendered = std::async(std::launch::async, [&] { return player.RenderLeft(0, 9600); });
        if (rendered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "0.2 s of the voice did not render within 10 s";
            std::fflush(nullptr);
            std::_Exit(1);  // the render cannot be stopped: do not hang the suite
        }
        const std::vector<float> out = rendered.get();
        EXPECT_TRUE(AllFinite(out));
        EXPECT_LE(PeakAbs(out), 0.5f * 1.001f);
        EXPECT_FALSE(SfzPlayerIsVoiceFree(player.get(), 0));
    }
}

// Controller depths far past their opcodes' ranges move the opcodes no
// further than the ranges: a 1 kHz sine of peak 0.5 comes out finite, at most
// as loud as the opcode's limit makes it.
TEST(SfzVoice, ExtremeControllerDepthsStayInTheirOpcodesRanges) {
    TempFolder folder;
    WriteWav(folder / "s.wav", {Sine(48000, 1000.0, 48000)}, 48000, WavLoop{0, 47999});
    const auto dB = [](double db) { return static_cast<float>(0.5 * std::pow(10.0, db / 20.0)); };
    const struct {
        const char* opcodes;
        float lowest, highest;  // of the peak
    } cases[] = {
        {"volume_oncc258=800", dB(48) * 0.99f, dB(48) * 1.001f},
        {"amplfo_freq=10 amplfo_depth_oncc258=800", dB(24), dB(48) * 1.001f},
        {"eq1_freq=1000 eq1_gain_oncc258=2000", dB(24) * 0.95f, dB(24) * 1.05f},
        {"eq1_freq=1000 eq1_gain=6 eq1_bw_oncc258=1e6", dB(3), dB(6) * 1.05f},
        {"cutoff=1000 resonance_oncc258=1e6", dB(30), dB(40) * 1.05f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes);
        TestPlayer player;
        ASSERT_TRUE(player.Load(
            folder.Write("d.sfz", std::string("<region> sample=s.wav amp_veltrack=0 ") + c.opcodes + "\n")));
        SfzPlayerSetVoiceCC(player.get(), 0, 258, 1.0f);
        SfzPlayerStartVoice(player.get(), 0, 60, 100);
        const std::vector<float> out = player.RenderLeft(0, 24000);
        EXPECT_TRUE(AllFinite(out));
        const float peak = PeakAbs(out.data() + 12000, 12000);
        EXPECT_GE(peak, c.lowest);
        EXPECT_LE(peak, c.highest);
    }
}

// Frames left to the streaming thread that have not arrived play as silence
// and are counted; whole blocks render the same as split ones.
TEST(SfzVoice, SplitRenderingMatchesWholeBlocks) {
    TempFolder folder;
    WriteWav(folder / "s.wav", {Sine(24000, 300.0, 48000), Sine(24000, 450.0, 48000)});
    const std::string text = "<region> sample=s.wav cutoff=2000 resonance=6 eq1_gain=6 eq1_freq=800 pan=20\n";
    std::vector<float> whole, split;
    {
        TestPlayer player(kRate, 512);
        ASSERT_TRUE(player.Load(folder.Write("a.sfz", text)));
        SfzPlayerStartVoice(player.get(), 0, 62, 90);
        whole = player.RenderLeft(0, 4096);
    }
    {
        TestPlayer player(kRate, 512);
        ASSERT_TRUE(player.Load(folder.Write("a.sfz", text)));
        SfzPlayerStartVoice(player.get(), 0, 62, 90);
        std::vector<float> l(512), r(512);
        for (const uint32_t n : {4u, 60u, 64u, 128u, 256u, 12u, 500u}) {
            float* out[2] = {l.data(), r.data()};
            SfzPlayerRenderVoice(player.get(), 0, out, n);
            split.insert(split.end(), l.begin(), l.begin() + n);
        }
        const std::vector<float> rest = player.RenderLeft(0, 4096 - split.size() + 0);
        split.insert(split.end(), rest.begin(), rest.end());
    }
    split.resize(whole.size());
    // Sub-blocks follow the calls, so the smoothing points differ slightly.
    float diff = 0.0f;
    for (size_t i = 0; i < whole.size(); ++i)
        diff = std::max(diff, std::abs(whole[i] - split[i]));
    EXPECT_LT(diff, 1e-3f);
    EXPECT_TRUE(AllFinite(whole));
}

// The macro controllers, sent per voice as the voice player sends them, move
// the opcodes they are mapped to.
TEST(SfzVoice, MacroControllersMoveTheirOpcodes) {
    TempFolder folder;
    std::vector<float> ramp(48000), noise(48000);
    uint32_t x = 12345;
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<float>(i) / 48000.0f;
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise[i] = static_cast<float>(x) * 2.3283064e-10f - 0.5f;
    }
    WriteWav(folder / "ramp.wav", {ramp});
    WriteWav(folder / "noise.wav", {noise}, 48000, WavLoop{0, 47999});
    WriteWav(folder / "dc.wav", {Constant(48000, 0.5f)}, 48000, WavLoop{0, 47999});
    const std::string text =
        "<global> amp_veltrack=0\n"
        "<region> key=60 sample=ramp.wav offset_oncc257=24000\n"
        "<region> key=61 sample=noise.wav cutoff=200 cutoff_oncc258=7200 resonance_oncc259=12\n"
        "<region> key=62 sample=dc.wav amplfo_freq=8 amplfo_depth_oncc260=6\n"
        "<region> key=63 sample=dc.wav ampeg_attack_oncc263=0.5\n";
    struct Measure {
        uint32_t key;
        uint32_t controller;
        std::function<double(const std::vector<float>&)> measure;
        std::function<void(double atZero, double atOne)> check;
    };
    const std::vector<Measure> rows = {
        {60, 257, [](const std::vector<float>& o) { return o[0]; },  // start offset: where the ramp starts
         [](double z, double one) {
             EXPECT_NEAR(z, 0.0, 1e-3);
             EXPECT_NEAR(one, 0.5, 1e-3);
         }},
        {61, 258, [](const std::vector<float>& o) { return RmsDb(o.data() + 4800, 9600); },  // cutoff 200 Hz to 12.8 kHz
         [](double z, double one) { EXPECT_GT(one - z, 12.0); }},
        {62, 260,  // tremolo depth: peak over trough, dB
         [](const std::vector<float>& o) {
             const auto [lo, hi] = std::minmax_element(o.begin() + 9600, o.end());
             return 20.0 * std::log10(*hi / *lo);
         },
         [](double z, double one) {
             EXPECT_NEAR(z, 0.0, 0.01);
             EXPECT_NEAR(one, 12.0, 0.3);
         }},
        {63, 263,  // attack time, frames
         [](const std::vector<float>& o) {
             return static_cast<double>(FirstWhere(o, 0, [](float v) { return v >= 0.4995f; }));
         },
         [](double z, double one) {
             EXPECT_NEAR(z, 0.0, 1.0);
             EXPECT_NEAR(one, 24000.0, 64.0);
         }},
    };
    for (const Measure& m : rows) {
        SCOPED_TRACE("controller " + std::to_string(m.controller));
        double result[2];
        for (const int on : {0, 1}) {
            TestPlayer player;
            ASSERT_TRUE(player.Load(folder.Write("m.sfz", text)));
            SfzPlayerSetVoiceCC(player.get(), 2, m.controller, static_cast<float>(on));
            SfzPlayerStartVoice(player.get(), 2, m.key, 100);
            result[on] = m.measure(player.RenderLeft(2, 28800));
        }
        m.check(result[0], result[1]);
    }
    // A continuous one follows while the note holds; a start-time one does not.
    TestPlayer player;
    ASSERT_TRUE(player.Load(folder.Write("m.sfz", text)));
    SfzPlayerStartVoice(player.get(), 1, 61, 100);
    const float closed = Rms(player.RenderLeft(1, 9600).data() + 4800, 4800);
    SfzPlayerSetVoiceCC(player.get(), 1, 258, 1.0f);
    const float open = Rms(player.RenderLeft(1, 9600).data() + 4800, 4800);
    EXPECT_GT(open, closed * 4.0f);
    SfzPlayerSetVoiceCC(player.get(), 1, 4000, 1.0f);  // past 2047: ignored
}

// 64 voices of samples longer than their resident heads, rendered in 64-frame
// blocks at the pace of a 48 kHz stream: the streaming thread keeps ahead, and
// the voice operations allocate nothing. A machine busy with other work can
// starve the streaming thread for a while, so a try with late frames is
// repeated, up to three tries; a streamer that cannot keep the pace is late in
// every try.
TEST(SfzVoice, SixtyFourStreamedVoicesWithoutUnderrunOrAllocation) {
    TempFolder folder;
    std::string text;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "s" + std::to_string(i) + ".wav";
        WriteWav(folder / name, {Sine(48000, 200.0 + i, 48000)});
        text += "<region> key=" + std::to_string(30 + i) + " sample=" + name + "\n";
    }
    const std::string instrument = folder.Write("many.sfz", text);
    uint64_t lateFrames = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        SfzKitSettings saved;
        SfzKitGetSettings(&saved);
        SfzKitSettings small = saved;
        small.preloadSeconds = 0.25;
        SfzKitSetSettings(&small);
        TestPlayer player(kRate, 64, 64);
        const bool loaded = player.Load(instrument);
        SfzKitSetSettings(&saved);
        ASSERT_TRUE(loaded);
        std::vector<float> l(64), r(64);
        float* out[2] = {l.data(), r.data()};
        ScopedAllocationCounter allocations;
        for (uint32_t v = 0; v < 64; ++v)
            SfzPlayerStartVoice(player.get(), v, 30 + v, 100);
        const auto start = std::chrono::steady_clock::now();
        bool finite = true;
        for (int block = 0; block < 750; ++block) {  // 1 s
            for (uint32_t v = 0; v < 64; ++v) {
                SfzPlayerRenderVoice(player.get(), v, out, 64);
                finite = finite && AllFinite(l.data(), 64);
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(block + 1) * 64 *
                                                                             1000000 / 48000));
        }
        EXPECT_EQ(allocations.Stop(), 0u);
        EXPECT_TRUE(finite);
        SfzPlayerInfo info{};
        info.version = 4;
        ASSERT_TRUE(SfzPlayerGetInfo(player.get(), &info));
        EXPECT_GT(info.streamedFrames, 0u);
        lateFrames = info.lateFrames;
        if (lateFrames == 0)
            break;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented decoding on a shared machine cannot promise the stream's pace.
    (void)lateFrames;
#else
    EXPECT_EQ(lateFrames, 0u) << "late in every try";
#endif
}

// Frames the streaming thread has not delivered read as silence and are
// counted, instead of waiting.
TEST(SfzVoice, LateStreamingPlaysSilenceAndIsCounted) {
    TempFolder folder;
    WriteWav(folder / "long.wav", {Constant(480000, 0.5f)});  // 10 s
    SfzKitSettings saved;
    SfzKitGetSettings(&saved);
    SfzKitSettings tiny = saved;
    tiny.preloadSeconds = 0.001;
    SfzKitSetSettings(&tiny);
    TestPlayer player(kRate, 4096);
    const bool loaded = player.Load(folder.Write("l.sfz", "<region> sample=long.wav amp_veltrack=0\n"));
    SfzKitSetSettings(&saved);
    ASSERT_TRUE(loaded);
    SfzPlayerStartVoice(player.get(), 0, 60, 100);
    // Far more than the streamer can have decoded yet: rendered at once.
    std::vector<float> l(4096), r(4096);
    float* out[2] = {l.data(), r.data()};
    uint64_t silent = 0;
    for (int i = 0; i < 100; ++i) {
        SfzPlayerRenderVoice(player.get(), 0, out, 4096);
        for (float v : l)
            silent += v == 0.0f;
        ASSERT_TRUE(AllFinite(l.data(), 4096));
    }
    SfzPlayerInfo info{};
    info.version = 4;
    ASSERT_TRUE(SfzPlayerGetInfo(player.get(), &info));
    EXPECT_EQ(info.lateFrames, silent);
    Quillon::sfz::SampleStore::WaitStreamingIdle();
}

}  // namespace
