// The SFZ master over the kit: the load state machine of its two microphone
// slots and two banks, the light-variant path, macro flags, voice routing
// between the banks and the kit's log forwarding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "samples/SFZMaster.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Quillon::Processor::SFZMaster;

constexpr uint32_t kFull = SFZMaster::kFullBank;
constexpr uint32_t kLight = SFZMaster::kLightBank;

// Holds the loader inside a kit load: an instrument with the opcode "gate"
// makes the kit report it as unknown from within SfzPlayerLoad, on the loader
// thread, and this log callback waits there while the gate is closed.
class LoadGate {
public:
    LoadGate() { SfzPlayerSetLogCallback(&LoadGate::Receive, this); }
    ~LoadGate() {
        Open();
        SfzPlayerSetLogCallback(&SFZMaster::KitLogForwarder, nullptr);
    }
    void Close() {
        const std::lock_guard<std::mutex> lock(lock_);
        closed_ = true;
        entered_ = false;
    }
    void Open() {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            closed_ = false;
        }
        wake_.notify_all();
    }
    // Whether the loader waits at the gate.
    bool Entered() {
        const std::lock_guard<std::mutex> lock(lock_);
        return entered_;
    }
    // Whether the kit has reported the end of a load since the gate opened.
    bool LoadReported() {
        const std::lock_guard<std::mutex> lock(lock_);
        return loadedMessages_ > 0;
    }

private:
    static void Receive(int, const char* message, void* user) {
        auto* self = static_cast<LoadGate*>(user);
        std::unique_lock<std::mutex> lock(self->lock_);
        const std::string text(message);
        if (text.rfind("loaded ", 0) == 0 && !self->closed_)
            ++self->loadedMessages_;
        if (text.find("unknown opcode gate") == std::string::npos)
            return;
        self->entered_ = self->closed_;
        self->loadedMessages_ = 0;
        self->wake_.wait(lock, [self] { return !self->closed_; });
    }
    std::mutex lock_;
    std::condition_variable wake_;
    bool closed_ = false;
    bool entered_ = false;
    int loadedMessages_ = 0;
};

// Instruments beside one looped sine: "Grand" with a light variant (the full
// one gated), "Solo" without one, "Slow" gated without one, "Broken" with no
// usable region, "Labels" labelling macros.
class Instruments {
public:
    Instruments() {
        std::vector<float> sine(4800);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = 0.5f * std::sin(2.0f * 3.14159265f * 100.0f * float(i) / 48000.0f);
        WriteBytes(folder.Write("sine.wav"), MakeWav({sine}));
        grand = folder.Write("piano/Grand.sfz", "<region> sample=../sine.wav key=60 loop_mode=loop_continuous gate=1\n");
        folder.Write("piano/Grand Light.sfz", "<region> sample=../sine.wav lokey=60 hikey=61 loop_mode=loop_continuous\n");
        solo = folder.Write("Solo.sfz", "<region> sample=sine.wav lokey=40 hikey=41\n");
        slow = folder.Write("Slow.sfz", "<region> sample=sine.wav key=50 gate=1\n");
        broken = folder.Write("Broken.sfz", "<region> sample=missing.wav key=50\n");
        labels = folder.Write("Labels.sfz",
                              "<control> label_cc257=SampleStartPosition label_cc264=AmpDecay label_cc280=Release\n"
                              "label_cc282=LayerTremoloDepth\n<region> sample=sine.wav key=60\n");
    }
    TempFolder folder;
    std::string grand, solo, slow, broken, labels;
};

struct MasterFixture {
    std::unique_ptr<SFZMaster> master = std::make_unique<SFZMaster>("MultiSample1");
    LoadGate gate;  // after the master, which installs the forwarder

    void Set(const std::string& path, uint32_t slot = 0) { master->SetSamplePath(path.size(), path.data(), slot); }
    // Requests and waits until nothing is requested or loading in either bank.
    bool Settle() {
        master->RequestPendingLoads();
        return WaitUntil([&] {
            for (uint32_t bank : {kFull, kLight})
                for (uint32_t slot = 0; slot < SFZMaster::kNumMicrophones; ++slot) {
                    const uint32_t s = master->GetLoadState(bank, slot);
                    if (s == SFZMaster::kRequested || s == SFZMaster::kLoading)
                        return false;
                }
            return true;
        });
    }
    // Requests with the gate closed and waits until the loader waits there.
    bool RequestAndHold() {
        gate.Close();
        master->RequestPendingLoads();
        return WaitUntil([&] { return gate.Entered(); });
    }
    void Release() {
        gate.Open();
        ASSERT_TRUE(WaitUntil([&] { return gate.LoadReported(); }));
    }
};

TEST(SFZMasterPaths, LightVariantLiesBesideTheInstrument) {
    const struct {
        const char* path;
        const char* light;
    } cases[] = {
        {"/lib/Piano/Grand.sfz", "/lib/Piano/Grand Light.sfz"},
        {"Grand.sfz", "Grand Light.sfz"},
        {"Piano/Grand", "Piano/Grand Light.sfz"},
        {"a.b/Grand.v2.sfz", "a.b/Grand.v2 Light.sfz"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SFZMaster::LightVariantPath(c.path), c.light) << c.path;
}

// Each case runs its steps on slot 0 and checks both banks' states and the
// busy answer after each (-1: not checked).
TEST(SFZMasterLoading, StateMachineStepByStep) {
    enum Op { kSet, kSetBackslashed, kSettle, kRequestAndHold, kRelease };
    constexpr int kAny = -1;
    constexpr int N = SFZMaster::kNone, PC = SFZMaster::kPathChanged, L = SFZMaster::kLoaded,
                  LD = SFZMaster::kLoading;
    struct Step {
        Op op;
        const char* file;  // "grand", "solo", "slow", "broken", "" (empty path)
        int full;
        int light;
        int loading;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the first path, even empty, is a change",
         {{kSet, "", PC, PC, 1}, {kSettle, "", N, N, 0}, {kSet, "", N, N, 0}}},
        {"the same path twice changes nothing",
         {{kSet, "solo", PC, PC, 1}, {kSettle, "", L, N, 0}, {kSet, "solo", L, N, 0}}},
        {"backslashes count as slashes",
         {{kSetBackslashed, "solo", PC, PC, 1}, {kSettle, "", L, N, 0}, {kSet, "solo", L, N, 0}}},
        {"a missing light file: busy while the full instrument loads",
         {{kSet, "slow", PC, PC, 1}, {kRequestAndHold, "", LD, N, 1}, {kRelease, "", L, N, 0}}},
        {"light then full: not busy once the light variant is loaded",
         {{kSet, "grand", PC, PC, 1}, {kRequestAndHold, "", LD, L, 0}, {kRelease, "", L, L, 0}}},
        {"a failed load ends in None",
         {{kSet, "solo", PC, PC, 1}, {kSettle, "", L, N, 0}, {kSet, "broken", PC, PC, 1}, {kSettle, "", N, N, 0}}},
        {"a path change during a load is kept and loaded next",
         {{kSet, "slow", PC, PC, 1},
          {kRequestAndHold, "", LD, N, 1},
          {kSet, "grand", PC, PC, 1},
          {kRelease, "", PC, PC, 1},
          {kSettle, "", L, L, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instruments files;
        MasterFixture f;
        const auto pathOf = [&](const std::string& file) {
            return file == "grand"    ? files.grand
                   : file == "solo"   ? files.solo
                   : file == "slow"   ? files.slow
                   : file == "broken" ? files.broken
                                      : std::string();
        };
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
                case kSet: f.Set(pathOf(s.file)); break;
                case kSetBackslashed: {
                    std::string path = pathOf(s.file);
                    std::replace(path.begin(), path.end(), '/', '\\');
                    f.Set(path);
                    EXPECT_EQ(f.master->GetSamplePath(0), pathOf(s.file));
                    break;
                }
                case kSettle: {
                    ASSERT_TRUE(f.Settle());
                    break;
                }
                case kRequestAndHold: {
                    ASSERT_TRUE(f.RequestAndHold());
                    break;
                }
                case kRelease: f.Release(); break;
            }
            if (s.op == kRelease)  // the loader ends the load right after its report
                WaitUntil([&] { return f.master->GetLoadState(kFull, 0) != SFZMaster::kLoading; });
            if (s.full != kAny) {
                EXPECT_EQ(int(f.master->GetLoadState(kFull, 0)), s.full);
            }
            if (s.light != kAny) {
                EXPECT_EQ(int(f.master->GetLoadState(kLight, 0)), s.light);
            }
            if (s.loading != kAny) {
                EXPECT_EQ(f.master->IsLoading(), s.loading == 1);
            }
        }
        EXPECT_EQ(f.master->GetLoadState(kFull, 1), SFZMaster::kNone) << "slot 1 untouched";
    }
}

// The key map of the slot that is loaded last is the newer path's.
TEST(SFZMasterLoading, KeyMapAndInformationComeFromTheKit) {
    Instruments files;
    MasterFixture f;
    f.Set(files.grand, 1);
    ASSERT_TRUE(f.Settle());
    const SFZMaster::KeyMap& light = f.master->GetKeyMap(kLight, 1);
    const SFZMaster::KeyMap& full = f.master->GetKeyMap(kFull, 1);
    EXPECT_EQ(std::count(light.begin(), light.end(), 1), 2);
    EXPECT_EQ(light[61], 1);
    EXPECT_EQ(std::count(full.begin(), full.end(), 1), 1);
    EXPECT_EQ(full[60], 1);
    EXPECT_EQ(f.master->GetInstrumentInfo(kFull, 1).channels, 1u);
    EXPECT_EQ(f.master->GetInstrumentInfo(kFull, 1).regionCount, 1u);
    EXPECT_FALSE(f.master->IsLoading()) << "slot 0 has no light variant and loads nothing";
}

// Destroying the master while its loader is inside a load waits for that load.
TEST(SFZMasterLoading, DestructionDuringALoad) {
    Instruments files;
    MasterFixture f;
    f.Set(files.slow);
    ASSERT_TRUE(f.RequestAndHold());
    std::thread destroy([&] { f.master.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.gate.Open();
    destroy.join();
    EXPECT_EQ(f.master, nullptr);
}

// A macro flag is set by a label equal to the macro's name only ("AmpDecay"
// on 264 does not set flag 7, whose name is "eAmpDecay"), per bank.
TEST(SFZMasterMacros, FlagsFollowTheLabelsOfLoadedSlots) {
    Instruments files;
    MasterFixture f;
    f.Set(files.labels, 1);
    ASSERT_TRUE(f.Settle());
    for (uint32_t e = 0; e < SFZMaster::kNumMacros; ++e)
        EXPECT_EQ(f.master->IsMacroPresent(kFull, e), e == 0 || e == 25) << e;
    EXPECT_FALSE(f.master->IsMacroPresent(kLight, 0)) << "no light variant";
    EXPECT_TRUE(f.master->IsMacroPresent(0));
    f.Set(files.solo, 1);
    ASSERT_TRUE(f.Settle());
    EXPECT_FALSE(f.master->IsMacroPresent(0)) << "the slot's new instrument labels nothing";
}

float Peak(SfzPlayer* player, uint32_t voice, uint32_t frames) {
    std::vector<float> l(frames), r(frames);
    float* out[2] = {l.data(), r.data()};
    SfzPlayerRenderVoice(player, voice, out, frames);
    float peak = 0.0f;
    for (float x : l)
        peak = std::max(peak, std::abs(x));
    return peak;
}

// A voice started while only the light instrument is loaded stays on the
// light players until it ends; later voices start on the full bank; a second
// start of a listed voice is ignored; EndVoice stops what still sounds; a new
// path kills the part's voices.
TEST(SFZMasterVoices, RoutingBetweenTheBanks) {
    Instruments files;
    MasterFixture f;
    SFZMaster& m = *f.master;
    m.StartVoice(0, 60, 100, false);
    EXPECT_EQ(m.GetNumActiveVoices(), 0u) << "nothing loaded: no voice";

    f.Set(files.grand);
    ASSERT_TRUE(f.RequestAndHold());
    m.StartVoice(5, 60, 100, false);
    m.StartVoice(2, 61, 100, false);
    m.StartVoice(5, 61, 100, false);  // duplicate: ignored
    m.StartVoice(7, 60, 100, true);   // legato: no new voice
    ASSERT_EQ(m.GetNumActiveVoices(), 2u);
    EXPECT_EQ(m.GetActiveVoices()[0].voice, 2u) << "sorted";
    EXPECT_EQ(m.GetActiveVoices()[1].voice, 5u);
    SfzPlayer* light = m.GetKitPlayer(kLight, 0);
    SfzPlayer* full = m.GetKitPlayer(kFull, 0);
    EXPECT_GT(Peak(light, 5, 256), 0.1f);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(full, 5)) << "the full player is loading and plays nothing";

    f.Release();
    ASSERT_TRUE(WaitUntil([&] { return m.GetLoadState(kFull, 0) == SFZMaster::kLoaded; }));
    EXPECT_EQ(m.GetVoiceBank(5), m.GetVoiceBank(2));
    m.StartVoice(9, 60, 100, false);
    EXPECT_NE(m.GetVoiceBank(9), m.GetVoiceBank(5)) << "later voices start on the full bank";
    EXPECT_GT(Peak(full, 9, 256), 0.1f);
    EXPECT_GT(Peak(light, 5, 256), 0.1f) << "still on the light player";

    m.ReleaseVoice(5);  // acts on the light player: its region releases and ends
    Peak(light, 5, 4096);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(light, 5));
    m.EndVoice(5);
    m.EndVoice(2);  // still sounding: killed
    EXPECT_TRUE(SfzPlayerIsVoiceFree(light, 2));
    EXPECT_EQ(m.GetVoiceBank(2), nullptr);
    ASSERT_EQ(m.GetNumActiveVoices(), 1u);

    f.Set(files.solo);
    EXPECT_TRUE(SfzPlayerIsVoiceFree(full, 9)) << "a new path kills the part's voices";
    EXPECT_EQ(m.GetNumActiveVoices(), 1u) << "the entry leaves through EndVoice";
    m.EndVoice(9);
    EXPECT_EQ(m.GetNumActiveVoices(), 0u);
}

// Kit messages reach "audio_engine": warnings as warnings, errors as errors.
TEST(SFZMasterLog, KitMessagesAreForwarded) {
    Instruments files;
    LogCapture log;
    SFZMaster master("MultiSample1");
    const std::string path = files.folder.Write("Odd.sfz", "<region> sample=sine.wav key=60 wobble=3\n");
    master.SetSamplePath(path.size(), path.data(), 0);
    master.RequestPendingLoads();
    ASSERT_TRUE(WaitUntil([&] { return master.GetLoadState(kFull, 0) == SFZMaster::kLoaded; }));
    const std::string text = log.Text();
    EXPECT_NE(text.find("unknown opcode wobble skipped"), std::string::npos) << text;
    EXPECT_NE(text.find("audio_engine"), std::string::npos) << text;
}

}  // namespace
