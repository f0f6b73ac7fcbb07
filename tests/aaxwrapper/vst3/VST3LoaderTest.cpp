// The VST3 host context on the fixture plug-in: creation with a combined or a
// separate controller, the parameter scan, program changes per channel, the
// transfers, processing set-up and blocks, restart requests, host operations,
// the timer, and contexts whose construction ended early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aaxwrapper/src/vst3/AAXWrapper_VST3Owner.h"
#include "log/Log.h"
#include "tests/aaxwrapper/vst3/LoaderHarness.h"

namespace Quillon::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Console logging into a captured standard output while it lives.
class LogCapture {
public:
    // The configuration is applied before the capture starts. GoogleTest allows one standard
    // output capture at a time, so two of these must not live at once.
    LogCapture() {
        CLogConf conf;
        conf.logInRelease = true;
        conf.logOutputColors = false;
        conf.debugAllFlag = true;
        CLog::GetInstance()->ApplyConf(std::move(conf));
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        // An open capture has to be ended here, or the next one could not start; after Take it is
        // already closed and must not be ended twice.
        if (!taken_)
            testing::internal::GetCapturedStdout();
        CLog::GetInstance()->ApplyConf(CLogConf{});
    }
    // Ends the capture and returns its text, so it can be called once per object. What is printed
    // afterwards goes to the real standard output again.
    std::string Take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Counts the entries that start with prefix: rfind with position 0 can match at the start only.
// "component.getBusCount" thus counts the audio and the event queries together, whatever follows
// the name.
size_t CountPrefix(const std::vector<std::string>& journal, const std::string& prefix) {
    return size_t(std::count_if(journal.begin(), journal.end(),
                                [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// Compares whole entries, unlike CountPrefix, so trailing arguments such as a bus's active flag
// must match too.
bool Contains(const std::vector<std::string>& journal, const std::string& entry) {
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
}

// Each transfer gets two slots per parameter, 2 * 300 = 600, and holds one change fewer than it
// has slots: 599 are accepted and the next is refused.
TEST(VST3Loader, ThreeHundredParametersGiveTransfersOfSixHundredSlots) {
    LoaderUnderTest t(FixtureWithParameters(300));
    CVST3Loader& loader = *t.loader;
    EXPECT_EQ(loader.GetMainToAudioTransfer().getSize(), 600);
    EXPECT_EQ(loader.GetAudioToMainTransfer().getSize(), 600);
    // Ids wrap at 300 while each value is different. Parameter 298 is written at i = 298 and again
    // at i = 598, the last step, so its final value is 598 / 599.
    for (int32 i = 0; i < 599; ++i)
        ASSERT_TRUE(loader.AddInputChange(ParamID(i % 300), i / 599.0)) << i;
    EXPECT_EQ(loader.GetMainToAudioTransfer().getPendingCount(), 599);
    // The transfer is full, so the change is refused and the caller learns it from the result; the
    // pending ones stay as they are.
    EXPECT_FALSE(loader.AddInputChange(7, 0.5));

    // All 599 reach the plug-in in one block and, echoed, wait for the timer.
    loader.setupProcessing(false);
    AAXBuffers buffers;
    buffers.Run(loader);
    const std::vector<FixtureBlock> blocks = t.state->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].changes.size(), 599u);
    EXPECT_EQ(loader.GetAudioToMainTransfer().getPendingCount(), 599);
    // The echoed changes reach the edit controller only here, from the timer and not from the
    // block. All 599 arrive, repeated ids included, and the later value of parameter 298 is the
    // one that remains.
    loader.StepTimer();
    EXPECT_EQ(t.state->ControllerSets().size(), 599u);
    EXPECT_EQ(t.state->ControllerValue(298), 598 / 599.0);
}

// With no slots a change can't be queued, so AddInputChange answers false. performEdit still
// answers kResultOk: an editor isn't told that its edit found no room.
TEST(VST3Loader, WithoutParametersTheTransfersDropEverything) {
    LoaderUnderTest t(FixtureWithParameters(0));
    EXPECT_EQ(t.loader->GetMainToAudioTransfer().getSize(), 0);
    EXPECT_FALSE(t.loader->AddInputChange(0, 0.5));
    EXPECT_EQ(t.loader->performEdit(0, 0.5), kResultOk);
}

// In the combined case one object is both component and controller. It must be created and
// initialised once and not connected to itself, yet it still gets the component handler and its
// own state back through the controller interface.
TEST(VST3Loader, CombinedComponentIsInitialisedOnceSeparateControllerIsConnectedAndGetsTheState) {
    FixtureConfig combined = FixtureWithParameters(3);
    combined.combined = true;
    combined.componentState = {9, 8, 7, 6};
    LoaderUnderTest c(combined);
    std::vector<std::string> journal = c.state->Journal();
    EXPECT_EQ(CountPrefix(journal, "component.initialize"), 1u);
    EXPECT_EQ(CountPrefix(journal, "controller.initialize"), 0u);
    EXPECT_EQ(CountPrefix(journal, "factory.createInstance"), 1u);
    EXPECT_EQ(CountPrefix(journal, "component.connect"), 0u);
    EXPECT_TRUE(Contains(journal, "controller.setComponentHandler host"));
    EXPECT_EQ(c.state->ReceivedComponentState(), combined.componentState);
    // Both sides have to be the same interface pointer, which shows that the controller was
    // obtained by querying the component and not made by the factory.
    EXPECT_EQ(c.loader->GetEditController(), QueryInterface<IEditController>(c.loader->GetComponent()).get());

    // Copied from the combined configuration, so the state bytes are the same and only the split
    // into two objects differs.
    FixtureConfig separate = combined;
    separate.combined = false;
    LoaderUnderTest s(separate);
    journal = s.state->Journal();
    EXPECT_EQ(CountPrefix(journal, "component.initialize host=Quillon AAX Wrapper"), 1u);
    EXPECT_EQ(CountPrefix(journal, "controller.initialize host=Quillon AAX Wrapper"), 1u);
    // The connection has to be made in both directions, since each side keeps its own peer.
    EXPECT_TRUE(Contains(journal, "component.connect controller"));
    EXPECT_TRUE(Contains(journal, "controller.connect component"));
    EXPECT_EQ(s.state->ReceivedComponentState(), separate.componentState);
    EXPECT_NE(s.loader->GetEditController(), nullptr);
    // Confirms that the fixture really is split: the component doesn't answer for the controller
    // interface, so the controller above came from elsewhere.
    EXPECT_FALSE(QueryInterface<IEditController>(s.loader->GetComponent()));
}

// A channel leads to a unit, and the unit to the program change parameter that carries its id. The
// parameter rows end with that unit id; their third value holds the flags that the scan looks at.
TEST(VST3Loader, ParameterScanFindsProgramChangesPerChannelAndTheBypass) {
    using PI = ParameterInfo;
    FixtureConfig config;
    config.parameters = {
        {0, "Cutoff", PI::kCanAutomate, 0, 0.5, 0},
        {1, "Program A", PI::kIsProgramChange, 9, 0.0, 1},
        {2, "Program B", PI::kIsProgramChange, 9, 0.0, 2},
        {3, "Program A2", PI::kIsProgramChange, 9, 0.0, 1},
        {4, "Bypass", PI::kIsBypass | PI::kCanAutomate, 1, 0.0, 0},
        {5, "Not the bypass", PI::kIsBypass | PI::kIsNotBypassRole, 1, 0.0, 0},
    };
    config.unitInfo = true;
    // Units 1 and 2 have program lists, units 0 and 3 have none. Channel 3 is sent to unit 77,
    // which isn't in the list at all.
    config.units = {{0, kNoProgramListId}, {1, 10}, {2, 20}, {3, kNoProgramListId}};
    config.unitOfChannel = {{0, 1}, {1, 2}, {2, 3}, {3, 77}, {4, 1}};
    LoaderUnderTest t(config);
    // Channels 0 and 4 both lead to unit 1, where parameter 1 wins over the later parameter 3.
    // Channel 1 leads to unit 2 and parameter 2. Channel 2 ends at a unit without a list, channel
    // 3 at an unknown unit, and the rest have no unit, which gives -1 each time.
    const int32 expected[16] = {1, 2, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    for (int32 channel = 0; channel < 16; ++channel)
        EXPECT_EQ(t.loader->GetProgramChangeParameter(channel), expected[channel]) << "channel " << channel;
    // Parameter 5 comes later and has the bypass flag as well, but kIsNotBypassRole takes it out
    // of the choice, so 4 stays.
    EXPECT_EQ(t.loader->GetBypassParameter(), 4);
    EXPECT_EQ(t.loader->GetBypassIdText(), "4");

    // Without unit information no channel has one; the last bypass wins.
    config.unitInfo = false;
    config.parameters.push_back({6, "Bypass 2", PI::kIsBypass, 1, 0.0, 0});
    LoaderUnderTest plain(config);
    for (int32 channel = 0; channel < 16; ++channel)
        EXPECT_EQ(plain.loader->GetProgramChangeParameter(channel), -1);
    EXPECT_EQ(plain.loader->GetBypassParameter(), 6);

    // The only candidate is excluded by its second flag, so the answers are the ones for no
    // bypass: -1 and an empty id text.
    config.parameters = {{0, "Bypass", PI::kIsBypass | PI::kIsNotBypassRole, 1, 0.0, 0}};
    LoaderUnderTest none(config);
    EXPECT_EQ(none.loader->GetBypassParameter(), -1);
    EXPECT_EQ(none.loader->GetBypassIdText(), "");
}

// The 130 controllers are the 128 MIDI control changes, then aftertouch at 128 and pitch bend at
// 129.
TEST(VST3Loader, MidiMappingIsSixteenChannelsOfOneHundredThirtyControllers) {
    FixtureConfig config = FixtureWithParameters(50);
    config.midiMapping = true;
    config.midiMap = {{{3, 7}, 42}, {{0, kAfterTouch}, 5}, {{15, kPitchBend}, 9}};
    RecordingOwner owner;
    LoaderUnderTest t(config, &owner);
    CVST3Loader& loader = *t.loader;
    ASSERT_TRUE(loader.HasMidiMap());
    // Every pair is asked exactly once while the context is created, 16 * 130 = 2080 queries;
    // later look-ups are answered from the stored table.
    EXPECT_EQ(CountPrefix(t.state->Journal(), "controller.getMidiControllerAssignment 0 "), 16u * 130u);
    EXPECT_EQ(loader.GetMidiMappedParameter(3, 7), 42);
    EXPECT_EQ(loader.GetMidiMappedParameter(0, 128), 5);
    EXPECT_EQ(loader.GetMidiMappedParameter(15, 129), 9);
    // A pair inside the table without an assignment answers -1, and so do channel 16 and
    // controller 130 below, the first values past the two ranges.
    EXPECT_EQ(loader.GetMidiMappedParameter(3, 8), -1);
    EXPECT_EQ(loader.GetMidiMappedParameter(16, 7), -1);
    EXPECT_EQ(loader.GetMidiMappedParameter(3, 130), -1);

    FixtureConfig unmapped = FixtureWithParameters(5);
    LoaderUnderTest u(unmapped);
    EXPECT_FALSE(u.loader->HasMidiMap());
    EXPECT_EQ(u.loader->GetMidiMappedParameter(0, 7), -1);
}

// Each flag has its own effect, seen through plug-in queries, owner calls and reported latencies.
// The answer is kResultOk as soon as one flag in the set was acted on, so kReloadComponent alone
// is refused but does no harm next to others.
TEST(VST3Loader, RestartComponentFlags) {
    FixtureConfig config = FixtureWithParameters(4);
    config.midiMapping = true;
    config.latency = 33;
    RecordingOwner owner;
    RecordingAAXController controller(48000.0f);
    owner.controller = &controller;
    LoaderUnderTest t(config, &owner);
    CVST3Loader& loader = *t.loader;

    // One restart request with the complete effect expected of it. The zeros and empty lists
    // matter as much as the rest, since they show that a flag sets off nothing beyond its own
    // work.
    struct Case {
        int32 flags;
        tresult result;
        size_t busQueries;  // getBusCount calls: ActivateBuses asks 4 (2 while preparing) + 2 event
        size_t midiQueries;
        std::vector<std::string> ownerCalls;
        std::vector<int32_t> latencies;
    };
    const Case cases[] = {
        {kReloadComponent, kResultFalse, 0, 0, {}, {}},
        {kIoChanged, kResultOk, 6, 0, {}, {}},
        {kParamValuesChanged, kResultOk, 0, 0, {"refresh values"}, {}},
        {kParamTitlesChanged, kResultOk, 0, 0, {"refresh names"}, {}},
        {kLatencyChanged, kResultOk, 0, 0, {}, {33}},
        {kMidiCCAssignmentChanged, kResultOk, 0, 16 * 130, {}, {}},
        {kParamValuesChanged | kParamTitlesChanged | kReloadComponent, kResultOk, 0, 0,
         {"refresh values", "refresh names"}, {}},
        {0, kResultFalse, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        // Creation has already filled the journal with bus and MIDI queries, so it is cleared
        // before each case, or the counts would include them.
        t.state->ClearJournal();
        owner.Clear();
        // The controller's list can't be cleared, so its length is remembered and only what is
        // added after it is compared. For kLatencyChanged that is the single value 33.
        const size_t latenciesBefore = controller.Latencies().size();
        EXPECT_EQ(loader.restartComponent(c.flags), c.result) << c.flags;
        const std::vector<std::string> journal = t.state->Journal();
        EXPECT_EQ(CountPrefix(journal, "component.getBusCount"), c.busQueries) << c.flags;
        EXPECT_EQ(CountPrefix(journal, "controller.getMidiControllerAssignment"), c.midiQueries) << c.flags;
        EXPECT_EQ(owner.Calls(), c.ownerCalls) << c.flags;
        const std::vector<int32_t> all = controller.Latencies();
        EXPECT_EQ(std::vector<int32_t>(all.begin() + long(latenciesBefore), all.end()), c.latencies) << c.flags;
    }
}

// The rate comes from the AAX controller if the owner has one; otherwise 44100 is used and a
// warning is logged. Mode 0 is real time and mode 2 is offline.
TEST(VST3Loader, SetupProcessingRateModeAndLimit) {
    RecordingOwner owner;
    {
        LogCapture log;
        // The owner exists but its controller pointer is still null, which is enough to bring on
        // the fallback rate.
        LoaderUnderTest t(FixtureWithParameters(1), &owner);
        EXPECT_TRUE(t.loader->setupProcessing(false));
        EXPECT_TRUE(Contains(t.state->Journal(), "processor.setupProcessing mode=0 size=0 max=256 rate=44100"));
        const std::string out = log.Take();
        EXPECT_NE(out.find("warning"), std::string::npos);
        EXPECT_NE(out.find("CVST3Loader.cpp:"), std::string::npos);
        EXPECT_NE(out.find("[setupProcessing]  Setup hard-coded to 44100"), std::string::npos);
    }
    RecordingAAXController controller(96000.0f);
    owner.controller = &controller;
    LoaderUnderTest t(FixtureWithParameters(1), &owner);
    EXPECT_TRUE(t.loader->setupProcessing(true));
    EXPECT_TRUE(Contains(t.state->Journal(), "processor.setupProcessing mode=2 size=0 max=256 rate=96000"));
}

// The mode is handed over at set-up and again with each block, so it has to persist over several
// blocks and change with the next set-up only.
TEST(VST3Loader, OfflineGivesModeTwoInEveryBlockUntilSwitchedBack) {
    LoaderUnderTest t(FixtureWithParameters(2));
    CVST3Loader& loader = *t.loader;
    AAXBuffers buffers;
    ASSERT_TRUE(loader.setupProcessing(true));
    for (int i = 0; i < 3; ++i)
        buffers.Run(loader);
    ASSERT_TRUE(loader.setupProcessing(false));
    buffers.Run(loader);
    const std::vector<FixtureBlock> blocks = t.state->Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(blocks[size_t(i)].processMode, kOffline);
    EXPECT_EQ(blocks[3].processMode, kRealtime);
}

// Clearing has an effect beyond the call itself: the block that follows carries no changes, and
// normal delivery resumes with the one after it.
TEST(VST3Loader, AfterClearPendingTheNextBlockCarriesNoneOfItsChanges) {
    LoaderUnderTest t(FixtureWithParameters(8));
    CVST3Loader& loader = *t.loader;
    loader.setupProcessing(false);
    AAXBuffers buffers;
    loader.AddInputChange(1, 0.1);
    loader.AddInputChange(2, 0.2);
    loader.ClearPendingChanges();
    buffers.Run(loader);  // also drops what the adapter added for this block
    loader.AddInputChange(3, 0.3);
    buffers.Run(loader);
    const std::vector<FixtureBlock> blocks = t.state->Blocks();
    // Changes 1 and 2 are gone for good and not merely delayed, otherwise they would turn up in
    // the second block ahead of change 3.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].changes.empty());
    EXPECT_EQ(blocks[1].changes, (std::vector<FixtureChange>{{3, 0, 0.3}}));
}

// Call order seen by the plug-in (separate controller, two parameters, no
// MIDI mapping), phase by phase.
TEST(VST3Loader, CallOrderOfCreationSetupFirstBlockOfflineChangeAndDestruction) {
    FixtureConfig config = FixtureWithParameters(2);
    config.componentState = {1, 2, 3};
    // Held by pointer so that the last phase can destroy it. The state is kept separately because
    // the journal is read after that.
    auto t = std::make_unique<LoaderUnderTest>(config);
    std::shared_ptr<FixtureState> state = t->state;
    // Refers into the object that the destruction phase deletes, so no phase that uses loader may
    // follow that one.
    CVST3Loader& loader = *t->loader;
    AAXBuffers buffers;
    struct Phase {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> calls;
    };
    // The phases build on each other and have to run in this order. Each list is complete, so an
    // additional call from the context fails the comparison just as a missing or misplaced one
    // does.
    const std::vector<Phase> phases = {
        {"creation",
         [] {},
         {"factory.createInstance processor", "component.getControllerClassId", "factory.createInstance controller",
          "component.initialize host=Quillon AAX Wrapper", "controller.initialize host=Quillon AAX Wrapper",
          "controller.setComponentHandler host", "component.connect controller", "controller.connect component",
          "component.getState", "controller.setComponentState 3", "controller.getParameterCount",
          "controller.getParameterInfo 0", "controller.getParameterInfo 1", "component.getBusCount audio-in -> 1",
          "component.getBusInfo audio-in 0", "component.getBusCount audio-out -> 1",
          "component.getBusInfo audio-out 0", "component.getBusCount audio-in -> 1",
          "component.getBusInfo audio-in 0", "component.activateBus audio-in 0 1",
          "component.getBusCount audio-out -> 1", "component.getBusInfo audio-out 0",
          "component.activateBus audio-out 0 1", "component.getBusCount event-in -> 1",
          "component.getBusCount event-out -> 0"}},
        {"setup",
         [&] { loader.setupProcessing(false); },
         {"component.setActive 0", "processor.setupProcessing mode=0 size=0 max=256 rate=44100",
          "component.setActive 1"}},
        {"first block", [&] { buffers.Run(loader); }, {"processor.setProcessing 1", "processor.process 64"}},
        {"second block", [&] { buffers.Run(loader); }, {"processor.process 64"}},
        {"offline change",
         [&] {
             // Processing is stopped before the set-up and started again after it, so that the
             // plug-in is neither processing nor active when the mode changes.
             loader.SetProcessing(false);
             loader.setupProcessing(true);
             loader.SetProcessing(true);
         },
         {"processor.setProcessing 0", "component.setActive 0",
          "processor.setupProcessing mode=2 size=0 max=256 rate=44100", "component.setActive 1",
          "processor.setProcessing 1"}},
        {"destruction",
         [&] { t.reset(); },
         {"processor.setProcessing 0", "component.setActive 0", "component.disconnect controller",
          "controller.disconnect component", "controller.setComponentHandler null", "controller.terminate",
          "component.terminate", "controller.destroyed", "component.destroyed"}},
    };
    for (const Phase& phase : phases) {
        // The creation calls were recorded in the constructor, before this loop began; clearing
        // here would lose what the first phase compares.
        if (phase.name != std::string("creation"))
            state->ClearJournal();
        phase.run();
        EXPECT_EQ(state->Journal(), phase.calls) << phase.name;
    }
    // Reference counts have to balance: an object that the context failed to release would still
    // be counted here.
    EXPECT_EQ(state->liveObjects.load(), 0);
}

// Construction that ends early: nothing but releases afterwards (and the
// terminate of a component that did initialise), blocks do nothing, queries
// answer as without controller, the failure is logged.
TEST(VST3Loader, ContextWhoseConstructionEndedEarlyOnlyReleases) {
    // Each case breaks construction at a different step. The teardown list shows how far it got:
    // only what was initialised is terminated, and only what was created is destroyed.
    struct Case {
        const char* name;
        void (*set)(FixtureConfig&);
        std::vector<std::string> teardown;
        const char* logged;
    };
    // When the component refuses, nothing was initialised and both objects are just released. When
    // the controller refuses, the component had already initialised and needs its terminate first.
    // The last case created nothing, so its list is empty.
    const Case cases[] = {
        {"component refuses initialize", [](FixtureConfig& c) { c.refuseComponentInitialize = true; },
         {"controller.destroyed", "component.destroyed"}, "the component refused initialize"},
        {"controller refuses initialize", [](FixtureConfig& c) { c.refuseControllerInitialize = true; },
         {"component.terminate", "controller.destroyed", "component.destroyed"},
         "the edit controller refused initialize"},
        {"processor is no component", [](FixtureConfig& c) { c.processorIsNoComponent = true; },
         {"component.destroyed"}, "the plug-in's processor is no component"},
        {"factory makes nothing", [](FixtureConfig& c) { c.factoryMakesNothing = true; }, {},
         "the factory made no processor"},
    };
    for (const Case& c : cases) {
        FixtureConfig config = FixtureWithParameters(3);
        // The fixture offers a mapping, so a missing MIDI map below is due to the failed
        // construction and not to the plug-in.
        config.midiMapping = true;
        c.set(config);
        LogCapture log;
        RecordingOwner owner;
        auto t = std::make_unique<LoaderUnderTest>(config, &owner);
        std::shared_ptr<FixtureState> state = t->state;
        CVST3Loader& loader = *t->loader;
        // Taken right after construction, so the message must come from there, and failures
        // reported further down are not swallowed by the capture.
        EXPECT_NE(log.Take().find(c.logged), std::string::npos) << c.name;
        // From here on the journal has to stay empty until the teardown: none of the calls below
        // may reach the plug-in.
        state->ClearJournal();

        EXPECT_FALSE(loader.IsUsable()) << c.name;
        EXPECT_EQ(loader.GetEditController(), nullptr) << c.name;
        EXPECT_EQ(loader.GetAudioProcessor(), nullptr) << c.name;
        EXPECT_FALSE(loader.setupProcessing(false)) << c.name;
        EXPECT_EQ(loader.restartComponent(kIoChanged | kMidiCCAssignmentChanged), kResultFalse) << c.name;
        loader.ActivateBuses();
        loader.BuildMidiMapping();
        EXPECT_FALSE(loader.HasMidiMap()) << c.name;
        AAXBuffers buffers;
        // An unusable context returns without writing, in contrast to a usable one that wasn't set
        // up, which fills the outputs with silence.
        buffers.Run(loader);
        EXPECT_EQ(buffers.out0[0], -1.0f) << c.name;  // outputs untouched
        loader.StepTimer();
        EXPECT_EQ(state->processCalls.load(), 0) << c.name;
        EXPECT_TRUE(state->Journal().empty()) << c.name;
        EXPECT_TRUE(owner.Calls().empty()) << c.name;
        t.reset();
        // The journal was empty just before the reset, so it now holds the destructor's calls
        // alone.
        EXPECT_EQ(state->Journal(), c.teardown) << c.name;
        EXPECT_EQ(state->liveObjects.load(), 0) << c.name;
    }
}

TEST(VST3Loader, HostOperations) {
    RecordingOwner owner;
    LoaderUnderTest t(FixtureWithParameters(20), &owner);
    CVST3Loader& loader = *t.loader;

    String128 name = {};
    EXPECT_EQ(loader.getName(name), kResultOk);
    EXPECT_EQ(ToUtf8(name), "Quillon AAX Wrapper");

    TUID cid, iid;
    void* obj = nullptr;
    IMessage::iid.toTUID(cid);
    IMessage::iid.toTUID(iid);
    ASSERT_EQ(loader.createInstance(cid, iid, &obj), kResultOk);
    IPtr<IMessage> message(static_cast<IMessage*>(obj), true);
    message->setMessageID("hello");
    EXPECT_STREQ(message->getMessageID(), "hello");
    IAttributeList::iid.toTUID(cid);
    IAttributeList::iid.toTUID(iid);
    ASSERT_EQ(loader.createInstance(cid, iid, &obj), kResultOk);
    IPtr<IAttributeList> list(static_cast<IAttributeList*>(obj), true);
    EXPECT_EQ(list->setInt("x", 1), kResultOk);
    // The class id still names the attribute list while the interface id asks for a message. Such
    // a mismatch has to fail and set obj to null, so that the pointer from the call before isn't
    // taken for a new object.
    IMessage::iid.toTUID(iid);
    EXPECT_EQ(loader.createInstance(cid, iid, &obj), kResultFalse);
    EXPECT_EQ(obj, nullptr);

    for (const FUID& answered : {FUnknown::iid, IHostApplication::iid, IComponentHandler::iid, IUnitHandler::iid}) {
        EXPECT_EQ(loader.queryInterface(answered.data(), &obj), kResultOk);
        EXPECT_NE(obj, nullptr);
    }
    EXPECT_EQ(loader.queryInterface(IEditController::iid.data(), &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    // Both answer 1: the context doesn't count references, and its lifetime belongs to whoever
    // constructed it. A plug-in that calls release once too often can't delete it.
    EXPECT_EQ(loader.addRef(), 1u);
    EXPECT_EQ(loader.release(), 1u);
    EXPECT_EQ(loader.notifyUnitSelection(3), kResultOk);
    EXPECT_EQ(loader.notifyProgramListChange(1, 2), kResultOk);

    // The editor's edit: AAX is touched, set and released with the id in
    // decimal, host updates pause meanwhile, the processor gets the value.
    IComponentHandler* handler = t.state->handler.load();
    // The context has several interface bases, and the cast selects the address of this one. The
    // plug-in must have received exactly that pointer.
    ASSERT_EQ(handler, static_cast<IComponentHandler*>(&loader));
    loader.setupProcessing(false);
    EXPECT_EQ(handler->beginEdit(17), kResultOk);
    EXPECT_EQ(handler->performEdit(17, 0.75), kResultOk);
    EXPECT_EQ(handler->endEdit(17), kResultOk);
    // The order counts: host updates stop after the touch and before the value is set, and resume
    // only after the release, so AAX can't send the edit back in between.
    EXPECT_EQ(owner.Calls(), (std::vector<std::string>{"touch 17", "host updates off", "set 17 0.750000",
                                                       "release 17", "host updates on"}));
    AAXBuffers buffers;
    buffers.Run(loader);
    ASSERT_EQ(t.state->Blocks().size(), 1u);
    // The edit took the same way as a host change: queued by performEdit and delivered with the
    // next block, unaltered.
    EXPECT_EQ(t.state->Blocks()[0].changes, (std::vector<FixtureChange>{{17, 0, 0.75}}));
}

// Mode 1 is stereo in and out, mode 0 is mono in and out, and mode 2 is mono in with stereo out.
// The mode is set before the set-up.
TEST(VST3Loader, ChannelModesMapTheAAXBuffers) {
    struct Case {
        int32 mode;
        int32 inChannels, outChannels;
        bool secondOutputWritten;
    };
    for (const Case& c : {Case{1, 2, 2, true}, Case{0, 1, 1, false}, Case{2, 1, 2, true}}) {
        LoaderUnderTest t(FixtureWithParameters(1));
        t.loader->SetChannelMode(c.mode);
        t.loader->setupProcessing(false);
        AAXBuffers buffers;
        // Shorter than the default block, so that index 31 is the last sample written and index 32
        // the first that must keep its marker.
        buffers.Run(*t.loader, 32);
        ASSERT_EQ(t.state->Blocks().size(), 1u) << c.mode;
        EXPECT_EQ(t.state->Blocks()[0].mainInputChannels, c.inChannels) << c.mode;
        EXPECT_EQ(t.state->Blocks()[0].mainOutputChannels, c.outChannels) << c.mode;
        EXPECT_EQ(buffers.out0[31], 0.25f) << c.mode;
        EXPECT_EQ(buffers.out0[32], -1.0f) << c.mode;  // past the block
        // In mode 0 the second AAX output isn't mapped and keeps -1; in the other modes the
        // plug-in's 0.25 arrives there.
        EXPECT_EQ(buffers.out1[0], c.secondOutputWritten ? 0.25f : -1.0f) << c.mode;
    }
}

TEST(VST3Loader, AuxiliaryBusesGetSilenceAndUnusableBlocksAreSilenced) {
    FixtureConfig config = FixtureWithParameters(1);
    config.auxInputBuses = 1;
    config.auxOutputBuses = 1;
    LoaderUnderTest t(config);
    CVST3Loader& loader = *t.loader;
    // The last number is the active flag: the auxiliary input is switched on, while the auxiliary
    // output is switched off.
    EXPECT_TRUE(Contains(t.state->Journal(), "component.activateBus audio-in 1 1"));
    EXPECT_TRUE(Contains(t.state->Journal(), "component.activateBus audio-out 1 0"));  // default-active aux out

    AAXBuffers buffers;
    buffers.Run(loader);  // not set up yet: silence, the plug-in is not called
    EXPECT_EQ(t.state->processCalls.load(), 0);
    EXPECT_EQ(buffers.out0[0], 0.0f);

    loader.setupProcessing(false);
    // The block before left zeros behind. Without the marker, the silence expected next couldn't
    // be told from the old one.
    std::fill(buffers.out0.begin(), buffers.out0.end(), -1.0f);
    // That is 257 samples. Silence has to cover the full requested length, so index 256, the one
    // past the set-up limit, is checked as well.
    buffers.Run(loader, CVST3Loader::kMaxSamplesPerBlock + 1);  // longer than set up: silence
    EXPECT_EQ(t.state->processCalls.load(), 0);
    EXPECT_EQ(buffers.out0[0], 0.0f);
    EXPECT_EQ(buffers.out0[256], 0.0f);

    // Exactly 256 samples are still allowed, and index 255, the last of them, comes from the
    // plug-in.
    buffers.Run(loader, CVST3Loader::kMaxSamplesPerBlock);
    EXPECT_EQ(t.state->processCalls.load(), 1);
    EXPECT_EQ(buffers.out0[255], 0.25f);
}

// The block only queues what goes to the edit controller and to AAX; the timer delivers it. The
// timer is stepped by hand here, which makes the moment of delivery exact.
TEST(VST3Loader, TimerDrainsOutputChangesAndReportsLatencyChanges) {
    FixtureConfig config = FixtureWithParameters(10);
    config.latency = 44;
    RecordingOwner owner;
    RecordingAAXController controller(44100.0f);
    owner.controller = &controller;
    LoaderUnderTest t(config, &owner);
    CVST3Loader& loader = *t.loader;
    loader.setupProcessing(false);
    AAXBuffers buffers;
    loader.AddInputChange(3, 0.3);
    loader.AddInputChange(3, 0.4);
    buffers.Run(loader);
    EXPECT_TRUE(t.state->ControllerSets().empty());
    loader.StepTimer();
    // Two changes of one parameter stay two and keep their order; they aren't merged into the last
    // value.
    EXPECT_EQ(t.state->ControllerSets(), (std::vector<FixtureChange>{{3, 0, 0.3}, {3, 0, 0.4}}));
    EXPECT_EQ(controller.Latencies(), (std::vector<int32_t>{44}));

    t.state->latency.store(100);
    buffers.Run(loader);
    // The first step reports the new latency, 100. The second finds it unchanged and reports
    // nothing, so the list ends with a single 100.
    loader.StepTimer();
    loader.StepTimer();
    EXPECT_EQ(controller.Latencies(), (std::vector<int32_t>{44, 100}));
}

// A plug-in that asks for a restart from inside process: the block cannot
// wait for itself, so the timer carries the restart out; an edit from there
// is refused.
TEST(VST3Loader, RestartAskedFromProcessRunsOnTheTimer) {
    FixtureConfig config = FixtureWithParameters(4);
    config.latency = 12;
    config.restartFlagsInProcess = kIoChanged | kLatencyChanged;
    RecordingOwner owner;
    RecordingAAXController controller(44100.0f);
    owner.controller = &controller;
    LoaderUnderTest t(config, &owner);
    CVST3Loader& loader = *t.loader;
    loader.setupProcessing(false);
    t.state->ClearJournal();
    AAXBuffers buffers;
    buffers.Run(loader);
    // The first answer belongs to the restart request, which is accepted for later, and the second
    // to the edit, which is refused.
    EXPECT_EQ(t.state->answersInProcess, (std::vector<tresult>{kResultOk, kResultFalse}));
    // Nothing was done inside the block: no bus was queried, and the owner didn't hear of the
    // refused edit.
    EXPECT_EQ(CountPrefix(t.state->Journal(), "component.getBusCount"), 0u);
    EXPECT_TRUE(owner.Calls().empty());
    loader.StepTimer();
    // The same six queries as for a direct kIoChanged request, so the postponed restart does the
    // full work, and the latency flag stored with it is honoured too.
    EXPECT_EQ(CountPrefix(t.state->Journal(), "component.getBusCount"), 6u);
    EXPECT_EQ(controller.Latencies(), (std::vector<int32_t>{12}));
    buffers.Run(loader);  // buses mapped again after the restart
    EXPECT_EQ(t.state->processCalls.load(), 2);
}

// The AAX instance's parameters object as the context's owner: the editor's
// edit touches, sets and releases the AAX parameter through the AAX
// controller and pauses host updates meanwhile.
TEST(VST3Loader, EditsReachTheParametersObject) {
    AAXWrapper_InstanceSetup setup;
    setup.extension = "none";  // no adapter: the instance keeps its master bypass alone
    std::unique_ptr<AAXWrapper_Parameters> parameters;
    {
        // Keeps the log output of creating the instance out of the test's own output; the block
        // ends the capture before the checks begin.
        LogCapture quiet;
        parameters.reset(AAXWrapper_Parameters::CreateWith(setup));
    }
    RecordingAAXController controller(48000.0f);
    ASSERT_EQ(parameters->Initialize(&controller), AAX_SUCCESS);
    // Refers to the parameters object without owning it. The context is declared after it and is
    // therefore destroyed first, while its owner still exists.
    AAXWrapper_VST3Owner owner(*parameters);
    EXPECT_EQ(owner.GetAAXController(), &controller);

    auto state = std::make_shared<FixtureState>(FixtureWithParameters(2));
    // The factory's only reference goes to the context, which gives it back.
    CVST3Loader loader(MakeFixtureFactory(state), FixtureProcessorClass(), &owner,
                       {Timer::Drive::kByHand, CVST3Loader::kTimerPeriodMs});
    // The rate expected below, 48000, comes from the controller through the real owner, which
    // proves the whole chain and rules out the fallback of 44100.
    EXPECT_TRUE(loader.setupProcessing(false));
    EXPECT_TRUE(Contains(state->Journal(), "processor.setupProcessing mode=0 size=0 max=256 rate=48000"));

    const ParamID bypass = 0;  // the edit's id as the AAX side sees it: "0" names no AAX parameter here
    EXPECT_EQ(loader.beginEdit(bypass), kResultOk);
    EXPECT_FALSE(parameters->IsProcessingHostUpdates());
    EXPECT_EQ(loader.performEdit(bypass, 1.0), kResultOk);
    EXPECT_EQ(loader.endEdit(bypass), kResultOk);
    EXPECT_TRUE(parameters->IsProcessingHostUpdates());
    const std::vector<std::string> notes = controller.Notes();
    // Only the first and last notes are fixed, because what the parameters object passes on for
    // the value in between isn't what this test is about.
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes.front(), "touch 0");
    EXPECT_EQ(notes.back(), "release 0");
    // No block has run since the edit, so its change is still waiting for the processor.
    EXPECT_EQ(loader.GetMainToAudioTransfer().getPendingCount(), 1);
    EXPECT_EQ(loader.restartComponent(kParamValuesChanged | kParamTitlesChanged), kResultOk);
}

// Slot of a virtual function in the primary table (Itanium C++ ABI: a pointer
// to a virtual member holds 1 + the slot's byte offset).
template <class F>
size_t Slot(F f) {
    // Such a pointer has two words, the function part and the adjustment of this. The copy below
    // relies on that size.
    static_assert(sizeof(f) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &f, sizeof words);
    // A non-zero adjustment would mean that the function was found through another base, whose
    // table has its own numbering.
    EXPECT_EQ(words[1], 0) << "not in the primary table";
    // With 8-byte pointers, slot 3 lies at offset 24 and is stored as 25; (25 - 1) / 8 gives 3
    // again.
    return size_t(words[0] - 1) / sizeof(void*);
}

// Fixes the layout of the primary table. Adding, removing or reordering virtual functions in the
// class or its first base moves the slots and fails here. The destructor takes two entries in this
// ABI, which is why beginEdit follows at 7.
TEST(VST3Loader, PrimaryInterfaceSlotOrder) {
    EXPECT_EQ(Slot(&CVST3Loader::queryInterface), 0u);
    EXPECT_EQ(Slot(&CVST3Loader::addRef), 1u);
    EXPECT_EQ(Slot(&CVST3Loader::release), 2u);
    EXPECT_EQ(Slot(&CVST3Loader::getName), 3u);
    EXPECT_EQ(Slot(&CVST3Loader::createInstance), 4u);
    // 5 and 6: the destructors.
    EXPECT_EQ(Slot(&CVST3Loader::beginEdit), 7u);
    EXPECT_EQ(Slot(&CVST3Loader::performEdit), 8u);
    EXPECT_EQ(Slot(&CVST3Loader::endEdit), 9u);
    EXPECT_EQ(Slot(&CVST3Loader::restartComponent), 10u);
    EXPECT_EQ(Slot(&CVST3Loader::notifyUnitSelection), 11u);
    EXPECT_EQ(Slot(&CVST3Loader::notifyProgramListChange), 12u);
    EXPECT_EQ(Slot(&CVST3Loader::onTimer), 13u);
}

}  // namespace
}  // namespace Quillon::test
