// Byte-valued parameters of the processor and the load hand-over: size rules,
// the sample-slot state machine (through the processor's drain and the real
// worker), wavetable hand-over order, instrument and impulse-response paths,
// paths that are not regular files and encrypted files too large to read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "log/Log.h"
#include "processor/DsplibProcessor.h"
#include "samples/SampleCipher.h"
#include "tests/processor/FilePathTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using namespace Quillon::test;
using P = ProcessorParams;

// Size rules per id family: a path of up to 256 bytes is accepted; a longer
// one is refused, and for wavetable, sample and impulse-response paths the
// size comes back as the limit 256 while a microphone path leaves it alone;
// the routing takes exactly 4 bytes; the editor blobs are accepted whatever
// their size; ids that take no bytes are refused.
TEST(FilePathSizeRules, PerIdFamily) {
    FilePathFixture f;
    const std::string path256(256, 'x');
    const std::string path257(257, 'x');
    const struct {
        const char* family;
        uint32_t id;
        std::string bytes;
        bool accepted;
        uint32_t sizeAfter;
    } cases[] = {
        {"microphone 256", kMicrophoneId + 3, path256, true, 256},
        {"microphone 257", kMicrophoneId, path257, false, 257},
        {"wavetable 256", kWavetableId + 1, path256, true, 256},
        {"wavetable 257", kWavetableId, path257, false, 256},
        {"sample 256", kSampleId + 11, path256, true, 256},
        {"sample 257", kSampleId + 6, path257, false, 256},
        {"impulse response 256", kImpulseResponseId, path256, true, 256},
        {"impulse response 257", kImpulseResponseId, path257, false, 256},
        {"routing 4", kRoutingId, std::string("\x01\x00\x02\x03", 4), true, 4},
        {"routing 3", kRoutingId, std::string("\x00\x01\x02", 3), false, 3},
        {"routing 5", kRoutingId, std::string("\x00\x01\x02\x03\x00", 5), false, 5},
        {"grains blob", kFirstProcessorId + P::kSynth1GrainsFeedback, std::string(164, '\0'), true, 164},
        {"big chunk blob", kFirstProcessorId + P::kFeedbackBigChunk, std::string(3000, '\1'), true, 3000},
        {"assigned destinations blob", kFirstProcessorId + P::kAssignedDestinations, "", true, 0},
        {"harmonics blob (not writable)", kFirstProcessorId + P::kSynth1HarmonicsFeedback, "x", false, 1},
        {"playable notes (not writable)", kFirstProcessorId + P::kMultiSample1PlayableNotes, "x", false, 1},
        {"a normalised parameter", kFirstProcessorId + P::kPolyphony, "x", false, 1},
        {"a module-tree id", 100, "x", false, 1},
    };
    for (const auto& c : cases) {
        uint32_t size = 0;
        EXPECT_EQ(f.Set(c.id, c.bytes, &size), c.accepted) << c.family;
        EXPECT_EQ(size, c.sizeAfter) << c.family;
    }
    EXPECT_FALSE(f.k->SetParameterBlob(kSampleId, "x", nullptr)) << "no size";
}

// The sample slots as the host drives them, each scenario on a fresh
// processor, settled through the processor's drain with the real worker.
TEST(FilePathSampleSlots, StateMachine) {
    const struct {
        const char* scenario;
        std::function<void(FilePathFixture&)> run;
    } cases[] = {
        {"the same path twice loads once",
         [](FilePathFixture& f) {
             ASSERT_TRUE(f.Set(kSampleId, f.wavA));
             ASSERT_TRUE(f.Settle());
             const auto* first = f.Sample(0);
             ASSERT_NE(first, nullptr);
             EXPECT_TRUE(f.Set(kSampleId, f.wavA));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Sample(0), first) << "no second load";
         }},
        {"two slots given one file before a drain share one load",
         [](FilePathFixture& f) {
             ASSERT_TRUE(f.Set(kSampleId + 0, f.wavA));
             ASSERT_TRUE(f.Set(kSampleId + 7, f.wavA));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Frames(0), 4800u);
             EXPECT_EQ(f.Sample(7), f.Sample(0));
         }},
        {"a slot given a file another slot holds takes it at once",
         [](FilePathFixture& f) {
             ASSERT_TRUE(f.Set(kSampleId + 2, f.wavB));
             ASSERT_TRUE(f.Settle());
             ASSERT_TRUE(f.Set(kSampleId + 3, f.wavB));
             f.k->DrainCommands();
             EXPECT_EQ(f.Sample(3), f.Sample(2)) << "after one drain, without a load";
             EXPECT_EQ(f.Frames(3), 2400u);
         }},
        {"a shared slot whose path changes leaves the others the old file",
         [](FilePathFixture& f) {
             for (uint32_t s : {0u, 1u, 2u})
                 ASSERT_TRUE(f.Set(kSampleId + s, f.wavA));
             ASSERT_TRUE(f.Settle());
             ASSERT_TRUE(f.Set(kSampleId + 0, f.wavB));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Frames(0), 2400u);
             EXPECT_EQ(f.Frames(1), 4800u);
             EXPECT_EQ(f.Frames(2), 4800u);
             EXPECT_EQ(f.Sample(1), f.Sample(2));
         }},
        {"a shared slot changed while the load runs re-homes its sharers",
         [](FilePathFixture& f) {
             ASSERT_TRUE(f.Set(kSampleId + 4, f.wavA));
             ASSERT_TRUE(f.Set(kSampleId + 5, f.wavA));
             f.k->DrainCommands();  // slot 4 loads, slot 5 waits on it
             ASSERT_TRUE(f.Set(kSampleId + 4, f.wavB));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Frames(4), 2400u);
             EXPECT_EQ(f.Frames(5), 4800u);
         }},
        {"an empty path empties the slot and tells the oscillators",
         [](FilePathFixture& f) {
             ASSERT_TRUE(f.Set(kSampleId + 9, f.wavA));
             ASSERT_TRUE(f.Settle());
             f.changedSlots.clear();
             ASSERT_TRUE(f.Set(kSampleId + 9, ""));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Sample(9), nullptr);
             EXPECT_EQ(f.changedSlots, std::vector<uint32_t>{9});
         }},
        {"a loaded sample reaches its slot in all 16 voices of its synth part",
         [](FilePathFixture& f) {
             const auto granular = [&f](uint32_t part, uint32_t voice) -> dsp::SampleGranularOsc& {
                 return f.k->GetSynthPart(part).GetEngine().GetVoice(voice).GetGranular();
             };
             ASSERT_TRUE(f.Set(kSampleId + 0, f.wavB));  // "Synth1_Engine_SampleFilePath1"
             ASSERT_TRUE(f.Set(kSampleId + 10, f.wavA));  // "Synth2_Engine_SampleFilePath5"
             ASSERT_TRUE(f.Settle());
             for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v) {
                 EXPECT_EQ(granular(0, v).GetSlotSample(0), f.Sample(0)) << "voice " << v;
                 EXPECT_EQ(granular(0, v).GetLoadedSlotCount(), 1u);
                 EXPECT_EQ(granular(1, v).GetSlotSample(4), f.Sample(10)) << "voice " << v;
                 EXPECT_EQ(granular(1, v).GetSlotSample(0), nullptr);
             }
             ASSERT_TRUE(f.Set(kSampleId + 0, ""));
             ASSERT_TRUE(f.Settle());
             for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v)
                 EXPECT_EQ(granular(0, v).GetLoadedSlotCount(), 0u) << "voice " << v;
         }},
        {"a failed load keeps the sample and waits for nothing",
         [](FilePathFixture& f) {
             ASSERT_TRUE(f.Set(kSampleId + 0, f.wavA));
             ASSERT_TRUE(f.Settle());
             ASSERT_TRUE(f.Set(kSampleId + 0, f.notAudio));
             ASSERT_TRUE(f.Settle()) << "the failure ends the load";
             EXPECT_EQ(f.Frames(0), 4800u) << "the previous sample stays";
             // The failed path claims nothing: another slot asking for it
             // tries (and fails) on its own instead of waiting forever.
             ASSERT_TRUE(f.Set(kSampleId + 1, f.notAudio));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Sample(1), nullptr);
             ASSERT_TRUE(f.Set(kSampleId + 0, f.wavB));
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Frames(0), 2400u);
         }},
        {"a full worker queue postpones the load",
         [](FilePathFixture& f) {
             auto& queue = f.k->GetSampleManager().GetResources().WorkerQueue();
             std::atomic<bool> release{false};
             std::atomic<bool> blocking{false};
             ASSERT_TRUE(queue.Enqueue(
                 [&] {
                     blocking = true;
                     while (!release)
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 },
                 [] {}));
             ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
             while (queue.Enqueue([] {}, [] {})) {
             }
             ASSERT_TRUE(f.Set(kSampleId + 6, f.wavB));
             for (int i = 0; i < 5; ++i)
                 f.k->DrainCommands();
             EXPECT_TRUE(f.k->IsLoading());
             EXPECT_EQ(f.Sample(6), nullptr);
             release = true;
             ASSERT_TRUE(f.Settle());
             EXPECT_EQ(f.Frames(6), 2400u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        FilePathFixture f;
        c.run(f);
        EXPECT_FALSE(f.k->IsLoading());
    }
}

// A path that is not a regular file is refused by every loader with a log line:
// nothing blocks on it, the slot is left empty and the busy query comes back
// to false. The loader then still takes the next path.
TEST(FilePathNotRegularFiles, AreRefusedWithoutBlocking) {
    FilePathFixture f;
    LogCapture log;
    const std::string fifo = MakeFifo(f.folder, "fifo");
    const std::string instrument = f.folder.Write("piano.sfz", "<region> sample=a.wav lokey=40 hikey=50\n");
    for (const std::string& path : {fifo, f.subfolder, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(f.Set(kSampleId + 3, path));
        ASSERT_TRUE(f.Set(kMicrophoneId, path));
        ASSERT_TRUE(f.Set(kWavetableId, path));
        ASSERT_TRUE(f.Set(kImpulseResponseId, path));
        ASSERT_TRUE(f.Settle(std::chrono::milliseconds(5000))) << "no loader may block";
        EXPECT_EQ(f.Frames(3), 0u) << "emptied";
        EXPECT_EQ(f.k->GetSfzMaster(0).GetLoadState(SFZMaster::kFullBank, 0), SFZMaster::kNone);
        const uint64_t engines = f.k->GetConvolutionReverb().GetBuildReport().enginesBuilt;
        EXPECT_EQ(f.k->GetWavetable(0).size(), 4u) << "the built-in table";

        // The loaders are free for the next path.
        ASSERT_TRUE(f.Set(kMicrophoneId, instrument));
        ASSERT_TRUE(f.Set(kImpulseResponseId, f.wavB));
        ASSERT_TRUE(f.Set(kSampleId + 3, f.wavA));
        ASSERT_TRUE(f.Settle());
        EXPECT_EQ(f.Frames(3), 4800u);
        EXPECT_EQ(f.k->GetSfzMaster(0).GetLoadState(SFZMaster::kFullBank, 0), SFZMaster::kLoaded);
        EXPECT_EQ(f.k->GetConvolutionReverb().GetBuildReport().enginesBuilt, engines + 1) << "an engine of b.wav";
        EXPECT_EQ(f.k->GetConvolutionReverb().GetBuildReport().fileChannels, 2u);
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("not a regular file: " + fifo), std::string::npos) << text;
    EXPECT_NE(text.find("not a regular file: " + f.subfolder), std::string::npos) << "the kit's message";
    EXPECT_NE(text.find("ConvolutionReverb: cannot load impulse response /dev/zero"), std::string::npos);
}

// A wavetable path set while the loader works on the previous one is handed
// over only after the running load has been swapped in; the voices get each
// table as it arrives.
TEST(FilePathWavetables, PathSetDuringALoadWaitsForTheSwap) {
    FilePathFixture f;
    const WavetableLoader& loader = f.k->GetWavetableLoader(1);
    ASSERT_TRUE(f.Set(kWavetableId + 1, f.wavA));
    EXPECT_TRUE(f.k->IsLoading()) << "path changed, not yet handed over";
    f.k->DrainCommands();
    EXPECT_EQ(loader.GetPath().View(), f.wavA);
    EXPECT_EQ(f.k->GetWavetableInstalls(1), 0u);
    ASSERT_TRUE(f.Set(kWavetableId + 1, f.wavB));

    // Until A has been swapped in, the loader keeps A.
    bool sawB = false;
    ASSERT_TRUE(WaitUntil([&] {
        f.k->DrainCommands();
        if (loader.GetPath().View() == f.wavB) {
            EXPECT_GE(f.k->GetWavetableInstalls(1), 1u) << "B handed over before A was swapped in";
            sawB = true;
        }
        return !f.k->IsLoading();
    }));
    EXPECT_TRUE(sawB);
    EXPECT_EQ(f.k->GetWavetableInstalls(1), 2u);
    EXPECT_EQ(f.k->GetWavetableInstalls(0), 0u) << "the other part is untouched";
    EXPECT_TRUE(f.Set(kWavetableId + 1, f.wavB)) << "unchanged";
    EXPECT_FALSE(f.k->IsLoading());
}

// An instrument path: the busy query and "MultiSample<n>_IsLoading" follow the
// load; the end of the load publishes the playable-notes map and the
// instrument's controller labels; a Mic1 path invalidates the playable-key
// range.
TEST(FilePathInstruments, LoadPublishesStatusAndPlayableNotes) {
    FilePathFixture f;
    const std::string instrument = f.folder.Write(
        "strings.sfz",
        "// strings\n<group> lokey=36 hikey=40\n<region> sample=a.wav\n<region> sample=b.wav lokey=c4 hikey=d4\n"
        "<control> label_cc257=SampleStartPosition label_cc281=LayerTremoloRate label_cc282=TremoloDepth\n");
    const uint32_t isLoading = kFirstProcessorId + P::kMultiSample2IsLoading;
    f.k->GetPlayableKeyRange(1).valid = 1;
    ASSERT_TRUE(f.Set(kMicrophoneId + 2, instrument));  // MultiSample2, Mic1
    EXPECT_TRUE(f.k->IsLoading()) << "posted, not yet taken";
    f.k->DrainCommands();
    EXPECT_EQ(f.k->GetPlayableKeyRange(1).valid, 0);
    EXPECT_EQ(f.k->GetParameter(isLoading), 1.0f);
    ASSERT_TRUE(f.Settle());
    f.k->DrainCommands();
    EXPECT_EQ(f.k->GetParameter(isLoading), 0.0f);

    const auto blobs = f.k->TakeBlobPackets();
    ASSERT_EQ(blobs.count, 1u);
    EXPECT_EQ(blobs.data[0].id, 20179u);
    ASSERT_EQ(blobs.data[0].size, 128u);
    const auto* map = static_cast<const uint8_t*>(blobs.data[0].data);
    for (uint32_t key = 0; key < 128; ++key)
        EXPECT_EQ(map[key], (key >= 36 && key <= 40) || (key >= 60 && key <= 62) ? 1 : 0) << key;

    const auto value = [&](uint32_t index) { return f.k->GetParameter(kFirstProcessorId + index); };
    EXPECT_EQ(value(P::kMultiSample2RandStartDefined), 1.0f);
    EXPECT_EQ(value(P::kMultiSample2TremoloRateDefined), 1.0f);
    EXPECT_EQ(value(P::kMultiSample2TremoloDepthDefined), 0.0f);
    EXPECT_EQ(value(P::kMultiSample2HasReleaseSamples), 0.0f);
    EXPECT_EQ(value(P::kMultiSample1RandStartDefined), 0.0f) << "the other part";
}

// The light variant plays first: once it is loaded the part no longer counts
// as loading.
TEST(FilePathInstruments, LightVariantEndsTheBusyState) {
    FilePathFixture f;
    const std::string full = f.folder.Write("organ.sfz", "<region> sample=a.wav key=60\n");
    f.folder.Write("organ Light.sfz", "<region> sample=a.wav key=61\n");
    ASSERT_TRUE(f.Set(kMicrophoneId, full));
    ASSERT_TRUE(f.Settle());
    const SFZMaster& master = f.k->GetSfzMaster(0);
    EXPECT_EQ(master.GetLoadState(SFZMaster::kLightBank, 0), SFZMaster::kLoaded);
    ASSERT_TRUE(WaitUntil([&] { return master.GetLoadState(SFZMaster::kFullBank, 0) == SFZMaster::kLoaded; }));
    EXPECT_EQ(master.GetKeyMap(SFZMaster::kLightBank, 0)[61], 1);
    EXPECT_EQ(master.GetKeyMap(SFZMaster::kFullBank, 0)[60], 1);
    EXPECT_EQ(std::string(master.GetSamplePath(0)), full);
}

// Backslashes become slashes; an unchanged path starts nothing.
TEST(FilePathInstruments, BackslashesAndUnchangedPaths) {
    FilePathFixture f;
    const std::string instrument = f.folder.Write("sub/keys.sfz", "<region> sample=../a.wav key=70\n");
    std::string windows = instrument;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    ASSERT_TRUE(f.Set(kMicrophoneId + 1, windows));
    ASSERT_TRUE(f.Settle());
    const SFZMaster& master = f.k->GetSfzMaster(0);
    EXPECT_EQ(std::string(master.GetSamplePath(1)), instrument);
    ASSERT_TRUE(WaitUntil([&] { return master.GetLoadState(SFZMaster::kFullBank, 1) == SFZMaster::kLoaded; }));
    ASSERT_TRUE(f.Set(kMicrophoneId + 1, instrument));
    EXPECT_FALSE(f.k->IsLoading()) << "the same path after conversion";
    EXPECT_EQ(master.GetLoadState(SFZMaster::kFullBank, 1), SFZMaster::kLoaded);
}

// Every drain gives the sustain value to every loaded microphone slot in both
// banks, also while no note plays; unloaded slots get nothing.
TEST(FilePathInstruments, SustainReachesEveryLoadedSlotAtEachDrain) {
    FilePathFixture f;
    const std::string full = f.folder.Write("harp.sfz", "<region> sample=a.wav key=60\n");
    f.folder.Write("harp Light.sfz", "<region> sample=a.wav key=60\n");
    ASSERT_TRUE(f.Set(kMicrophoneId + 3, full));  // MultiSample2, Mic2
    ASSERT_TRUE(f.Settle());
    SFZMaster& master = f.k->GetSfzMaster(1);
    ASSERT_TRUE(WaitUntil([&] { return master.GetLoadState(SFZMaster::kFullBank, 1) == SFZMaster::kLoaded; }));

    // A released voice of a player is held while the pedal is down and ends
    // once a drain has sent the pedal up.
    std::vector<float> left(1024), right(1024);
    float* out[2] = {left.data(), right.data()};
    const auto releasedVoiceHeld = [&](uint32_t bank) {
        SfzPlayer* player = master.GetPlayer(bank, 1);
        SfzPlayerStartVoice(player, 3, 60, 100);
        SfzPlayerRenderVoice(player, 3, out, 64);
        SfzPlayerStopVoice(player, 3);
        SfzPlayerRenderVoice(player, 3, out, 1024);
        const bool held = !SfzPlayerIsVoiceFree(player, 3);
        SfzPlayerKillVoice(player, 3);
        return held;
    };
    for (const float pedal : {1.0f, 0.0f}) {
        f.k->SetParameter(kFirstProcessorId + P::kCtrlSustainOnOff, pedal);
        f.k->DrainCommands();
        for (uint32_t bank : {0u, 1u}) {
            ASSERT_NE(master.GetPlayer(bank, 1), nullptr) << bank;
            EXPECT_EQ(releasedVoiceHeld(bank), pedal > 0.5f) << "bank " << bank << ", pedal " << pedal;
        }
    }
    EXPECT_EQ(master.GetPlayer(SFZMaster::kFullBank, 0), nullptr) << "Mic1 holds nothing";
}

// The impulse response: a file builds an engine for the reverb; an
// undecodable file or an empty path changes nothing; the path longer than the
// limit never reaches the reverb. The master bus's "Stretch" starts at 0.5
// (the bottom of its range), so each response is half its file's length.
TEST(FilePathImpulseResponse, BuildsTheLastPath) {
    FilePathFixture f;
    dsp::ConvolutionReverb& reverb = f.k->GetConvolutionReverb();
    const auto settled = [&] { return f.Settle(); };
    ASSERT_TRUE(f.Set(kImpulseResponseId, f.wavA));
    ASSERT_TRUE(settled());
    EXPECT_EQ(reverb.GetBuildReport().enginesBuilt, 1u);
    EXPECT_EQ(reverb.GetBuildReport().fileChannels, 1u);
    EXPECT_EQ(reverb.GetBuildReport().irLength, 2400u);
    ASSERT_TRUE(f.Set(kImpulseResponseId, f.wavA));
    ASSERT_TRUE(f.Set(kImpulseResponseId, f.notAudio));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(f.Set(kImpulseResponseId, ""));
    ASSERT_TRUE(settled());
    EXPECT_EQ(reverb.GetBuildReport().enginesBuilt, 1u) << "nothing else was built";

    // More paths than a queue would hold, with no drain in between: none
    // waits, and the last one wins.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(f.Set(kImpulseResponseId, i % 2 ? f.wavA : f.wavB));
    ASSERT_TRUE(settled());
    EXPECT_EQ(reverb.GetBuildReport().fileChannels, 2u);
    EXPECT_EQ(reverb.GetBuildReport().irLength, 1200u);

    f.k->Terminate();
    EXPECT_FALSE(f.Set(kImpulseResponseId, f.wavA)) << "no worker after terminate";
}

// The drain that takes the finished loads in (a sample, a wavetable, an
// instrument with its playable-notes report, an impulse response) allocates
// nothing: it swaps what the workers built and lets them free what it
// replaces.
TEST(FilePathDrain, TakingFinishedLoadsAllocatesNothing) {
    FilePathFixture f;
    const std::string instrument = f.folder.Write("bells.sfz", "<region> sample=a.wav key=72\n");
    ASSERT_TRUE(f.Set(kSampleId + 1, f.wavA));
    ASSERT_TRUE(f.Set(kWavetableId, f.wavB));
    ASSERT_TRUE(f.Set(kMicrophoneId, instrument));
    ASSERT_TRUE(f.Set(kImpulseResponseId, f.wavB));
    f.k->DrainCommands();  // hands everything over
    auto& samples = f.k->GetSampleManager().GetResources();
    ASSERT_TRUE(WaitUntil([&] {
        return !samples.ResultQueue().IsEmpty() && !f.k->GetConvolutionReverb().IsLoading() &&
               f.k->GetWavetableLoader(0).GetState() == WavetableLoader::kIdle &&
               f.k->GetSfzMaster(0).GetLoadState(SFZMaster::kFullBank, 0) == SFZMaster::kLoaded;
    }));
    f.k->TakeBlobPackets();

    ScopedAllocationCounter counter;
    f.k->DrainCommands();
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_EQ(f.Frames(1), 4800u);
    EXPECT_EQ(f.k->GetWavetableInstalls(0), 1u);
    EXPECT_EQ(f.k->TakeBlobPackets().count, 1u) << "the playable-notes report";
}

// After Terminate the sample worker is stopped and no block runs: a path of
// any kind is refused with a log line, also after a later Init, and a load
// still open at Terminate no longer counts as busy (it could never finish).
TEST(FilePathTerminate, PathsAfterTerminateAreRefusedAndNothingStaysBusy) {
    FilePathFixture f;
    ASSERT_TRUE(f.Set(kSampleId + 2, f.wavA));
    f.k->DrainCommands();  // the load goes to the worker
    ASSERT_TRUE(f.k->IsLoading());
    f.k->Terminate();
    EXPECT_FALSE(f.k->IsLoading()) << "the stopped worker finishes nothing";

    CLog::DestroyInstance();
    CLog::GetInstance();
    CLogConf conf;
    conf.logInRelease = true;
    conf.logOutputColors = false;
    CLog::GetInstance()->ApplyConf(std::move(conf));
    std::string logged;
    for (const bool reinitialised : {false, true}) {
        SCOPED_TRACE(reinitialised ? "after a later Init" : "after Terminate");
        if (reinitialised)
            f.k->Init(FilePathFixture::kBlock, FilePathFixture::kRate);
        CoutCapture capture;
        for (const uint32_t id : {kSampleId, kMicrophoneId + 1, kWavetableId, kImpulseResponseId})
            EXPECT_FALSE(f.Set(id, f.wavB)) << id;
        f.k->DrainCommands();
        EXPECT_FALSE(f.k->IsLoading());
        logged += capture.Str();
    }
    CLog::DestroyInstance();
    EXPECT_NE(logged.find("SetParameterBlob(" + std::to_string(kSampleId) +
                          "): path refused, the processor is "
                          "terminated"),
              std::string::npos)
        << logged;
    EXPECT_TRUE(f.Set(kRoutingId, std::string("\x02\x03\x00\x01", 4))) << "the routing is no path";
}

// An encrypted sample too large to read, set through the host interface the
// library exports: the slot that held a sample is emptied, the busy query is
// back to false within a second and the log names the refusal.
TEST(FilePathEncryptedSamples, OversizedFileIsRefusedThroughTheHostInterface) {
    TempFolder folder;
    const std::string key = folder.Write("sample.key", std::string(64, 'a') + "\n" + std::string(32, 'b') + "\n");
    ScopedEnv keyFile(kSampleKeyFileVariable, key);
    LogCapture log;
    using Adapter = DsplibProcessor<Kestrion, true>;
    std::unique_ptr<Adapter> adapter(Adapter::Create());
    IProcessor_V9& host = *adapter;
    ASSERT_TRUE(host.Init(nullptr));
    ASSERT_TRUE(host.SetSampleRate(48000.0f));
    const auto set = [&host](const std::string& path) {
        uint32_t size = uint32_t(path.size());
        return host.SetParameterBlob(kSampleId, path.data(), &size);
    };
    const auto idleUntilNotBusy = [&host](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (host.IsBusy()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            host.DoIdleWork();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    const KestrionSampleManager& samples = adapter->GetProcessor().GetSampleManager();

    const std::string wav = folder / "tone.wav";
    WriteBytes(wav, MakeWav({Ramp(4800, 0.5f)}));
    ASSERT_TRUE(set(wav));
    ASSERT_TRUE(idleUntilNotBusy(std::chrono::seconds(10)));
    ASSERT_NE(samples.GetSample(0), nullptr);
    ASSERT_EQ(samples.GetSample(0)->GetNumFrames(), 4800u);

    const std::string huge = folder / "huge.vemx";
    std::filesystem::resize_file(folder.Write("huge.vemx"), KestrionSampleManager::kMaxEncryptedFileBytes + 1);
    ASSERT_TRUE(set(huge));
    EXPECT_TRUE(host.IsBusy());
    EXPECT_TRUE(idleUntilNotBusy(std::chrono::seconds(1)));
    ASSERT_NE(samples.GetSample(0), nullptr);
    EXPECT_TRUE(samples.GetSample(0)->IsEmpty());
    EXPECT_TRUE(log.Contains("KestrionSampleManager::LoadEncryptedSampleOnWorkerThread caught an exception with sample " +
                             huge + " -> file too large"))
        << log.Text();
}

}  // namespace
