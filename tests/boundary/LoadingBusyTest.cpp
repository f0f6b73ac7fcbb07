// Loading as the plug-in shell sees it: a file path set as a byte value makes
// IsBusy true until the idle work has handed the load over and taken the
// result back; a path that is not a regular file never leaves it busy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/infra/TestFiles.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;

constexpr uint32_t kFirstProcessorId = 20059;
constexpr uint32_t kMicrophone1Id = 20124;
constexpr uint32_t kWavetable1Id = 20128;
constexpr uint32_t kSample1Id = 20130;
constexpr uint32_t kPanicId = 20064;

void Put(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A mono 16-bit WAV file of `frames` frames of a quiet ramp at 48 kHz.
std::string Wav(uint32_t frames) {
    std::string data;
    for (uint32_t i = 0; i < frames; ++i)
        Put(data, uint16_t(int16_t(i % 1000)), 2);
    std::string s = "RIFF";
    Put(s, uint32_t(36 + data.size()), 4);
    s += "WAVEfmt ";
    Put(s, 16, 4);
    Put(s, 1, 2);          // PCM
    Put(s, 1, 2);          // one channel
    Put(s, 48000, 4);      // frames per second
    Put(s, 48000 * 2, 4);  // bytes per second
    Put(s, 2, 2);          // bytes per frame
    Put(s, 16, 2);         // bits per sample
    s += "data";
    Put(s, uint32_t(data.size()), 4);
    return s + data;
}

class LoadingBusy : public LibraryTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tzloadXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        processor = MakeProcessor();
        ASSERT_NE(processor, nullptr);
        ASSERT_TRUE(processor->Init(nullptr));
        const float rate = 48000.0f;
        ASSERT_TRUE(processor->SetSampleRate(rate));
    }
    void TearDown() override {
        processor.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    bool Set(uint32_t id, const std::string& path) {
        uint32_t size = uint32_t(path.size());
        return processor->SetParameterBlob(id, path.data(), &size);
    }
    // Idle work until the processor is no longer busy; false after 10 s.
    bool IdleUntilNotBusy() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (processor->IsBusy()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            processor->DoIdleWork();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string folder;
    Quillon::test::ProcessorPtr processor;
};

// Each loading path kind: busy from the moment the path is set, not busy once
// the idle work has brought the result in.
TEST_F(LoadingBusy, GoesTrueThenFalseAroundALoad) {
    const std::string wav = Write("tone.wav", Wav(4800));
    const std::string instrument = Write("keys.sfz", "<region> sample=tone.wav lokey=48 hikey=72\n");
    const struct {
        const char* kind;
        uint32_t id;
        std::string path;
    } cases[] = {
        {"sample slot", kSample1Id + 4, wav},
        {"microphone", kMicrophone1Id, instrument},
        {"wavetable", kWavetable1Id + 1, wav},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_FALSE(processor->IsBusy());
        ASSERT_TRUE(Set(c.id, c.path));
        EXPECT_TRUE(processor->IsBusy()) << "busy before any idle work";
        EXPECT_TRUE(IdleUntilNotBusy());
        // The same path again loads nothing: one idle call settles it.
        ASSERT_TRUE(Set(c.id, c.path));
        processor->DoIdleWork();
        EXPECT_FALSE(processor->IsBusy());
    }
    // The multi-sample part reports the end of its load.
    float loading = -1.0f;
    ASSERT_TRUE(processor->GetParameter(kFirstProcessorId + 117, &loading));  // "MultiSample1_IsLoading"
    EXPECT_EQ(loading, 0.0f);
}

// While the host holds "Panic" and blocks keep running (so the idle work
// leaves the hand-over to the blocks), every kind of load still completes:
// Panic silences the voices, it does not stop loads.
TEST_F(LoadingBusy, LoadsCompleteWhilePanicIsHeld) {
    const std::string wav = Write("tone.wav", Wav(4800));
    const std::string instrument = Write("keys.sfz", "<region> sample=tone.wav lokey=48 hikey=72\n");
    Quillon::test::BlockBuffers block(uint32_t(processor->GetBlockSize(48000.0f)));
    ProcessData& data = block.data;
    ASSERT_TRUE(processor->SetParameter(kPanicId, 1.0f));
    processor->Process(&data);
    for (const auto& [id, path] : {std::pair{kSample1Id + 2, wav}, std::pair{kWavetable1Id, wav},
                                   std::pair{kMicrophone1Id + 1, instrument}}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(Set(id, path));
        EXPECT_TRUE(processor->IsBusy());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (processor->IsBusy() && std::chrono::steady_clock::now() < end) {
            processor->Process(&data);
            processor->DoIdleWork();  // refused while blocks run
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(processor->IsBusy());
        float panic = -1.0f;
        ASSERT_TRUE(processor->GetParameter(kPanicId, &panic));
        EXPECT_EQ(panic, 1.0f) << "still held";
    }
}

// A stereo 16-bit WAV file of `frames` frames at 48 kHz.
std::string StereoWav(uint32_t frames) {
    std::string data;
    for (uint32_t i = 0; i < frames; ++i) {
        Put(data, uint16_t(int16_t(i % 1000)), 2);
        Put(data, uint16_t(int16_t(-int(i % 1000))), 2);
    }
    std::string s = "RIFF";
    Put(s, uint32_t(36 + data.size()), 4);
    s += "WAVEfmt ";
    Put(s, 16, 4);
    Put(s, 1, 2);
    Put(s, 2, 2);
    Put(s, 48000, 4);
    Put(s, 48000 * 4, 4);
    Put(s, 4, 2);
    Put(s, 16, 2);
    s += "data";
    Put(s, uint32_t(data.size()), 4);
    return s + data;
}

// A generated stereo instrument with a light variant on "MultiSample1_Mic1":
// busy until the light variant is loaded, with "MultiSample1_IsLoading"
// following; then the stereo flag, the playable-notes report (the key map)
// and the macro flag of its "SampleStartPosition" label on controller 257.
TEST_F(LoadingBusy, InstrumentReportsItsStatusOnceTheLightVariantIsLoaded) {
    constexpr uint32_t kIsLoadingId = kFirstProcessorId + 117;      // "MultiSample1_IsLoading"
    constexpr uint32_t kRandStartId = 20168;                        // "MultiSample1_RandStartDefined"
    constexpr uint32_t kStereoId = 20172;                           // "MultiSample1_Mic1_IsStereo"
    constexpr uint32_t kPlayableNotesId = 20178;                    // "MultiSample1_PlayableNotes"
    Write("tone.wav", StereoWav(9600));
    const std::string regions = "<region> sample=tone.wav lokey=48 hikey=60\n<region> sample=tone.wav key=72\n";
    const std::string instrument = Write("Keys.sfz", "<control> label_cc257=SampleStartPosition\n" + regions);
    Write("Keys Light.sfz", "<control> label_cc257=SampleStartPosition\n" + regions);
    const auto value = [&](uint32_t id) {
        float v = -1.0f;
        EXPECT_TRUE(processor->GetParameter(id, &v)) << id;
        return v;
    };
    EXPECT_EQ(value(kStereoId), 0.0f);
    EXPECT_EQ(value(kRandStartId), 0.0f);

    ASSERT_TRUE(Set(kMicrophone1Id, instrument));
    EXPECT_TRUE(processor->IsBusy());
    processor->DoIdleWork();
    bool sawLoading = value(kIsLoadingId) == 1.0f;
    std::string notes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processor->IsBusy() && std::chrono::steady_clock::now() < end) {
        processor->DoIdleWork();
        sawLoading = sawLoading || value(kIsLoadingId) == 1.0f;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(processor->IsBusy());
    processor->DoIdleWork();
    EXPECT_TRUE(sawLoading) << "the busy state showed in \"MultiSample1_IsLoading\"";
    EXPECT_EQ(value(kIsLoadingId), 0.0f);
    EXPECT_EQ(value(kStereoId), 1.0f);
    EXPECT_EQ(value(kRandStartId), 1.0f);

    void* data = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(processor->GetOutputBlobs(&data, &count));
    const auto* blobs = static_cast<const OutputBlobPacket*>(data);
    const OutputBlobPacket* report = nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (blobs[i].id == kPlayableNotesId)
            report = &blobs[i];
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->size, 128u);
    const auto* map = static_cast<const uint8_t*>(report->data);
    for (uint32_t key = 0; key < 128; ++key)
        EXPECT_EQ(map[key], (key >= 48 && key <= 60) || key == 72 ? 1 : 0) << key;
}

// A FIFO or a folder as a path: refused on the loader side, so nothing blocks
// and the processor is not left busy; the next path still loads.
TEST_F(LoadingBusy, PathsThatAreNotRegularFilesEndTheBusyState) {
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string wav = Write("tone.wav", Wav(2400));
    for (const std::string& path : {fifo, folder}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(Set(kSample1Id, path));
        ASSERT_TRUE(Set(kMicrophone1Id + 1, path));
        EXPECT_TRUE(processor->IsBusy());
        EXPECT_TRUE(IdleUntilNotBusy());
    }
    ASSERT_TRUE(Set(kSample1Id, wav));
    EXPECT_TRUE(processor->IsBusy());
    EXPECT_TRUE(IdleUntilNotBusy());
}

// An encrypted sample larger than any that may be read (a sparse file of
// 256 MiB + 1 byte) is refused without being read: the busy state ends within
// a second.
TEST_F(LoadingBusy, OversizedEncryptedSampleEndsTheBusyStateWithinASecond) {
    // Encrypted samples are only read with a sample key; the processor reads
    // its setting when it is built.
    const std::string key = Write("sample.key", std::string(64, 'a') + "\n" + std::string(32, 'b') + "\n");
    {
        Quillon::test::ScopedEnv keyFile("TZ_SAMPLE_KEY_FILE", key);
        processor = MakeProcessor();
    }
    ASSERT_NE(processor, nullptr);
    ASSERT_TRUE(processor->Init(nullptr));
    ASSERT_TRUE(processor->SetSampleRate(48000.0f));
    const std::string huge = Write("huge.vemx", "");
    std::filesystem::resize_file(huge, (uint64_t(256) << 20) + 1);

    ASSERT_TRUE(Set(kSample1Id, huge));
    EXPECT_TRUE(processor->IsBusy());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(IdleUntilNotBusy());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A shell that terminates the processor and then waits for it to be idle
// never hangs: a load open at Terminate stops counting, and paths set after
// Terminate, with or without a later sample rate, are refused.
TEST_F(LoadingBusy, NothingStaysBusyAfterTerminate) {
    const std::string wav = Write("tone.wav", Wav(4800));
    ASSERT_TRUE(Set(kSample1Id, wav));
    EXPECT_TRUE(processor->IsBusy());
    ASSERT_TRUE(processor->Terminate());
    EXPECT_FALSE(processor->IsBusy());
    for (const bool reinitialised : {false, true}) {
        SCOPED_TRACE(reinitialised ? "after a later sample rate" : "after Terminate");
        if (reinitialised) {
            ASSERT_TRUE(processor->SetSampleRate(48000.0f));
        }
        EXPECT_FALSE(Set(kSample1Id + 1, wav));
        EXPECT_FALSE(Set(kWavetable1Id, wav));
        EXPECT_FALSE(Set(kMicrophone1Id, wav));
        processor->DoIdleWork();
        EXPECT_FALSE(processor->IsBusy());
    }
}

}  // namespace

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// An impulse response on "MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath":
// busy from the moment the path is set until the reverb's worker has built its
// engine (no idle work needed: the reverb has its own worker), which for 2 s
// brings two partition workers; a FIFO path is refused and leaves the
// processor idle within a second.
TEST_F(LoadingBusy, ImpulseResponseIsBusyUntilBuilt) {
    const int before = ThreadsNamed("ConvoEngine");
    constexpr uint32_t kImpulseResponseId = 20142;
    const std::string ir = Write("hall.wav", StereoWav(96000));  // 2 s
    // "Stretch" at 1 (the master bus starts it at 0.5, which halves the response).
    constexpr uint32_t kStretchId = 19627;
    ASSERT_TRUE(processor->SetParameter(kStretchId, 1.0f / 3.0f));
    ASSERT_TRUE(Set(kImpulseResponseId, ir));
    EXPECT_TRUE(processor->IsBusy());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processor->IsBusy() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(processor->IsBusy());
    // Each worker names itself once it runs, which may come a moment later.
    Quillon::test::WaitUntil([&] { return ThreadsNamed("ConvoEngine") - before >= 2; },
                             std::chrono::milliseconds(2000));
    EXPECT_EQ(ThreadsNamed("ConvoEngine") - before, 2);

    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(Set(kImpulseResponseId, fifo));
    EXPECT_TRUE(processor->IsBusy());
    const auto start = std::chrono::steady_clock::now();
    while (processor->IsBusy() && std::chrono::steady_clock::now() < start + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(processor->IsBusy());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
