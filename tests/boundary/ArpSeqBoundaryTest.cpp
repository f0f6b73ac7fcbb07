// The arpeggiator/sequencer through the library boundary: its records at
// their flat ids with their values after construction, and the step records
// it rewrites itself reading back as a host sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/support/PresetLines.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

constexpr float kRate = 48000.0f;
// Blocks after which every tree value the engine changed reads back (the
// adapter republishes 64 of the 20059 tree ids per block).
constexpr int kBlocksForEveryTreeValue = 320;
constexpr uint32_t kFirstArpId = 19717;
constexpr uint32_t kPitch1 = 19792;
constexpr uint32_t kOctave1 = 19824;
constexpr uint32_t kOctaveDev1 = 19840;

class ArpSeqBoundary : public LibraryTest {
protected:
    void SetUp() override {
        processor = MakeProcessor();
        ASSERT_NE(processor, nullptr);
        processor->Init(nullptr);
        processor->SetSampleRate(kRate);
        frames = uint32_t(processor->GetBlockSize(kRate));
        block = std::make_unique<Quillon::test::BlockBuffers>(frames);
    }
    void Blocks(int n) {
        for (int i = 0; i < n; ++i)
            processor->Process(&block->data);
    }
    void Set(uint32_t id, float normalised) { ASSERT_TRUE(processor->SetParameter(id, normalised)); }
    // A stepped record's normalised value for step k of n.
    static float Step(uint32_t k, uint32_t n) { return (float(k) + 0.5f) / float(n); }

    Quillon::test::ProcessorPtr processor;
    uint32_t frames = 0;
    std::unique_ptr<Quillon::test::BlockBuffers> block;
};

TEST_F(ArpSeqBoundary, RecordsAtTheirIdsWithTheirValues) {
    const struct {
        uint32_t id;
        const char* name;
        float normalised;  // < 0: not checked
    } records[] = {
        {19717, "ArpSeq_Mode", -1.0f},
        {19720, "ArpSeq_RateSynced", -1.0f},
        {19730, "ArpSeq_Swing", -1.0f},
        {19731, "ArpSeq_ArpSeqMode", 0.0f},
        {19738, "ArpSeq_Hold", 0.0f},
        {19754, "ArpSeq_VelocityAmount", 0.0f},  // the processor's setting; the module's own default is 1
        {19768, "ArpSeq_Random1_Amount", 0.0f},
        {19792, "ArpSeq_Pitch1", 0.0f},
        {19888, "ArpSeq_TrigProba1", 1.0f},
        {19920, "ArpSeq_GateLength1", 0.0f},
        {19984, "ArpSeq_OctaveRepeat", 0.0f},
        {20017, "ArpSeq_OnOff1", 1.0f},
        {20055, "ArpSeq_SequenceLoading", 0.0f},
        {20056, "ArpSeq_RepeatCycles", 0.0f},
    };
    Blocks(1);
    for (const auto& r : records) {
        EXPECT_EQ(NameOf(*processor, r.id), r.name) << r.id;
        if (r.normalised >= 0.0f) {
            EXPECT_EQ(ValueOf(*processor, r.id), r.normalised) << r.name;
        }
    }
    EXPECT_EQ(NameOf(*processor, kFirstArpId - 1), "ChordGenerator_ChordKey25");
    EXPECT_EQ(NameOf(*processor, 20057).rfind("ArpSeq_", 0), std::string::npos);
}

TEST_F(ArpSeqBoundary, ScaleLockRewritesStepPitchesTheHostReadsBack) {
    Set(kPitch1 + 2, Step(4, 12));
    Set(kPitch1 + 3, Step(3, 12));
    Blocks(1);
    Set(19739, Step(14, 27));  // "ArpSeq_PitchScale": root and fifth
    Set(20035, 1.0f);          // "ArpSeq_ScaleLock"
    Blocks(kBlocksForEveryTreeValue);
    EXPECT_NEAR(ValueOf(*processor, kPitch1 + 2), 7.0f / 11.0f, 1e-6f);
    EXPECT_NEAR(ValueOf(*processor, kPitch1 + 3), 0.0f, 1e-6f);

    Set(20053, 1.0f);  // "ArpSeq_ClearPitch"
    Blocks(kBlocksForEveryTreeValue);
    for (uint32_t s = 0; s < 16; ++s)
        EXPECT_EQ(ValueOf(*processor, kPitch1 + s), 0.0f) << NameOf(*processor, kPitch1 + s);
}

TEST_F(ArpSeqBoundary, ApplyLeavesALockedColumnUntouched) {
    Set(19769, 1.0f);  // "ArpSeq_Random2_Amount"
    for (uint32_t s = 0; s < 16; ++s)
        Set(kOctaveDev1 + s, 0.75f);  // plain 0.5
    Set(19985 + 4, 1.0f);  // "ArpSeq_ColumnLocked5"
    Blocks(1);
    Set(19765, 1.0f);  // "ArpSeq_Apply"
    Blocks(kBlocksForEveryTreeValue);
    EXPECT_EQ(NameOf(*processor, 19985 + 4), "ArpSeq_ColumnLocked5");
    EXPECT_NEAR(ValueOf(*processor, kOctave1), 1.0f, 1e-6f);  // 0.5 + 0.5 of the range
    EXPECT_NEAR(ValueOf(*processor, kOctaveDev1), 0.5f, 1e-6f);
    EXPECT_NEAR(ValueOf(*processor, kOctave1 + 4), 0.5f, 1e-6f);
    EXPECT_NEAR(ValueOf(*processor, kOctaveDev1 + 4), 0.75f, 1e-6f);
}

}  // namespace

namespace {

// The arpeggiator on sixteenths at 120 BPM with C4, E4 and G4 held, played
// through the library block by block with the transport's song position;
// "ArpSeq_CurrentStep2" read after each block gives the frames at which the
// steps advance.
class ArpSeqSteps : public ArpSeqBoundary {
protected:
    std::vector<uint64_t> StepFrames(float swing, bool playing, uint64_t noteFrame, int steps) {
        Set(20154, 1.0f);   // "Polyphony"
        Set(20180, 1.0f);   // "ArpSeq_On"
        Set(19718, 1.0f);   // "ArpSeq_MidiSync"
        Set(19720, 0.5f);   // "ArpSeq_RateSynced": 1/16
        Set(19730, swing);  // "ArpSeq_Swing"
        block->data.isPlaying = playing;
        std::vector<uint64_t> changes;
        float last = -1.0f;
        bool firedBefore = false;
        for (uint64_t frame = 0; changes.size() < size_t(steps) && frame < 48000 * 4; frame += frames) {
            if (frame == noteFrame / frames * frames)
                for (const uint8_t note : {60, 64, 67}) {
                    const uint8_t on[3] = {0x90, note, 100};
                    processor->AddMidiEvent(on);
                }
            block->data.songPosition = playing ? float(double(frame) * 2.0 / kRate) : 0.0f;
            processor->Process(&block->data);
            processor->ClearEvents();
            const float step = ValueOf(*processor, 19781);  // "ArpSeq_CurrentStep2"
            const bool fired = ValueOf(*processor, 20033) > 0.5f;  // "ArpSeq_CurrentStepIsOn"
            if (frame >= noteFrame / frames * frames && (step != last || (fired && !firedBefore)))
                changes.push_back(frame);
            last = step;
            firedBefore = fired;
        }
        return changes;
    }
};

TEST_F(ArpSeqSteps, StepsFallOnTheSongsSixteenthsWithSwing) {
    struct Case {
        float swing;
        std::vector<uint64_t> frames;
    };
    const Case cases[] = {
        {0.0f, {0, 6000, 12000, 18000, 24000}},
        {1.0f, {0, 9000, 12000, 21000, 24000}},  // 75 %
        {0.4f, {0, 7200, 12000, 19200, 24000}},  // 60 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swing);
        SetUp();
        const auto changes = StepFrames(c.swing, true, 0, int(c.frames.size()));
        ASSERT_EQ(changes.size(), c.frames.size());
        for (size_t k = 0; k < c.frames.size(); ++k)
            EXPECT_NEAR(double(changes[k]), double(c.frames[k]), double(frames)) << "step " << k;
    }
}

// Stopped, the clock starts with the note: the first step fires in the note's
// block ("ArpSeq_CurrentStepIsOn" rises there; the second lane's step stays 0,
// its idle value) and the second lane steps on a sixteenth later.
TEST_F(ArpSeqSteps, StoppedTransportStartsInTheNoteOnsBlock) {
    const uint64_t note = 10000;
    const auto changes = StepFrames(0.0f, false, note, 2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], note / frames * frames) << "the frame the notes arrive: the idle step 0";
    EXPECT_NEAR(double(changes[1]), double(note + 6000), double(frames));
}

}  // namespace

namespace {

// Chord recording through the library: "ChordGenerator_RecordMode" (19691)
// on, the notes played, off; the chord switches "ChordKey1" .. "ChordKey25"
// (19692 ..) then read the recorded intervals.
TEST_F(ArpSeqBoundary, ChordRecordingSetsTheSwitches) {
    struct Case {
        std::vector<uint8_t> played;
        std::vector<uint32_t> intervals;
    };
    const Case cases[] = {
        {{48, 52, 55, 72}, {0, 4, 7, 24}},
        {{48, 52, 80}, {0, 4}},
        {{60}, {0, 4}},  // one note leaves the chord as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.played.size());
        Set(19691, 1.0f);
        Blocks(1);
        for (const uint8_t note : c.played) {
            const uint8_t on[3] = {0x90, note, 100};
            processor->AddMidiEvent(on);
            Blocks(1);
            processor->ClearEvents();
        }
        Set(19691, 0.0f);
        Blocks(kBlocksForEveryTreeValue);
        for (uint32_t t = 0; t < 25; ++t) {
            const bool in = std::find(c.intervals.begin(), c.intervals.end(), t) != c.intervals.end();
            EXPECT_EQ(ValueOf(*processor, 19692 + t), in ? 1.0f : 0.0f) << NameOf(*processor, 19692 + t);
        }
        for (const uint8_t note : c.played) {
            const uint8_t off[3] = {0x80, note, 0};
            processor->AddMidiEvent(off);
        }
        Blocks(1);
        processor->ClearEvents();
    }
}

}  // namespace

namespace {

// The arpeggiator heard through the library: C4 held on the init patch made a
// plain sine (no filter, no attack, no release), so every note starts and ends
// sharply and a step struck twice sounds as two notes; the transport runs and
// the host calls are of a given size.
class ArpSeqNotes : public ArpSeqBoundary {
protected:
    struct Run {
        float rate;
        float tempo;
        float rateSynced;      // "ArpSeq_RateSynced": step 3 of 6 a sixteenth, 4 a thirty-second
        float rateSyncedType;  // "ArpSeq_RateSyncedType": step 0 of 5 straight, 1 triplet
        double stepBeats;      // the grid the settings give
        uint32_t callFrames;
        double startBeat;
        double beats;
        double loopBeats;  // a host loop from the start beat, 0 for none
    };

    void SetByName(const std::string& name, float normalised) {
        if (ids.empty())
            for (uint32_t id = 0; id < processor->GetParameterCount(); ++id) {
                ParamInfo info{};
                if (processor->GetParameterInfo(id, &info))
                    ids[info.name] = id;
            }
        const auto it = ids.find(name);
        ASSERT_NE(it, ids.end()) << name;
        processor->SetParameter(it->second, normalised);
    }

    // Frames where the left channel turns non-zero after at least 16 silent
    // frames. A host loop ends each pass on a call cut short at the loop end.
    std::vector<uint64_t> Onsets(const Run& run) {
        SetUp();
        processor->SetSampleRate(run.rate);
        for (const auto& [name, value] : Quillon::test::ReadPresetValues(std::string(TZ_PRESET_DIR) + "/init.tzp"))
            SetByName(name, value);
        SetByName("Synth1_Engine_VA3Osc_Osc1Wave", 0.1f);
        SetByName("LayerB_FilterOn1", 0.0f);
        SetByName("Synth1_VCAEnv_Attack", 0.0f);
        SetByName("Synth1_VCAEnv_Release", 0.0f);
        SetByName("ArpSeq_On", 1.0f);
        SetByName("ArpSeq_MidiSync", 1.0f);
        SetByName("ArpSeq_RateSynced", run.rateSynced);
        SetByName("ArpSeq_RateSyncedType", run.rateSyncedType);
        const uint8_t on[3] = {0x90, 60, 100};
        processor->AddMidiEvent(on);

        Quillon::test::BlockBuffers call(run.callFrames);
        call.data.tempo = run.tempo;
        call.data.isPlaying = true;
        const double beatsPerFrame = double(run.tempo) / (60.0 * double(run.rate));
        const auto total = uint64_t(run.beats / beatsPerFrame);
        const uint64_t loopFrames = run.loopBeats > 0.0 ? uint64_t(std::llround(run.loopBeats / beatsPerFrame)) : total;
        std::vector<uint64_t> onsets;
        uint32_t silent = 16;
        for (uint64_t frame = 0; frame < total;) {
            const uint64_t inLoop = frame % loopFrames;
            const auto n = uint32_t(std::min<uint64_t>(run.callFrames, loopFrames - inLoop));
            call.data.numFrames = n;
            call.data.songPosition = float(run.startBeat + beatsPerFrame * double(inLoop));
            processor->Process(&call.data);
            processor->ClearEvents();
            for (uint32_t i = 0; i < n && frame + i < total; ++i) {
                if (call.left[i] == 0.0f) {
                    ++silent;
                    continue;
                }
                if (silent >= 16)
                    onsets.push_back(frame + i);
                silent = 0;
            }
            frame += n;
        }
        return onsets;
    }

    // One onset per grid line of the song position: in the block where the
    // line falls, so up to a block early, never late.
    void ExpectOnTheGrid(const Run& run, const std::vector<uint64_t>& onsets) {
        const double framesPerStep = run.stepBeats * 60.0 * double(run.rate) / double(run.tempo);
        const double passBeats = run.loopBeats > 0.0 ? run.loopBeats : run.beats;
        const auto perPass = size_t(std::ceil(passBeats / run.stepBeats - 1e-9));
        const double passFrames = passBeats * 60.0 * double(run.rate) / double(run.tempo);
        const auto lines = size_t(std::ceil(run.beats / run.stepBeats - 1e-9));
        ASSERT_EQ(onsets.size(), lines);
        const double block = double(processor->GetBlockSize(run.rate));
        for (size_t k = 0; k < lines; ++k) {
            const double line = double(k / perPass) * std::round(passFrames) + double(k % perPass) * framesPerStep;
            EXPECT_GE(double(onsets[k]), line - block - 2.0) << "line " << k;
            EXPECT_LE(double(onsets[k]), line + 2.0) << "line " << k;
        }
    }

    std::map<std::string, uint32_t> ids;
};

// Host calls many engine blocks long, late in the song (an odd call size
// among them): every grid line sounds once, none twice.
TEST_F(ArpSeqNotes, LongHostCallsLateInTheSongSoundEveryGridLineOnce) {
    const Run runs[] = {
        // Sixteenth triplets. Each run ends half a step past a line.
        {48000, 60, Step(3, 6), Step(1, 5), 1.0 / 6.0, 512, 128, 4 + 1.0 / 12.0, 0},
        {44100, 120, Step(3, 6), Step(1, 5), 1.0 / 6.0, 1001, 2000, 8 + 1.0 / 12.0, 0},
        // Thirty-seconds.
        {48000, 120, Step(4, 6), Step(0, 5), 1.0 / 8.0, 4096, 1000, 8 + 1.0 / 16.0, 0},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(testing::Message() << run.rate << " Hz, " << run.tempo << " BPM, calls of " << run.callFrames
                                        << " frames from beat " << run.startBeat);
        ExpectOnTheGrid(run, Onsets(run));
    }
}

// A host loop of two beats whose last call is cut short at the loop end (12
// frames at 44.1 kHz): the notes stay on the song's sixteenths pass after
// pass, the loop's downbeat with them.
TEST_F(ArpSeqNotes, HostLoopEndingOnAShortCallKeepsTheNotesOnTheGrid) {
    const Run run{44100, 120, Step(3, 6), Step(0, 5), 0.25, 44, 8, 16, 2};
    ExpectOnTheGrid(run, Onsets(run));
}

}  // namespace
