// The VST2 adapter on the recording fixture plug-in loaded as a bundle: what
// it asks of the plug-in in each operation, what it answers through the host
// callback, one AAX cycle's transport, MIDI and audio in pieces, the plug-in's
// MIDI output, chunks, the editor size, and bundles that cannot be used.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "log/Log.h"
#include "tests/aaxwrapper/vst2/fixture/Vst2Fixture.h"
#include "tests/support/AllocationCounter.h"
#include "tools/aaxhost/host/HostInstance.h"

using namespace Quillon::test;

namespace {

// Only builds the path and never looks at the disk, so a name without a bundle, such as "Missing",
// gives a path that the adapter then fails to load.
std::string BundlePath(const std::string& name) { return std::string(TZ_FIXTURE_VST2_DIR) + "/" + name + ".vst"; }

// The fixture's image opened by the test as well, so both see one state.
class Vst2Bundle {
public:
    // The name serves twice, for the .vst directory and for the .so inside it. Construct this
    // before the adapter: the reset at the end would otherwise come after the plug-in's creation,
    // and settings made through state must follow it to last.
    explicit Vst2Bundle(const std::string& name = "Fixture") : path(BundlePath(name)) {
        const std::string so = path + "/Contents/x86_64-linux/" + name + ".so";
        handle_ = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << ::dlerror();
        auto proc = handle_ ? reinterpret_cast<Vst2FixtureStateProc>(::dlsym(handle_, kVst2FixtureStateName)) : nullptr;
        EXPECT_NE(proc, nullptr);
        // When the image or its symbol is missing, state falls back to spare_. The test has
        // already failed by then, but the accesses that follow still have an object to work on.
        state = proc ? proc() : &spare_;
        state->Reset();
    }
    // Gives back the test's own handle only. Tests declare the bundle before the adapter, so the
    // adapter is destroyed first and state stays valid for as long as the plug-in is in use.
    ~Vst2Bundle() {
        if (handle_)
            ::dlclose(handle_);
    }
    Vst2Bundle(const Vst2Bundle&) = delete;
    Vst2Bundle& operator=(const Vst2Bundle&) = delete;

    std::string path;
    // Points into the loaded image, or to spare_, and is not owned. It must not be used after this
    // object is gone.
    Vst2FixtureState* state;

private:
    void* handle_ = nullptr;
    Vst2FixtureState spare_;
};

// One algorithm context with two channels each way, a transport, MIDI input
// and output nodes.
struct Vst2Cycle {
    // Length of each channel buffer and therefore the upper limit for the n given to Run. Tests
    // that look at the first frame after a cycle need n to stay below it.
    static constexpr int32_t kFrames = 2048;
    Quillon::aaxhost::HostTransport transport;
    Quillon::aaxhost::HostMIDINode midiIn{AAX_eMIDINodeType_LocalInput, 1024, &transport};
    Quillon::aaxhost::HostMIDINode midiOut{AAX_eMIDINodeType_LocalOutput, 1024, &transport};
    Quillon::aaxhost::HostMIDINode transportNode{AAX_eMIDINodeType_Transport, 0, &transport};
    std::vector<float> in0 = std::vector<float>(kFrames, 0.0f), in1 = std::vector<float>(kFrames, 0.0f);
    // Filled with -1, a value the fixture does not write (its output is 0.25), so a frame that was
    // never processed can be told from one that was.
    std::vector<float> out0 = std::vector<float>(kFrames, -1.0f), out1 = std::vector<float>(kFrames, -1.0f);
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    int32_t bypass = 0;
    float sampleRate = 48000.0f;
    int32_t frames = 64;
    AAXWrapper_PrivateData privateData{nullptr};
    // Holds the addresses of the members above, so a change to frames or sampleRate is seen by the
    // next Process without touching the context. For the same reason a cycle must not be copied:
    // the copy's context would still point into the first object.
    AAXWrapper_AlgorithmContext context{&bypass, &sampleRate, &midiIn, &midiOut, &transportNode, inputs,
                                        outputs, nullptr,     &frames, nullptr,  &privateData};

    Vst2Cycle() {
        transport.playing = true;
        transport.sampleRate = sampleRate;
    }
    // Runs one cycle of n frames. Output posted by an earlier run is cleared first, so midiOut
    // then holds this cycle's packets alone, and the transport moves on only after Process, so the
    // cycle sees the position of its first frame and the next Run continues n frames later.
    void Run(IFakeHost& host, int32_t n, const std::vector<AAX_CMidiPacket>& packets = {}) {
        frames = n;
        midiIn.SetPackets(packets.data(), uint32_t(packets.size()));
        midiOut.ClearPosted();
        host.Process(&context);
        transport.Advance(n, sampleRate);
    }
};

// The length is 3 for every packet and the fourth data byte stays 0. The immediate flag is what
// the adapter turns into the event's realtime flag.
AAX_CMidiPacket Packet(uint32_t timestamp, uint8_t status, uint8_t data1, uint8_t data2, bool immediate = false) {
    return AAX_CMidiPacket{timestamp, 3, {status, data1, data2, 0}, immediate};
}

// Logging with every category at debug level, console output captured.
class LogCapture {
public:
    LogCapture() {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // ReadConf opens it on the next line.
        std::ofstream(conf_) << "LogInRelease 1\nDebugAllFlag 1\nLogOutputColors 0\n";
        CLog::GetInstance()->ReadConf(conf_, false, true);
        // Capturing starts after the configuration is read, so whatever reading it prints is not
        // part of the captured text.
        testing::internal::CaptureStdout();
    }
    // Returns what was printed since the last call and starts a new capture at once, which lets a
    // test split the output into phases.
    std::string Take() {
        std::string text = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return text;
    }
    // The text so far, and no more capturing, so that the checks that follow
    // print their failures.
    std::string Finish() {
        // Tells the destructor that the capture has already been ended, since it can be collected
        // only once for each start.
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }
    // Destroys the logger so that the next test starts without these settings. Declare the capture
    // before the adapter, which is then destroyed while the logger still exists.
    ~LogCapture() {
        if (capturing_)
            testing::internal::GetCapturedStdout();
        CSingleton<CLog>::DestroyInstance();
        std::remove(conf_.c_str());
    }

private:
    bool capturing_ = true;
    // One file per process: the tests run as parallel processes, and one's
    // removal must not take away another's configuration.
    std::string conf_ = ::testing::TempDir() + "tz-fakehost-vst2-log-" + std::to_string(::getpid()) + ".conf";
};

using Calls = std::vector<Vst2FixtureCall>;

// The argument order differs from the record's: value comes right after the opcode because most
// expectations need nothing more, while the record itself stores the index second.
Vst2FixtureCall Op(VstInt32 opcode, VstIntPtr value = 0, float opt = 0.0f, VstInt32 index = 0) {
    return {opcode, index, value, opt};
}

// Gives each call as opcode(value), for example "0(0) " for effOpen. Index and opt are left out,
// so a mismatch in those two shows only in the comparison's own output.
std::string Describe(const Calls& calls) {
    std::string text;
    for (const auto& c : calls)
        text += std::to_string(c.opcode) + "(" + std::to_string(c.value) + ") ";
    return text;
}

// What one operation sends to the plug-in: the operations before it run
// first and their calls are left out.
struct JournalCase {
    const char* label;
    bool logging;  // every category at debug level, so the check sequence runs
    // May be null, in which case the operation runs on an adapter that has only been constructed.
    std::function<void(CFakeHostVST2&, Vst2Cycle&)> before;
    std::function<void(CFakeHostVST2&, Vst2Cycle&)> operation;
    // A case fills either this list or expected. If expected has entries it is compared in full,
    // with index, value and opt, and this list is ignored.
    std::vector<VstInt32> expectedOpcodes;  // when calls is empty
    Calls expected;
};

class Journal : public ::testing::TestWithParam<JournalCase> {};

TEST_P(Journal, SendsTheOperationsRequestsInOrder) {
    const JournalCase& c = GetParam();
    Vst2Bundle bundle;
    // Declared outside the block that holds the adapter, so the logger outlives the adapter's
    // destructor.
    std::unique_ptr<LogCapture> log;
    if (c.logging)
        log = std::make_unique<LogCapture>();
    {
        CFakeHostVST2 host(nullptr, bundle.path);
        ASSERT_NE(host.GetEffect(), nullptr);
        Vst2Cycle cycle;
        if (c.before)
            c.before(host, cycle);
        // Drops the calls made by construction and by the before step, leaving only those of the
        // operation.
        bundle.state->calls.clear();
        c.operation(host, cycle);
        if (log)
            log->Finish();
        // ASSERT and EXPECT output goes to the console as well, so the comparison runs after the
        // capture has been ended above.
        if (!c.expected.empty())
            EXPECT_EQ(bundle.state->calls, c.expected) << Describe(bundle.state->calls);
        else
            EXPECT_EQ(bundle.state->Opcodes(), c.expectedOpcodes) << Describe(bundle.state->calls);
    }
}

// Init and Setup serve both as operations under test and as the before step of later cases, so
// those cases start from the state the first ones check.
const auto kInit = [](CFakeHostVST2& h, Vst2Cycle&) { h.Init(); };
const auto kInitSetup = [](CFakeHostVST2& h, Vst2Cycle&) {
    h.Init();
    h.Setup();
};
// Not an opcode of the VST2 dispatcher but the fixture's mark for a processReplacing call. Its
// value is the number of frames, as in Op(kPR, 256).
constexpr VstInt32 kPR = kProcessReplacingCall;

// The labels become test names, so they must be unique and made of letters and digits. In
// LongCycleInPieces 600 frames are cut into 256, 256 and 88, and the packet at frame 300 belongs
// to the second piece, so its effProcessEvents stands between the first two audio calls, not ahead
// of them all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Journal,
    ::testing::Values(
        JournalCase{"Init", false, nullptr, kInit, {}, {Op(effOpen), Op(effMainsChanged, 1), Op(effSetProgram, 0)}},
        JournalCase{"InitWithBundleDebugLines",
                    true,
                    nullptr,
                    kInit,
                    {effOpen, effMainsChanged, effGetEffectName, effGetVendorString, effGetProductString,
                     effGetProgramNameIndexed, effSetProgram, effGetProgramName,  // the fixture names no program
                     effGetParamName, effGetParamLabel, effGetParamDisplay, effGetParamName, effGetParamLabel,
                     effGetParamDisplay, effGetParamName, effGetParamLabel, effGetParamDisplay, effGetParamName,
                     effGetParamLabel, effGetParamDisplay, effCanDo, effCanDo, effCanDo, effMainsChanged, kPR, kPR,
                     kPR, kPR, kPR, effMainsChanged, effSetProgram},
                    {}},
        JournalCase{"Setup",
                    false,
                    kInit,
                    [](CFakeHostVST2& h, Vst2Cycle&) { h.Setup(); },
                    {},
                    {Op(effMainsChanged, 0), Op(effSetBlockSize, 256), Op(effSetSampleRate, 0, 44100.0f),
                     Op(effMainsChanged, 1)}},
        JournalCase{"Quit", false, kInitSetup, [](CFakeHostVST2& h, Vst2Cycle&) { h.Quit(); }, {},
                    {Op(effMainsChanged, 0), Op(effClose)}},
        JournalCase{"ThreePackets",
                    false,
                    kInitSetup,
                    [](CFakeHostVST2& h, Vst2Cycle& cycle) {
                        // All three stamps lie in a single piece of 64 frames, and still each
                        // packet is sent in an effProcessEvents of its own, all of them before the
                        // audio call.
                        cycle.Run(h, 64,
                                  {Packet(0, 0x90, 69, 100, true), Packet(5, 0x80, 69, 0), Packet(9, 0x90, 60, 0)});
                    },
                    {effProcessEvents, effProcessEvents, effProcessEvents, kPR},
                    {}},
        JournalCase{"LongCycleInPieces",
                    false,
                    kInitSetup,
                    [](CFakeHostVST2& h, Vst2Cycle& cycle) { cycle.Run(h, 600, {Packet(300, 0x90, 60, 90)}); },
                    {},
                    {Op(kPR, 256), Op(effProcessEvents), Op(kPR, 256), Op(kPR, 88)}},
        JournalCase{"EditorOpenAndFirstTimer",
                    false,
                    kInitSetup,
                    [](CFakeHostVST2& h, Vst2Cycle&) {
                        // Static so that it still exists after the lambda returns, while the
                        // adapter that was given its address lives on in the test body.
                        static Quillon::aaxhost::HostViewContainer container;
                        h.CreateGUI(&container);
                        // The two wake-ups send effEditIdle twice but effEditGetRect once, so the
                        // size is not asked for again at every wake-up.
                        h.TimerWakeup();
                        h.TimerWakeup();
                        h.DeleteGUI();
                    },
                    {effEditGetRect, effCanDo, effEditOpen, effEditIdle, effEditGetRect, effEditIdle, effEditClose},
                    {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

// Follows five packets through a cycle of 600 frames, which becomes pieces starting at 0, 256 and
// 512. Offsets, bytes, audio and time are then checked against those starts.
TEST(FakeHostVST2, PacketsBecomeOneMidiEventEachWithTheirOffsetsInThePiece) {
    Vst2Bundle bundle;
    CFakeHostVST2 host(nullptr, bundle.path);
    host.Init();
    host.Setup();
    Vst2Cycle cycle;
    cycle.Run(host, 600,
              {Packet(0, 0x90, 69, 127, true), Packet(10, 0x80, 69, 64), Packet(300, 0x90, 60, 90),
               Packet(599, 0xB0, 7, 100), Packet(4000, 0x80, 60, 0)});
    const auto& e = bundle.state->events;
    // An assertion rather than an expectation, because the lines below index the list.
    ASSERT_EQ(e.size(), 5u);
    // Only the first packet was built with immediate set, so only its event carries the flag.
    EXPECT_EQ(e[0].flags, kVstMidiEventIsRealtime);
    EXPECT_EQ(e[1].flags, 0);
    EXPECT_EQ(e[0].deltaFrames, 0);
    EXPECT_EQ(e[1].deltaFrames, 10);
    // The second piece starts at 256, so the packet at 300 arrives with offset 44.
    EXPECT_EQ(e[2].deltaFrames, 300 - 256) << "offset inside its piece";
    EXPECT_EQ(e[3].deltaFrames, 599 - 512);
    // The stamp 4000 is first limited to frame 599 and then made relative to the last piece, which
    // gives 599 - 512 = 87, the same offset as the controller packet before it.
    EXPECT_EQ(e[4].deltaFrames, 599 - 512) << "a stamp past the cycle plays at its last frame";
    EXPECT_EQ(e[2].byteSize, 3);
    EXPECT_EQ(e[2].data[0], 0x90);
    EXPECT_EQ(e[2].data[1], 60);
    EXPECT_EQ(e[2].data[2], 90);
    // Every frame of the cycle was written by the plug-in, none past it.
    for (int32_t i = 0; i < 600; ++i)
        ASSERT_EQ(cycle.out0[size_t(i)], 0.25f) << i;
    EXPECT_EQ(cycle.out0[600], -1.0f);
    // Each piece sees the time at its own start.
    const auto& times = bundle.state->times;
    // One entry for each piece, since the fixture asks for the time once in every audio call.
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1].samplePos - times[0].samplePos, 256.0);
    // 512 frames at 48000 Hz last about 0.01067 s, and at 120 BPM that is about 0.02133 quarter
    // notes.
    EXPECT_NEAR(times[2].ppqPos - times[0].ppqPos, 512.0 * 120.0 / (60.0 * 48000.0), 1e-12);
    host.Quit();
}

// Sets values unlike the transport's usual ones, so that a field filled from a constant instead of
// the transport would show.
TEST(FakeHostVST2, TimeInfoFollowsTheTransport) {
    Vst2Bundle bundle;
    CFakeHostVST2 host(nullptr, bundle.path);
    host.Init();
    host.Setup();
    Vst2Cycle cycle;
    cycle.transport.tickPosition = 1920000;
    cycle.transport.samplePosition = 96000;
    cycle.transport.tempo = 90.0;
    cycle.transport.meterNumerator = 7;
    cycle.transport.meterDenominator = 8;
    cycle.Run(host, 64);
    cycle.transport.playing = false;
    cycle.Run(host, 64);
    const auto& times = bundle.state->times;
    ASSERT_EQ(times.size(), 2u);
    // 1920000 ticks make two quarter notes, so one quarter note is 960000 ticks.
    EXPECT_EQ(times[0].ppqPos, 2.0);
    // This value and the one expected after the stop differ only in the bit 0x2, which is set
    // while the transport plays. The other bits stay in both cases.
    EXPECT_EQ(times[0].flags, 0x2602);
    EXPECT_EQ(times[0].samplePos, 96000.0);
    EXPECT_EQ(times[0].tempo, 90.0);
    EXPECT_EQ(times[0].timeSigNumerator, 7);
    EXPECT_EQ(times[0].timeSigDenominator, 8);
    EXPECT_EQ(times[0].sampleRate, 48000.0);
    EXPECT_EQ(times[1].flags, 0x2600);
    host.Quit();
}

// Calls the host callback directly, as the plug-in would, at four stages: before Init, after
// Setup, after a cycle, and around an open editor. Several answers depend on the stage, so the
// order of the checks matters.
TEST(FakeHostVST2, HostCallbackAnswers) {
    Vst2Bundle bundle;
    CFakeHostVST2 host(nullptr, bundle.path);
    Vst2FixtureState& s = *bundle.state;
    // Before Init: only the requests that need no adapter.
    EXPECT_EQ(s.versionAtCreation, 2400);
    EXPECT_EQ(s.automateAtCreation, 0);
    EXPECT_STREQ(s.vendorFromHost, "Quillon AAX Wrapper");
    // Before Init there is no time info to hand out, and the answer is a null pointer.
    EXPECT_EQ(s.host(s.effect, audioMasterGetTime, 0, 0, nullptr, 0), 0);

    host.Init();
    host.Setup();
    EXPECT_EQ(s.host(s.effect, audioMasterGetSampleRate, 0, 0, nullptr, 0), 44100) << "no controller";
    char product[64];
    // Without a terminating zero at the end of the name the x bytes would follow it, and the
    // string comparison would fail.
    std::memset(product, 'x', sizeof(product));
    EXPECT_EQ(s.host(s.effect, audioMasterGetProductString, 0, 0, product, 0), 1);
    EXPECT_STREQ(product, "Quillon AAX Wrapper");
    EXPECT_EQ(s.host(s.effect, audioMasterIdle, 0, 0, nullptr, 0), 1);
    char question[] = "sendVstEvents";
    EXPECT_EQ(s.host(s.effect, audioMasterCanDo, 0, 0, question, 0), 0);
    // The answer is the address of the adapter's own time info, so the plug-in reads that object
    // itself and may do so only while the adapter exists.
    EXPECT_EQ(s.host(s.effect, audioMasterGetTime, 0, 0, nullptr, 0),
              reinterpret_cast<VstIntPtr>(&host.GetTimeInfo()));
    EXPECT_EQ(s.host(s.effect, audioMasterAutomate, 1, 0, nullptr, 0.5f), 0) << "no owner: nothing to move";

    Vst2Cycle cycle;
    // Changes the rate in the algorithm context only. After one cycle the callback answers with it
    // in place of the earlier 44100.
    cycle.sampleRate = 96000.0f;
    cycle.Run(host, 16);
    EXPECT_EQ(s.host(s.effect, audioMasterGetSampleRate, 0, 0, nullptr, 0), 96000);

    // The size the editor asks for goes to the open view; a zero side is no size.
    Quillon::aaxhost::HostViewContainer container;
    host.CreateGUI(&container);
    // Width travels in the index argument and height in value.
    EXPECT_EQ(s.host(s.effect, audioMasterSizeWindow, 800, 600, nullptr, 0), 1);
    EXPECT_EQ(s.host(s.effect, audioMasterSizeWindow, 800, 0, nullptr, 0), 1);
    const auto sizes = container.Sizes();
    // Both requests were answered with 1, but only the one with two nonzero sides reached the
    // container.
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].horz, 800.0f);
    EXPECT_EQ(sizes[0].vert, 600.0f);
    host.DeleteGUI();
    // Still answered with 1 after the editor is closed, although nothing is forwarded to the
    // container.
    EXPECT_EQ(s.host(s.effect, audioMasterSizeWindow, 640, 480, nullptr, 0), 1);
    EXPECT_EQ(container.Sizes().size(), 1u) << "no editor open";
    host.Quit();
}

// Posting depends on where the request comes from: the fixture's output during Process arrives at
// the node, while the same callback used outside a cycle is refused.
TEST(FakeHostVST2, OnlyMidiOutputOfTheRunningCycleReachesTheOutputNode) {
    Vst2Bundle bundle;
    // Makes the fixture send a note at offset 17 and a SysEx event from each audio call. It has to
    // be set after the bundle's constructor, which resets the state.
    bundle.state->sendMidiOutput = true;
    CFakeHostVST2 host(nullptr, bundle.path);
    host.Init();
    host.Setup();
    Vst2Cycle cycle;
    cycle.Run(host, 64);
    const auto posted = cycle.midiOut.Posted();
    ASSERT_EQ(posted.size(), 1u) << "the SysEx event is not passed on";
    EXPECT_EQ(posted[0].mTimestamp, 17u);
    // The event's size field holds 32 in the note built further down, whereas a note-on message
    // has three bytes.
    EXPECT_EQ(posted[0].mLength, 3u) << "from the status byte, not the event's record size";
    EXPECT_EQ(posted[0].mData[0], 0x90);
    EXPECT_EQ(posted[0].mData[1], 60);
    EXPECT_EQ(posted[0].mData[2], 100);
    EXPECT_FALSE(posted[0].mIsImmediate);

    // In a cycle cut into pieces, each piece's output keeps its place in the cycle.
    cycle.Run(host, 600);
    std::vector<uint32_t> stamps;
    for (const AAX_CMidiPacket& p : cycle.midiOut.Posted())
        stamps.push_back(p.mTimestamp);
    // The plug-in gives offset 17 in each of the three pieces, and the start of the piece is
    // added: 17, 273 and 529.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{17, 256 + 17, 512 + 17}));

    // The same request from outside the cycle (an editor's thread) posts nothing.
    cycle.midiOut.ClearPosted();
    // Data byte 64 differs from the fixture's own note 60. The cast is needed because 0x90 does
    // not fit a signed char inside braces.
    VstMidiEvent note{kVstMidiType, 32, 0, 0, 0, 0, {char(0x90), 64, 80, 0}, 0, 0, 0, 0};
    VstEvents events{1, 0, {reinterpret_cast<VstEvent*>(&note), nullptr}};
    Vst2FixtureState& s = *bundle.state;
    EXPECT_EQ(s.host(s.effect, audioMasterProcessEvents, 0, 0, &events, 0), 0);
    EXPECT_TRUE(cycle.midiOut.Posted().empty());
    host.Quit();
}

// Checks what the adapter answers about the plug-in, then how a chunk of state travels each way
// with its 60 extra bytes.
TEST(FakeHostVST2, IdentityParametersAndChunks) {
    Vst2Bundle bundle;
    CFakeHostVST2 host(nullptr, bundle.path);
    Vst2FixtureState& s = *bundle.state;
    EXPECT_EQ(host.GetVendor(), "Quillon");
    EXPECT_EQ(host.GetVersion(), "V1.2.3");
    EXPECT_EQ(host.GetUniqueID(), VstMakeId('T', 'Z', 'A', 'N'));
    host.Init();
    host.Setup();
    EXPECT_EQ(host.GetParameterCount(), 4);

    std::string name;
    float value = -1.0f;
    bool automatable = false;
    s.parameters[2] = 0.625f;
    EXPECT_TRUE(host.GetParameterInfo(2, &name, &value, &automatable));
    EXPECT_EQ(name, "Param 2");
    EXPECT_EQ(value, 0.625f);
    EXPECT_TRUE(automatable);
    s.calls.clear();
    // Four parameters make 0 to 3 the valid indices. Both bounds are tested, and the calls were
    // cleared just before so that any request to the plug-in would show.
    EXPECT_FALSE(host.GetParameterInfo(4, &name, &value, &automatable)) << "index = count";
    EXPECT_FALSE(host.GetParameterInfo(-1, &name, &value, &automatable));
    EXPECT_TRUE(s.calls.empty()) << "the plug-in is not asked";

    // The value is in the plug-in at once, with no cycle in between.
    host.AddInputChangeForProcessing(1, 0.75);
    EXPECT_EQ(s.parameters[1], 0.75f);

    int size = 0;
    // With a null buffer only the size is reported: the plug-in's chunk plus 60 bytes. The caller
    // then allocates that much and asks again.
    host.GetState(&size, nullptr);
    EXPECT_EQ(size, int(s.chunk.size()) + 60);
    std::vector<char> data(size_t(size), 0);
    host.GetState(&size, data.data());
    // The chunk stands at the front of the buffer, so the additional 60 bytes come after it.
    EXPECT_EQ(std::vector<char>(data.begin(), data.begin() + long(s.chunk.size())), s.chunk);
    // A state that grew after the size was asked for is not written past the
    // room the host made.
    const std::vector<char> saved = s.chunk;
    s.chunk.resize(saved.size() + 100, 'g');
    // Larger than the room announced below, so a write past that room would land inside this
    // vector and change an x instead of touching foreign memory.
    std::vector<char> guarded(data.size() + 100, 'x');
    int room = size;
    host.GetState(&room, guarded.data());
    // A result below 60 cannot be a valid state, since even an empty one takes 60 bytes.
    EXPECT_LT(room, 60) << "nothing written";
    EXPECT_EQ(std::count(guarded.begin(), guarded.end(), 'x'), long(guarded.size()));
    s.chunk = saved;

    // 68 bytes less 60 leave 8 for the plug-in.
    std::vector<char> incoming(68, 'q');
    EXPECT_TRUE(host.SetState(68, incoming.data()));
    EXPECT_EQ(s.loadedChunk.size(), 8u) << "the plug-in gets the size less the header";
    s.loadedChunk.clear();
    s.calls.clear();
    // One byte below the minimum of 60, which is refused before the plug-in is called.
    EXPECT_FALSE(host.SetState(59, incoming.data()));
    EXPECT_TRUE(s.calls.empty()) << "a chunk shorter than its header is refused";

    float width = 0, height = 0;
    host.GetViewSize(&width, &height);
    EXPECT_EQ(width, 800.0f);
    EXPECT_EQ(height, 600.0f);
    host.Quit();
}

TEST(FakeHostVST2, VersionsAreShownByteByByte) {
    // Each number is read as four bytes from the highest down, with leading zero bytes dropped:
    // 66051 is 0x010203 and gives 1.2.3, 1000 is 0x03E8 and gives 3.232. Zero has no byte left and
    // gives an empty text, and -1 has all four bytes at 255.
    const std::vector<std::pair<VstInt32, std::string>> cases = {
        {66051, "V1.2.3"}, {258, "V1.2"}, {1000, "V3.232"}, {5, "V5"}, {0, ""}, {-1, "V255.255.255.255"}};
    for (const auto& [version, text] : cases)
        EXPECT_EQ(CFakeHostVST2::FormatVersion(version), text) << version;
}

TEST(FakeHostVST2, BundlesThatCannotBeUsed) {
    struct Case {
        const char* bundle;
        std::function<void(Vst2FixtureState&)> configure;
        bool effect;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"FixtureMainOnly", nullptr, true, {"Audio Effect ok"}},
        {"FixtureNoEntry", nullptr, false, {"VST Plugin main entry not found ("}},
        {"Missing", nullptr, false, {"Library not found - Path = ", "VST Plugin main entry not found ("}},
        {"Fixture", [](Vst2FixtureState& s) { s.returnNull = true; }, false, {"Failed to create effect instance ("}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        std::unique_ptr<Vst2Bundle> bundle;
        // No image exists to open for this case, and Vst2Bundle would report a failure of its own.
        if (std::string(c.bundle) != "Missing") {
            bundle = std::make_unique<Vst2Bundle>(c.bundle);
            if (c.configure)
                c.configure(*bundle->state);
        }
        // Starts before the adapter is constructed, because the expected lines are written by its
        // constructor.
        LogCapture log;
        CFakeHostVST2 host(nullptr, BundlePath(c.bundle));
        const std::string text = log.Finish();
        EXPECT_EQ(host.GetEffect() != nullptr, c.effect);
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        if (c.effect)
            continue;
        // Without an effect every operation answers its default and sends nothing.
        EXPECT_EQ(host.GetVendor(), "");
        EXPECT_EQ(host.GetVersion(), "");
        EXPECT_EQ(host.GetUniqueID(), -1);
        EXPECT_EQ(host.GetParameterCount(), -1);
        int size = 0;
        host.GetState(&size, nullptr);
        // With no chunk to add, only the fixed 60 bytes remain.
        EXPECT_EQ(size, 60);
        host.Init();
        host.Setup();
        Vst2Cycle cycle;
        cycle.Run(host, 64);
        EXPECT_EQ(cycle.out0[0], -1.0f) << "outputs untouched";
        host.Quit();
    }
}

TEST(FakeHostVST2, AudioThreadLogLinesAreWrittenByTheTimer) {
    Vst2Bundle bundle;
    LogCapture log;
    CFakeHostVST2 host(nullptr, bundle.path);
    host.Init();
    host.Setup();
    Vst2Cycle cycle;
    // Throws away what Init and Setup printed, so the next text covers the cycle alone.
    log.Take();
    cycle.Run(host, 64, {Packet(0, 0x90, 60, 100), Packet(3, 0x80, 60, 0)});
    const std::string duringCycle = log.Take();
    host.TimerWakeup();
    const std::string atTimer = log.Finish();
    EXPECT_EQ(duringCycle.find("VST2 > Push Input Event"), std::string::npos) << duringCycle;
    // The count 2 stands for the two packets of the cycle, which both fall into its single piece.
    EXPECT_NE(atTimer.find("VST2 > Push Input Event... NdNode = 2"), std::string::npos) << atTimer;
    EXPECT_NE(atTimer.find("VST2> Process Replacing..."), std::string::npos) << atTimer;
    host.Quit();
}

TEST(FakeHostVST2, CyclesAllocateNothing) {
    Vst2Bundle bundle;
    Vst2FixtureState& s = *bundle.state;
    s.sendMidiOutput = true;
    // The fixture's own records have their room before the count starts.
    s.calls.reserve(4096);
    s.events.reserve(4096);
    s.times.reserve(4096);
    CFakeHostVST2 host(nullptr, bundle.path);
    host.Init();
    host.Setup();
    Vst2Cycle cycle;
    const std::vector<AAX_CMidiPacket> packets = {Packet(0, 0x90, 69, 127, true), Packet(300, 0x80, 69, 0),
                                                  Packet(700, 0xE0, 0, 64)};
    // A first cycle of the greatest length lets anything that is set up on first use allocate
    // before counting begins.
    cycle.Run(host, 1024, packets);
    size_t allocations = 0;
    for (int i = 0; i < 20; ++i) {
        // Packets are set and old output cleared before the counter is armed, so only Process is
        // measured.
        cycle.midiIn.SetPackets(packets.data(), uint32_t(packets.size()));
        cycle.midiOut.ClearPosted();
        // The length falls from 1024 to 321 frames, so the cycles are cut into four pieces down to
        // two, and in the shorter ones the packet at 700 lies past the end.
        cycle.frames = 1024 - 37 * i;
        ArmAllocationCounter();
        host.Process(&cycle.context);
        allocations += DisarmAllocationCounter();
    }
    EXPECT_EQ(allocations, 0u);
    // Shows that the counted cycles did post MIDI, so the zero above does not come from idle
    // cycles.
    EXPECT_FALSE(cycle.midiOut.Posted().empty());
    host.Quit();
}
