// The instrument's VST3 plug-in, driven through its bundle by a host on the
// project's VST3 layer alone:
// - factory, class, buses, latency and the library's parameters by title;
// - pitch and level of the saw preset against the command-line host, for host
//   calls of several lengths; pitch bend through its mapped parameter; the
//   sustain controller holding released notes;
// - the editor view: its size, the AAX notifier and the test hooks;
// - the state: a round trip into a fresh instance, ids that a control also
//   sets keeping their own values, byte values listed whole and cleared by a
//   state without them, a table of malformed states refused without a
//   change, fuzzed states, and no allocation while processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "aaxwrapper/interfaces/vst3/VST3View.h"
#include "aaxwrapper/src/IAAXHost.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/PresetLines.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"
#include "tests/tools/vst3plugin/PluginHost.h"
#include "tools/vst3plugin/PluginState.h"
#include "tools/vst3plugin/ViewTestHooks.h"

namespace {

using namespace Quillon::test;
using Quillon::vst3plugin::IViewTestHooks;
using Quillon::vst3plugin::PluginState;

// Taken from PluginInstance, so a time in seconds turned into frames here matches the rate the
// plug-in was set up with.
constexpr double kRate = PluginInstance::kRate;
// Valid parameter indices and ids run from 0 to 20205. The same number therefore serves as the
// first index past the end, as the id a malformed state must not use, and as the bound given to
// the state decoder.
constexpr int32 kParameterCount = 20206;

std::string SawPreset() { return std::string(TZ_PRESET_DIR) + "/saw.tzp"; }

// Frequency of the left channel between two times (seconds).
double Frequency(const std::vector<float>& x, double from, double to) {
    // Times become frame indices by truncation: 0.2 to 0.7 s covers about 22050 frames starting
    // near 8820. Nothing here checks `to` against the length of x, so the caller must have
    // rendered at least that far.
    const size_t a = size_t(from * kRate), b = size_t(to * kRate);
    return ZeroCrossingFrequency(x.data() + a, b - a, kRate);
}
float LevelDb(const std::vector<float>& x, double from, double to) {
    const size_t a = size_t(from * kRate), b = size_t(to * kRate);
    return RmsDb(x.data() + a, b - a);
}

// The velocity is 100 / 127 because the notes file of the command-line host says 100. The two
// events are in frame order, which PluginInstance::Render needs: it walks the list once with a
// single index. A note-off at or past the end of the render is never sent.
std::vector<HostEvent> HeldNote(int16 pitch, double seconds) {
    return {{0, HostEvent::kNoteOn, pitch, 0, 100.0 / 127.0},
            {int64_t(seconds * kRate), HostEvent::kNoteOff, pitch, 0, 0.0}};
}

TEST(VST3Plugin, FactoryClassBusesAndParameters) {
    IPtr<IPluginFactory> factory = LoadPluginFactory();
    ASSERT_TRUE(factory);
    PFactoryInfo info;
    ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "Quillon");
    ASSERT_EQ(factory->countClasses(), 1);
    PClassInfo c;
    ASSERT_EQ(factory->getClassInfo(0, &c), kResultOk);
    EXPECT_STREQ(c.category, kVstAudioEffectClass);
    EXPECT_STREQ(c.name, "Tessel ZANDRA");
    IPtr<IPluginFactory2> factory2 = QueryInterface<IPluginFactory2>(factory.get());
    ASSERT_TRUE(factory2);
    PClassInfo2 c2;
    ASSERT_EQ(factory2->getClassInfo2(0, &c2), kResultOk);
    EXPECT_STREQ(c2.vendor, "Quillon");
    EXPECT_GT(std::strlen(c2.version), 0u);

    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    // These counts are what PluginInstance::Render relies on: it passes one stereo output, no
    // audio input and a single event list.
    EXPECT_EQ(plugin.component->getBusCount(kAudio, kOutput), 1);
    EXPECT_EQ(plugin.component->getBusCount(kAudio, kInput), 0);
    EXPECT_EQ(plugin.component->getBusCount(kEvent, kInput), 1);
    BusInfo bus;
    ASSERT_EQ(plugin.component->getBusInfo(kAudio, kOutput, 0, bus), kResultOk);
    EXPECT_EQ(bus.channelCount, 2);
    EXPECT_EQ(plugin.processor->getLatencySamples(), 44u);  // the library's block at 44.1 kHz

    ASSERT_EQ(plugin.controller->getParameterCount(), kParameterCount);
    // Three titles spread over the upper part of the list, keyed by index.
    const std::map<int32, std::string> titles = {
        {19689, "MasterFX_FX_Enable"}, {20185, "FX_Enable"}, {19731, "ArpSeq_ArpSeqMode"}};
    for (const auto& [index, title] : titles) {
        ParameterInfo p;
        ASSERT_EQ(plugin.controller->getParameterInfo(index, p), kResultOk);
        // Id and index are the same number, which is why kParameterCount can also bound ids.
        EXPECT_EQ(p.id, ParamID(index));
        EXPECT_EQ(ToUtf8(p.title, 128), title);
        EXPECT_TRUE(p.flags & ParameterInfo::kCanAutomate);
    }
    // Indices start at 0, so the count itself is the first one that must fail.
    ParameterInfo past;
    EXPECT_NE(plugin.controller->getParameterInfo(kParameterCount, past), kResultOk);
}

// The plug-in finds the engine library beside its own image, wherever the
// bundle lies; without it the image offers no factory.
TEST(VST3Plugin, EngineLibraryIsFoundBesideTheImage) {
    namespace fs = std::filesystem;
    const fs::path image = TZ_VST3_PLUGIN_SO;
    const fs::path engine = image.parent_path() / "libtesselzandraProcessor.so";
    ASSERT_TRUE(fs::is_regular_file(engine));
    // Both passes run the same steps on a copy in a new folder; the one difference is whether the
    // engine library lies beside it.
    for (const bool withEngine : {false, true}) {
        SCOPED_TRACE(withEngine ? "with the engine library" : "without the engine library");
        TempFolder folder;
        // A copy is a different file from the image LoadPluginFactory keeps loaded, so dlopen maps
        // a new image with its own static state instead of returning the one already there.
        const fs::path copy = fs::path(folder.Path()) / "Tessel ZANDRA.so";
        fs::copy_file(image, copy);
        if (withEngine)
            fs::copy_file(engine, fs::path(folder.Path()) / engine.filename());
        // The load must succeed in both passes, even with RTLD_NOW. A missing engine library is
        // reported later, by the entry function returning false, and not by the dynamic linker.
        void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, kBundleEntryName));
        auto get = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, kGetPluginFactoryName));
        ASSERT_TRUE(entry && get);
        EXPECT_EQ(entry(handle), withEngine);
        // The `true` takes over the reference that the call returns, as LoadPluginFactory does.
        // Without the engine the pointer is null and the wrapper stays empty.
        IPtr<IPluginFactory> factory(get(), true);
        EXPECT_EQ(bool(factory), withEngine);
        if (factory) {
            PFactoryInfo info;
            factory->getFactoryInfo(&info);
            EXPECT_STREQ(info.vendor, "Quillon");
        }
        // The factory's code lives in the image, so its last reference has to go before dlclose.
        // Left to the end of the scope, the release would call into memory that is already
        // unmapped.
        factory.reset();
        dlclose(handle);
    }
}

TEST(VST3Plugin, MidiControllersMapToTheLibrarysParametersOnEveryChannel) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    IPtr<IMidiMapping> mapping = QueryInterface<IMidiMapping>(plugin.controller.get());
    ASSERT_TRUE(mapping);
    // 1, 64 and 123 are MIDI controller numbers; aftertouch and pitch bend are not MIDI
    // controllers and use the extra numbers VST3 defines above 127.
    const struct {
        CtrlNumber controller;
        ParamID id;
        const char* title;
    } mapped[] = {{1, 20060, "VST3_CtrlModWheel"},
                  {64, 20061, "VST3_CtrlSustainOnOff"},
                  {123, 20062, "VST3_CtrlAllNotesOff"},
                  {kAfterTouch, 20063, "VST3_AfterTouch"},
                  {kPitchBend, 20059, "VST3_PitchBend"}};
    // The first channel, one in the middle and the last, since channels count from 0 to 15.
    for (int16 channel : {0, 9, 15}) {
        for (const auto& m : mapped) {
            // Reset before each query, so a call that reports success without writing an id fails
            // the comparison below.
            ParamID id = kNoParamId;
            ASSERT_EQ(mapping->getMidiControllerAssignment(0, channel, m.controller, id), kResultOk) << m.title;
            EXPECT_EQ(id, m.id);
            EXPECT_EQ(plugin.Find(m.title), m.id);
        }
        // Mostly the direct neighbours of the mapped numbers, which would show a mapping that is
        // off by one, along with a few unrelated controllers and the last MIDI number.
        for (CtrlNumber other : {0, 2, 7, 63, 65, 74, 122, 127}) {
            ParamID id = kNoParamId;
            EXPECT_EQ(mapping->getMidiControllerAssignment(0, channel, other, id), kResultFalse) << other;
        }
    }
    // Event bus 1 and channel 16 are each one past the last valid value, and both must be refused
    // although controller 1 itself is mapped.
    ParamID id = kNoParamId;
    EXPECT_EQ(mapping->getMidiControllerAssignment(1, 0, 1, id), kResultFalse);
    EXPECT_EQ(mapping->getMidiControllerAssignment(0, 16, 1, id), kResultFalse);
}

// The saw preset's notes rendered by the command-line host: left channel.
std::vector<float> TzhostRender(int pitch, double seconds, double held) {
    TempFolder folder;
    // One line of start, held time, pitch and velocity: pitch 69 held for 0.8 s gives "0 0.800000
    // 69 100".
    const std::string notes =
        folder.Write("notes.txt", "0 " + std::to_string(held) + " " + std::to_string(pitch) + " 100\n");
    const HostRun run = RunTzhost({"--preset", SawPreset(), "--notes", notes, "--rate", "44100", "--seconds",
                                   std::to_string(seconds), "--quiet", "--out", folder / "out.wav"});
    // These are EXPECT and not ASSERT because the function returns a value, which gtest's ASSERT
    // macros do not allow. After a failure the result may be short or empty, so the caller must
    // check its size before measuring.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "out.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    std::vector<float> left;
    // Samples are interleaved, so the left one of frame i is at i * channels: in a stereo file,
    // frame 3 is sample 6.
    for (uint64_t i = 0; i < wav.Frames(); ++i)
        left.push_back(wav.samples[size_t(i * wav.channels)]);
    return left;
}

TEST(VST3Plugin, SawPresetPlaysInTuneAtTheCommandLineHostsLevelForAnyCallLength) {
    const auto preset = ReadPresetValues(SawPreset());
    ASSERT_FALSE(preset.empty());
    const struct {
        int16 pitch;
        double hz;
    } notes[] = {{69, 440.0}, {60, 261.6256}};
    for (const auto& note : notes) {
        const std::vector<float> reference = TzhostRender(note.pitch, 1.0, 0.8);
        // LevelDb reads up to 0.7 s, so a render that failed or stopped early has to end the test
        // here and not be read past its end.
        ASSERT_GE(reference.size(), size_t(0.7 * kRate));
        const float referenceDb = LevelDb(reference, 0.2, 0.7);
        // None of these is a multiple of the library's 44-frame block: 32 is shorter than a block,
        // and 256 and 1000 end partway through one. The last call of the 44100 frames is shorter
        // as well, for example 100 frames with calls of 1000.
        for (const int32 callFrames : {32, 256, 1000}) {
            SCOPED_TRACE("note " + std::to_string(note.pitch) + ", calls of " + std::to_string(callFrames));
            // A new instance for each case, so no sounding note or phase carries over from the
            // previous call length.
            PluginInstance plugin;
            ASSERT_TRUE(plugin.Ok());
            ASSERT_TRUE(plugin.SetValues(preset));
            const std::vector<float> out = plugin.Render(int64_t(kRate), callFrames, HeldNote(note.pitch, 0.8));
            ASSERT_TRUE(AllFinite(out));
            // 0.15 % is about 2.6 cents, or 0.66 Hz at 440 Hz. The window starts after the attack
            // and ends before the release at 0.8 s.
            EXPECT_NEAR(Frequency(out, 0.2, 0.7), note.hz, note.hz * 0.0015);
            EXPECT_NEAR(LevelDb(out, 0.2, 0.7), referenceDb, 0.1);
            EXPECT_LT(LevelDb(out, 0.9, 1.0), referenceDb - 60.0f);  // released
        }
    }
}

// First frame above -60 dBFS.
size_t Onset(const std::vector<float>& x) {
    // 1e-3 of full scale is -60 dBFS. A silent signal returns its size, which lies far beyond the
    // latest onset the test accepts, so silence fails there instead of passing as an early start.
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 1e-3f)
            return i;
    return x.size();
}

// A note at an offset inside a host call starts in the library block holding
// that offset, whatever the call length; a value point likewise takes effect
// at its block and not at the call's start.
TEST(VST3Plugin, EventsAndPointsTakeEffectAtTheBlockOfTheirOffset) {
    const auto preset = ReadPresetValues(SawPreset());
    constexpr int32 kBlock = 44;  // the library's block at 44.1 kHz
    // Frame 0 is the start of a call. 600 and 1337 fall inside one for all three lengths: 1337 is
    // offset 25 in calls of 32, 57 in calls of 256 and 337 in calls of 1000.
    for (const int64_t at : {int64_t(0), int64_t(600), int64_t(1337)}) {
        for (const int32 callFrames : {32, 256, 1000}) {
            SCOPED_TRACE("note at " + std::to_string(at) + ", calls of " + std::to_string(callFrames));
            PluginInstance plugin;
            ASSERT_TRUE(plugin.Ok());
            ASSERT_TRUE(plugin.SetValues(preset));
            const std::vector<float> out = plugin.Render(4096, callFrames, {{at, HostEvent::kNoteOn, 69, 0, 0.8}});
            // Signed, because for a note at frame 0 the lower bound is -44, which would wrap to a
            // huge number in size_t.
            const int64_t onset = int64_t(Onset(out));
            // Up to a block early (the start of the block holding it, on the
            // grid of its call) and a block late (the library's latency).
            EXPECT_GE(onset, at - kBlock);
            // For a note at 600 the two bounds accept an onset from 556 to 688.
            EXPECT_LE(onset, at + 2 * kBlock);
        }
    }
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.SetValues(preset));
    const ParamID volume = plugin.Find("MasterVolume");
    // One 2048-frame call: the note at once, the volume to its bottom at 1500.
    const std::vector<float> out =
        plugin.Render(4096, 2048, {{0, HostEvent::kNoteOn, 69, 0, 0.8}, {1500, HostEvent::kParameter, 0, volume, 0.0}});
    // Frames 1000 to 1399 come before the change at 1500, and frames 3000 to 3999 well after it. A
    // volume change applied at the start of the 2048-frame call would already have silenced the
    // first window.
    EXPECT_GT(RmsDb(out.data() + 1000, 400), -40.0f);
    EXPECT_LT(RmsDb(out.data() + 3000, 1000), RmsDb(out.data() + 1000, 400) - 40.0f);
}

TEST(VST3Plugin, FullPitchBendUpRaisesByTheBendRange) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.SetValues(ReadPresetValues(SawPreset())));
    const ParamID bend = plugin.Find("VST3_PitchBend");
    ASSERT_NE(bend, kNoParamId);
    // The preset's bend range is 2 semitones; the bend ramps in over 40 ms.
    std::vector<HostEvent> events = HeldNote(69, 0.9);
    // Inserted between note-on and note-off to keep the list in frame order: 0, 4410, 39690.
    // Appended at the end, the bend would wait behind the note-off in Render and then get a
    // negative offset in its call.
    events.insert(events.begin() + 1, HostEvent{int64_t(0.1 * kRate), HostEvent::kParameter, 0, bend, 1.0});
    const std::vector<float> out = plugin.Render(int64_t(kRate), 256, events);
    // The window closes at 0.09 s, just before the bend at 0.1 s, so it shows the unbent pitch of
    // the same note.
    EXPECT_NEAR(Frequency(out, 0.02, 0.09), 440.0, 440.0 * 0.0015);
    // Two semitones up is a factor of 2^(2/12), about 1.1225, which takes 440 Hz to about 493.9
    // Hz. The window that follows starts after the ramp and ends before the note-off at 0.9 s.
    const double bent = 440.0 * std::exp2(2.0 / 12.0);
    EXPECT_NEAR(Frequency(out, 0.3, 0.8), bent, bent * 0.0015);
}

TEST(VST3Plugin, SustainControllerKeepsReleasedNotesSounding) {
    const auto preset = ReadPresetValues(SawPreset());
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "pedal down" : "pedal up");
        PluginInstance plugin;
        ASSERT_TRUE(plugin.Ok());
        ASSERT_TRUE(plugin.SetValues(preset));
        // The id comes from the MIDI mapping and not from the title, the way a host learns which
        // parameter a pedal moves.
        IPtr<IMidiMapping> mapping = QueryInterface<IMidiMapping>(plugin.controller.get());
        ParamID sustain = kNoParamId;
        ASSERT_EQ(mapping->getMidiControllerAssignment(0, 0, 64, sustain), kResultOk);
        std::vector<HostEvent> events;
        // Pedal and note-on share frame 0. Render puts them into separate queues with the same
        // offset, so the pedal is down well before the release at 0.2 s.
        if (held)
            events.push_back({0, HostEvent::kParameter, 0, sustain, 1.0});
        for (const HostEvent& e : HeldNote(69, 0.2))
            events.push_back(e);
        const std::vector<float> out = plugin.Render(int64_t(0.8 * kRate), 256, events);
        // Measured before the release, as the level that the held note must keep and the released
        // one must lose. The -40 dB floor keeps silence from counting as a sustained note.
        const float playing = LevelDb(out, 0.05, 0.18);
        EXPECT_GT(playing, -40.0f);
        if (held) {
            EXPECT_NEAR(LevelDb(out, 0.5, 0.8), playing, 1.0);
            EXPECT_NEAR(Frequency(out, 0.5, 0.8), 440.0, 440.0 * 0.0015);
        } else {
            EXPECT_LT(LevelDb(out, 0.5, 0.8), playing - 60.0f);
        }
    }
}

// The AAX host the view reaches through its notifier.
struct RecordingAAXHost final : Quillon::IAAXHost {
    // Keeps the calls in order of arrival, so a test can compare the whole sequence and notice an
    // extra or missing one.
    void HandleParameterMouseEvent(int paramIndex, int event) override { seen.emplace_back(paramIndex, event); }
    std::vector<std::pair<int, int>> seen;
};

// A frame that lives on the test's stack. Its reference counts are constant and it never deletes
// itself, so the view must be detached from it before it goes out of scope.
struct RecordingFrame final : IPlugFrame {
    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    // Records the request and grants it at once by calling onSize on the view, as a host does, so
    // the new size is already in place when the view's request returns.
    tresult resizeView(IPlugView* view, ViewRect* rect) override {
        asked.push_back(*rect);
        return view->onSize(rect);
    }
    std::vector<ViewRect> asked;
};

// Also a stack object with constant reference counts. It writes each edit call as text, so that
// order, id and value can be compared in one list.
struct RecordingHandler final : IComponentHandler {
    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    tresult beginEdit(ParamID id) override { return Log("begin " + std::to_string(id)); }
    tresult performEdit(ParamID id, ParamValue v) override {
        // std::to_string prints six decimals, so 0.25 is logged as "0.250000"; the expected list
        // in the test spells it the same way.
        return Log("perform " + std::to_string(id) + " " + std::to_string(v));
    }
    tresult endEdit(ParamID id) override { return Log("end " + std::to_string(id)); }
    // Accepted but not logged, so restart requests do not disturb the comparison of edit calls.
    tresult restartComponent(int32) override { return kResultOk; }
    tresult Log(std::string call) {
        calls.push_back(std::move(call));
        return kResultOk;
    }
    std::vector<std::string> calls;
};

TEST(VST3Plugin, EditorViewSizeNotifierAndTestHooks) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    EXPECT_EQ(plugin.controller->createView("other"), nullptr);
    // createView hands over a reference of its own; the `true` adopts it without adding another.
    IPtr<IPlugView> view(plugin.controller->createView(ViewType::kEditor), true);
    ASSERT_TRUE(view);
    ViewRect size;
    ASSERT_EQ(view->getSize(&size), kResultOk);
    EXPECT_EQ(size.getWidth(), 800);
    EXPECT_EQ(size.getHeight(), 600);

    RecordingAAXHost aax;
    Quillon::AAXHostNotifier* notifier = Quillon::FindAAXHostNotifier(view.get());
    ASSERT_NE(notifier, nullptr);
    IPtr<IViewTestHooks> hooks = QueryInterface<IViewTestHooks>(view.get());
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->reportParameterMouse(5, 0), kResultFalse);  // no AAX host yet
    notifier->mAAXHost = &aax;
    EXPECT_EQ(hooks->reportParameterMouse(5, 0), kResultOk);
    EXPECT_EQ(hooks->reportParameterMouse(5, 2), kResultOk);
    // Exactly two entries: the report made before the AAX host was set must have left nothing
    // behind to be delivered later.
    EXPECT_EQ(aax.seen, (std::vector<std::pair<int, int>>{{5, 0}, {5, 2}}));
    // Finding the notifier added a reference to the view, which has to be given back by hand.
    // `view` and `hooks` still hold theirs, so the view stays usable below.
    view->release();  // the notifier's reference

    RecordingFrame frame;
    EXPECT_EQ(hooks->requestResize(640, 480), kResultFalse);  // no frame yet
    view->setFrame(&frame);
    EXPECT_EQ(hooks->requestResize(640, 480), kResultOk);
    // One request, because the one made without a frame was refused and not kept for later.
    ASSERT_EQ(frame.asked.size(), 1u);
    view->getSize(&size);
    EXPECT_EQ(size.getWidth(), 640);
    EXPECT_EQ(size.getHeight(), 480);
    // The frame was declared after the view and so is destroyed before it. Detaching it here keeps
    // the view from holding a pointer to a dead object.
    view->setFrame(nullptr);

    RecordingHandler handler;
    plugin.controller->setComponentHandler(&handler);
    const ParamID volume = plugin.Find("MasterVolume");
    // One edit through the view has to produce a begin, perform and end triple in that order, the
    // gesture VST3 hosts expect, and must also reach the controller's own value.
    ASSERT_EQ(hooks->editParameter(volume, 0.25), kResultOk);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin " + std::to_string(volume),
                                                       "perform " + std::to_string(volume) + " 0.250000",
                                                       "end " + std::to_string(volume)}));
    EXPECT_NEAR(plugin.controller->getParamNormalized(volume), 0.25, 1e-6);
    plugin.controller->setComponentHandler(nullptr);
}

// A one-second decaying noise burst as a 16-bit mono WAV file.
std::string WriteImpulseResponse(const TempFolder& folder) {
    // 44100 frames of 2 bytes give 88200 data bytes. The RIFF size adds 36 for what lies between
    // its own field and the samples: "WAVE", the format chunk and the data chunk's header.
    const uint32_t frames = 44100;
    std::string bytes = "RIFF";
    // The fields are appended as they lie in memory, which is the little-endian order of WAV on a
    // little-endian machine.
    const auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + frames * 2);
    bytes += "WAVEfmt ";
    // The format chunk: its length, PCM, one channel, sample rate, bytes per second, bytes per
    // frame and bits per sample. The comma operator evaluates from left to right, so the fields
    // land in that order.
    u32(16), u16(1), u16(1), u32(44100), u32(44100 * 2), u16(2), u16(16);
    bytes += "data";
    u32(frames * 2);
    // A fixed seed, so the noise does not change from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // The peak of 20000 stays inside the 16-bit range, and exp(-5) brings it down to about 135 by
    // the end of the second.
    for (uint32_t i = 0; i < frames; ++i)
        u16(uint16_t(int16_t(20000.0f * noise(random) * std::exp(-5.0f * float(i) / 44100.0f))));
    return folder.Write("ir.wav", bytes);
}

// The callback accepts whatever byte value it is asked about, so decoding here checks the format
// and the parameter count but not the plug-in's own rules for paths or routings.
PluginState Decoded(const std::vector<char>& bytes) {
    PluginState state;
    std::string reason;
    EXPECT_TRUE(PluginState::Decode(
        bytes.data(), bytes.size(), kParameterCount, [](uint32_t, const std::string&) { return true; }, state, reason))
        << reason;
    return state;
}

TEST(VST3Plugin, StateRestoresEveryValueAndTheImpulseResponsePathInAFreshInstance) {
    TempFolder folder;
    const std::string irPath = WriteImpulseResponse(folder);
    PluginInstance first;
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(first.SetValues(ReadPresetValues(SawPreset())));
    const ParamID irId = first.Find("MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath");
    ASSERT_NE(irId, kNoParamId);
    // The path arrives the way a host brings it: in a state.
    PluginState withPath = Decoded(first.GetState());
    // A state already lists this id with its empty default, so this is a second entry for the same
    // id. The test relies on the later one taking effect.
    withPath.byteValues.push_back({irId, irPath});
    ASSERT_EQ(first.SetState(withPath.Encode()), kResultOk);
    const std::vector<char> saved = first.GetState();

    PluginInstance fresh;
    ASSERT_TRUE(fresh.Ok());
    const std::vector<char> before = fresh.GetState();
    // The fresh instance has to differ at first, or the equality after loading would prove
    // nothing.
    EXPECT_NE(before, saved);
    ASSERT_EQ(fresh.SetState(saved), kResultOk);
    // Compares the whole encoded state byte by byte, so saving must produce the same order and the
    // same values in both instances.
    EXPECT_EQ(fresh.GetState(), saved);
    const PluginState restored = Decoded(fresh.GetState());
    // Looks for the path itself, because the comparison above would also hold if both instances
    // had lost it.
    const auto ir = std::find_if(restored.byteValues.begin(), restored.byteValues.end(),
                                 [&](const PluginState::Bytes& b) { return b.id == irId; });
    ASSERT_NE(ir, restored.byteValues.end());
    EXPECT_EQ(ir->bytes, irPath);
    for (const char* name : {"MasterVolume", "Synth1_VCAEnv_Release", "Synth1_Engine_VA3Osc_Osc1Wave"}) {
        const ParamID id = first.Find(name);
        EXPECT_FLOAT_EQ(float(fresh.controller->getParamNormalized(id)),
                        float(first.controller->getParamNormalized(id)))
            << name;
    }
}

// Ids that a control also sets (a part's velocity amount, which the global
// one sets; an oscillator's key tracking, which its engine's sets; a filter's
// resonance, reached through its model's), each changed after the control:
// the state lists them before the control, as it lists every id in
// ascending order, and restored into a fresh instance or into one that is
// playing, each keeps the value the state holds, and a soft note plays at the
// level it had.
TEST(VST3Plugin, StateKeepsTheValuesOfIdsThatAControlAlsoSets) {
    // Each row goes from the control to the ids it also sets, in the order they are changed, with
    // values well apart. A restore that let the control have the last word would show:
    // Synth1_VeloModAmount would no longer be 0.9.
    const std::vector<std::vector<std::pair<const char*, double>>> chains = {
        {{"VeloAmpAmount", 0.2}, {"Synth1_VeloModAmount", 0.9}},
        {{"Synth1_Engine_KeyTrack", 1.0}, {"Synth1_Engine_VA3Osc_KeyTrack", 0.0}},
        {{"LayerA_Filter_Resonance", 0.2},
         {"LayerA_Filter_MultiModeBiquad_Q", 0.5},
         {"LayerA_Filter_MultiModeBiquad_MultiModeFilter_Q", 0.8}},
    };
    const std::vector<HostEvent> softNote = {{0, HostEvent::kNoteOn, 60, 0, 0.25},
                                             {int64_t(0.5 * kRate), HostEvent::kNoteOff, 60, 0, 0.0}};
    PluginInstance first;
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(first.SetValues(ReadPresetValues(SawPreset())));
    first.Render(4410, 512, {});
    for (const auto& chain : chains)
        for (const auto& [name, value] : chain) {
            ASSERT_EQ(first.controller->setParamNormalized(first.Find(name), value), kResultOk) << name;
            // 512 frames span more than eleven library blocks, so one change has been processed
            // before the next is made.
            first.Render(512, 512, {});  // each in a block of its own, as a user's moves come
        }
    first.Render(4410, 512, {});
    // Checks the original before saving, so a later mismatch points to the restore and not to the
    // way the values were set.
    for (const auto& chain : chains)
        for (const auto& [name, value] : chain)
            ASSERT_FLOAT_EQ(float(first.controller->getParamNormalized(first.Find(name))), float(value)) << name;
    const std::vector<char> saved = first.GetState();
    const float originalDb = LevelDb(first.Render(int64_t(kRate), 512, softNote), 0.1, 0.4);
    // Without this floor, a silent original and a silent copy would agree.
    ASSERT_GT(originalDb, -60.0f);

    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "into an instance that is playing" : "into a fresh instance");
        PluginInstance copy;
        ASSERT_TRUE(copy.Ok());
        if (playing)
            copy.Render(4410, 512, {});
        ASSERT_EQ(copy.SetState(saved), kResultOk);
        // Values are read after 0.1 s of processing, so a control that overwrites its dependents
        // during a block would be caught too.
        copy.Render(4410, 512, {});
        for (const auto& chain : chains)
            for (const auto& [name, value] : chain)
                EXPECT_FLOAT_EQ(float(copy.controller->getParamNormalized(copy.Find(name))), float(value)) << name;
        EXPECT_NEAR(LevelDb(copy.Render(int64_t(kRate), 512, softNote), 0.1, 0.4), originalDb, 0.1);
    }
}

// Byte values: a state lists every byte-valued id, one never set with its
// default (an empty path, each part in its own slot), and a state without
// them, as saved before they were all listed, loaded after one with a
// routing and a path, clears both: it plays as it does in a fresh instance
// and is saved again with the defaults.
TEST(VST3Plugin, AStateWithoutByteValuesClearsThoseOfTheStateBefore) {
    TempFolder folder;
    const std::string irPath = WriteImpulseResponse(folder);
    PluginInstance source;
    ASSERT_TRUE(source.Ok());
    ASSERT_TRUE(source.SetValues(ReadPresetValues(SawPreset())));
    source.Render(4410, 512, {});
    const ParamID routing = source.Find("LayerPartsRouting");
    const ParamID irId = source.Find("MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath");
    ASSERT_NE(routing, kNoParamId);
    ASSERT_NE(irId, kNoParamId);
    // The length is given because the literal starts with a zero byte; built from the bare
    // pointer, the string would be empty. Byte i names the part in slot i.
    const std::string identity("\x00\x01\x02\x03", 4);
    // Every byte-valued id carries its default: the paths empty, the routing
    // the identity.
    const auto expectDefaults = [&](const PluginState& state) {
        // Counts whatever is not the routing, so an id missing from the list fails just as a wrong
        // default does.
        uint32_t paths = 0;
        bool routed = false;
        for (const PluginState::Bytes& b : state.byteValues) {
            if (b.id == routing) {
                routed = true;
                EXPECT_EQ(b.bytes, identity) << "the routing";
            } else {
                ++paths;
                EXPECT_EQ(b.bytes, "") << "byte value of id " << b.id;
            }
        }
        EXPECT_TRUE(routed);
        EXPECT_EQ(paths, 19u) << "microphones, wavetables, granular samples and impulse response";
    };
    PluginState older = Decoded(source.GetState());
    expectDefaults(older);
    // Dropping the entries from a current state gives the older form with the same numeric values.
    older.byteValues.clear();
    // Copied after the clearing, so the two states differ in nothing but the routing and the path.
    PluginState withBytes = older;
    withBytes.byteValues = {{routing, std::string("\x02\x03\x00\x01", 4)}, {irId, irPath}};

    const std::vector<HostEvent> note = HeldNote(60, 0.5);
    // Loads the older state with no byte values set before it, which gives the level the reused
    // instance must match.
    PluginInstance reference;
    ASSERT_TRUE(reference.Ok());
    ASSERT_EQ(reference.SetState(older.Encode()), kResultOk);
    reference.Render(4410, 512, {});
    const float referenceDb = LevelDb(reference.Render(int64_t(kRate), 512, note), 0.1, 0.4);
    ASSERT_GT(referenceDb, -40.0f);

    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    ASSERT_EQ(plugin.SetState(withBytes.Encode()), kResultOk);
    // Processing between the two loads lets the routing and path take effect first, so the second
    // load has something to clear.
    plugin.Render(4410, 512, {});
    ASSERT_EQ(plugin.SetState(older.Encode()), kResultOk);
    plugin.Render(4410, 512, {});
    expectDefaults(Decoded(plugin.GetState()));
    EXPECT_NEAR(LevelDb(plugin.Render(int64_t(kRate), 512, note), 0.1, 0.4), referenceDb, 0.5);
}

// Malformed states: each is refused and leaves every value as it was.
TEST(VST3Plugin, MalformedStatesAreRefusedAndChangeNothing) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    const ParamID volume = plugin.Find("MasterVolume");
    const ParamID routing = plugin.Find("LayerPartsRouting");
    ASSERT_NE(routing, kNoParamId);
    PluginState good;
    good.values = {{volume, 0.125f}};
    const std::vector<char> valid = good.Encode();
    // Overwrites four bytes of the valid state. The header fills bytes 0 to 15, with the version
    // at 4 and the count at 8; the first entry's id is at 16.
    const auto withU32 = [&](size_t at, uint32_t v) {
        std::vector<char> b = valid;
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    // Adds the bad value behind a good one for the same id. A reader that applied entries as it
    // went would already have set the volume to 0.125 before refusing.
    const auto withValue = [&](float v) {
        PluginState s = good;
        s.values.push_back({volume, v});
        return s.Encode();
    };
    PluginState pastData;
    pastData.byteValues = {{routing, "abcd"}};
    std::vector<char> lengthPast = pastData.Encode();
    const uint32_t tooLong = 5;
    // With no numeric values the byte entry starts right after the header: its id at 16, its
    // length at 20. The length now says 5 while four bytes follow.
    std::memcpy(lengthPast.data() + 16 + 4, &tooLong, 4);
    PluginState bytesToNumber;
    bytesToNumber.byteValues = {{volume, "x"}};
    PluginState partTwice;
    // Part 1 appears twice and part 2 is missing, so this is not a permutation of the four parts.
    partTwice.byteValues = {{routing, std::string("\x00\x01\x01\x03", 4)}};
    PluginState zeroInPath;
    // The explicit length of 12 keeps the zero byte and what follows it; without it the string
    // would end at "/tmp/a".
    zeroInPath.byteValues = {
        {plugin.Find("MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath"), std::string("/tmp/a\0b.wav", 12)}};
    std::vector<char> trailing = valid;
    trailing.push_back(0);

    const std::vector<std::pair<std::string, std::vector<char>>> cases = {
        {"empty", {}},
        {"truncated header", std::vector<char>(valid.begin(), valid.begin() + 10)},
        {"truncated value", std::vector<char>(valid.begin(), valid.end() - 2)},
        {"wrong magic",
         [&] {
             auto b = valid;
             b[0] = 'X';
             return b;
         }()},
        {"wrong version", withU32(4, 2)},
        {"count past the data", withU32(8, 1000000)},
        {"id out of range", withU32(16, kParameterCount)},
        {"NaN value", withValue(std::nanf(""))},
        {"infinite value", withValue(INFINITY)},
        {"value above 1", withValue(1.5f)},
        {"length past the data", lengthPast},
        {"bytes for a number", bytesToNumber.Encode()},
        {"routing naming a part twice", partTwice.Encode()},
        {"zero byte in a path", zeroInPath.Encode()},
        {"trailing bytes", trailing},
    };
    // Something set beforehand, so that a partial application would show.
    PluginState earlier;
    // Neither the volume nor the routing matches a default or the 0.125 in the bad states.
    earlier.values = {{volume, 0.5f}};
    earlier.byteValues = {{routing, std::string("\x02\x03\x00\x01", 4)}};
    ASSERT_EQ(plugin.SetState(earlier.Encode()), kResultOk);
    const std::vector<char> before = plugin.GetState();
    // The cases run one after another on the same instance, so a change left by any of them would
    // also show in those after it.
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(plugin.SetState(bytes), kResultFalse) << name;
        EXPECT_EQ(plugin.GetState(), before) << name;
    }
    // The unedited state still loads after all the refusals, which shows that the cases failed for
    // their edits and that the instance remains usable.
    EXPECT_EQ(plugin.SetState(valid), kResultOk);
    EXPECT_FLOAT_EQ(float(plugin.controller->getParamNormalized(volume)), 0.125f);
}

// Random changes to a real state: never a crash, and a refused state changes
// nothing. Runs TZ_STATE_FUZZ_SECONDS (default 2 s).
TEST(VST3Plugin, FuzzedStatesNeverCorruptTheInstance) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    PluginState seedState = Decoded(plugin.GetState());
    // With 64 values instead of thousands, a random edit hits the header or a byte entry far more
    // often, and each round costs less.
    seedState.values.resize(std::min<size_t>(seedState.values.size(), 64));
    seedState.byteValues.push_back({plugin.Find("LayerPartsRouting"), std::string("\x02\x03\x00\x01", 4)});
    const std::vector<char> seed = seedState.Encode();
    const char* env = std::getenv("TZ_STATE_FUZZ_SECONDS");
    // Text that is not a number reads as 0, which leaves no rounds and makes the check for refused
    // states fail.
    const double seconds = env ? std::atof(env) : 2.0;
    // The fixed seed repeats the same edits in the same order, but how many rounds run depends on
    // the machine's speed.
    std::mt19937 random(1234);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int refused = 0, rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<char> bytes = seed;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // One of four edits: overwrite a byte, cut the state short, insert a byte, or
            // overwrite four bytes in a row.
            switch (random() % 4) {
            case 0: bytes[random() % bytes.size()] = char(random()); break;
            case 1: bytes.resize(random() % (bytes.size() + 1)); break;
            case 2: bytes.insert(bytes.begin() + long(random() % (bytes.size() + 1)), char(random())); break;
            default: {
                // At least four bytes are needed for the write, and they keep the divisor above
                // zero. With 10 bytes the offset runs from 0 to 6, so the last write ends at byte
                // 9.
                if (bytes.size() >= 4) {
                    // About a third of these writes are all ones, the largest count or length a
                    // field can hold.
                    const uint32_t v = random() % 3 == 0 ? 0xffffffffu : uint32_t(random());
                    std::memcpy(bytes.data() + random() % (bytes.size() - 3), &v, 4);
                }
            }
            }
            // A cut can leave nothing, and the next edit would then take a remainder by zero. The
            // empty state is still handed to the plug-in.
            if (bytes.empty())
                break;
        }
        // Taken anew in each round, because an edited state that is still valid may be accepted
        // and change the values.
        const std::vector<char> before = plugin.GetState();
        if (plugin.SetState(bytes) != kResultOk) {
            ++refused;
            ASSERT_EQ(plugin.GetState(), before);
        }
        ++rounds;
    }
    // Makes sure that the check for unchanged values ran at least once.
    EXPECT_GT(refused, 0);
    std::vector<float> right;
    // Whatever the accepted states left behind, a note must still render finite samples on both
    // channels.
    const std::vector<float> out = plugin.Render(4410, 256, HeldNote(60, 0.05), &right);
    EXPECT_TRUE(AllFinite(out));
    EXPECT_TRUE(AllFinite(right));
    RecordProperty("rounds", rounds);
}

TEST(VST3Plugin, ProcessAllocatesNothing) {
    PluginInstance plugin;
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.SetValues(ReadPresetValues(SawPreset())));
    const ParamID bend = plugin.Find("VST3_PitchBend");
    std::vector<HostEvent> events = HeldNote(60, 0.2);
    events.insert(events.begin() + 1, HostEvent{300, HostEvent::kParameter, 0, bend, 0.8});
    plugin.Render(4096, 1000, {});  // first blocks out of the way
    std::vector<float> left(8192), right(8192);
    EventList list;
    // Given room for all parameters up front, so the host side has no reason to grow while
    // counting.
    ParameterChanges changes(kParameterCount);
    Event on;
    on.type = Event::kNoteOnEvent;
    on.sampleOffset = 100;
    on.noteOn = {0, 64, 0.0f, 0.8f, 0, -1};
    list.addEvent(on);
    changes.addChange(bend, 500, 0.7);
    float* channels[2] = {left.data(), right.data()};
    AudioBusBuffers out;
    out.numChannels = 2;
    out.channelBuffers32 = channels;
    ProcessContext context;
    // The flags tell the plug-in that the tempo and musical position are valid, so the counted
    // calls take the path of a playing host.
    context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
    context.tempo = 100.0;
    ProcessData data;
    data.numSamples = 1000;
    data.numOutputs = 1;
    data.outputs = &out;
    data.inputEvents = &list;
    data.inputParameterChanges = &changes;
    data.processContext = &context;
    size_t allocations = 0;
    {
        // All buffers and lists exist before the counter starts. The loop sends the same data 20
        // times, so each call brings a note-on at 100 and a bend at 500, not just silence.
        ScopedAllocationCounter counter;
        for (int i = 0; i < 20; ++i)
            plugin.processor->process(data);
        // Stopped before the gtest checks, which may allocate themselves.
        allocations = counter.Stop();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(AllFinite(left));
}

}  // namespace
