// The host boundary under the threads shells use: an audio thread renders
// blocks with notes through the adapter while other threads write normalised
// values (with "Panic" and "PresetLoading"), set byte values (paths and
// "LayerPartsRouting"), run the idle work, ask whether the processor is busy
// and read values back. Run under ThreadSanitizer: no race, no crash; after
// the writers stop every last written value reads back and has taken effect
// in the next block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "processor/DsplibProcessor.h"
#include "processor/Kestrion.h"
#include "tests/processor/PresetFile.h"
#include "tests/samples/SampleTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using P = ProcessorParams;
using Adapter = DsplibProcessor<Kestrion, true>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirst = Kestrion::kFirstProcessorParameterId;
constexpr uint32_t Id(uint32_t index) { return kFirst + index; }
constexpr uint32_t kPanicId = Id(P::kPanic);
constexpr uint32_t kPresetLoadingId = Id(P::kPresetLoading);
constexpr uint32_t kFrames = 48;
constexpr float kRate = 48000.0f;
// How long the writers run; long enough for hundreds of blocks to overlap
// them, short enough for the thread-checked build.
constexpr auto kWriteTime = std::chrono::milliseconds(400);

// Two channels of one block and the call data that renders into them.
struct StereoBlock {
    std::vector<float> left = std::vector<float>(kFrames);
    std::vector<float> right = std::vector<float>(kFrames);
    float* outs[2] = {left.data(), right.data()};
    ProcessData data{};
    StereoBlock() {
        data.outputs = outs;
        data.numOutputs = 2;
        data.numFrames = kFrames;
        data.tempo = 120.0f;
    }
    StereoBlock(const StereoBlock&) = delete;
    StereoBlock& operator=(const StereoBlock&) = delete;
};

// Joins a thread however the test ends (a failed assertion returns early).
struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() { JoinAll(); }
    void JoinAll() {
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
        threads.clear();
    }
};

// The adapter as the shell holds it, and an audio thread that renders blocks
// through it: a note starts every eighth block and the previous one ends, the
// feedback lists are fetched after every block, and between its own blocks
// the audio thread may look at the tree (the only thread that may while it
// runs).
class HostDriver {
public:
    HostDriver() : adapter_(Adapter::Create()), host_(adapter_.get()) {
        EXPECT_TRUE(host_->Init(nullptr));
        EXPECT_TRUE(host_->SetSampleRate(kRate));
        for (auto& c : channels_)
            c.assign(kFrames, 0.0f);
        for (size_t c = 0; c < channels_.size(); ++c)
            pointers_[c] = channels_[c].data();
        data_.outputs = pointers_.data();
        data_.numOutputs = 2;
        data_.auxOutputs = pointers_.data() + 2;
        data_.numAuxOutputs = 4;
        data_.numFrames = kFrames;
        data_.tempo = 120.0f;
        data_.isPlaying = true;
    }
    ~HostDriver() { StopAudio(); }

    IProcessor_V9& Host() { return *host_; }
    // The processor itself: only while the audio thread is stopped, or from
    // the audio thread's own inspection callback.
    Kestrion& Tree() { return adapter_->GetProcessor(); }

    // Starts the audio thread; inspect(tree) runs on it after every block.
    void StartAudio(bool notes = true, std::function<void(Kestrion&)> inspect = {}) {
        stop_ = false;
        audio_ = std::thread([this, notes, inspect] {
            uint8_t note = 48;
            while (!stop_.load(std::memory_order_acquire)) {
                const uint64_t b = blocks_.load(std::memory_order_relaxed);
                const uint8_t queued = queuedNote_.exchange(0, std::memory_order_acq_rel);
                if (queued != 0) {
                    const uint8_t on[3] = {0x90, queued, 100};
                    host_->AddMidiEvent(on);
                }
                if (notes && b % 8 == 0) {
                    const uint8_t off[3] = {0x80, note, 0};
                    host_->AddMidiEvent(off);
                    note = uint8_t(48 + (note - 47) % 24);
                    const uint8_t on[3] = {0x90, note, 100};
                    host_->AddMidiEvent(on);
                }
                const uint32_t pause = pauseMs_.exchange(0, std::memory_order_acq_rel);
                if (pause != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                host_->Process(&data_);
                host_->ClearEvents();
                for (uint32_t c = 0; c < channels_.size(); ++c)
                    for (float v : channels_[c])
                        if (!std::isfinite(v))
                            nonFinite_.store(true, std::memory_order_relaxed);
                CollectPackets();
                if (inspect)
                    inspect(Tree());
                blocks_.fetch_add(1, std::memory_order_release);
            }
        });
    }
    void StopAudio() {
        stop_.store(true, std::memory_order_release);
        if (audio_.joinable())
            audio_.join();
    }
    // The audio thread stops processing for this long before its next block
    // (a host that stops and restarts its stream).
    void Pause(uint32_t milliseconds) { pauseMs_.store(milliseconds, std::memory_order_release); }
    // A note-on the audio thread sends with its next block.
    void QueueNote(uint8_t note) { queuedNote_.store(note, std::memory_order_release); }
    uint64_t Blocks() const { return blocks_.load(std::memory_order_acquire); }
    // Waits until the audio thread has finished n more blocks.
    bool WaitBlocks(uint64_t n) {
        const uint64_t target = Blocks() + n;
        return test::WaitUntil([&] { return Blocks() >= target; });
    }
    bool SawNonFinite() const { return nonFinite_.load(); }
    // Value packets of this id seen since the audio thread started.
    uint32_t PacketsSeen(uint32_t id) const {
        return id < packetCounts_.size() ? packetCounts_[id].load(std::memory_order_acquire) : 0;
    }

    // One block on the calling thread (the audio thread must be stopped).
    void ProcessHere() {
        host_->Process(&data_);
        CollectPackets();
    }

private:
    void CollectPackets() {
        void* packets = nullptr;
        int32_t count = 0;
        if (host_->GetOutputPackets(&packets, &count))
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t id = static_cast<const OutputValuePacket*>(packets)[i].id;
                if (id < packetCounts_.size())
                    packetCounts_[id].fetch_add(1, std::memory_order_release);
            }
        void* blobs = nullptr;
        host_->GetOutputBlobs(&blobs, &count);
    }

    std::unique_ptr<Adapter> adapter_;
    IProcessor_V9* host_;
    std::array<std::vector<float>, 6> channels_;
    std::array<float*, 6> pointers_{};
    ProcessData data_{};
    std::thread audio_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> blocks_{0};
    std::atomic<bool> nonFinite_{false};
    std::atomic<uint8_t> queuedNote_{0};
    std::atomic<uint32_t> pauseMs_{0};
    std::array<std::atomic<uint32_t>, Adapter::kNumParameterIds> packetCounts_{};
};

// Tree ids that the processor itself writes or that do not read back as
// written: the arpeggiator's modes, the parts' "BypassInternal", release modes
// and voice-player frequency, the amplitude envelopes' release modes, what the
// modulation section drives itself, and the matrix switches and curves.
bool IsWrittenByTheProcessor(Kestrion& k, uint32_t id) {
    using Arp = engine::ArpSeq<16>;
    const uint32_t arp = k.FirstChildId(Kestrion::kArpSeq);
    // The arpeggiator's modes are the processor's; its step records are
    // rewritten by the sequencer itself whenever one of its trigger records
    // (randomise, generate, apply, clear) is written.
    if (id >= arp && id < arp + Arp::kNumParameters)
        return true;
    for (const size_t part : {Kestrion::kMultiSample1, Kestrion::kMultiSample2})
        for (const uint32_t record :
             {uint32_t(MultiSampleEngines::kBypassInternal), uint32_t(MultiSampleEngine::kVoicePlayerReleaseMode),
              uint32_t(MultiSampleEngine::kVoicePlayerFreq)})
            if (id == k.FirstChildId(part) + record)
                return true;
    for (const size_t part : {Kestrion::kSynth1, Kestrion::kSynth2})
        if (id == k.FirstChildId(part) + SynthEngines::kBypassInternal)
            return true;
    for (const uint32_t envelope : {Modulations::kMultiSample1VCAEnv, Modulations::kMultiSample2VCAEnv})
        if (id ==
            Modulations::kFirstEnvelopeId + envelope * Modulations::kEnvelopeIds + Modulations::kEnvelopeReleaseMode)
            return true;
    // What the engine drives itself (the insert slots' rate types among them).
    if (k.IsEngineDrivenParameter(id))
        return true;
    // The modulation section's engine-driven records (gates, read-outs) and
    // what it writes from its own parameters.
    if (Modulations::IsEngineDrivenParameter(id) || Modulations::IsWrittenBySection(id))
        return true;
    // Matrix switches and remap curves read back as the matrix stores them
    // (on or off; a curve through its mapping), not as written.
    const uint32_t firstActivation = Modulations::kFirstMatrixId + Modulations::kMatrixEntries;
    return id >= firstActivation && id < Modulations::kFirstMatrixId + Modulations::kMatrixParameters;
}

// Ids a writer may own: no two writers write the same id, none is the target
// of a processor-level link, none is written by the processor itself.
std::vector<uint32_t> WritableTreeIds(Kestrion& k, uint32_t step, uint32_t offset) {
    std::vector<bool> linked(Kestrion::kNumParameters, false);
    for (const auto& list : k.additional.links)
        for (const uint32_t target : list)
            linked[target] = true;
    // The modulation section forwards some of its own records too.
    const uint32_t section = k.FirstChildId(Kestrion::kModulations);
    for (const auto& list : k.GetModulations().additional.links)
        for (const uint32_t target : list)
            linked[section + target] = true;
    std::vector<uint32_t> ids;
    for (uint32_t id = offset; id < kFirst; id += step)
        if (!linked[id] && !IsWrittenByTheProcessor(k, id))
            ids.push_back(id);
    return ids;
}

std::vector<uint32_t> WritableProcessorIds() {
    std::vector<uint32_t> indices = {P::kPitchBend,
                                     P::kCtrlAllNotesOff,
                                     P::kAfterTouch,
                                     P::kGuiVisible,
                                     P::kSynthMasterVolume,
                                     P::kMpeEnabled,
                                     P::kMpePitchRange,
                                     P::kMpeGlobalBrightness,
                                     P::kMtsRetuningMode,
                                     P::kVibratoOnA1,
                                     P::kTremoloOnB2,
                                     P::kPolyphony,
                                     P::kPolyMode,
                                     P::kPitchBendRange,
                                     P::kGliderMode,
                                     P::kMasterTune,
                                     P::kVeloAmpAmount,
                                     P::kVeloAmpCurveOn,
                                     P::kMasterVolume,
                                     P::kArpSeqOn,
                                     P::kArpSeqArpModeInternal,
                                     P::kPolyMaxAllowedCpu,
                                     P::kOutRangeVoicesMode,
                                     P::kFxEnable,
                                     P::kLayerAFilterEnvPoly,
                                     P::kMulticore,
                                     P::kMorphMode,
                                     P::kSynth1Bypass,
                                     P::kMultiSample2Solo,
                                     P::kMultiSample1ReleaseMode};
    for (uint32_t c = 0; c < kMpeChannels; c += 5)
        indices.push_back(P::kMpePitchBend0 + c);
    std::vector<uint32_t> ids;
    for (const uint32_t i : indices)
        ids.push_back(Id(i));
    return ids;
}

// A writer of normalised values: random values (some out of range, some NaN,
// which is refused) to its own ids until the time is up; keeps the last value
// written to each id, clamped as the processor stores it.
struct ValueWriter {
    std::vector<uint32_t> ids;
    uint32_t seed;
    std::map<uint32_t, float> last;

    void Run(IProcessor_V9& host, Clock::time_point end) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-0.25f, 1.25f);
        std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
        uint32_t n = 0;
        while (Clock::now() < end) {
            const uint32_t id = ids[pick(random)];
            const float v = (++n % 53 == 0) ? std::nanf("") : value(random);
            EXPECT_TRUE(host.SetParameter(id, v));
            if (!std::isnan(v))
                last[id] = std::clamp(v, 0.0f, 1.0f);
            if (n % 16 == 0)
                std::this_thread::yield();
        }
        // Every id ends on a known value.
        for (const uint32_t id : ids) {
            const float v = value(random);
            host.SetParameter(id, v);
            last[id] = std::clamp(v, 0.0f, 1.0f);
        }
    }
};

// Reads values of random ids, including engine-written ones and the adapter's
// own; every value read is a finite normalised value.
void ReadValues(IProcessor_V9& host, Clock::time_point end, std::atomic<uint32_t>& bad) {
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> pick(0, Adapter::kNumParameterIds + 3);
    while (Clock::now() < end) {
        float v = 0.5f;
        const uint32_t id = pick(random);
        if (host.GetParameter(id, &v) && id < Adapter::kToolTipUpdateId && !(v >= 0.0f && v <= 1.0f))
            bad.fetch_add(1);
    }
}

// The idle thread: the idle work and the busy query, as a shell's timer runs
// them (every half millisecond) or without pause; stopped and joined however
// the test ends.
class IdleThread {
public:
    enum Pace { kTimer, kWithoutPause };
    explicit IdleThread(IProcessor_V9& host, Pace pace = kTimer)
        : thread_([this, &host, pace] {
              while (!stop_.load()) {
                  host.DoIdleWork();
                  (void)host.IsBusy();
                  calls_.fetch_add(1, std::memory_order_relaxed);
                  if (pace == kTimer)
                      std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
          }) {}
    ~IdleThread() { Stop(); }
    IdleThread(const IdleThread&) = delete;
    IdleThread& operator=(const IdleThread&) = delete;
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t Calls() const { return calls_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> calls_{0};
    std::thread thread_;  // last: starts once the flags exist
};

// Normalised values from two writer threads, a reader and the idle thread
// while notes render: nothing lost, and the block after the writers stop has
// every last value in the tree.
TEST(HostThreads, NormalisedValuesFromOtherThreadsAreNeverLost) {
    HostDriver d;
    ValueWriter writers[2] = {{WritableTreeIds(d.Tree(), 89, 0), 11, {}}, {WritableTreeIds(d.Tree(), 89, 44), 12, {}}};
    for (const uint32_t id : WritableProcessorIds())
        writers[id % 2].ids.push_back(id);
    d.StartAudio();
    std::atomic<uint32_t> badReads{0};
    const Clock::time_point end = Clock::now() + kWriteTime;
    Joiner threads;
    for (ValueWriter& w : writers)
        threads.threads.emplace_back([&d, &w, end] { w.Run(d.Host(), end); });
    threads.threads.emplace_back([&d, &badReads, end] { ReadValues(d.Host(), end, badReads); });
    IdleThread idle(d.Host());
    threads.JoinAll();
    idle.Stop();

    // Read back at once, while blocks still render.
    for (const ValueWriter& w : writers)
        for (const auto& [id, value] : w.last) {
            float v = -2.0f;
            EXPECT_TRUE(d.Host().GetParameter(id, &v)) << id;
            EXPECT_EQ(v, value) << "id " << id << " reads back its last written value";
        }
    ASSERT_TRUE(d.WaitBlocks(2));
    d.StopAudio();
    for (const ValueWriter& w : writers)
        for (const auto& [id, value] : w.last)
            EXPECT_EQ(d.Tree().GetParameter(id), value) << "id " << id << " took effect";
    EXPECT_EQ(badReads.load(), 0u);
    EXPECT_FALSE(d.SawNonFinite());
}

// "Panic" and "PresetLoading" from another thread while blocks render: each
// toggle pair (1 then 0 before the audio thread gets to it) still applies its
// reset once, at the start of a block; the held note is gone after the
// panic, the end of the preset load reports sustain and mod wheel.
TEST(HostThreads, PanicAndPresetLoadingFromAnotherThreadApplyAtTheNextBlock) {
    HostDriver d;
    d.Host().SetParameter(Id(P::kPolyphony), 1.0f);  // sixteen voices
    d.Host().SetParameter(kPresetLoadingId, 0.0f);
    d.Host().SetParameter(Id(P::kGuiVisible), 1.0f);
    std::atomic<uint32_t> activeVoices{0};
    std::atomic<uint32_t> presetLoads{0};
    d.StartAudio(false, [&](Kestrion& k) {
        activeVoices.store(k.GetActiveVoices().Size(), std::memory_order_release);
        presetLoads.store(k.IsPresetLoading() ? 1 : 0, std::memory_order_release);
    });
    ASSERT_TRUE(d.WaitBlocks(2));

    for (int round = 0; round < 20; ++round) {
        d.QueueNote(uint8_t(60 + round));  // held: no note-off follows
        ASSERT_TRUE(test::WaitUntil([&] { return activeVoices.load() > 0; })) << "round " << round;

        const uint32_t sustainReports = d.PacketsSeen(Id(P::kCtrlSustainOnOff));
        const uint32_t modWheelReports = d.PacketsSeen(Id(P::kCtrlModWheel));
        std::thread toggler([&d] {
            d.Host().SetParameter(kPanicId, 1.0f);
            d.Host().SetParameter(kPanicId, 0.0f);
            d.Host().SetParameter(kPresetLoadingId, 1.0f);
            d.Host().SetParameter(kPresetLoadingId, 0.0f);
        });
        toggler.join();
        float v = -1.0f;
        EXPECT_TRUE(d.Host().GetParameter(kPanicId, &v));
        EXPECT_EQ(v, 0.0f);
        ASSERT_TRUE(d.WaitBlocks(2));
        EXPECT_EQ(activeVoices.load(), 0u) << "round " << round << ": the panic reset ended the held voice";
        EXPECT_EQ(presetLoads.load(), 0u);
        EXPECT_GT(d.PacketsSeen(Id(P::kCtrlSustainOnOff)), sustainReports) << "round " << round;
        EXPECT_GT(d.PacketsSeen(Id(P::kCtrlModWheel)), modWheelReports) << "round " << round;
    }
    d.StopAudio();
    EXPECT_TRUE(d.Tree().IsPresetLoaded());
    EXPECT_FALSE(d.Tree().IsPresetLoading());
    EXPECT_EQ(d.Tree().GetParameter(kPanicId), 0.0f);
    EXPECT_FALSE(d.SawNonFinite());
}

// Files to load and the byte values that name them.
struct Files {
    Files() {
        waves[0] = folder.Write("a.wav", "");
        test::WriteBytes(waves[0], test::MakeWav({test::Ramp(4800, 0.5f)}));
        instruments[0] = folder.Write("one.sfz", "<region> sample=a.wav key=40\n");
        instruments[1] = folder.Write("two.sfz", "<region> sample=a.wav lokey=50 hikey=52\n");
        waves[1] = folder.Write("b.wav", "");
        test::WriteBytes(waves[1], test::MakeWav({test::Ramp(2400, 0.5f), test::Ramp(2400, 0.25f)}));
    }
    test::TempFolder folder;
    std::string instruments[2];
    std::string waves[2];
};

bool SetBytes(IProcessor_V9& host, uint32_t id, const std::string& bytes) {
    uint32_t size = uint32_t(bytes.size());
    return host.SetParameterBlob(id, bytes.data(), &size);
}

// Byte values from one thread, the idle work and the busy query from another,
// while notes render: paths and routings land in the order they were set, the
// last of each kind wins, and the processor is not busy for ever.
TEST(HostThreads, ByteValuesAndIdleWorkWhileBlocksRender) {
    Files files;
    HostDriver d;
    d.StartAudio();
    IdleThread idle(d.Host());

    const std::array<std::array<uint8_t, 4>, 4> routings = {{{0, 1, 2, 3}, {2, 3, 0, 1}, {3, 2, 1, 0}, {1, 0, 3, 2}}};
    const Clock::time_point end = Clock::now() + kWriteTime;
    int round = 0;
    std::array<uint8_t, 4> lastRouting = routings[0];
    while (Clock::now() < end || round < 8) {
        const int pick = round % 2;
        EXPECT_TRUE(SetBytes(d.Host(), Id(P::kMultiSample1Mic1FilePath), files.instruments[pick]));
        EXPECT_TRUE(SetBytes(d.Host(), Id(P::kSynth2WavetableFilePath), files.waves[pick]));
        EXPECT_TRUE(SetBytes(d.Host(), Id(P::kSynth1SampleFilePath1) + uint32_t(round % 3), files.waves[pick]));
        EXPECT_TRUE(SetBytes(d.Host(), Id(P::kImpulseResponseFilePath), files.waves[pick]));
        lastRouting = routings[size_t(round) % routings.size()];
        EXPECT_TRUE(SetBytes(d.Host(), Id(P::kLayerPartsRouting), std::string(lastRouting.begin(), lastRouting.end())));
        EXPECT_FALSE(SetBytes(d.Host(), Id(P::kLayerPartsRouting), std::string("\x00\x00\x01\x02", 4)))
            << "not a permutation";
        ++round;
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    }
    const int lastPick = (round - 1) % 2;
    // Blocks and idle work take everything in; the processor becomes idle.
    ASSERT_TRUE(test::WaitUntil([&] { return !d.Host().IsBusy(); })) << "busy for ever";
    ASSERT_TRUE(test::WaitUntil([&] { return !d.Tree().GetConvolutionReverb().IsLoading(); }));
    ASSERT_TRUE(d.WaitBlocks(2));
    idle.Stop();
    d.StopAudio();

    Kestrion& k = d.Tree();
    EXPECT_EQ(k.GetPartRouting().GetRouting(), lastRouting);
    EXPECT_EQ(k.GetSfzMaster(0).GetSamplePath(0), files.instruments[lastPick]);
    EXPECT_EQ(k.GetWavetableLoader(1).GetPath().View(), files.waves[lastPick]);
    const auto* sample = k.GetSampleManager().GetSample(uint32_t((round - 1) % 3));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->GetNumFrames(), lastPick == 0 ? 4800u : 2400u);
    EXPECT_GT(k.GetConvolutionReverb().GetBuildReport().enginesBuilt, 0u);
    EXPECT_EQ(k.GetConvolutionReverb().GetBuildReport().fileChannels, lastPick == 0 ? 1u : 2u);
    EXPECT_FALSE(d.SawNonFinite());
}

// A stream that stops and restarts: while blocks pause the idle work takes
// over the drains (and the writes), and the first blocks after Init meet
// writes that apply at once. Paths set meanwhile all load; the last values
// win.
TEST(HostThreads, IdleWorkTakesOverWhileBlocksPause) {
    Files files;
    HostDriver d;
    ValueWriter writer{WritableTreeIds(d.Tree(), 97, 3), 31, {}};
    for (const uint32_t id : WritableProcessorIds())
        writer.ids.push_back(id);
    IdleThread idle(d.Host());
    const Clock::time_point end = Clock::now() + 2 * kWriteTime;
    Joiner threads;
    threads.threads.emplace_back([&d, &writer, end] { writer.Run(d.Host(), end); });
    threads.threads.emplace_back([&d, &files, end] {
        for (int n = 0; Clock::now() < end; ++n) {
            SetBytes(d.Host(), Id(P::kMultiSample1Mic2FilePath), files.instruments[n % 2]);
            SetBytes(d.Host(), Id(P::kSynth2WavetableFilePath), files.waves[n % 2]);
            SetBytes(d.Host(), Id(P::kSynth1SampleFilePath1) + 4, files.waves[n % 2]);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        SetBytes(d.Host(), Id(P::kSynth2WavetableFilePath), files.waves[1]);
        SetBytes(d.Host(), Id(P::kSynth1SampleFilePath1) + 4, files.waves[1]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // writes before the first block
    d.StartAudio();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        d.Pause(150);  // longer than the idle work's wait for quiet
    }
    threads.JoinAll();
    ASSERT_TRUE(test::WaitUntil([&] { return !d.Host().IsBusy(); })) << "busy for ever";
    // A long pause: a path set now loads through the idle work alone.
    d.Pause(4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past a shorter pause still running
    const uint64_t pausedAt = d.Blocks();
    EXPECT_TRUE(SetBytes(d.Host(), Id(P::kSynth1WavetableFilePath), files.waves[0]));
    EXPECT_TRUE(test::WaitUntil([&] { return !d.Host().IsBusy(); }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(d.Blocks(), pausedAt) << "no block ran meanwhile";
    ASSERT_TRUE(d.WaitBlocks(2));
    idle.Stop();
    d.StopAudio();
    for (const auto& [id, value] : writer.last)
        EXPECT_EQ(d.Tree().GetParameter(id), value) << id;
    EXPECT_EQ(d.Tree().GetWavetableLoader(0).GetPath().View(), files.waves[0]);
    EXPECT_EQ(d.Tree().GetWavetableLoader(1).GetPath().View(), files.waves[1]);
    const auto* sample = d.Tree().GetSampleManager().GetSample(4);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->GetNumFrames(), 2400u);
    EXPECT_FALSE(d.SawNonFinite());
}

// Everything at once: value writers, toggles, byte values, the idle work, the
// busy query and a reader against an audio thread playing notes.
TEST(HostThreads, EveryHostCallAtOnceWhileNotesRender) {
    Files files;
    HostDriver d;
    ValueWriter writer{WritableTreeIds(d.Tree(), 61, 5), 21, {}};
    for (const uint32_t id : WritableProcessorIds())
        writer.ids.push_back(id);
    d.StartAudio();
    const Clock::time_point end = Clock::now() + kWriteTime;
    std::atomic<uint32_t> badReads{0};
    Joiner threads;
    threads.threads.emplace_back([&d, &writer, end] { writer.Run(d.Host(), end); });
    threads.threads.emplace_back([&d, &badReads, end] { ReadValues(d.Host(), end, badReads); });
    threads.threads.emplace_back([&d, end] {
        for (int n = 0; Clock::now() < end; ++n) {
            d.Host().SetParameter(n % 2 ? kPanicId : kPresetLoadingId, 1.0f);
            d.Host().SetParameter(n % 2 ? kPanicId : kPresetLoadingId, 0.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.threads.emplace_back([&d, &files, end] {
        for (int n = 0; Clock::now() < end; ++n) {
            SetBytes(d.Host(), Id(P::kMultiSample2Mic2FilePath), files.instruments[n % 2]);
            SetBytes(d.Host(), Id(P::kSynth1WavetableFilePath), files.waves[n % 2]);
            SetBytes(d.Host(), Id(P::kSynth2SampleFilePath1), files.waves[n % 2]);
            const uint8_t routing[4] = {uint8_t(n % 2 ? 2 : 0), uint8_t(n % 2 ? 3 : 1), uint8_t(n % 2 ? 0 : 2),
                                        uint8_t(n % 2 ? 1 : 3)};
            SetBytes(d.Host(), Id(P::kLayerPartsRouting), std::string(routing, routing + 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    IdleThread idle(d.Host());
    threads.JoinAll();
    for (const auto& [id, value] : writer.last) {
        float v = -2.0f;
        d.Host().GetParameter(id, &v);
        EXPECT_EQ(v, value) << id;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return !d.Host().IsBusy(); })) << "busy for ever";
    ASSERT_TRUE(d.WaitBlocks(2));
    idle.Stop();
    d.StopAudio();
    for (const auto& [id, value] : writer.last)
        EXPECT_EQ(d.Tree().GetParameter(id), value) << id;
    EXPECT_FALSE(d.Tree().IsPresetLoading());
    EXPECT_EQ(badReads.load(), 0u);
    EXPECT_FALSE(d.SawNonFinite());
}

// An idle thread working without pause, as a shell's timer may meet the
// start of a stream: before the first block, with nothing to hand over, the
// idle work leaves the tree alone, so the first block plays its note at once;
// after a pause (blocks stopped) the idle work holds the tree now and then,
// and a block that meets it stays silent, but its notes wait for the next
// block instead of being lost.
TEST(HostThreads, NotesOfABlockThatMeetsTheIdleWorkAreNeverLost) {
    std::unique_ptr<Adapter> adapter(Adapter::Create());
    IProcessor_V9& host = *adapter;
    ASSERT_TRUE(host.Init(nullptr));
    ASSERT_TRUE(host.SetSampleRate(kRate));
    ASSERT_NO_FATAL_FAILURE(test::ApplyPresetFile(adapter->GetProcessor(), "saw.tzp"));
    IdleThread idle(host, IdleThread::kWithoutPause);

    StereoBlock block;
    ProcessData& data = block.data;
    const auto peak = [&] {
        float p = 0.0f;
        for (uint32_t i = 0; i < kFrames; ++i)
            p = std::max({p, std::fabs(block.left[i]), std::fabs(block.right[i])});
        return p;
    };
    // Blocks from the note-on until the first one with sound; kNever when
    // none sounds within two seconds (a block that meets a preempted holder
    // takes no time: the limit is in time, not in blocks).
    constexpr uint32_t kNever = ~0u;
    const auto blocksToSound = [&](uint8_t note) {
        const uint8_t on[3] = {0x90, note, 100};
        host.AddMidiEvent(on);
        const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
        for (uint32_t b = 0; Clock::now() < end; ++b) {
            host.Process(&data);
            host.ClearEvents();
            if (peak() > 1e-4f)
                return b;
        }
        return kNever;
    };
    // Releases the note and renders until a block is silent, so the next
    // note's sound is its own.
    const auto release = [&](uint8_t note) {
        const uint8_t off[3] = {0x80, note, 0};
        host.AddMidiEvent(off);
        for (uint32_t b = 0; b < 5 * uint32_t(kRate) / kFrames; ++b) {
            host.Process(&data);
            host.ClearEvents();
            if (peak() < 1e-6f)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(test::WaitUntil([&] { return idle.Calls() > 1000; }));
    EXPECT_EQ(blocksToSound(60), 0u) << "the first block of the stream";
    ASSERT_TRUE(release(60));
    for (uint8_t round = 0; round < 8; ++round) {
        // Longer than the idle work's wait for quiet: blocks have stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const uint64_t calls = idle.Calls();
        ASSERT_TRUE(test::WaitUntil([&] { return idle.Calls() > calls + 100; }));
        const uint32_t blocks = blocksToSound(uint8_t(62 + round));
        EXPECT_NE(blocks, kNever) << "round " << int(round) << ": the note was lost";
        ASSERT_TRUE(release(uint8_t(62 + round)));
    }
}

// A shell that calls Process from two threads at once: one of two colliding
// calls renders and the other leaves the tree alone and stays silent.
TEST(HostThreads, TwoProcessCallsAtOnceNeverShareTheTree) {
    HostDriver d;
    std::atomic<uint32_t> nonFinite{0};
    Joiner threads;
    for (int t = 0; t < 2; ++t) {
        threads.threads.emplace_back([&d, &nonFinite] {
            StereoBlock block;
            for (int b = 0; b < 300; ++b) {
                d.Host().Process(&block.data);
                for (uint32_t i = 0; i < kFrames; ++i)
                    if (!std::isfinite(block.left[i]) || !std::isfinite(block.right[i]))
                        nonFinite.fetch_add(1);
            }
        });
    }
    threads.JoinAll();
    EXPECT_EQ(nonFinite.load(), 0u);
}

}  // namespace
