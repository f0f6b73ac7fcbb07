// The multi-sample engine: keyboard offsets and tuning modes, the kit note of
// a voice start (offset, clamping, velocity floor, legato), the layer tuning
// forwarded to the voice players, ids past its own, and a reset that ends the
// kit's voices.
#include "samples/MultiSampleEngine.h"

#include <gtest/gtest.h>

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

}  // namespace
