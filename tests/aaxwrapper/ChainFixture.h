#pragma once
// The whole chain through the stand-in AAX host: a built wrapper bundle,
// loaded and described once for a suite, which finds the instrument's plug-in
// beside it. A suite derives as `class S : public ChainFixture<S>` and names
// its bundle with `static const char* BundlePath()`.
// - Instance: an instance whose wrapper found and accepted the plug-in;
//   SawInstance: one with the saw preset set through its AAX parameters,
//   found by name.
// - Render / RenderNote: cycles of the instance's process procedure;
//   ReferenceRender: the command-line host's render of the same note with
//   the same preset; Frequency and Level of a stretch of a render.
// - ExpectSawAtPitchAndReferenceLevel: the saw preset's notes against the
//   command-line host's, in cycles of the lengths given, on instances from
//   the suite's SawInstance (a suite may give one with checks of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"
#include "tools/aaxhost/host/HostBundle.h"
#include "tools/aaxhost/host/HostInstance.h"
#include "tools/hostcommon/PresetFile.h"

namespace Quillon::test {

template <class Suite>
class ChainFixture : public ::testing::Test {
protected:
    using HostInstance = aaxhost::HostInstance;
    static constexpr float kRate = 48000.0f;

    static void SetUpTestSuite() {
        bundle_ = new aaxhost::HostBundle();
        testing::internal::CaptureStdout();
        if (bundle_->Load(Suite::BundlePath()))
            bundle_->Describe();
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        delete bundle_;
        bundle_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(bundle_->Effect(), nullptr) << bundle_->Error(); }

    static AAXWrapper_Parameters& Wrapper(HostInstance& instance) {
        return *static_cast<AAXWrapper_Parameters*>(instance.Effect());
    }
    static std::string Preset() { return std::string(TZ_PRESET_DIR) + "/saw.tzp"; }

    // An instance whose wrapper hosts the plug-in, or null.
    static std::unique_ptr<HostInstance> Instance(int32_t maxFrames) {
        aaxhost::InstanceSettings settings;
        settings.sampleRate = kRate;
        settings.maxFrames = maxFrames;
        testing::internal::CaptureStdout();
        auto instance = std::make_unique<HostInstance>(*bundle_->Effect(), settings);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(instance->Ok()) << instance->Error();
        if (!instance->Ok())
            return nullptr;
        EXPECT_NE(Wrapper(*instance).GetFakeHost(), nullptr) << "plug-in found and accepted";
        if (!Wrapper(*instance).GetFakeHost())
            return nullptr;
        return instance;
    }

    // The AAX parameter ids of an instance by parameter name.
    static std::map<std::string, std::string> IdsByName(HostInstance& instance) {
        std::map<std::string, std::string> idOfName;
        int32_t count = 0;
        instance.Effect()->GetNumberOfParameters(&count);
        for (int32_t i = 0; i < count; ++i) {
            char id[32] = {}, name[256] = {};
            instance.Effect()->GetParameterIDFromIndex(i, id, int32_t(sizeof id));
            instance.Effect()->GetParameterName(id, name, int32_t(sizeof name));
            idOfName.emplace(name, id);
        }
        return idOfName;
    }

    // An instance with the saw preset set through its AAX parameters, found
    // by name: every setting of the preset is a value with a parameter.
    static std::unique_ptr<HostInstance> SawInstance(int32_t maxFrames) {
        auto instance = Instance(maxFrames);
        if (!instance)
            return nullptr;
        const std::map<std::string, std::string> idOfName = IdsByName(*instance);
        std::vector<tzhost::Setting> settings;
        std::string error;
        EXPECT_TRUE(tzhost::ReadPresetFile(Preset(), settings, error)) << error;
        for (const tzhost::Setting& s : settings) {
            EXPECT_FALSE(s.isBytes) << s.name;
            const auto found = idOfName.find(s.name);
            EXPECT_NE(found, idOfName.end()) << s.name;
            if (found != idOfName.end() && !s.isBytes) {
                EXPECT_EQ(instance->SetParameter(found->second, s.value), AAX_SUCCESS) << s.name;
            }
        }
        return instance;
    }

    // Renders cycles of `frames`; before each cycle `before(cycleIndex)` may
    // set parameters and returns the cycle's packets. Gives the left channel.
    template <class Before>
    static std::vector<float> Render(HostInstance& instance, int32_t frames, int32_t total, Before before) {
        std::vector<float> left;
        left.reserve(size_t(total));
        HostInstance* order[] = {&instance};
        for (int32_t done = 0, cycle = 0; done < total; done += frames, ++cycle) {
            const int32_t n = std::min(frames, total - done);
            const std::vector<AAX_CMidiPacket> packets = before(cycle);
            instance.PrepareCycle(n, packets.data(), uint32_t(packets.size()));
            for (int32_t c = 0; c < instance.OutputChannels(); ++c)
                std::fill(instance.Output(c), instance.Output(c) + n, 0.0f);
            aaxhost::RunCycle(instance.ProcessProc(), order, 1);
            instance.FinishCycle();
            left.insert(left.end(), instance.Output(0), instance.Output(0) + n);
        }
        return left;
    }
    static std::vector<AAX_CMidiPacket> NoteAtStart(int cycle, uint8_t key) {
        if (cycle != 0)
            return {};
        return {AAX_CMidiPacket{0, 3, {0x90, key, 100, 0}, false}};
    }
    // One note from the start, nothing else.
    static std::vector<float> RenderNote(HostInstance& instance, int32_t frames, int32_t total, uint8_t key) {
        return Render(instance, frames, total, [&](int cycle) { return NoteAtStart(cycle, key); });
    }

    // The command-line host's render of the same note with the same preset.
    static std::vector<float> ReferenceRender(uint8_t key, double seconds) {
        TempFolder folder;
        const std::string notes =
            folder.Write("notes.txt", "0 " + std::to_string(seconds) + " " + std::to_string(int(key)) + " 100\n");
        const HostRun run = RunTzhost({"--quiet", "--rate", "48000", "--preset", Preset(), "--notes", notes,
                                       "--seconds", std::to_string(seconds), "--out", folder / "ref.wav"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const WavData wav = ParseWav(ReadFile(folder / "ref.wav"));
        EXPECT_TRUE(wav.ok) << wav.error;
        std::vector<float> left;
        for (size_t i = 0; wav.ok && i < wav.Frames(); ++i)
            left.push_back(wav.samples[i * wav.channels]);
        return left;
    }

    // Notes A4 and C4 on the saw preset, in cycles of each length: at pitch
    // and at the level of the command-line host's render.
    static void ExpectSawAtPitchAndReferenceLevel(std::initializer_list<int32_t> cycleLengths) {
        const int32_t total = int32_t(0.5 * kRate);
        const size_t from = size_t(0.1 * kRate), to = size_t(0.45 * kRate);
        struct Note {
            uint8_t key;
            double hz;
        };
        for (const Note note : {Note{69, 440.0}, Note{60, 261.6256}}) {
            const std::vector<float> reference = ReferenceRender(note.key, 0.5);
            ASSERT_GE(reference.size(), to);
            for (const int32_t frames : cycleLengths) {
                auto instance = Suite::SawInstance(frames);
                ASSERT_NE(instance, nullptr);
                const std::vector<float> out = RenderNote(*instance, frames, total, note.key);
                ASSERT_TRUE(AllFinite(out));
                EXPECT_NEAR(Frequency(out, from, to), note.hz, note.hz * 0.0015)
                    << "key " << int(note.key) << ", " << frames << " frames";
                EXPECT_NEAR(Level(out, from, to), Level(reference, from, to), 0.1) << frames << " frames";
            }
        }
    }

    static double Frequency(const std::vector<float>& x, size_t from, size_t to) {
        return ZeroCrossingFrequency(x.data() + from, to - from, kRate);
    }
    static float Level(const std::vector<float>& x, size_t from, size_t to) {
        return RmsDb(x.data() + from, to - from);
    }

    inline static aaxhost::HostBundle* bundle_ = nullptr;
};

}  // namespace Quillon::test
