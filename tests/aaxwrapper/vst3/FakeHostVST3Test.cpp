// The VST3 adapter on the fixture plug-in loaded as a bundle: loading through
// the factory, the parameter and controller operations, and one AAX cycle's
// transport, MIDI and audio into the plug-in's blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "tests/aaxwrapper/vst3/AdapterHarness.h"
#include "log/Log.h"
#include "tests/support/AllocationCounter.h"

using namespace Quillon::test;
using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Compares whole lines, so the journal entry has to be given with all its arguments.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Fifty automatable parameters, CC 7 of channel 3 on parameter 42, pitch bend
// and channel pressure of channel 1 on 43 and 44, and a program-change
// parameter of ten steps for channel 1.
FixtureConfig MidiConfig() {
    FixtureConfig config = FixtureWithParameters(50);
    // With ten steps, program 5 becomes the value 5 / 10 = 0.5. The parameter belongs to unit 1,
    // which the next lines tie to a program list and a channel.
    config.parameters.push_back({50, "Program", ParameterInfo::kIsProgramChange, 10, 0.0, 1});
    config.unitInfo = true;
    config.units = {{kRootUnitId, kNoProgramListId}, {1, 10}};
    // Channel 0 plays unit 1, which is how a program change on that channel finds parameter 50.
    config.unitOfChannel = {{0, 1}};
    config.midiMapping = true;
    // Each key is a channel counted from zero and a controller number, so {2, 7} is what the
    // status byte 0xB2 with data byte 7 looks up.
    config.midiMap = {{{2, 7}, 42}, {{0, kPitchBend}, 43}, {{0, kAfterTouch}, 44}};
    return config;
}

// Changes are collected by parameter and not by time, so tests sort them by offset before
// comparing. The id decides between equal offsets and keeps the order fixed.
std::vector<FixtureChange> Sorted(std::vector<FixtureChange> changes) {
    std::sort(changes.begin(), changes.end(), [](const FixtureChange& a, const FixtureChange& b) {
        return a.sampleOffset != b.sampleOffset ? a.sampleOffset < b.sampleOffset : a.id < b.id;
    });
    return changes;
}

}  // namespace

TEST(FakeHostVST3, LoadsTheBundleThroughItsFactoryAndAnswersForThePlugIn) {
    FixtureConfig config = FixtureWithParameters(3);
    // The three additional parameters each have a flag that the checks below depend on. They all
    // count towards the six reported, even the two for which GetParameterInfo answers false.
    config.parameters.push_back({3, "Meter", ParameterInfo::kIsReadOnly, 0, 0.25, kRootUnitId});
    config.parameters.push_back({4, "Hidden", ParameterInfo::kIsNotMirrored, 0, 0.0, kRootUnitId});
    config.parameters.push_back({5, "Bypass", ParameterInfo::kIsBypass | ParameterInfo::kCanAutomate, 1, 0.0, 0});
    AdapterUnderTest t(config);
    CFakeHostVST3& host = *t.host;
    EXPECT_EQ(host.GetVendor(), "Quillon");
    EXPECT_EQ(host.GetVersion(), "1.0.0");
    EXPECT_EQ(host.GetUniqueID(), 0);
    ASSERT_NE(host.GetLoader(), nullptr);
    EXPECT_TRUE(host.GetLoader()->IsUsable());
    EXPECT_TRUE(Contains(t.bundle.state->Journal(), "factory.createInstance processor"));
    EXPECT_EQ(host.GetParameterCount(), 6);

    std::string name;
    float value = -1.0f;
    bool automatable = false;
    t.bundle.state->SetControllerValue(1, 0.75);
    EXPECT_TRUE(host.GetParameterInfo(1, &name, &value, &automatable));
    EXPECT_EQ(name, "Param 1");
    EXPECT_FLOAT_EQ(value, 0.75f);
    EXPECT_TRUE(automatable);
    EXPECT_FALSE(host.GetParameterInfo(3, &name, &value, &automatable)) << "read-only";
    EXPECT_FALSE(host.GetParameterInfo(4, &name, &value, &automatable)) << "kept from the AAX side";
    EXPECT_FALSE(host.GetParameterInfo(9, &name, &value, &automatable)) << "no such parameter";
    // Index and id are both 5 here because the fixture's ids follow its order. The id is returned
    // as text.
    EXPECT_EQ(host.GetBypassParameterIndex(), 5);
    EXPECT_EQ(host.GetBypassParameterID(), "5");
    EXPECT_EQ(host.GetChannelMode(), 1);

    // Reaches the controller directly, without a cycle or a timer wake-up.
    host.UpdateControllerParameter(2, 0.125);
    EXPECT_EQ(t.bundle.state->ControllerValue(2), 0.125);
}

TEST(FakeHostVST3, WithoutABundleThereIsNoFactoryAndNothingIsProcessed) {
    // An empty path and one that does not exist must behave alike: every question gets its default
    // answer, and no call needs a loader.
    for (const std::string& path : {std::string(), std::string("/nonexistent/Tessel ZANDRA.vst3")}) {
        CFakeHostVST3 host(nullptr, path);
        EXPECT_EQ(host.GetVendor(), "") << path;
        EXPECT_EQ(host.GetVersion(), "");
        host.Init();
        host.Setup();
        EXPECT_EQ(host.GetLoader(), nullptr);
        EXPECT_EQ(host.GetParameterCount(), -1);
        // Null output pointers are accepted here because the call fails before anything is stored.
        EXPECT_FALSE(host.GetParameterInfo(0, nullptr, nullptr, nullptr));
        EXPECT_EQ(host.GetBypassParameterIndex(), -1);
        EXPECT_EQ(host.GetBypassParameterID(), "");
        TestCycle cycle;
        cycle.Run(host, 64, {Packet(0, 0x90, 60, 100)});
        // The outputs keep their -1. This differs from a bundle that loads but fails to
        // initialise, whose outputs are filled with zeros.
        EXPECT_EQ(cycle.out0[0], -1.0f);
        EXPECT_EQ(host.TimerWakeup(), 0);
        host.Quit();
    }
}

TEST(FakeHostVST3, MidiPacketsBecomeEventsAndChangesOfTheirBlock) {
    AdapterUnderTest t(MidiConfig());
    TestCycle cycle;
    // One packet for each path through the conversion. The second program change asks for 11,
    // beyond the ten steps, and the controllers on channel 5 and with number 200 have no mapping,
    // so none of these three appears among the changes.
    cycle.Run(*t.host, 64,
              {Packet(3, 0x90, 60, 127), Packet(5, 0x90, 61, 0), Packet(6, 0x81, 62, 64, true),
               Packet(7, 0xA0, 60, 100), Packet(10, 0xB2, 7, 127), Packet(11, 0xC0, 5), Packet(12, 0xC0, 11),
               Packet(13, 0xE0, 0x00, 0x40), Packet(14, 0xF0, 0x7E, 0x7F), Packet(15, 0xB5, 7, 1),
               Packet(16, 0xD0, 127), Packet(17, 0xB2, 200, 1)});
    const std::vector<FixtureBlock> blocks = t.bundle.state->Blocks();
    // 64 frames fit into one slice, so everything below belongs to a single block.
    ASSERT_EQ(blocks.size(), 1u);
    const FixtureBlock& block = blocks[0];
    ASSERT_EQ(block.eventList.size(), 4u) << "notes and poly pressure; system messages skipped";

    const Event& on = block.eventList[0];
    EXPECT_EQ(on.type, Event::kNoteOnEvent);
    EXPECT_EQ(on.sampleOffset, 3);
    EXPECT_EQ(on.busIndex, 0);
    EXPECT_EQ(on.flags, 0);
    EXPECT_EQ(on.noteOn.channel, 0);
    EXPECT_EQ(on.noteOn.pitch, 60);
    // 127 times 0.007874016 is just below 1 and rounds to 1.0f as a float. The parameter changes
    // further down keep the double 0.9999999962747097.
    EXPECT_EQ(on.noteOn.velocity, 1.0f);
    EXPECT_EQ(on.noteOn.noteId, -1);
    EXPECT_EQ(block.eventList[1].type, Event::kNoteOnEvent) << "velocity 0 stays a note-on";
    EXPECT_EQ(block.eventList[1].noteOn.velocity, 0.0f);
    const Event& off = block.eventList[2];
    EXPECT_EQ(off.type, Event::kNoteOffEvent);
    // Comes from the packet's immediate flag, which the other notes do not set.
    EXPECT_EQ(off.flags, Event::kIsLive);
    EXPECT_EQ(off.noteOff.channel, 1);
    EXPECT_EQ(off.noteOff.velocity, 64.0f * 0.007874016f);
    EXPECT_EQ(block.eventList[3].type, Event::kPolyPressureEvent);
    EXPECT_EQ(block.eventList[3].polyPressure.pressure, 100.0f * 0.007874016f);

    // The bend bytes 0x00 and 0x40 combine to 0x40 * 128 = 8192, and 8192 / 16383 gives 0.50003.
    // Controller and pressure use the same factor as velocity, and the program value is 5 / 10.
    const std::vector<FixtureChange> expected = {
        {42, 10, 0.9999999962747097}, {50, 11, 0.5}, {43, 13, 0.5000305194408838}, {44, 16, 0.9999999962747097}};
    const std::vector<FixtureChange> changes = Sorted(block.changes);
    ASSERT_EQ(changes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(changes[i].id, expected[i].id);
        EXPECT_EQ(changes[i].sampleOffset, expected[i].sampleOffset);
        EXPECT_DOUBLE_EQ(changes[i].value, expected[i].value) << "parameter " << expected[i].id;
    }

    // The controller hears of the mapped values at the timer, in id order,
    // never of the program change.
    EXPECT_TRUE(t.bundle.state->ControllerSets().empty());
    // The cycle only leaves the values behind, and this wake-up passes them on. The check just
    // above shows that nothing arrived earlier.
    EXPECT_EQ(t.host->TimerWakeup(), 0);
    const std::vector<FixtureChange> sets = t.bundle.state->ControllerSets();
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].id, 42u);
    EXPECT_DOUBLE_EQ(sets[0].value, 0.9999999962747097);
    EXPECT_EQ(sets[1].id, 43u);
    EXPECT_EQ(sets[2].id, 44u);
}

TEST(FakeHostVST3, ControllerValuesWithinOneTimerPeriodReachTheControllerOnceWithTheLaterValue) {
    AdapterUnderTest t(MidiConfig());
    TestCycle cycle;
    // Controller 7 is sent here with 10 and in the next cycle with 20, both before a wake-up, so
    // the controller must hear 20 alone. The bend is a separate parameter and keeps its own value.
    cycle.Run(*t.host, 64, {Packet(0, 0xB2, 7, 10), Packet(30, 0xE0, 0, 0)});
    cycle.Run(*t.host, 64, {Packet(2, 0xB2, 7, 20)});
    t.host->TimerWakeup();
    const std::vector<FixtureChange> sets = t.bundle.state->ControllerSets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, 42u);
    // The factor is a float widened to double, as in the adapter's result, which makes the value
    // about 0.15748.
    EXPECT_DOUBLE_EQ(sets[0].value, 20.0 * double(0.007874016f));
    EXPECT_EQ(sets[1].id, 43u);
    t.bundle.state->ClearControllerSets();
    // A second wake-up with no new cycle sends nothing, so values are removed once they are
    // delivered.
    t.host->TimerWakeup();
    EXPECT_TRUE(t.bundle.state->ControllerSets().empty());
}

TEST(FakeHostVST3, WithoutMidiMappingControllersAreDroppedAndNotesStillPlay) {
    AdapterUnderTest t(FixtureWithParameters(4));
    TestCycle cycle;
    // Controller and bend have nowhere to go without a mapping, while the note needs none and
    // becomes the block's only event.
    cycle.Run(*t.host, 64, {Packet(0, 0xB0, 1, 64), Packet(1, 0x90, 60, 90), Packet(2, 0xE0, 0, 64)});
    const std::vector<FixtureBlock> blocks = t.bundle.state->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].changes.empty());
    EXPECT_EQ(blocks[0].eventList.size(), 1u);
    t.host->TimerWakeup();
    EXPECT_TRUE(t.bundle.state->ControllerSets().empty());
}

TEST(FakeHostVST3, TransportBecomesTheProcessContext) {
    AdapterUnderTest t(FixtureWithParameters(1));
    TestCycle cycle;
    cycle.transport.tempo = 90.0;
    cycle.transport.meterNumerator = 7;
    cycle.transport.meterDenominator = 8;
    cycle.transport.samplePosition = 48000;
    // 960000 ticks are one quarter note, so this is position 3.0. The later 960000 / 2 gives 0.5.
    cycle.transport.tickPosition = 3 * 960000;
    cycle.Run(*t.host, 64);
    cycle.transport.playing = false;
    // Overwrites the position that the first cycle advanced, so the second block must show this
    // value and not a continued one.
    cycle.transport.tickPosition = 960000 / 2;
    cycle.Run(*t.host, 64);

    const std::vector<FixtureBlock> blocks = t.bundle.state->Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    const ProcessContext& playing = blocks[0].context;
    ASSERT_TRUE(blocks[0].hasProcessContext);
    // The bits of 0x2600 are there in both blocks, and only kPlaying depends on the transport.
    EXPECT_EQ(playing.state, 0x2600u | ProcessContext::kPlaying);
    EXPECT_EQ(playing.sampleRate, 48000.0);
    EXPECT_EQ(playing.tempo, 90.0);
    EXPECT_EQ(playing.timeSigNumerator, 7);
    EXPECT_EQ(playing.timeSigDenominator, 8);
    EXPECT_EQ(playing.projectTimeSamples, 48000);
    EXPECT_DOUBLE_EQ(playing.projectTimeMusic, 3.0);
    EXPECT_EQ(playing.barPositionMusic, 0.0);
    const ProcessContext& stopped = blocks[1].context;
    EXPECT_EQ(stopped.state, 0x2600u) << "no kPlaying";
    EXPECT_DOUBLE_EQ(stopped.projectTimeMusic, 0.5) << "the current tick position";
}

// Cycles longer than the announced 256 frames reach the plug-in in slices,
// each with the packets of its frames at offsets within it and its own
// transport position.
TEST(FakeHostVST3, LongCyclesAreCutIntoSlicesOfAtMost256FramesWithEveryEventInItsSlice) {
    // These lengths give 1, 1, 2, 3 and 4 slices. 256 fills one slice exactly, and 600 leaves a
    // last slice of 88.
    for (const int32_t n : {64, 256, 512, 600, 1024}) {
        AdapterUnderTest t(MidiConfig());
        TestCycle cycle;
        // A start other than zero shows that each slice adds its offset to the transport's
        // position instead of counting from zero.
        cycle.transport.samplePosition = 1000;
        std::vector<AAX_CMidiPacket> packets;
        // The stamps lie on both sides of the border at 256 and on the last frames of the cycles
        // with 600 and 1024. Those at or past n are left out.
        for (uint32_t at : {0u, 255u, 256u, 300u, 599u, 700u, 1023u})
            if (at < uint32_t(n))
                packets.push_back(Packet(at, 0x90, uint8_t(at % 128), 100));
        // The controller sits on the very last frame, so it must arrive in the last slice and in
        // no other.
        packets.push_back(Packet(uint32_t(n) - 1, 0xB2, 7, 64));
        cycle.Run(*t.host, n, packets);

        const std::vector<FixtureBlock> blocks = t.bundle.state->Blocks();
        ASSERT_EQ(blocks.size(), size_t((n + 255) / 256)) << n;
        int32_t start = 0;
        size_t notesSeen = 0;
        for (const FixtureBlock& block : blocks) {
            EXPECT_LE(block.numSamples, 256);
            EXPECT_EQ(block.context.projectTimeSamples, 1000 + start) << n;
            for (const Event& e : block.eventList) {
                EXPECT_GE(e.sampleOffset, 0);
                EXPECT_LT(e.sampleOffset, block.numSamples);
                // Each note's pitch is its frame modulo 128, so it says where the note belongs:
                // frame 300 has pitch 44, and in the slice from 256 the offset 44 leads back to
                // the same number.
                EXPECT_EQ((start + e.sampleOffset) % 128, e.noteOn.pitch) << "note at its frame, cycle " << n;
                ++notesSeen;
            }
            for (const FixtureChange& c : block.changes)
                EXPECT_EQ(start + c.sampleOffset, n - 1);
            // The sum equals n only for the last slice, the one that holds the controller.
            EXPECT_EQ(block.changes.size(), start + block.numSamples == n ? 1u : 0u);
            start += block.numSamples;
        }
        EXPECT_EQ(start, n);
        // One packet is the controller, and the rest are notes that must each be seen exactly
        // once.
        EXPECT_EQ(notesSeen, packets.size() - 1);
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(cycle.out0[size_t(i)], 0.25f) << "frame " << i << " of " << n;
        EXPECT_EQ(cycle.out0[size_t(n)], -1.0f);
    }
}

TEST(FakeHostVST3, MonoInsertionsArrangeTheBusesAndSetTheChannelMode) {
    struct Case {
        bool stereoOut;
        SpeakerArrangement out;
        int32_t mode;
        int32_t outChannels;
    };
    // True asks for mono in and stereo out, which is mode 2, and false for mono both ways, which
    // is mode 0. Mode 1, stereo both ways, is what the adapter has without this call.
    for (const Case c : {Case{true, SpeakerArr::kStereo, 2, 2}, Case{false, SpeakerArr::kMono, 0, 1}}) {
        AdapterUnderTest t(FixtureWithParameters(1));
        // Called after Setup, so the adapter has to rearrange buses on a plug-in that is already
        // running.
        t.host->SetMonoInput(c.stereoOut);
        EXPECT_TRUE(Contains(t.bundle.state->Journal(), "processor.setBusArrangements " +
                                                            std::to_string(SpeakerArr::kMono) + " " +
                                                            std::to_string(c.out)));
        EXPECT_EQ(t.host->GetChannelMode(), c.mode);
        TestCycle cycle;
        cycle.Run(*t.host, 64);
        const std::vector<FixtureBlock> blocks = t.bundle.state->Blocks();
        ASSERT_EQ(blocks.size(), 1u) << "processing set up again after the arrangement";
        EXPECT_EQ(blocks[0].mainInputChannels, 1);
        EXPECT_EQ(blocks[0].mainOutputChannels, c.outChannels);
        // In mode 0 the second buffer has to keep its -1, since the plug-in has only one output
        // channel.
        EXPECT_EQ(cycle.out1[0], c.mode == 0 ? -1.0f : 0.25f) << "a mono output leaves the second alone";
    }
}

// A plug-in with more main buses than the AAX stems have channels: the
// further buses get scratch buffers, never pointers past the AAX arrays
// (which are exactly as long as the stems here, so a sanitizer sees a read
// past them).
TEST(FakeHostVST3, FurtherMainBusesNeverReachPastTheStems) {
    // Mode 1 is the starting state and needs no call. The other two go through SetMonoInput, whose
    // argument is true for mode 2.
    for (const int32_t mode : {1, 2, 0}) {
        FixtureConfig config = FixtureWithParameters(1);
        config.mainBuses = 3;
        AdapterUnderTest t(config);
        if (mode != 1)
            t.host->SetMonoInput(mode == 2);
        ASSERT_EQ(t.host->GetChannelMode(), mode);
        TestCycle cycle;
        // Channels in and out are 2 and 2 in mode 1, 1 and 2 in mode 2, and 1 and 1 in mode 0.
        const size_t ins = mode == 1 ? 2 : 1, outs = mode == 0 ? 1 : 2;
        std::vector<float*> inputs(cycle.inputs, cycle.inputs + ins), outputs(cycle.outputs, cycle.outputs + outs);
        // Replaces the fixed arrays of two pointers with the exact ones. Both vectors have to live
        // until Run returns.
        cycle.context.mInputPP = inputs.data();
        cycle.context.mOutputPP = outputs.data();
        cycle.Run(*t.host, 600);
        EXPECT_EQ(t.bundle.state->Blocks().size(), 3u) << mode;
        // Frame 599 is the last of the third slice, so the main bus is still written to the AAX
        // buffers after two advances.
        EXPECT_EQ(cycle.out0[599], 0.25f) << mode;
        EXPECT_EQ(cycle.out1[599], mode == 0 ? -1.0f : 0.25f) << mode;
        EXPECT_EQ(cycle.in0[0], 0.5f) << "inputs are never written";
    }
}

TEST(FakeHostVST3, OfflineModeSetsProcessingUpAgain) {
    AdapterUnderTest t(FixtureWithParameters(1));
    // Removes the entries of Init and Setup, which contain the same lines and would be found
    // first.
    t.bundle.state->ClearJournal();
    t.host->SetOfflineMode(true);
    const std::vector<std::string> journal = t.bundle.state->Journal();
    const auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line); };
    ASSERT_NE(at("processor.setProcessing 0"), journal.end());
    // No cycle has brought a rate yet and the adapter has no owner, so it uses 44100. The block
    // size is the 256 frames at which cycles are cut.
    const std::string setup =
        "processor.setupProcessing mode=" + std::to_string(kOffline) + " size=0 max=256 rate=44100";
    ASSERT_NE(at(setup), journal.end());
    // Comparing positions in the journal checks the order: processing stops, is set up with the
    // new mode, and starts again.
    EXPECT_LT(at("processor.setProcessing 0"), at(setup));
    EXPECT_LT(at(setup), at("processor.setProcessing 1"));
    EXPECT_TRUE(t.host->IsOffline());
    TestCycle cycle;
    cycle.Run(*t.host, 64);
    ASSERT_EQ(t.bundle.state->Blocks().size(), 1u);
    EXPECT_EQ(t.bundle.state->Blocks()[0].processMode, kOffline);
}

TEST(FakeHostVST3, HostChangesReachTheNextBlockAtOffsetZero) {
    AdapterUnderTest t(MidiConfig());
    // Given before any cycle, so it waits for the next block, unlike UpdateControllerParameter,
    // which acts at once.
    t.host->AddInputChangeForProcessing(7, 0.3);
    TestCycle cycle;
    cycle.Run(*t.host, 600, {Packet(400, 0xB2, 7, 127)});
    const std::vector<FixtureBlock> blocks = t.bundle.state->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    ASSERT_EQ(blocks[0].changes.size(), 1u) << "the host's change goes with the first slice";
    EXPECT_EQ(blocks[0].changes[0], (FixtureChange{7, 0, 0.3}));
    EXPECT_TRUE(blocks[2].changes.empty());
    ASSERT_EQ(blocks[1].changes.size(), 1u);
    // The packet at 400 falls into the slice from 256 and gets offset 144.
    EXPECT_EQ(blocks[1].changes[0].sampleOffset, 400 - 256);
}

TEST(FakeHostVST3, ParameterMouseEventsGoToTheViewContainer) {
    AdapterUnderTest t(FixtureWithParameters(1));
    t.host->HandleParameterMouseEvent(7, 0);  // no container: nothing
    Quillon::aaxhost::HostViewContainer container;
    t.host->CreateGUI(&container);
    // 0 is down, 2 is drag and 1 is up. 3 and -1 match none of them and must leave no event.
    for (int event : {0, 2, 1, 3, -1})
        t.host->HandleParameterMouseEvent(7, event);
    const auto events = container.MouseEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "down");
    EXPECT_EQ(events[1].kind, "drag");
    EXPECT_EQ(events[2].kind, "up");
    EXPECT_EQ(events[0].paramID, "7");
    t.host->DeleteGUI();
    // Once the view is deleted the container is no longer told, so the count stays at three.
    t.host->HandleParameterMouseEvent(7, 0);
    EXPECT_EQ(container.MouseEvents().size(), 3u);
}

TEST(FakeHostVST3, APlugInThatDidNotComeUpGivesSilence) {
    FixtureConfig config = FixtureWithParameters(1);
    // The bundle loads, but its component refuses to initialise, so there is a loader without a
    // usable plug-in.
    config.refuseComponentInitialize = true;
    AdapterUnderTest t(config);
    TestCycle cycle;
    cycle.Run(*t.host, 512, {Packet(0, 0x90, 60, 100)});
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(cycle.out0[i], 0.0f);
    // Silence covers the 512 frames of the cycle and stops there.
    EXPECT_EQ(cycle.out0[512], -1.0f);
    EXPECT_EQ(t.host->GetParameterCount(), -1);
}

TEST(FakeHostVST3, CyclesAllocateNothing) {
    FixtureConfig config = MidiConfig();
    // Both switches keep the fixture from allocating for its own records, which would be counted
    // as well.
    config.journalProcess = false;
    config.echoChanges = false;
    AdapterUnderTest t(config);
    TestCycle cycle;
    std::vector<AAX_CMidiPacket> packets;
    // The stamps go up to 900, so the cycles of 64 frames also meet packets past their end.
    // Statuses alternate between note-on and note-off.
    for (uint32_t i = 0; i < 16; ++i)
        packets.push_back(Packet(i * 60, uint8_t(i % 2 ? 0x80 : 0x90), uint8_t(48 + i), 100));
    packets.push_back(Packet(100, 0xB2, 7, 33));
    packets.push_back(Packet(200, 0xE0, 0, 70));
    packets.push_back(Packet(300, 0xC0, 3));
    cycle.Run(*t.host, 64);  // the plug-in records its start of processing
    size_t allocations = 0;
    for (int i = 0; i < 5000; ++i) {
        // The change is queued before the counter is armed. The ids stay within 0 to 49, the
        // fixture's ordinary parameters.
        t.host->AddInputChangeForProcessing(i % 50, 0.5);
        // Every third cycle is long enough for four slices, so both the cut and the uncut path are
        // measured.
        cycle.frames = (i % 3 == 0) ? 1024 : 64;
        cycle.SetPackets(packets);
        ArmAllocationCounter();
        t.host->Process(&cycle.context);
        allocations += DisarmAllocationCounter();
        // Lets the timer collect what the cycles left, outside the counted part.
        if (i % 50 == 0)
            t.host->TimerWakeup();
    }
    EXPECT_EQ(allocations, 0u);
    // The 1667 long and 3333 short cycles make 10001 blocks, so this holds only if the plug-in was
    // really called.
    EXPECT_GT(t.bundle.state->processCalls.load(), 5000);
}

// The "midi" lines: nothing is formatted or written while the cycle runs;
// the next timer wake-up writes them from the records the cycle left.
TEST(FakeHostVST3, MidiLogLinesAreWrittenByTheTimerNotTheCycle) {
    const std::string conf = ::testing::TempDir() + "tz-fakehost-midi-log-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "LogInRelease 1\nDebugAllFlag 1\nLogOutputColors 0\n";
    CLog::GetInstance()->ReadConf(conf, false, true);
    {
        AdapterUnderTest t(MidiConfig());
        // The wake-up has to come before the cycle, which otherwise would not know that its lines
        // are wanted.
        t.host->TimerWakeup();  // the logger's levels, as the timer sees them
        TestCycle cycle;
        // Begins after the adapter is up, so loading and setup leave nothing in the text. A second
        // capture then separates the timer's lines from the cycle's.
        testing::internal::CaptureStdout();
        // The pitch 'A' is 65 and the log prints it as a character. The second packet has a
        // mapping, and the third, on channel 4, has none and leads to the "not define" line.
        cycle.Run(*t.host, 64, {Packet(0, 0x90, 'A', 100), Packet(1, 0xB2, 7, 127), Packet(2, 0xB4, 7, 1)});
        const std::string duringCycle = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        t.host->TimerWakeup();
        const std::string atTimer = testing::internal::GetCapturedStdout();
        EXPECT_EQ(duringCycle.find("CHandleMidi"), std::string::npos) << duringCycle;
        EXPECT_NE(atTimer.find("CHandleMidi::PushInputMidiEvents kNoteOn - pitch:A"), std::string::npos) << atTimer;
        EXPECT_NE(atTimer.find("CHandleMidi::PushInputMidiEvents kController AddPoint index 0 - value 1 timestamp 1"),
                  std::string::npos)
            << atTimer;
        EXPECT_NE(atTimer.find("CHandleMidi::PushInputMidiEvents Param not define"), std::string::npos);
    }
    // Comes after the block that holds the adapter, so the adapter is destroyed while the logger
    // still exists.
    CSingleton<CLog>::DestroyInstance();
    std::remove(conf.c_str());
}
