#pragma once
// What the VST3 adapter's tests put around it: the fixture plug-in as a
// loadable bundle (its image opened by the test too, so the test chooses the
// plug-in's configuration and reads what it recorded), and one AAX algorithm
// context with the stand-in host's transport and MIDI node.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/vst3/CFakeHostVST3.h"
#include "tests/aaxwrapper/vst3/fixture/FixturePlugin.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace Quillon::test {

class FixtureBundle {
public:
    explicit FixtureBundle(FixtureConfig config) : state(std::make_shared<FixtureState>(std::move(config))) {
        handle_ = ::dlopen(Executable().c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << ::dlerror();
        install_ = handle_ ? reinterpret_cast<FixtureInstallProc>(::dlsym(handle_, kFixtureInstallName)) : nullptr;
        EXPECT_NE(install_, nullptr);
        if (install_)
            install_(&state);
    }
    ~FixtureBundle() {
        if (install_)
            install_(nullptr);
        if (handle_)
            ::dlclose(handle_);
    }
    FixtureBundle(const FixtureBundle&) = delete;
    FixtureBundle& operator=(const FixtureBundle&) = delete;

    static std::string Path() { return TZ_FIXTURE_VST3_BUNDLE; }
    static std::string Executable() { return Path() + "/Contents/x86_64-linux/Fixture.so"; }

    std::shared_ptr<FixtureState> state;

private:
    void* handle_ = nullptr;
    FixtureInstallProc install_ = nullptr;
};

// The adapter on the fixture bundle, initialised and set up, its host
// context's timer stepped by hand.
struct AdapterUnderTest {
    explicit AdapterUnderTest(FixtureConfig config, bool setup = true)
        : bundle(std::move(config)),
          host(std::make_unique<CFakeHostVST3>(
              nullptr, FixtureBundle::Path(),
              CVST3Loader::Options{Steinberg::Timer::Drive::kByHand, CVST3Loader::kTimerPeriodMs})) {
        host->Init();
        if (setup)
            host->Setup();
    }
    ~AdapterUnderTest() {
        host->Quit();
        host.reset();
    }
    FixtureBundle bundle;
    std::unique_ptr<CFakeHostVST3> host;
};

// One instance's algorithm context with two channels each way (room for
// 4096 frames), a playing transport at 120 BPM and a MIDI input node.
struct TestCycle {
    static constexpr int32_t kFrames = 4096;
    aaxhost::HostTransport transport;
    aaxhost::HostMIDINode midiIn{AAX_eMIDINodeType_LocalInput, 1024, &transport};
    aaxhost::HostMIDINode transportNode{AAX_eMIDINodeType_Transport, 0, &transport};
    std::vector<float> in0 = std::vector<float>(kFrames, 0.5f), in1 = std::vector<float>(kFrames, -0.5f);
    std::vector<float> out0 = std::vector<float>(kFrames, -1.0f), out1 = std::vector<float>(kFrames, -1.0f);
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    int32_t bypass = 0;
    float sampleRate = 48000.0f;
    int32_t frames = 64;
    AAXWrapper_PrivateData privateData{nullptr};
    AAXWrapper_AlgorithmContext context{&bypass, &sampleRate, &midiIn, nullptr, &transportNode, inputs,
                                        outputs, nullptr,     &frames, nullptr, &privateData};

    TestCycle() {
        transport.playing = true;
        transport.sampleRate = sampleRate;
    }
    void SetPackets(const std::vector<AAX_CMidiPacket>& packets) {
        midiIn.SetPackets(packets.data(), uint32_t(packets.size()));
    }
    void Run(IFakeHost& host, int32_t n, const std::vector<AAX_CMidiPacket>& packets = {}) {
        frames = n;
        SetPackets(packets);
        host.Process(&context);
        transport.Advance(n, sampleRate);
    }
};

inline AAX_CMidiPacket Packet(uint32_t timestamp, uint8_t status, uint8_t data1 = 0, uint8_t data2 = 0,
                              bool immediate = false) {
    return AAX_CMidiPacket{timestamp, 3, {status, data1, data2, 0}, immediate};
}

}  // namespace Quillon::test
