/*
 * Checks what a voice manager's hooks do with notes, with fakes standing in for modulations,
 * layers and setting values. Events go in through NoteOn, NoteOff and KillVoices. The fakes append
 * their calls to one shared log, so comparing its text checks the order across modulations and
 * both layers. Take() also empties the log, so a test calls it to drop the calls of its setup.
 * Glide and tuning tests read pitches from the glider instead, where RunGlider moves sounding
 * voices on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/processor/fakes/FakeMtsControl.h"
#include "tests/processor/fakes/VoiceHookFakes.h"

namespace Quillon::Processor {
namespace {

using test::FakeMtsControl;
using test::HookedVoices;
using Value = IVoiceHookValues::Value;

TEST(VoiceHooks, StartReachesModulationThenEveryFilledSlotOfBothLayers) {
    HookedVoices hooks;
    // One offset per layer: velocity 100 reaches layer A's parts as 101 and layer B's as 102,
    // while the modulation sources below still see the unshifted 100.
    hooks.modulations.humaniseOffset = {1, 2};
    hooks.NoteOn(60, 100);
    EXPECT_EQ(hooks.log.Take(),
              "mod.start(0,1) A1.start(0,60,101) A2.start(0,60,101) A.resetChain(0) B1.start(0,60,102) "
              "B.resetChain(0) pitch(0)");
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(0, IVoiceModulations::kVelocity), 100.0f / 127.0f);
    EXPECT_FLOAT_EQ(hooks.modulations.Voice(0, IVoiceModulations::kInverseVelocity), 27.0f / 127.0f);
}

TEST(VoiceHooks, LegatoStartKeepsTheVoiceChain) {
    HookedVoices hooks;
    hooks.ApplyPolyphonySetting(1);  // mono legato
    hooks.NoteOn(60);
    hooks.log.Take();
    // 60 is still held, so voice 0 changes its note without a new start, and the log must hold no
    // resetChain for either layer.
    hooks.NoteOn(62);
    EXPECT_EQ(hooks.log.Take(), "mod.start(0,2,legato) A1.start(0,62,100,legato) A2.start(0,62,100,legato) "
                                "B1.start(0,62,100,legato) pitch(0)");
}

TEST(VoiceHooks, VelocityCurveDrivesThePartsWhenSwitchedOn) {
    HookedVoices hooks;
    // 127 scaled by 0.5 is 63.5, which reaches the part as 63.
    hooks.modulations.curveScale[static_cast<uint32_t>(IVoiceModulations::Curve::Velocity)] = 0.5f;
    hooks.values.Set(Value::VeloAmpCurveOn, 1.0f);
    hooks.NoteOn(60, 127);
    EXPECT_NE(hooks.log.Take().find("A1.start(0,60,63)"), std::string::npos);
}

TEST(VoiceHooks, ReleaseKillAndEndReachEveryFilledSlot) {
    HookedVoices hooks;
    hooks.NoteOn(60);
    hooks.NoteOn(64);
    hooks.log.Take();
    hooks.NoteOff(60);
    EXPECT_EQ(hooks.log.Take(), "A1.release(0) A2.release(0) B1.release(0) mod.gate(0,1)");
    // One victim is wanted: the released voice 0 goes, and voice 1, whose key is held, plays on.
    hooks.KillVoices(1);
    EXPECT_EQ(hooks.log.Take(), "A.fadeOut(0) B.fadeOut(0)");
    EXPECT_EQ(hooks.CountDyingVoices(), 1u);
    // Only layer A is done here, so voice 0 must not end yet; the end calls come once layer B has
    // finished too.
    hooks.layerA.finished[0] = true;
    hooks.UpdateVoices();
    EXPECT_EQ(hooks.log.Take(), "A.finished?(0) B.finished?(0) A.finished?(1)")
        << "layer B is asked only when layer A has finished";
    hooks.layerB.finished[0] = true;
    hooks.UpdateVoices();
    EXPECT_EQ(hooks.log.Take(),
              "A.finished?(0) B.finished?(0) mod.end(0) A1.end(0) A2.end(0) B1.end(0) A.finished?(1)");
}

// Glide mode 0: a note played while no key was held starts at its own pitch;
// one played while a key is held glides from the last note.
TEST(VoiceHooks, GlideModeZeroGlidesOnlyWhenPlayedLegato) {
    HookedVoices hooks;
    hooks.glider.SetParameter(HookedVoices::GliderModule::kOn, 1.0f);
    hooks.glider.SetParameterPlain(HookedVoices::GliderModule::kTime, 0.01f);
    hooks.NoteOn(60);
    hooks.RunGlider();
    hooks.NoteOn(67);  // 60 still held
    // The glider has not run since the note-on, so the current pitch is still the glide's starting
    // point.
    EXPECT_EQ(hooks.glider.GetCurrent(1), 60.0f);
    EXPECT_EQ(hooks.glider.GetTarget(1), 67.0f);
    hooks.NoteOff(60);
    hooks.NoteOff(67);
    hooks.NoteOn(72);  // detached
    EXPECT_EQ(hooks.glider.GetCurrent(2), 72.0f);

    hooks.values.Set(Value::GliderMode, 1.0f);  // always glide
    hooks.NoteOff(72);
    // No key is held, yet the glide starts from 72, the last note played.
    hooks.NoteOn(48);
    EXPECT_EQ(hooks.glider.GetCurrent(3), 72.0f);
}

TEST(VoiceHooks, MonoHeldNoteTakenOverStillSounds) {
    HookedVoices hooks;
    hooks.ApplyPolyphonySetting(1);
    hooks.values.Set(Value::Polyphony, 1.0f);
    hooks.NoteOn(60);
    hooks.NoteOn(64);
    EXPECT_EQ(hooks.IsNoteSounding(64), 1);
    EXPECT_EQ(hooks.IsNoteSounding(60), 1) << "held, its voice taken over";
    EXPECT_EQ(hooks.IsNoteSounding(62), 0);
    // Only the value changes; the manager itself is not switched out of mono, and its single voice
    // still plays 64.
    hooks.values.Set(Value::Polyphony, 10.0f);
    EXPECT_EQ(hooks.IsNoteSounding(60), 1) << "poly: its key is still counted as held";
    hooks.NoteOff(60);
    EXPECT_EQ(hooks.IsNoteSounding(60), 0);
}

// With a running tuning master: notes start at their tuned pitch, filtered
// notes go nowhere, and sounding voices follow a tuning change.
class VoiceHooksTuning : public ::testing::Test {
protected:
    VoiceHooksTuning() : library(FakeMtsControl::Path()), client(library), hooks(&client) {
        fake.setHasMaster(true);
        hooks.glider.SetParameter(HookedVoices::GliderModule::kOn, 1.0f);
        hooks.glider.SetParameter(HookedVoices::GliderModule::kContinuousTuning, 1.0f);
        hooks.RunGlider();
    }
    // Members are built in this order and destroyed in reverse: the client needs the library, and
    // hooks keeps using the client through a pointer, so it must come last.
    FakeMtsControl fake;
    MtsLibrary library;
    MtsClient client;
    HookedVoices hooks;
};

TEST_F(VoiceHooksTuning, StartsAtTheTunedPitch) {
    fake.RetuneNote(60, 0.5);
    fake.setMultiChannel(2, true);
    // Channel 2 has its own tuning, so 64 played there becomes 63.75.
    fake.RetuneChannelNote(2, 64, -0.25);
    hooks.NoteOn(60);
    hooks.NoteOn(64, 100, 2);
    // 127 + 3 would be 130, above the highest note.
    fake.RetuneNote(127, 3.0);
    hooks.NoteOn(127);
    EXPECT_NEAR(hooks.glider.GetTarget(0), 60.5f, 1e-5);
    EXPECT_NEAR(hooks.glider.GetTarget(1), 63.75f, 1e-5);
    EXPECT_EQ(hooks.glider.GetTarget(2), 127.0f) << "clamped to the note range";
}

TEST_F(VoiceHooksTuning, FilteredNoteLeavesNoTrace) {
    fake.setFiltered(61, true);
    hooks.NoteOn(61);
    EXPECT_EQ(hooks.GetHeldKeyCount(61), 0);
    EXPECT_EQ(hooks.GetNoteStackSize(), 0u);
    EXPECT_EQ(hooks.GetActiveVoiceCount(), 0u);
    EXPECT_EQ(hooks.log.Take(), "");
    // The key was never counted as held, so the count must stay at zero rather than wrap.
    hooks.NoteOff(61);  // its note-off is harmless
    EXPECT_EQ(hooks.GetHeldKeySum(), 0u);
}

TEST_F(VoiceHooksTuning, SoundingVoicesFollowTheTuning) {
    hooks.NoteOn(60);
    // Channel 4 has no tuning of its own here, so this voice follows the general one, to 67.2.
    hooks.NoteOn(67, 100, 4);
    hooks.RunGlider();
    fake.RetuneNote(60, -0.3);
    fake.RetuneNote(67, 0.2);
    for (int block = 0; block < 3; ++block)
        hooks.RunGlider();
    EXPECT_NEAR(hooks.glider.GetVoicePitch(0), 59.7f, 1e-5);
    EXPECT_NEAR(hooks.glider.GetVoicePitch(1), 67.2f, 1e-5);

    hooks.glider.SetParameter(HookedVoices::GliderModule::kContinuousTuning, 0.0f);
    hooks.RunGlider();
    // Would move the voice to 61 if it still followed the tuning; it keeps the 59.7 reached
    // before.
    fake.RetuneNote(60, 1.0);
    hooks.RunGlider();
    EXPECT_NEAR(hooks.glider.GetVoicePitch(0), 59.7f, 1e-5) << "continuous tuning off";
}

}  // namespace
}  // namespace Quillon::Processor
