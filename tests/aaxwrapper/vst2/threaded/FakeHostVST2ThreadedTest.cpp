// The VST2 adapter under ThreadSanitizer: AAX cycles with notes on an audio
// thread while an editor thread opens and closes the view, wakes the timer and
// calls the host callback as a plug-in's editor does (automation, window
// size, MIDI output). MIDI output sent from the editor thread never reaches
// the output node, not even while a cycle runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "tests/aaxwrapper/vst2/fixture/Vst2Fixture.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace Quillon::test {
namespace {

// One thread runs 2000 cycles while the other keeps making editor requests on the same adapter.
// The data byte of each posted packet tells which thread it came from.
TEST(FakeHostVST2Threads, EditorRequestsDuringCyclesPostNothingAndRaceWithNothing) {
    const std::string path = std::string(TZ_FIXTURE_VST2_DIR) + "/Fixture.vst";
    void* image = ::dlopen((path + "/Contents/x86_64-linux/Fixture.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << ::dlerror();
    auto stateProc = reinterpret_cast<Vst2FixtureStateProc>(::dlsym(image, kVst2FixtureStateName));
    ASSERT_NE(stateProc, nullptr);
    // Lives in the image, so the adapter's block below has to end before the image is closed.
    Vst2FixtureState& s = *stateProc();
    s.Reset();
    // Both threads cause calls into the plug-in, so the fixture's shared records stay switched
    // off.
    s.record = false;
    s.sendMidiOutput = true;
    {
        CFakeHostVST2 host(nullptr, path);
        host.Init();
        host.Setup();
        // Copied before the threads start, so the editor thread does not read the fixture's state
        // to reach the callback.
        AEffect* effect = s.effect;
        audioMasterCallback callback = s.host;

        constexpr int kCycles = 2000;
        std::atomic<bool> audioDone{false};
        std::atomic<int> foreignPackets{0};
        std::atomic<int> ownPackets{0};
        // Transport, nodes and buffers are local to this thread. The adapter and the atomics are
        // what it shares with the editor.
        std::thread audio([&] {
            aaxhost::HostTransport transport;
            transport.playing = true;
            aaxhost::HostMIDINode midiIn(AAX_eMIDINodeType_LocalInput, 64, &transport);
            aaxhost::HostMIDINode midiOut(AAX_eMIDINodeType_LocalOutput, 64, &transport);
            aaxhost::HostMIDINode transportNode(AAX_eMIDINodeType_Transport, 0, &transport);
            std::vector<float> in0(1024), in1(1024), out0(1024), out1(1024);
            float* inputs[2] = {in0.data(), in1.data()};
            float* outputs[2] = {out0.data(), out1.data()};
            int32_t bypass = 0, frames = 64;
            float rate = 48000.0f;
            AAXWrapper_PrivateData privateData{nullptr};
            AAXWrapper_AlgorithmContext context{&bypass, &rate,   &midiIn, &midiOut, &transportNode, inputs,
                                                outputs, nullptr, &frames, nullptr,  &privateData};
            for (int i = 0; i < kCycles; ++i) {
                const AAX_CMidiPacket packets[2] = {{0, 3, {0x90, uint8_t(40 + i % 40), 100, 0}, false},
                                                    {20, 3, {0x80, uint8_t(40 + i % 40), 0, 0}, false}};
                midiIn.SetPackets(packets, 2);
                midiOut.ClearPosted();
                // Every fifth cycle is cut into pieces of 256, 256 and 188 frames, so the editor's
                // requests also meet cycles with several audio calls.
                frames = i % 5 == 0 ? 700 : 64;
                host.Process(&context);
                for (const AAX_CMidiPacket& p : midiOut.Posted()) {
                    // The editor's note carries 64 and the fixture's own output 60. Input pitches
                    // run from 40 to 79 and do pass 64, but they are not what the fixture posts.
                    if (p.mData[1] == 64)
                        foreignPackets.fetch_add(1);
                    else
                        ownPackets.fetch_add(1);
                }
                transport.Advance(frames, rate);
            }
            // The editor loop ends only through this flag, so it is set after the last cycle.
            audioDone.store(true);
        });
        std::thread editor([&] {
            aaxhost::HostViewContainer container;
            VstMidiEvent note{kVstMidiType, 32, 0, 0, 0, 0, {char(0x90), 64, 80, 0}, 0, 0, 0, 0};
            VstEvents events{1, 0, {reinterpret_cast<VstEvent*>(&note), nullptr}};
            for (int i = 0; !audioDone.load(); ++i) {
                // Opens in rounds 0, 16, 32 and so on, and the close comes in rounds 15, 31 and
                // 47, so the requests mostly meet an open view.
                if (i % 16 == 0)
                    host.CreateGUI(&container);
                callback(effect, audioMasterProcessEvents, 0, 0, &events, 0.0f);
                callback(effect, audioMasterSizeWindow, 800, 600, nullptr, 0.0f);
                callback(effect, audioMasterAutomate, i % 4, 0, nullptr, 0.5f);
                host.TimerWakeup();
                if (i % 16 == 15)
                    host.DeleteGUI();
                std::this_thread::yield();
            }
            // The loop may stop with the view open, and the container is destroyed when this
            // thread ends. If round 15 was the last, this is a second close in a row.
            host.DeleteGUI();
        });
        // The audio thread is joined first because the editor waits for its flag. Only after both
        // joins are the counters final and Quit free of concurrent calls.
        audio.join();
        editor.join();
        EXPECT_EQ(foreignPackets.load(), 0);
        // At one note for each piece, 400 long and 1600 short cycles give 2800, so the bound holds
        // with room to spare.
        EXPECT_GE(ownPackets.load(), kCycles) << "the plug-in's own output of every cycle";
        host.Quit();
    }
    ::dlclose(image);
}

}  // namespace
}  // namespace Quillon::test
