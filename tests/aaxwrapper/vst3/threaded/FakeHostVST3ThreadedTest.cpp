// The VST3 adapter under ThreadSanitizer: AAX cycles with notes and
// controllers on an audio thread, host automation and offline switches on a
// control thread, editor-timer wake-ups on a third, the host context's own
// timer on its thread. Nothing races, and the last controller value the audio
// thread sent reaches the edit controller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/aaxwrapper/vst3/AdapterHarness.h"

namespace Quillon::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

TEST(FakeHostVST3Threads, CyclesRunWhileTheHostAutomatesSwitchesOfflineAndTheTimerWakes) {
    FixtureConfig config = FixtureWithParameters(64);
    config.midiMapping = true;
    config.midiMap = {{{0, 1}, 10}, {{0, kPitchBend}, 11}};
    config.journalProcess = false;
    config.echoChanges = false;  // the controller hears of MIDI values from the adapter alone
    FixtureBundle bundle(config);
    CFakeHostVST3 host(nullptr, FixtureBundle::Path(), CVST3Loader::Options{Timer::Drive::kOwnThread, 1});
    host.Init();
    host.Setup();

    constexpr int kCycles = 1500;
    std::atomic<bool> audioDone{false};
    std::thread audio([&] {
        TestCycle cycle;
        for (int i = 0; i < kCycles; ++i) {
            const uint8_t wheel = uint8_t(i % 127);
            cycle.Run(host, i % 4 == 0 ? 600 : 64,
                      {Packet(0, 0x90, uint8_t(40 + i % 40), 100), Packet(10, 0xB0, 1, wheel),
                       Packet(20, 0xE0, uint8_t(i % 128), 64), Packet(30, 0x80, uint8_t(40 + i % 40), 0)});
        }
        audioDone.store(true);
    });
    std::thread control([&] {
        for (int i = 0; !audioDone.load(); ++i) {
            // Parameters 12 and up: 10 and 11 follow the MIDI controllers.
            host.AddInputChangeForProcessing(12 + i % 52, double(i % 100) / 100.0);
            host.UpdateControllerParameter(12 + (i + 7) % 52, 0.5);
            if (i % 40 == 0)
                host.SetOfflineMode(i % 80 == 0);
            std::this_thread::yield();
        }
    });
    std::thread timer([&] {
        while (!audioDone.load()) {
            host.TimerWakeup();
            std::this_thread::yield();
        }
    });
    audio.join();
    control.join();
    timer.join();

    // A cycle of its own after the others settled: its controller value is the
    // last one the edit controller hears of.
    host.TimerWakeup();
    TestCycle last;
    last.Run(host, 64, {Packet(5, 0xB0, 1, 77)});
    host.TimerWakeup();
    EXPECT_DOUBLE_EQ(bundle.state->ControllerValue(10), 77.0 * double(1.0f / 127.0f));
    EXPECT_GT(bundle.state->processCalls.load(), 0);
    host.Quit();
}

}  // namespace
}  // namespace Quillon::test
