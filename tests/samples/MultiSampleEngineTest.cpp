// The multi-sample engine: keyboard offsets and tuning modes, the kit note of
// a voice start (offset, clamping, velocity floor, legato), the layer tuning
// forwarded to the voice players, ids past its own, a reset that ends the
// kit's voices, and the macros a region reads at its start reaching the kit
// before the note does.
#include "samples/MultiSampleEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/samples/SampleTestSupport.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Quillon::Processor::MultiSampleEngine;
using Quillon::Processor::SFZMaster;
using Quillon::Processor::SFZVoicePlayer;

constexpr uint32_t kMidiNote = SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kMidiNote;

float PlayerValue(MultiSampleEngine& e, uint32_t voice, uint32_t id) {
    return e.GetVoicePlayers().GetClone(voice).GetParameterRecord(id)->GetValue();
}

TEST(MultiSampleEngineTuning, KeyboardOffsetsAndKitNotes) {
    const struct {
        float mode;
        float offsetNormalised;
        uint32_t note;
        float offset;
        uint32_t kitNote;
    } cases[] = {
        {1, 0.0f, 10, -24, 0},   // step 0, clamped at the bottom
        {1, 1.0f, 120, 24, 127}, // normalised 1 is step 12, clamped at the top
        {1, 9.5f / 13, 60, 12, 72},
        {0, 1.0f, 60, 0, 60},    // mode 0: no offset whatever the step
    };
    MultiSampleEngine e("", 7);
    e.Init(64, 48000.0f);
    for (const auto& c : cases) {
        e.SetParameterPlain(MultiSampleEngine::kTuningMode, c.mode);
        e.SetParameter(MultiSampleEngine::kKeyboardOffset, c.offsetNormalised);
        EXPECT_EQ(e.GetKeyboardOffset(), c.offset) << c.note;
        e.StartVoice(3, c.note, 100, false);
        EXPECT_EQ(PlayerValue(e, 3, kMidiNote), float(c.kitNote)) << c.note;
        if (c.mode == 1) {
            EXPECT_EQ(PlayerValue(e, 3, MultiSampleEngine::kVoicePlayerCoarse), c.offset);
        }
        e.EndVoice(3);
    }
}

TEST(MultiSampleEngineTuning, LayerTuningAndCoarseReachThePlayers) {
    MultiSampleEngine e("", 7);
    e.Init(64, 48000.0f);
    e.SetParameterPlain(MultiSampleEngine::kLayerTuning, 7.0f);
    EXPECT_NEAR(PlayerValue(e, 15, MultiSampleEngine::kVoicePlayerLayerTuning), 7.0f, 1e-5f);
    e.SetParameter(MultiSampleEngine::kCoarseInternal, 0.75f);  // +12 semitones
    e.UpdateParameters(dsp::ProcessContext{});
    EXPECT_NEAR(PlayerValue(e, 0, MultiSampleEngine::kVoicePlayerCoarse), 12.0f, 1e-5f);
    EXPECT_TRUE(e.SetParameter(50, 1.0f)) << "past the engine's ids: handled by ignoring it";
    EXPECT_EQ(e.GetParameter(50), 0.0f);
}

// With an instrument: velocity 0 or 1 reaches the kit as 1, a legato start
// keeps the sounding voice and its player's note, a reset ends every voice.
TEST(MultiSampleEngineVoices, StartsLegatoAndReset) {
    TempFolder folder;
    WriteBytes(folder.Write("tone.wav"), MakeWav({Ramp(48000, 0.5f)}));
    const std::string path = folder.Write("keys.sfz", "<region> sample=tone.wav lokey=0 hikey=127\n");
    MultiSampleEngine e("", 7);
    e.Init(64, 48000.0f);
    e.SetSamplePath(path.size(), path.data(), 0);
    e.RequestPendingLoads();
    ASSERT_TRUE(WaitUntil([&] { return e.GetLoadState(SFZMaster::kFullBank, 0) == SFZMaster::kLoaded; }));
    e.StartVoice(0, 60, 0, false);
    e.StartVoice(1, 62, 1, false);
    EXPECT_FALSE(e.IsVoiceFree(0)) << "velocity 0 starts at 1";
    EXPECT_FALSE(e.IsVoiceFree(1));
    e.StartVoice(1, 70, 100, true);
    EXPECT_EQ(PlayerValue(e, 1, kMidiNote), 62.0f) << "legato keeps the note";
    EXPECT_EQ(e.GetNumActiveVoices(), 2u);
    e.Reset(false);
    EXPECT_EQ(e.GetNumActiveVoices(), 0u);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(e.GetKitPlayer(SFZMaster::kFullBank, 0), 0));
    EXPECT_TRUE(SfzPlayerIsVoiceFree(e.GetKitPlayer(SFZMaster::kFullBank, 0), 1));
}

// A part with a generated instrument loaded in slot 0, its kit and players
// at 48 kHz in blocks of 64.
class EngineWithInstrument : public ::testing::Test {
protected:
    static constexpr uint32_t kBlock = 64;

    // Loads `regions`, which play the files written before.
    void Load(const std::string& regions) {
        const std::string path = folder.Write("i.sfz", regions);
        engine.Init(kBlock, 48000.0f);
        engine.SetSamplePath(path.size(), path.data(), 0);
        engine.RequestPendingLoads();
        ASSERT_TRUE(WaitUntil([&] { return engine.GetLoadState(SFZMaster::kFullBank, 0) == SFZMaster::kLoaded; }));
    }
    void SetPlayers(uint32_t own, float plain) { engine.SetParameterPlain(SFZVoicePlayer::kFirstOwnId + own, plain); }
    // Voice v's player for `blocks` blocks, as the part runs it; its left output.
    std::vector<float> RunPlayer(uint32_t v, int blocks) {
        std::vector<float> left, l(kBlock), r(kBlock);
        float* outs[2] = {l.data(), r.data()};
        dsp::ProcessContext c;
        c.outputs = outs;
        c.numOutputs = 2;
        c.numFrames = kBlock;
        for (int b = 0; b < blocks; ++b) {
            engine.GetVoicePlayers().GetClone(v).RunBlock(c);
            left.insert(left.end(), l.begin(), l.end());
        }
        return left;
    }

    TempFolder folder;
    MultiSampleEngine engine{"", 7};
};

double Rms(const float* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * x[i];
    return std::sqrt(s / double(n));
}

// The amplitude envelope's macro is read when the kit starts the note, so a
// change of "AmpAttack" shapes the very next note on the voice, each time.
TEST_F(EngineWithInstrument, AttackMacroAppliesToTheVeryNextNote) {
    std::vector<float> sine(4800);  // 44 whole periods of 440 Hz
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.5f * float(std::sin(2.0 * 3.141592653589793 * 440.0 * double(i) / 48000.0));
    WriteBytes(folder.Write("sine.wav"), MakeWav({sine}, WavFormat{48000, true}));
    Load("<region> sample=sine.wav pitch_keycenter=69 amp_veltrack=0 loop_mode=loop_continuous "
         "ampeg_attack_oncc263=1\n");
    const struct {
        float attack;  // seconds, the macro's plain value
        bool slow;     // still far below full level 40 ms in
    } notes[] = {{1.0f, true}, {0.0f, false}, {0.0f, false}, {1.0f, true}, {0.0f, false}};
    std::vector<double> levels;
    for (const auto& n : notes) {
        SetPlayers(SFZVoicePlayer::kAmpAttack, n.attack);
        engine.StartVoice(0, 69, 100, false);
        engine.SetVoicePlayerFrequency(0, 440.0f);
        const std::vector<float> out = RunPlayer(0, 40);  // 53 ms
        levels.push_back(Rms(out.data() + 1920, 480));    // 40 to 50 ms
        engine.EndVoice(0);
    }
    const double full = *std::max_element(levels.begin(), levels.end());
    ASSERT_GT(full, 0.1);
    for (size_t i = 0; i < levels.size(); ++i) {
        if (notes[i].slow)
            EXPECT_LT(levels[i], full * 0.1) << "note " << i << " started without its attack";
        else
            EXPECT_GT(levels[i], full * 0.9) << "note " << i << " kept an earlier note's attack";
    }
}

// Controller 257 offsets the start by up to half of a rising ramp: each note
// starts where its own random value, scaled by "SampleStartRandAmount", puts it.
TEST_F(EngineWithInstrument, RandomSampleStartIsTheNotesOwn) {
    WriteBytes(folder.Write("ramp.wav"), MakeWav({Ramp(48000, 1.0f)}, WavFormat{48000, true}));
    Load("<region> sample=ramp.wav amp_veltrack=0 offset_oncc257=24000\n");
    SfzPlayer* kit = engine.GetKitPlayer(SFZMaster::kFullBank, 0);
    std::vector<float> l(kBlock), r(kBlock);
    float* outs[2] = {l.data(), r.data()};
    for (const float amount : {1.0f, 1.0f, 0.5f, 1.0f}) {
        SetPlayers(SFZVoicePlayer::kSampleStartRandAmount, amount);
        engine.StartVoice(0, 60, 100, false);
        const float random = engine.GetVoicePlayers().GetClone(0).GetRandom(0);
        ASSERT_TRUE(SfzPlayerRenderVoice(kit, 0, outs, kBlock));
        const float start = std::round(24000.0f * amount * random) / 47999.0f;
        EXPECT_NEAR(l[0], start, 1e-4f) << "amount " << amount << ", random " << random;
        RunPlayer(0, 1);  // the voice's first block
        engine.EndVoice(0);
        SfzPlayerRenderVoice(kit, 0, outs, kBlock);  // the ended note's 1 ms fade
    }
}

}  // namespace
