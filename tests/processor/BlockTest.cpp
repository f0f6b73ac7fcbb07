// The processor's block: what a note-on turns into (frequencies at the four
// parts, the keyboard source), the note filters (panic, out-of-range keys with
// a keyboard offset, the tuning master's filter), the render-mode choice, the
// output stage with "MasterVolume", the overload check, and a block with notes
// that allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/processor/KestrionTestRig.h"
#include "tests/processor/PresetFile.h"
#include "tests/processor/StandInSeam.h"
#include "tests/processor/fakes/FakeMtsControl.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using test::KestrionRig;
using P = ProcessorParams;

constexpr float kSixteenVoices = 10.0f;  // "Polyphony" setting

constexpr uint32_t kSynth1 = 2;  // part number of "Synth1"

// Every part gets the same frequency for a voice.
void ExpectPartFrequencies(Kestrion& k, uint32_t v, double hz, double tolerance, const char* what) {
    for (uint32_t part = 0; part < Kestrion::kNumParts; ++part)
        EXPECT_NEAR(test::standin::PartVoiceFrequency(k, part, v), hz, tolerance) << what << ", part " << part;
}

// Note 69 sounds at 440 Hz x "Master Tune", moved by the pitch bend once its
// 40 ms ramp is over.
TEST(BlockPitch, NoteFrequencyFollowsMasterTuneAndBend) {
    const struct {
        float tune;   // plain factor
        float bend;   // -1..1
        float range;  // semitones
        double hz;
    } cases[] = {
        {1.0f, 0.0f, 2.0f, 440.0},          {10.0f / 11.0f, 0.0f, 2.0f, 400.0},
        {12.0f / 11.0f, 0.0f, 2.0f, 480.0}, {1.0f, 1.0f, 2.0f, 440.0 * std::exp2(2.0 / 12.0)},
        {1.0f, -1.0f, 12.0f, 220.0},
    };
    for (const auto& c : cases) {
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, kSixteenVoices);
        rig.SetPlain(P::kMasterTune, c.tune);
        rig.SetPlain(P::kPitchBendRange, c.range);
        rig.SetPlain(P::kPitchBend, c.bend);
        rig.Run(50);  // the bend ramp (40 ms) is over
        rig.NoteOn(69);
        rig.Run();
        const int v = rig.VoiceOf(69);
        ASSERT_GE(v, 0);
        ExpectPartFrequencies(*rig.k, uint32_t(v), c.hz, c.hz * 1e-5, "tune and bend");
        EXPECT_NEAR(rig.k->GetLastVoiceFrequency(uint32_t(v)), c.hz, c.hz * 1e-5);
    }
}

// A host may send blocks shorter than the configured 48 frames: the bend still
// reaches a voice over 40 ms of audio (1920 frames), halfway after 960.
TEST(BlockPitch, BendRampKeepsItsTimeWithShortBlocks) {
    const double bent = 440.0 * std::exp2(2.0 / 12.0);
    for (const uint32_t frames : {48u, 16u, 4u}) {
        SCOPED_TRACE(frames);
        KestrionRig rig;
        rig.context.numFrames = frames;
        rig.SetPlain(P::kPolyphony, kSixteenVoices);
        rig.SetPlain(P::kMasterTune, 1.0f);
        rig.SetPlain(P::kPitchBendRange, 2.0f);
        rig.SetPlain(P::kPitchBend, 0.0f);
        rig.NoteOn(69);
        rig.Run();
        const int v = rig.VoiceOf(69);
        ASSERT_GE(v, 0);
        ASSERT_NEAR(rig.k->GetLastVoiceFrequency(uint32_t(v)), 440.0, 1e-3);
        rig.SetPlain(P::kPitchBend, 1.0f);
        uint32_t done = 0;
        while (rig.k->GetLastVoiceFrequency(uint32_t(v)) < bent * (1.0 - 1e-6) && done < 4000) {
            rig.Run();
            done += frames;
            if (done == 960) {
                EXPECT_NEAR(rig.k->GetLastVoiceFrequency(uint32_t(v)), 440.0 * std::exp2(1.0 / 12.0), 0.05);
            }
        }
        EXPECT_GE(done, 1920u);
        EXPECT_LE(done, 1920u + KestrionRig::kBlock);
    }
}

// The keyboard source carries the sounding pitch as a note number over 120.
TEST(BlockPitch, KeyboardSourceIsThePitchOver120) {
    for (const uint8_t note : {uint8_t(0), uint8_t(36), uint8_t(69), uint8_t(120), uint8_t(127)}) {
        KestrionRig rig;
        rig.SetPlain(P::kMasterTune, 1.0f);
        rig.SetPlain(P::kPitchBend, 0.0f);
        rig.NoteOn(note);
        rig.Run();
        const int v = rig.VoiceOf(note);
        ASSERT_GE(v, 0);
        const float expected = std::min(float(note), 120.0f) / 120.0f;
        EXPECT_NEAR(rig.k->GetModulations().GetVoiceSourceValue(uint32_t(v), IVoiceModulations::kKeyboard), expected,
                    2e-3)
            << int(note);
    }
}

// A glide moves the frequency the parts get block by block, upwards only, to
// the new note (which starts once the voice it takes over has faded out).
TEST(BlockPitch, GlideMovesTheFrequencyToTheTarget) {
    KestrionRig rig;
    rig.SetPlain(P::kPolyphony, 0.0f);  // mono: the second note glides from the first
    rig.SetPlain(P::kMasterTune, 1.0f);
    rig.SetPlain(P::kPitchBend, 0.0f);  // centre (normalised 0 bends down)
    rig.SetPlain(P::kGliderMode, 1.0f);
    rig.k->SetParameterPlain(rig.k->FirstChildId(Kestrion::kGlider) + KestrionGlider::kTime, 0.02f);  // 20 ms
    rig.NoteOn(57);
    rig.Run();
    rig.NoteOn(69);
    rig.Run();
    std::vector<float> sent;
    for (int b = 0; b < 60; ++b) {
        rig.Run();
        sent.push_back(test::standin::PartVoiceFrequency(*rig.k, kSynth1, 0));
    }
    const auto start =
        size_t(std::find_if(sent.begin(), sent.end(), [](float f) { return f > 220.5f; }) - sent.begin());
    ASSERT_LT(start, 10u) << "the new note starts after the 6 ms fade of the old one";
    EXPECT_LT(sent[start + 2], 439.0f) << "still gliding after 3 ms";
    EXPECT_GT(sent[start + 2], 221.0f);
    EXPECT_NEAR(sent.back(), 440.0f, 0.01f);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i], sent[i - 1]) << "upward glide at block " << i;
}

// A block with "Panic" above 0 is silent and handles no note.
TEST(BlockNotes, PanicHandlesNoNotes) {
    KestrionRig rig;
    rig.Set(P::kPanic, 1.0f);
    rig.NoteOn(60);
    rig.Run();
    EXPECT_EQ(rig.k->GetActiveVoices().Size(), 0u);
    EXPECT_EQ(rig.k->GetHeldKeyCount(60), 0);
    EXPECT_TRUE(test::IsSilent(rig.Left(), KestrionRig::kBlock));
    rig.Set(P::kPanic, 0.0f);
    rig.NoteOn(60);
    rig.Run();
    EXPECT_EQ(rig.k->GetActiveVoices().Size(), 1u);
}

// The velocity the parts get from the (curved) velocity source is clamped to
// 0..127 before it becomes a byte, whatever the source holds.
TEST(BlockNotes, ModulationValuesBecomeBytesOnlyAfterClamping) {
    const struct {
        float value;
        uint8_t byte;
    } cases[] = {{0.0f, 0}, {0.5f, 63}, {1.0f, 127}, {1.5f, 127}, {-0.2f, 0}, {1e30f, 127}, {-INFINITY, 0}, {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ModulationValueToByte(c.value, 127.0f), c.byte) << c.value;
}

// With the velocity curve on, a voice's parts get the velocity source as a byte.
TEST(BlockNotes, VelocityCurveGivesThePartsTheSourceVelocity) {
    KestrionRig rig;
    rig.SetPlain(P::kPolyphony, kSixteenVoices);
    rig.SetPlain(P::kVeloAmpCurveOn, 1.0f);
    rig.NoteOn(60, 127);
    rig.NoteOn(62, 64);
    rig.Run();
    ASSERT_GE(rig.VoiceOf(60), 0);
    ASSERT_GE(rig.VoiceOf(62), 0);
    EXPECT_EQ(test::standin::PartVoice(*rig.k, kSynth1, uint32_t(rig.VoiceOf(60))).velocity, 127);
    EXPECT_EQ(test::standin::PartVoice(*rig.k, kSynth1, uint32_t(rig.VoiceOf(62))).velocity, 64);
}

// Keys pressed and released under the sustain pedal end with the pedal: once
// it is up no key counts as held, also for a note whose voice a later note
// stole, and for a note struck twice on one voice ("PolyMode" 0). A key left
// held would make every detached note glide and a mono voice fall back to it.
TEST(BlockNotes, SustainPedalUpLeavesNoKeyHeld) {
    struct Case {
        const char* name;
        float polyMode;
        std::vector<uint8_t> strikes;
    };
    std::vector<uint8_t> twenty;
    for (uint8_t n = 40; n < 60; ++n)
        twenty.push_back(n);
    const Case cases[] = {
        {"more notes than voices", 1.0f, twenty},
        {"one note struck twice on its voice", 0.0f, {60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, kSixteenVoices);
        rig.SetPlain(P::kPolyMode, c.polyMode);
        rig.Set(P::kCtrlSustainOnOff, 1.0f);
        rig.Run();
        for (const uint8_t note : c.strikes) {
            rig.NoteOn(note);
            rig.Run();
            rig.NoteOff(note);
            rig.Run();
        }
        EXPECT_GT(rig.k->GetHeldKeySum(), 0u) << "the pedal holds them";
        rig.Set(P::kCtrlSustainOnOff, 0.0f);
        rig.Run(2);
        EXPECT_EQ(rig.k->GetHeldKeySum(), 0u);
        for (const uint8_t note : c.strikes)
            EXPECT_EQ(rig.k->GetHeldKeyCount(note), 0) << int(note);
    }
}

// Note-on, note-off: the voice reaches all four parts, is released and ends
// once its envelopes have closed.
TEST(BlockNotes, AVoiceStartsInEveryPartAndEndsAfterItsRelease) {
    KestrionRig rig;
    // A multi-sample part plays a note only with an instrument loaded.
    test::InstrumentFiles files;
    const std::string instrument = files.Write("keys", 0, 127);
    ASSERT_TRUE(test::InstrumentFiles::Load(*rig.k, 0, instrument));
    ASSERT_TRUE(test::InstrumentFiles::Load(*rig.k, 1, instrument));
    rig.SetPlain(P::kPolyphony, kSixteenVoices);
    rig.NoteOn(64, 90);
    rig.Run();
    const int v = rig.VoiceOf(64);
    ASSERT_GE(v, 0);
    for (uint32_t part = 0; part < Kestrion::kNumParts; ++part) {
        EXPECT_EQ(test::standin::PartVoice(*rig.k, part, uint32_t(v)).note, 64) << part;
        EXPECT_EQ(test::standin::PartVoice(*rig.k, part, uint32_t(v)).playing, 1) << part;
    }
    rig.NoteOff(64);
    rig.Run(3);
    EXPECT_EQ(rig.k->GetActiveVoices().Size(), 0u);
    EXPECT_EQ(test::standin::PartVoice(*rig.k, kSynth1, uint32_t(v)).playing, 0);
}

// With "OutRangeVoices_Mode" on, note-ons outside the keys the multi-sample
// parts play start nothing; a keyboard offset moves the range; a bypassed
// part's range does not count.
TEST(BlockNoteFilters, OutOfRangeKeysStartNoVoice) {
    const struct {
        const char* what;
        float mode;
        float offset;      // semitones, both parts
        bool bypassFirst;  // "MultiSample1_Bypass"
        uint8_t note;
        bool plays;
    } cases[] = {
        {"inside", 1.0f, 0.0f, false, 60, true},
        {"lowest", 1.0f, 0.0f, false, 36, true},
        {"highest", 1.0f, 0.0f, false, 96, true},
        {"below", 1.0f, 0.0f, false, 30, false},
        {"above", 1.0f, 0.0f, false, 100, false},
        {"filter off", 0.0f, 0.0f, false, 30, true},
        {"offset +12, below the old range", 1.0f, 12.0f, false, 30, true},
        {"offset +12, new lowest", 1.0f, 12.0f, false, 24, true},
        {"offset +12, below", 1.0f, 12.0f, false, 23, false},
        {"offset +12, above", 1.0f, 12.0f, false, 90, false},
        {"first part bypassed: the second's 60..72", 1.0f, 0.0f, true, 40, false},
        {"first part bypassed, inside the second's", 1.0f, 0.0f, true, 65, true},
    };
    test::InstrumentFiles files;
    const std::string wide = files.Write("wide", 36, 96);
    const std::string narrow = files.Write("narrow", 60, 72);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KestrionRig rig;
        ASSERT_TRUE(test::InstrumentFiles::Load(*rig.k, 0, wide));
        ASSERT_TRUE(test::InstrumentFiles::Load(*rig.k, 1, narrow));
        rig.SetPlain(P::kPolyphony, kSixteenVoices);
        rig.SetPlain(P::kOutRangeVoicesMode, c.mode);
        rig.SetPlain(P::kMultiSample1Bypass, c.bypassFirst ? 1.0f : 0.0f);
        test::standin::SetKeyboardOffset(*rig.k, 0, c.offset);
        test::standin::SetKeyboardOffset(*rig.k, 1, c.offset);
        rig.NoteOn(c.note);
        rig.Run();
        EXPECT_EQ(rig.VoiceOf(c.note) >= 0, c.plays);
        EXPECT_EQ(rig.k->GetHeldKeyCount(c.note), c.plays ? 1 : 0) << "a dropped note-on is not held";
        // Its note-off is never removed, and finds nothing to release.
        rig.NoteOff(c.note);
        rig.Run(3);
        EXPECT_EQ(rig.k->GetActiveVoices().Size(), 0u);
    }
}

// Until both parts' instruments have loaded the range is not known and every
// note plays.
TEST(BlockNoteFilters, OutOfRangeFilterWaitsForBothInstruments) {
    test::InstrumentFiles files;
    KestrionRig rig;
    ASSERT_TRUE(test::InstrumentFiles::Load(*rig.k, 0, files.Write("wide", 36, 96)));
    rig.SetPlain(P::kOutRangeVoicesMode, 1.0f);
    rig.NoteOn(20);
    rig.Run();
    EXPECT_GE(rig.VoiceOf(20), 0);
}

// A tuning master that filters a note keeps its note-on away from the voice
// manager: no voice, no held key, nothing on the note stack.
TEST(BlockNoteFilters, TheTuningMasterFiltersNoteOns) {
    test::FakeMtsControl fake;
    const MtsLibrary library(test::FakeMtsControl::Path());
    const struct {
        const char* what;
        bool master;
        bool multiChannel;  // channel 3 tuned on its own
        uint8_t channel;
        uint8_t note;
        bool plays;
    } cases[] = {
        {"filtered note", true, false, 0, 60, false},
        {"other note", true, false, 0, 62, true},
        {"no master: nothing is filtered", false, false, 0, 60, true},
        {"multi-channel master, filtered on channel 3", true, true, 3, 64, false},
        {"multi-channel master, channel 3, not filtered there", true, true, 3, 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        fake.setHasMaster(c.master);
        fake.setFiltered(60, true);
        fake.setMultiChannel(3, c.multiChannel);
        fake.setChannelFiltered(3, 64, true);
        KestrionRig rig(std::make_unique<Kestrion>(library));
        rig.SetPlain(P::kPolyphony, kSixteenVoices);
        rig.NoteOn(c.note, 100, c.channel);
        rig.Run();
        EXPECT_EQ(rig.VoiceOf(c.note) >= 0, c.plays);
        EXPECT_EQ(rig.k->GetHeldKeyCount(c.note), c.plays ? 1 : 0);
        EXPECT_EQ(rig.k->IsOnNoteStack(c.note), c.plays);
        EXPECT_TRUE(rig.k->GetMtsClientObject()->FiltersNotes());
    }
}

// Render by jobs only when "Multicore" is on and two voices sounded before the
// block's events; otherwise each layer renders in one call (with jobs forced
// wherever allowed, whatever they cost).
TEST(BlockRendering, JobsNeedMulticoreAndTwoVoicesBeforeTheBlock) {
    const struct {
        float multicore;
        int soundingBefore;
        int startedInBlock;
        bool sequential;
    } cases[] = {
        {1.0f, 1, 3, true}, {1.0f, 2, 0, false}, {1.0f, 6, 2, false}, {0.0f, 6, 0, true}, {1.0f, 0, 5, true},
    };
    for (const auto& c : cases) {
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, kSixteenVoices);
        rig.SetPlain(P::kMulticore, c.multicore);
        rig.k->SetAlwaysRenderJobs(true);
        for (int n = 0; n < c.soundingBefore; ++n)
            rig.NoteOn(uint8_t(40 + n));
        rig.Run();
        for (int n = 0; n < c.startedInBlock; ++n)
            rig.NoteOn(uint8_t(70 + n));
        const uint64_t jobBlocksBefore = rig.k->GetJobRenderedBlockCount();
        rig.Run();
        EXPECT_EQ(rig.k->GetJobRenderedBlockCount() - jobBlocksBefore, c.sequential ? 0u : 1u)
            << "multicore " << c.multicore << ", " << c.soundingBefore << " sounding";
        EXPECT_EQ(rig.k->GetActiveVoices().Size(), uint32_t(c.soundingBefore + c.startedInBlock));
    }
}

// A stolen voice fades out through the layers' voice killers (6 ms), in either
// render mode, and the waiting note then starts on it.
TEST(BlockRendering, AStolenVoiceFadesOutAndItsNoteFollows) {
    for (const float multicore : {0.0f, 1.0f}) {
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, 2.0f);  // two voices
        rig.SetPlain(P::kMulticore, multicore);
        rig.k->SetAlwaysRenderJobs(true);
        rig.NoteOn(60);
        rig.NoteOn(62);
        rig.Run();
        rig.NoteOn(64);
        rig.Run();
        EXPECT_EQ(rig.VoiceOf(64), -1) << "waits while the stolen voice fades";
        rig.Run(4);
        EXPECT_EQ(rig.VoiceOf(64), -1) << "still fading";
        rig.Run(3);
        EXPECT_GE(rig.VoiceOf(64), 0) << multicore;
        EXPECT_EQ(rig.k->GetActiveVoices().Size(), 2u);
    }
}

// The same notes of a sounding patch (the saw preset) give the same samples
// whether the layers render in one call each ("Multicore" off) or as render
// jobs on the workers (on), with 1, 2 and 16 voices, while notes start, end
// and steal each other.
class BlockRenderPaths : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BlockRenderPaths, SingleAndJobRenderingAreBitIdentical) {
    const uint32_t voices = GetParam();
    KestrionRig single;
    KestrionRig jobs;
    for (KestrionRig* rig : {&single, &jobs}) {
        test::ApplyPresetFile(*rig->k, "saw.tzp");
        rig->SetPlain(P::kPolyphony, kSixteenVoices);
        rig->SetPlain(P::kMulticore, rig == &jobs ? 1.0f : 0.0f);
        rig->k->SetAlwaysRenderJobs(true);
    }
    std::vector<float> a;
    std::vector<float> b;
    for (uint32_t block = 0; block < 300; ++block) {
        for (KestrionRig* rig : {&single, &jobs}) {
            if (block % 60 == 0)
                for (uint32_t n = 0; n < voices; ++n)
                    rig->NoteOn(uint8_t(48 + 3 * n + block / 60), uint8_t(60 + 4 * n));
            if (block % 60 == 40)
                for (uint32_t n = 0; n < voices; ++n)
                    rig->NoteOff(uint8_t(48 + 3 * n + block / 60));
            rig->Run();
        }
        a.insert(a.end(), single.Left(), single.Left() + KestrionRig::kBlock);
        a.insert(a.end(), single.Right(), single.Right() + KestrionRig::kBlock);
        b.insert(b.end(), jobs.Left(), jobs.Left() + KestrionRig::kBlock);
        b.insert(b.end(), jobs.Right(), jobs.Right() + KestrionRig::kBlock);
    }
    EXPECT_EQ(single.k->GetJobRenderedBlockCount(), 0u);
    if (voices >= 2) {
        EXPECT_GT(jobs.k->GetJobRenderedBlockCount(), 100u);
    }
    ASSERT_EQ(a.size(), b.size());
    EXPECT_GT(test::PeakAbs(a), 0.1f) << "the patch sounds";
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Voices, BlockRenderPaths, ::testing::Values(1u, 2u, 16u));

// "MasterVolume" at its bottom gives exact silence while a note plays; above
// it the output follows the gain (-6 dB is half of 0 dB) once the 10 ms
// smoother has settled.
TEST(BlockOutput, MasterVolumeBottomIsExactSilence) {
    KestrionRig rig;
    test::ApplyPresetFile(*rig.k, "saw.tzp");
    rig.SetPlain(P::kMasterVolume, Kestrion::kMasterVolumeMinDb);
    rig.NoteOn(57);
    std::vector<float> silent;
    for (int b = 0; b < 20; ++b) {
        rig.Run();
        silent.insert(silent.end(), rig.Left(), rig.Left() + KestrionRig::kBlock);
    }
    for (size_t i = 0; i < silent.size(); ++i)
        ASSERT_EQ(silent[i], 0.0f) << i;

    const auto peakAt = [&rig](float db) {
        rig.SetPlain(P::kMasterVolume, db);
        rig.Run(50);
        float peak = 0.0f;
        for (int b = 0; b < 50; ++b) {
            rig.Run();
            EXPECT_TRUE(test::AllFinite(rig.Left(), KestrionRig::kBlock));
            peak = std::max(peak, test::PeakAbs(rig.Left(), KestrionRig::kBlock));
        }
        return peak;
    };
    const float full = peakAt(0.0f);
    const float half = peakAt(-6.0206f);
    EXPECT_GT(full, 0.1f) << "the saw sounds";
    EXPECT_NEAR(half / full, 0.5f, 0.01f);
}

// The overload check kills what the CPU budget cannot carry, and once the
// limiting has stopped for ten blocks the editor learns the affordable count
// (the record changes while a preset loads too, but no packet goes out then).
TEST(BlockOverload, LimitKillsVoicesAndReportsTheAffordableCount) {
    const struct {
        float limit;  // percent of the block
        bool kills;
        float display;  // "LimitedPolyphonyDisplay" afterwards
        bool presetLoading;
    } cases[] = {
        {0.0001f, true, 1.0f, false},   // nothing affordable: shown as one voice
        {100.0f, false, 16.0f, false},  // every voice of the polyphony
        {100.0f, false, 16.0f, true},   // the same, not sent while a preset loads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.presetLoading ? "preset loading" : "no preset loading");
        // A block preempted on a busy machine can measure longer than the
        // whole block: a case that must not kill gets up to three tries, and
        // a limiter that kills within budget kills in every try.
        std::unique_ptr<KestrionRig> tried;
        for (int attempt = 0; attempt < 3; ++attempt) {
            tried = std::make_unique<KestrionRig>();
            if (c.presetLoading)
                tried->Set(P::kPresetLoading, 1.0f);
            tried->SetPlain(P::kPolyphony, kSixteenVoices);
            tried->SetPlain(P::kPolyMaxAllowedCpu, c.limit);
            tried->Run();
            tried->NoteOn(60);
            tried->Run();
            const int voice = tried->VoiceOf(60);
            if (c.kills || voice < 0 || tried->k->GetVoice(uint32_t(voice)).stolen == 0)
                break;
        }
        KestrionRig& rig = *tried;
        ASSERT_GE(rig.VoiceOf(60), 0) << "the first voice starts without a cost known";
        const auto v = uint32_t(rig.VoiceOf(60));
        EXPECT_EQ(rig.k->GetVoice(v).stolen != 0, c.kills) << c.limit;
        EXPECT_EQ(rig.k->limiting != 0, c.kills);
        rig.k->TakeValuePackets();
        rig.Run(12);
        // What the budget affords, within 1..16. With almost nothing allowed
        // that is one voice. With the whole block allowed it is every voice on
        // a quiet machine, fewer when other processes share the cores (the
        // measured cost of a voice grows with the load, and the sanitizer
        // builds are slower): at least more than the starved case.
        float shown = rig.Plain(P::kLimitedPolyphonyDisplay);
        // A block preempted on a busy machine measures long; the limiter
        // measures again in the blocks that follow.
        for (int retry = 0; retry < 10 && shown != c.display && c.display > 1.0f; ++retry) {
            rig.Run(12);
            shown = rig.Plain(P::kLimitedPolyphonyDisplay);
        }
        EXPECT_GE(shown, 1.0f);
        EXPECT_LE(shown, 16.0f);
        if (c.display == 1.0f) {
            EXPECT_FLOAT_EQ(shown, c.display) << c.limit;
        } else {
            EXPECT_GT(shown, 1.0f) << c.limit;
        }
        const auto packets = rig.k->TakeValuePackets();
        bool reported = false;
        for (uint64_t i = 0; i < packets.count; ++i)
            reported = reported || packets.data[i].id == KestrionRig::Id(P::kLimitedPolyphonyDisplay);
        EXPECT_EQ(reported, shown != 1.0f && !c.presetLoading) << "sent only when it changed";
    }
}

// Blocks that start, steal, release and end voices allocate nothing, in both
// render modes.
TEST(BlockRealTime, BlocksWithNotesAllocateNothing) {
    for (const float multicore : {0.0f, 1.0f}) {
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, 4.0f);
        rig.SetPlain(P::kMulticore, multicore);
        rig.k->SetAlwaysRenderJobs(true);
        rig.SetPlain(P::kMasterTune, 1.0f);
        rig.Set(P::kGuiVisible, 1.0f);
        rig.Set(P::kPresetLoading, 0.0f);
        rig.Run(2);
        test::ScopedAllocationCounter counter;
        for (int round = 0; round < 3; ++round) {
            for (uint8_t n = 0; n < 6; ++n)
                rig.NoteOn(uint8_t(48 + n + round));
            rig.Run(3);
            for (uint8_t n = 0; n < 6; ++n)
                rig.NoteOff(uint8_t(48 + n + round));
            rig.Run(3);
        }
        EXPECT_EQ(counter.Stop(), 0u) << multicore;
        EXPECT_TRUE(test::AllFinite(rig.storage.data(), rig.storage.size()));
    }
}

}  // namespace
