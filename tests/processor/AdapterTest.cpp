// The host adapter over a probe processor that records what reaches it, and
// over the real processor for the allocation-free and silence guarantees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/MidiEventQueue.h"
#include "dsp/framework/Module.h"
#include "processor/DsplibProcessor.h"
#include "processorcore/FlushDenormals.h"
#include "processor/Kestrion.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;

// Stands in for the processor: checks the block contract (frames a multiple of
// 4 and at most the block size, 16-byte aligned buffers), writes a running
// frame number to output 0 and its negation to output 1, and records what it
// was given.
class ProbeProcessor : public dsp::Module {
public:
    // Ids below this belong to the processor, and the adapter's own ids start here: 20203 reaches
    // the probe, 20204 is taken by the adapter and 20205 is refused. The routing and tooltip tests
    // spell these numbers out, so a change here must be carried into them.
    static constexpr uint32_t kNumParameters = 20204;
    static constexpr uint32_t kNumAuxOutputs = 4;
    static constexpr uint32_t kLongNameId = 5;
    static constexpr uint32_t kBlobId = 10;
    // Upper bound on recorded chunks. The longest recorded run is 4801 frames at 48 per chunk,
    // about 101 chunks, so the checks that walk the records see all of them.
    static constexpr uint32_t kMaxChunks = 128;

    ProbeProcessor() : dsp::Module("", 0, 2) {}

    // Keeps just the latest write. A test proves that a write did not arrive by finding the
    // earlier id still in lastSetId.
    bool SetParameter(uint32_t id, float v) override {
        lastSetId = id;
        lastSetValue = v;
        return true;
    }
    // The answer does not depend on earlier writes: id 3 gives -1, which the adapter reports as no
    // value, and the rest give 0.5. A write of 0.5 therefore looks to the adapter like no change.
    float GetParameter(uint32_t id) override { return id == 3 ? -1.0f : 0.5f; }
    void GetParameterName(uint32_t id, dsp::ParameterNameSink& out) override {
        if (id == kLongNameId)
            out.Append(std::string(longNameLength, 'x'));
        else if (id != 4)  // id 4 has no name
            out.Append("Probe");
    }
    // initBlock is 0 until this runs, so rendering any frames before it marks the contract as
    // broken.
    void DoInit(uint32_t blockSize, float sampleRate) override {
        initBlock = blockSize;
        initRate = sampleRate;
    }
    void DoReset(bool) override {}
    // Counted apart from the chunks, so a test can tell a call that read its parameters but
    // rendered nothing.
    bool UpdateParameters(const dsp::ProcessContext&) override {
        ++updates;
        return true;
    }
    // A broken contract sets a flag instead of failing the call, so rendering goes on and the test
    // reports it once at the end. The flag stays set until ResetRecords.
    bool Process(const dsp::ProcessContext& c) override {
        // An address is a multiple of 16 exactly when its low four bits are zero.
        const auto aligned = [](const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; };
        if (c.numFrames % 4 != 0 || c.numFrames > initBlock || c.numOutputs != 2)
            contractBroken = true;
        for (uint32_t ch = 0; ch < c.numOutputs; ++ch)
            if (!c.outputs[ch] || !aligned(c.outputs[ch]))
                contractBroken = true;
        for (uint32_t ch = 0; ch < c.numAuxOutputs; ++ch)
            if (!c.auxOutputs[ch] || !aligned(c.auxOutputs[ch]))
                contractBroken = true;
        // Chunks past the limit are not recorded, but they still render and advance frameCounter
        // and midiSeen.
        if (numChunks < kMaxChunks) {
            chunkFrames[numChunks] = c.numFrames;
            chunkSongPosition[numChunks] = c.songPosition;
            ++numChunks;
        }
        tempoSeen = c.tempo;
        offlineSeen = c.offline;
#if defined(__SSE__)
        // Read from inside the render call, because the adapter may put the host's setting back
        // before Process returns to the test.
        controlRegisterSeen = _mm_getcsr();
#endif
        // Adds up over chunks, so three events handed to two chunks would count as six. The tests
        // rely on this to show that events are delivered once.
        midiSeen += c.midiIn ? c.midiIn->count : 0;
        for (uint32_t i = 0; i < c.numFrames; ++i) {
            // The running number exposes lost, repeated or reordered frames, and the negated copy
            // exposes swapped channels. A float holds whole numbers exactly up to 2^24, far above
            // the frame counts used here, so the tests can compare with ==.
            const float n = float(frameCounter + i);
            c.outputs[0][i] = n;
            c.outputs[1][i] = -n;
        }
        // Each auxiliary channel holds its own constant, 1 to 4, so a channel delivered to the
        // wrong place shows up.
        for (uint32_t ch = 0; ch < c.numAuxOutputs; ++ch)
            for (uint32_t i = 0; i < c.numFrames; ++i)
                c.auxOutputs[ch][i] = float(ch + 1);
        frameCounter += c.numFrames;
        // Pushed once per rendered chunk, so a host call split into three chunks sends the list
        // three times. Tests that count messages use calls of a single block.
        for (const auto& e : midiToSend)
            c.midiOut->Push(e.kind, 0, e.data);
        return true;
    }

    // From here on the methods are not marked override. The adapter takes the processor type as a
    // template argument, so it finds them by name and their signatures have to fit its calls.
    bool SetParameterBlob(uint32_t, const void*, uint32_t*) { return true; }
    // The size of 5 leaves out the terminating zero, so a reader has to go by the size. Ids other
    // than kBlobId give an empty blob.
    ParameterBlob GetParameterBlob(uint32_t id) const {
        return id == kBlobId ? ParameterBlob{5, "abcde"} : ParameterBlob{};
    }
    void DrainCommands() { ++drains; }
    bool IsLoading() const { return loading; }
    // Hands out a view of the member array and zeroes the count, so a second take gives a null
    // pointer and 0. The packets stay in the array, and a test re-arms them by setting numValues
    // again.
    PacketSpan<OutputValuePacket> TakeValuePackets() {
        PacketSpan<OutputValuePacket> s{numValues ? values : nullptr, numValues};
        numValues = 0;
        return s;
    }
    PacketSpan<OutputBlobPacket> TakeBlobPackets() {
        PacketSpan<OutputBlobPacket> s{numBlobs ? blobs : nullptr, numBlobs};
        numBlobs = 0;
        return s;
    }

    // Restarts the ramp at 0, so the next rendered frame is number 0. It does not touch frames the
    // adapter still carries from an odd call; tests that expect the ramp from the first host frame
    // call SetSampleRate first. The last written parameter, the drain count and the tempo and mode
    // seen are kept.
    void ResetRecords() {
        numChunks = 0;
        frameCounter = 0;
        midiSeen = 0;
        updates = 0;
        contractBroken = false;
    }

    uint32_t initBlock = 0;
    float initRate = 0;
    uint32_t updates = 0;
    uint32_t numChunks = 0;
    uint32_t chunkFrames[kMaxChunks] = {};
    float chunkSongPosition[kMaxChunks] = {};
    uint64_t frameCounter = 0;
    uint32_t midiSeen = 0;
    float tempoSeen = 0;
    // Starts at -1 so that a probe that never rendered differs from both mode values, 0 and 1.
    int32_t offlineSeen = -1;
    unsigned controlRegisterSeen = 0;  // the SSE control register while the tree rendered
    bool contractBroken = false;
    uint32_t lastSetId = 0;
    float lastSetValue = 0;
    // Length of the name given for kLongNameId. The default is already over the adapter's limit of
    // 255 characters.
    size_t longNameLength = 300;
    uint32_t drains = 0;
    bool loading = false;
    std::vector<MidiEventQueue::Event> midiToSend;
    OutputValuePacket values[2] = {{1, 0, 0.25f}, {2, 0, 0.5f}};
    // Number of entries in values that the next take hands out; 0 means there is nothing to
    // report.
    uint64_t numValues = 0;
    OutputBlobPacket blobs[1] = {{7, 3, "xyz"}};
    uint64_t numBlobs = 0;
};

using ProbeAdapter = DsplibProcessor<ProbeProcessor, true>;
using RealAdapter = DsplibProcessor<Kestrion, true>;

// Create returns a raw pointer, and the unique_ptr takes ownership so that the adapter is deleted
// when the test ends, also when an ASSERT leaves it early.
template <class A>
std::unique_ptr<A> Make() {
    return std::unique_ptr<A>(A::Create());
}

// Host channels with a guard zone after the frames of the call.
struct HostBuffers {
    // Eight floats are more than the three extra frames that rounding up to a group of four can
    // add, so an overrun of that kind lands inside the guard.
    static constexpr size_t kGuard = 8;
    static constexpr float kGuardValue = 999999.0f;

    // All samples start at the guard value, so a channel that was never written is recognisable
    // too. misalignFloats shifts each pointer by 4 bytes per float; 1 to 3 move it off a 16-byte
    // boundary if the vector starts on one.
    HostBuffers(uint32_t frames, size_t misalignFloats = 0) : frames(frames) {
        for (size_t c = 0; c < 6; ++c) {
            storage[c].assign(misalignFloats + frames + kGuard, kGuardValue);
            pointers[c] = storage[c].data() + misalignFloats;
        }
        // data refers to this object's own pointer array. A copied or moved HostBuffers would
        // still refer to the old one, so tests build it in place. It also means that setting
        // pointers[0] to null later changes what the adapter sees.
        data.outputs = pointers;
        data.numOutputs = 2;
        // Storage 0 and 1 are the main outputs, 2 to 5 the auxiliary ones.
        data.auxOutputs = pointers + 2;
        data.numAuxOutputs = 4;
        data.numFrames = frames;
        data.tempo = 120.0f;
    }
    // Counts back from the end of the storage, so the misalignment needs no separate handling.
    // With 47 frames and no shift the size is 55 and indexes 47 to 54 are checked; the 48th
    // rendered frame must not show up at index 47.
    bool GuardsIntact() const {
        for (size_t c = 0; c < 6; ++c)
            for (size_t i = 0; i < kGuard; ++i)
                if (storage[c][storage[c].size() - kGuard + i] != kGuardValue)
                    return false;
        return true;
    }

    uint32_t frames;
    std::vector<float> storage[6];
    float* pointers[6] = {};
    ProcessData data{};
};

// Every frame of a call reaches the host exactly once and in order, whatever
// the frame count; chunks never exceed the block size and the tree always
// sees whole groups of four frames.
TEST(DsplibProcessor, FrameCountsAreSplitAndRoundedSafely) {
    // The cases mix exact blocks, counts that are not a multiple of 4, and pointers off the
    // 16-byte grid. At 44100 Hz the block is 44, so 45 frames have to be rendered as 48 in at
    // least two chunks.
    const struct {
        float rate;
        uint32_t frames;
        size_t misalign;
    } cases[] = {
        {48000, 48, 0},    {48000, 47, 0},   {48000, 1, 0},    {48000, 3, 0},   {48000, 96, 0},
        {48000, 100, 0},   {48000, 1000, 0}, {48000, 4801, 0}, {44100, 44, 0},  {44100, 45, 0},
        {384000, 1000, 0}, {48000, 96, 1},   {48000, 1001, 3}, {96000, 200, 2},
    };
    auto a = Make<ProbeAdapter>();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames, misalign " << c.misalign);
        // Drops the frames carried over from the previous case. Without this, the call after an
        // odd count would begin with old frames and the ramp would not start at 0.
        a->SetSampleRate(c.rate);
        const uint32_t block = uint32_t(a->GetBlockSize(c.rate));
        ProbeProcessor& probe = a->GetProcessor();
        probe.ResetRecords();
        HostBuffers host(c.frames, c.misalign);

        ASSERT_TRUE(a->Process(&host.data));
        EXPECT_FALSE(probe.contractBroken);
        EXPECT_TRUE(host.GuardsIntact());
        uint32_t rendered = 0;
        for (uint32_t k = 0; k < probe.numChunks; ++k) {
            EXPECT_LE(probe.chunkFrames[k], block);
            rendered += probe.chunkFrames[k];
        }
        // With the next check this pins the total to the smallest multiple of 4 that covers the
        // call: 47 frames render 48, and 1 frame renders 4.
        EXPECT_GE(rendered, c.frames);
        EXPECT_LT(rendered, c.frames + 4);
        // Gathered in a flag, so a broken stream gives one failure instead of one for each frame.
        bool inOrder = true;
        for (uint32_t i = 0; i < c.frames; ++i)
            inOrder = inOrder && host.pointers[0][i] == float(i) && host.pointers[1][i] == -float(i);
        EXPECT_TRUE(inOrder);
        bool auxWritten = true;
        for (uint32_t ch = 0; ch < 4; ++ch)
            for (uint32_t i = 0; i < c.frames; ++i)
                auxWritten = auxWritten && host.pointers[2 + ch][i] == float(ch + 1);
        EXPECT_TRUE(auxWritten);
    }
}

// Host calls of any size, odd ones included, give one continuous stream: the
// frames a call's last group of 4 renders past its end come first in the next
// call, and MIDI of a call served wholly from those frames waits for the next
// rendered block instead of being lost.
TEST(DsplibProcessor, OddHostCallsGiveOneContinuousStream) {
    auto a = Make<ProbeAdapter>();
    a->SetSampleRate(48000.0f);
    ProbeProcessor& probe = a->GetProcessor();
    probe.ResetRecords();
    // The first call renders 4 frames for 1 and carries 3, which serve the whole second call. The
    // 7 then render 8 and carry 1, so the call of 2 takes that one and renders 4 more. Over all
    // 413 frames the tree renders 416.
    const uint32_t sizes[] = {1, 3, 7, 2, 1, 1, 50, 5, 333, 4, 1, 2, 3};
    uint64_t position = 0;
    bool continuous = true;
    for (const uint32_t frames : sizes) {
        HostBuffers host(frames);
        ASSERT_TRUE(a->Process(&host.data));
        for (uint32_t i = 0; i < frames; ++i)
            continuous = continuous && host.pointers[0][i] == float(position + i) &&
                         host.pointers[1][i] == -float(position + i) && host.pointers[2][i] == 1.0f;
        position += frames;
        a->ClearEvents();
    }
    EXPECT_TRUE(continuous);
    EXPECT_FALSE(probe.contractBroken);
    // Both values are unsigned, so a tree that had fallen behind the host would wrap to a huge
    // difference and fail here as well.
    EXPECT_LT(probe.frameCounter - position, 4u) << "the tree runs at most one group ahead";

    // A 3-frame call (one frame carried), then a 1-frame call served from the
    // carry, with a note.
    a->SetSampleRate(48000.0f);
    // The SetSampleRate above discards the 3 frames the loop left over, so this call renders
    // exactly 4 and leaves one.
    HostBuffers three(3);
    ASSERT_TRUE(a->Process(&three.data));
    a->ClearEvents();
    // The probe's records are not reset here, so the note is checked as a difference from this
    // count.
    const uint32_t midiBefore = probe.midiSeen;
    const uint8_t noteOn[3] = {0x90, 60, 100};
    a->AddMidiEvent(noteOn);
    HostBuffers one(1);
    ASSERT_TRUE(a->Process(&one.data));
    // The queue is cleared before any block has seen the note. The adapter has to keep the note
    // across this call for the last check to hold.
    a->ClearEvents();
    EXPECT_EQ(probe.midiSeen, midiBefore) << "no block ran for the carried frame";
    HostBuffers next(8);
    ASSERT_TRUE(a->Process(&next.data));
    a->ClearEvents();
    EXPECT_EQ(probe.midiSeen, midiBefore + 1) << "the note reaches the tree once";
}

#if defined(__SSE__)
// The tree renders with denormals flushed to zero, as the render workers do,
// whatever the host's thread has set; the host gets its own setting back.
TEST(DsplibProcessor, RendersWithDenormalsFlushedAndRestoresTheHostSetting) {
    constexpr unsigned kFlushBits = engine::kFlushToZeroBit | engine::kDenormalsAreZeroBit;
    auto a = Make<ProbeAdapter>();
    a->SetSampleRate(48000.0f);
    // The test thread's own setting, kept so that it can be put back after each pass.
    const unsigned hostSetting = _mm_getcsr();
    // Starts once with both flush bits clear and once with both set, so the adapter can pass
    // neither by leaving the register alone nor by resetting it to a fixed value.
    for (const unsigned host : {hostSetting & ~kFlushBits, hostSetting | kFlushBits}) {
        HostBuffers buffers(48);
        _mm_setcsr(host);
        const bool processed = a->Process(&buffers.data);
        const unsigned after = _mm_getcsr();
        // Restored before the first assertion: a failing ASSERT returns at once and would
        // otherwise leave later tests running with the changed register.
        _mm_setcsr(hostSetting);
        ASSERT_TRUE(processed);
        EXPECT_EQ(a->GetProcessor().controlRegisterSeen & kFlushBits, kFlushBits) << std::hex << host;
        // Compares the whole register, not just the two flush bits.
        EXPECT_EQ(after, host) << std::hex << host;
    }
}
#endif

// Missing channels are never written through; the channels that exist still
// receive the output.
TEST(DsplibProcessor, MissingChannelsAreSkipped) {
    const struct {
        const char* name;
        uint32_t numOutputs;
        bool nullLeft;
        bool nullRight;
        bool nullOutputList;
        uint32_t numAux;
        bool nullAuxList;
    } cases[] = {
        {"no right channel", 1, false, false, false, 4, false}, {"no outputs", 0, false, false, false, 4, false},
        {"null left", 2, true, false, false, 4, false},         {"null right", 2, false, true, false, 4, false},
        {"null output list", 2, false, false, true, 4, false},  {"two aux", 2, false, false, false, 2, false},
        {"null aux list", 2, false, false, false, 4, true},
    };
    auto a = Make<ProbeAdapter>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 50 frames of each case render 52, which leaves 2 behind.
        a->SetSampleRate(48000.0f);  // no frames carried over from the previous case's odd call
        a->GetProcessor().ResetRecords();
        HostBuffers host(50);
        host.data.numOutputs = c.numOutputs;
        // Takes effect through host.data.outputs, which refers to this same array.
        if (c.nullLeft)
            host.pointers[0] = nullptr;
        if (c.nullRight)
            host.pointers[1] = nullptr;
        if (c.nullOutputList)
            host.data.outputs = nullptr;
        host.data.numAuxOutputs = c.numAux;
        if (c.nullAuxList)
            host.data.auxOutputs = nullptr;

        ASSERT_TRUE(a->Process(&host.data));
        // The probe must still get two aligned, non-null outputs, even when the host offers one or
        // none. The adapter therefore has to supply buffers of its own for the channels the host
        // leaves out.
        EXPECT_FALSE(a->GetProcessor().contractBroken);
        EXPECT_TRUE(host.GuardsIntact());
        const bool leftExpected = !c.nullOutputList && !c.nullLeft && c.numOutputs >= 1;
        const bool rightExpected = !c.nullOutputList && !c.nullRight && c.numOutputs >= 2;
        if (leftExpected) {
            // Index 49 is the last of the 50 frames, so its ramp value shows that the channel was
            // filled to the end.
            EXPECT_EQ(host.pointers[0][49], 49.0f);
        } else if (!c.nullLeft) {
            // Reads the storage and not the pointer, because the adapter got no usable route to
            // this channel and the samples must still hold their starting value.
            EXPECT_EQ(host.storage[0][0], HostBuffers::kGuardValue) << "left was not offered";
        }
        if (rightExpected) {
            EXPECT_EQ(host.pointers[1][49], -49.0f);
        } else if (!c.nullRight) {
            EXPECT_EQ(host.storage[1][0], HostBuffers::kGuardValue) << "right was not offered";
        }
        for (uint32_t ch = 0; ch < 4; ++ch) {
            const bool offered = !c.nullAuxList && ch < c.numAux;
            // The first sample is enough: the probe writes a constant, and a channel that was not
            // offered keeps the guard value.
            EXPECT_EQ(host.storage[2 + ch][0], offered ? float(ch + 1) : HostBuffers::kGuardValue) << "aux " << ch;
        }
    }
}

// Too few channels are skipped, but inputs or a third output are a layout the tree is not run for.
// Such a call still succeeds, with zeros in the outputs offered.
TEST(DsplibProcessor, ChannelsThatDoNotFitLeaveTheBlockSilent) {
    const struct {
        const char* name;
        uint32_t numInputs;
        uint32_t numOutputs;
    } cases[] = {{"one input", 1, 2}, {"two inputs", 2, 2}, {"three outputs", 0, 3}};
    auto a = Make<ProbeAdapter>();
    a->SetSampleRate(48000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeProcessor& probe = a->GetProcessor();
        probe.ResetRecords();
        // Armed so that a block rendered by mistake would also show up as MIDI output.
        probe.midiToSend = {{MidiEventQueue::kKindMidi, 0, {0x90, 60, 1}}};
        HostBuffers host(48);
        // The third channel starts at 0.5 and the other two at the guard value, so silence can
        // come only from the adapter writing it.
        std::vector<float> in(48, 0.5f), third(48 + HostBuffers::kGuard, 0.5f);
        const float* inputs[2] = {in.data(), in.data()};
        float* outputs[3] = {host.pointers[0], host.pointers[1], third.data()};
        host.data.inputs = inputs;
        host.data.numInputs = c.numInputs;
        host.data.outputs = outputs;
        host.data.numOutputs = c.numOutputs;
        ASSERT_TRUE(a->Process(&host.data));
        EXPECT_EQ(probe.updates, 1u) << "parameters are still read";
        EXPECT_EQ(probe.numChunks, 0u) << "nothing is rendered";
        for (uint32_t ch = 0; ch < c.numOutputs; ++ch)
            EXPECT_TRUE(test::IsSilent(outputs[ch], 48)) << "output " << ch;
        EXPECT_EQ(host.data.numMidiOut, 0u) << "the probe wrote nothing; nothing old is republished";
        // The pointer must be valid even though the count is 0.
        EXPECT_NE(host.data.midiOut, nullptr);
        a->ClearEvents();
        probe.midiToSend.clear();
    }
}

// The block is one millisecond of frames in whole numbers, so 44100 Hz gives 44. Rates below the
// range, NaN and minus infinity fall back to 44100, and 1e9 is held at 384000 with a block of 384.
// SetSampleRate returns true even when it had to correct the rate.
TEST(DsplibProcessor, SampleRateSetsTheBlockSizeOfTheTree) {
    const struct {
        float rate;
        uint32_t block;
        float initRate;
    } cases[] = {
        {std::nanf(""), 44, 44100}, {1000, 44, 44100},   {48000, 48, 48000},
        {96000, 96, 96000},         {1e9f, 384, 384000}, {-std::numeric_limits<float>::infinity(), 44, 44100},
    };
    auto a = Make<ProbeAdapter>();
    for (const auto& c : cases) {
        EXPECT_TRUE(a->SetSampleRate(c.rate));
        EXPECT_EQ(a->GetProcessor().initBlock, c.block) << "rate " << c.rate;
        EXPECT_EQ(a->GetProcessor().initRate, c.initRate) << "rate " << c.rate;
    }
}

// MIDI input reaches the tree once per call (the first chunk), stays queued
// until ClearEvents, and a full queue drops further events.
TEST(DsplibProcessor, MidiInputQueue) {
    auto a = Make<ProbeAdapter>();
    a->SetSampleRate(48000.0f);
    ProbeProcessor& probe = a->GetProcessor();
    const uint8_t noteOn[3] = {0x90, 60, 100};

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(a->AddMidiEvent(noteOn));
    // 247 frames need five blocks of 48 and one of 8. If each chunk saw the three events the count
    // would be 18.
    HostBuffers longCall(48 * 5 + 7);
    a->Process(&longCall.data);
    EXPECT_EQ(probe.midiSeen, 3u) << "only the first chunk sees the events";

    probe.ResetRecords();
    HostBuffers block(48);
    a->Process(&block.data);
    EXPECT_EQ(probe.midiSeen, 3u) << "Process does not empty the queue";

    a->ClearEvents();
    // The queue holds 256 events. AddMidiEvent returns true for the 257th too, so the caller
    // cannot learn of the drop from the result.
    for (int i = 0; i < 257; ++i)
        EXPECT_TRUE(a->AddMidiEvent(noteOn));
    probe.ResetRecords();
    a->Process(&block.data);
    EXPECT_EQ(probe.midiSeen, 256u) << "the 257th event is dropped";

    a->ClearEvents();
    probe.ResetRecords();
    a->Process(&block.data);
    EXPECT_EQ(probe.midiSeen, 0u);
}

TEST(DsplibProcessor, MidiOutputPublishesMessagesOnly) {
    auto a = Make<ProbeAdapter>();
    a->SetSampleRate(48000.0f);
    ProbeProcessor& probe = a->GetProcessor();
    // The second note byte, 60, 61 or 62, tells the entries apart. Only entries of kind kKindMidi
    // may be published, so the two in the middle have to disappear.
    probe.midiToSend = {
        {MidiEventQueue::kKindMidi, 0, {0x90, 60, 100}},
        {MidiEventQueue::kKindMidi2, 0, {0x90, 61, 100}},
        {0, 0, {0x90, 62, 100}},
        {MidiEventQueue::kKindMidi, 0, {0x80, 60, 0}},
    };
    HostBuffers host(48);
    ASSERT_TRUE(a->Process(&host.data));
    ASSERT_EQ(host.data.numMidiOut, 2u);
    const OutputMidiEvent* out = host.data.midiOut;
    EXPECT_EQ(out[0].data[1], 60);
    // The note-off was fourth in the tree's queue and must be second here, so the published list
    // is packed without gaps and keeps its order.
    EXPECT_EQ(out[1].data[0], 0x80);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].size, 3u);
        for (uint8_t b : out[i].reserved)
            EXPECT_EQ(b, 0);
    }
    // The output queue fills up over calls until ClearEvents; at most 256 are
    // published.
    for (int i = 0; i < 200; ++i)
        a->Process(&host.data);
    EXPECT_LE(host.data.numMidiOut, 256u);
    EXPECT_GT(host.data.numMidiOut, 2u);
    a->ClearEvents();
    probe.midiToSend.clear();
    a->Process(&host.data);
    EXPECT_EQ(host.data.numMidiOut, 0u);
}

TEST(DsplibProcessor, TransportReachesEveryChunk) {
    auto a = Make<ProbeAdapter>();
    a->SetSampleRate(48000.0f);
    ProbeProcessor& probe = a->GetProcessor();
    HostBuffers host(48 * 3);
    host.data.tempo = 120.0f;  // 2 beats per second
    host.data.songPosition = 8.0f;
    host.data.processMode = ProcessData::kProcessModeOffline;
    ASSERT_TRUE(a->Process(&host.data));
    ASSERT_EQ(probe.numChunks, 3u);
    // 48 frames at 48000 Hz last 1 ms, or 0.002 beats at 2 beats per second, so the chunks start
    // at beats 8, 8.002 and 8.004.
    const float beatsPerChunk = 48.0f / 48000.0f * 2.0f;
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_NEAR(probe.chunkSongPosition[k], 8.0f + float(k) * beatsPerChunk, 1e-5f);
    EXPECT_EQ(probe.offlineSeen, 1);

    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // An unusable tempo is replaced by 120. For the position the test asks only that each chunk
    // gets a finite value.
    for (float bad : {nan, inf, -inf}) {
        probe.ResetRecords();
        host.data.tempo = bad;
        host.data.songPosition = bad;
        host.data.processMode = 0;
        ASSERT_TRUE(a->Process(&host.data));
        EXPECT_EQ(probe.tempoSeen, 120.0f);
        for (uint32_t k = 0; k < probe.numChunks; ++k)
            EXPECT_TRUE(std::isfinite(probe.chunkSongPosition[k]));
        EXPECT_EQ(probe.offlineSeen, 0);
    }
}

// Late in a song a long host call is split into many chunks; each chunk's
// position is the host's position plus the frames before it, rounded to float
// once, so the positions neither drift through the call nor step back at the
// start of the next one (where the tempo-synced clocks would cross a grid line
// twice). A call after an odd one starts with the frames carried over.
TEST(DsplibProcessor, ChunkSongPositionsAreMeasuredFromTheCallStart) {
    // The positions are chosen so that float rounding matters. At 60 BPM and 48000 Hz a frame is
    // about 0.000021 beats, while neighbouring floats just below 512 lie about 0.000031 apart, so
    // adding up rounded chunk lengths would drift.
    const struct {
        float rate;
        float tempo;
        float position;
        uint32_t frames;
        uint32_t framesBefore;  // an earlier call of this size, 0 for none
    } cases[] = {
        {48000, 60, 128.0f, 512, 0},    {48000, 60, 500.0f, 2048, 0},   {44100, 120, 500.0f, 1024, 0},
        {44100, 120, 1000.5f, 1001, 0}, {96000, 140, 3000.0f, 4096, 0}, {48000, 120, 1000.0f, 4096, 47},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.tempo << " BPM, beat " << c.position << ", "
                                        << c.frames << " frames");
        auto a = Make<ProbeAdapter>();
        a->SetSampleRate(c.rate);
        ProbeProcessor& probe = a->GetProcessor();
        uint32_t carried = 0;
        if (c.framesBefore > 0) {
            HostBuffers before(c.framesBefore);
            ASSERT_TRUE(a->Process(&before.data));
            // The frames that the earlier call rendered beyond its end: 47 leaves (4 - 3) % 4 = 1.
            // The outer remainder turns the 4 that a multiple of four would give into 0.
            carried = (4 - c.framesBefore % 4) % 4;
        }
        // Comes after the earlier call so that only the chunks of the measured call are recorded.
        // The carried frame stays in the adapter.
        probe.ResetRecords();
        HostBuffers host(c.frames);
        host.data.tempo = c.tempo;
        host.data.songPosition = c.position;
        host.data.isPlaying = true;
        ASSERT_TRUE(a->Process(&host.data));
        ASSERT_GT(probe.numChunks, 8u);
        // The record stops growing at kMaxChunks, so reaching it would mean that chunks may have
        // gone unchecked.
        ASSERT_LT(probe.numChunks, ProbeProcessor::kMaxChunks);
        const double beatsPerFrame = double(c.tempo) / (60.0 * double(c.rate));
        // The carried frames fill the start of this call, so the first chunk rendered now belongs
        // that many frames after the host's position.
        uint32_t offset = carried;
        for (uint32_t k = 0; k < probe.numChunks; ++k) {
            const double exact = double(c.position) + beatsPerFrame * offset;
            // Compared exactly: the sum is formed in double and rounded to float a single time.
            // Rounding an intermediate result in the adapter can already fail this.
            EXPECT_EQ(probe.chunkSongPosition[k], float(exact))
                << "chunk " << k << ": " << (double(probe.chunkSongPosition[k]) - exact) / beatsPerFrame
                << " frames off";
            offset += probe.chunkFrames[k];
        }
    }
}

TEST(DsplibProcessor, ParameterInfoNameLimits) {
    struct RecordingCallback final : HostCallback {
        // Copies the text, so the test does not depend on the message buffer after the call.
        void Log(const char* t, int32_t l) override {
            text = t;
            level = l;
            ++calls;
        }
        std::string text;
        int32_t level = -1;
        int calls = 0;
    };
    // The name field has room for 256 bytes with the terminating zero, so 255 characters is the
    // longest name that fits.
    const struct {
        size_t length;
        bool ok;
    } cases[] = {{1, true}, {255, true}, {256, false}, {300, false}};
    auto a = Make<ProbeAdapter>();
    // Declared after the adapter and so destroyed before it. The Init(nullptr) further down
    // detaches it from the adapter before that happens.
    RecordingCallback log;
    a->Init(&log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        a->GetProcessor().longNameLength = c.length;
        log.calls = 0;
        ParamInfo info{};
        EXPECT_EQ(a->GetParameterInfo(ProbeProcessor::kLongNameId, &info), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::strlen(info.name), c.length);
            EXPECT_EQ(log.calls, 0);
            continue;
        }
        // Text and level mean something only if a message arrived, so the test stops here without
        // one.
        ASSERT_EQ(log.calls, 1);
        EXPECT_EQ(log.level, 2);
        // The reported length includes the terminating zero, so a name of 256 characters is logged
        // as 257. The name itself is cut to 255 characters.
        EXPECT_EQ(log.text, "Param name too long: (" + std::to_string(c.length + 1) +
                                " chars instead of 256) : " + std::string(255, 'x'));
    }
    a->Init(nullptr);
    ParamInfo info{};
    // The name is still 300 characters long from the last case, so the call fails for the same
    // reason but has nobody to tell.
    EXPECT_FALSE(a->GetParameterInfo(ProbeProcessor::kLongNameId, &info)) << "no callback: dropped quietly";
    EXPECT_FALSE(a->GetParameterInfo(4, &info)) << "a parameter without a name";
}

TEST(DsplibProcessor, ParameterBlobsAndInfoOfByteValues) {
    auto a = Make<ProbeAdapter>();
    char buffer[8] = {};
    const struct {
        uint32_t capacity;
        bool ok;
    } cases[] = {{4, false}, {5, true}, {8, true}};
    for (const auto& c : cases) {
        // Goes in as the capacity and comes back as the size needed, so it has to be set again
        // before each call.
        uint32_t size = c.capacity;
        // The blob carries no terminating zero; the cleared buffer supplies it for the string
        // comparison. It also shows that a refused call wrote nothing visible.
        std::memset(buffer, 0, sizeof(buffer));
        EXPECT_EQ(a->GetParameterBlob(ProbeProcessor::kBlobId, buffer, &size), c.ok) << c.capacity;
        EXPECT_EQ(size, 5u) << "the size needed is reported either way";
        EXPECT_EQ(std::string(buffer), c.ok ? "abcde" : "");
    }
    uint32_t size = 8;
    EXPECT_FALSE(a->GetParameterBlob(0, buffer, &size)) << "no bytes";
    EXPECT_EQ(size, 0u);

    ParamInfo info{};
    ASSERT_TRUE(a->GetParameterInfo(ProbeProcessor::kBlobId, &info));
    EXPECT_EQ(info.kind, 0);
    EXPECT_EQ(info.blobSize, 5u);
}

TEST(DsplibProcessor, FeedbackListsAreHandedOutOnce) {
    auto a = Make<ProbeAdapter>();
    ProbeProcessor& probe = a->GetProcessor();
    // Arms the probe's lists directly; its take methods set these counts back to 0.
    probe.numValues = 2;
    probe.numBlobs = 1;
    void* data = nullptr;
    int32_t count = 0;

    ASSERT_TRUE(a->GetOutputPackets(&data, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(static_cast<OutputValuePacket*>(data)[1].id, 2u);
    // An empty list returns false and also clears the pointer, so the host is not left with the
    // old one.
    EXPECT_FALSE(a->GetOutputPackets(&data, &count));
    EXPECT_EQ(data, nullptr);

    // This is the adapter's own id. Writing it, even with 0, makes the adapter queue a blob packet
    // of its own under id 20205.
    a->SetParameter(20204, 0.0f);
    ASSERT_TRUE(a->GetOutputBlobs(&data, &count));
    EXPECT_EQ(static_cast<OutputBlobPacket*>(data)->id, 20205u) << "the tooltip first";
    // One call hands out one list, so a host has to repeat the call until it returns false to get
    // everything.
    ASSERT_TRUE(a->GetOutputBlobs(&data, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(static_cast<OutputBlobPacket*>(data)->id, 7u) << "then the processor's list";
    EXPECT_FALSE(a->GetOutputBlobs(&data, &count));
    EXPECT_FALSE(a->GetOutputExtras(&data, &count));
}

TEST(DsplibProcessor, ParametersRouteByIdRange) {
    auto a = Make<ProbeAdapter>();
    ProbeProcessor& probe = a->GetProcessor();
    // 20203 is the last id below kNumParameters.
    EXPECT_TRUE(a->SetParameter(20203, 0.75f));
    EXPECT_EQ(probe.lastSetId, 20203u);
    EXPECT_EQ(probe.lastSetValue, 0.75f);
    // Cleared so that a write passed on by mistake would leave a trace.
    probe.lastSetId = 0;
    EXPECT_TRUE(a->SetParameter(20204, 1.0f));
    // 20205 names the tooltip packets going out, but it cannot be written.
    EXPECT_FALSE(a->SetParameter(20205, 1.0f));
    EXPECT_EQ(probe.lastSetId, 0u) << "adapter ids never reach the processor";

    float v = 0;
    EXPECT_FALSE(a->GetParameter(3, &v)) << "-1 means no value";
    EXPECT_TRUE(a->GetParameter(2, &v));
    EXPECT_EQ(v, 0.5f);

    probe.loading = true;
    EXPECT_TRUE(a->IsBusy());
    // No block has run on this adapter, so the idle work does the draining itself.
    a->DoIdleWork();
    EXPECT_EQ(probe.drains, 1u);
}

// Panic and PresetLoading reset the real processor: hard for a panic of at
// least 0.5, soft when a preset load ends.
TEST(Kestrion, PanicAndPresetLoadingReset) {
    // Driven without the adapter, because the test needs to see the pending flags between a write
    // and the next block.
    auto k = std::make_unique<Kestrion>();
    k->Init(48, 48000.0f);
    // Each use also checks that the block consumed both flags. A failing ASSERT leaves only the
    // lambda, and the test body carries on after it.
    const auto runBlock = [&k] {
        float l[48], r[48];
        float* outs[2] = {l, r};
        dsp::ProcessContext c;
        c.outputs = outs;
        c.numOutputs = 2;
        c.numFrames = 48;
        ASSERT_TRUE(k->RunBlock(c));
        ASSERT_EQ(k->resetPending, 0);
        ASSERT_EQ(k->refreshAllParameters, 0);
    };
    // Brings both flags to 0 first, so that what follows can be put down to the parameter writes.
    runBlock();
    k->SetParameter(Kestrion::kPanicId, 0.4f);
    EXPECT_EQ(k->resetPending, 0) << "0.4 only stores the value";
    k->SetParameter(Kestrion::kPanicId, 0.5f);
    EXPECT_EQ(k->resetPending, 1);
    EXPECT_EQ(k->refreshAllParameters, 1) << "a panic resets hard";

    runBlock();
    k->SetParameter(Kestrion::kPresetLoadingId, 1.0f);
    EXPECT_TRUE(k->IsPresetLoading());
    EXPECT_FALSE(k->IsPresetLoaded());
    EXPECT_EQ(k->resetPending, 0);
    // The step from 1 to 0 is what ends the load; the 1 before it set no reset pending.
    k->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
    EXPECT_FALSE(k->IsPresetLoading());
    EXPECT_TRUE(k->IsPresetLoaded());
    EXPECT_EQ(k->resetPending, 1);
    // refreshAllParameters is what separates the two kinds of reset: 1 after a panic, still 0
    // here.
    EXPECT_EQ(k->refreshAllParameters, 0) << "the end of a preset load resets softly";
    // The first id past the end gives -1, the same answer that the adapter reads as no value.
    EXPECT_EQ(k->GetParameter(Kestrion::kNumParameters), -1.0f);
}

// The real adapter and processor: silent, finite, and allocation-free on the
// block path for every frame count and layout the host may send.
TEST(DsplibProcessor, RealProcessorBlockPathIsSilentAndAllocatesNothing) {
    // The last case has no frames at all: the call must still succeed and leave the guards alone.
    const struct {
        uint32_t frames;
        size_t misalign;
    } cases[] = {{48, 0}, {47, 0}, {1, 0}, {1000, 0}, {96, 1}, {0, 0}};
    auto a = Make<RealAdapter>();
    a->Init(nullptr);
    a->SetSampleRate(48000.0f);
    const uint8_t noteOn[3] = {0x90, 60, 100};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        HostBuffers host(c.frames, c.misalign);
        // An unusable tempo, so the check for finite output also covers what the tree does with
        // its replacement.
        host.data.tempo = std::nanf("");
        // Started after HostBuffers, whose vectors allocate. The counted part is one full host
        // cycle: event, block, clear and idle work.
        test::ScopedAllocationCounter counter;
        a->AddMidiEvent(noteOn);
        const bool ok = a->Process(&host.data);
        a->ClearEvents();
        a->DoIdleWork();
        // Stopped before the other checks, so allocations made by the test framework there cannot
        // be counted.
        EXPECT_EQ(counter.Stop(), 0u);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(host.GuardsIntact());
        // Covers the two main and four auxiliary channels. They start at the guard value, so
        // silence shows that they were written.
        for (size_t ch = 0; ch < 6; ++ch) {
            EXPECT_TRUE(test::AllFinite(host.pointers[ch], c.frames));
            EXPECT_TRUE(test::IsSilent(host.pointers[ch], c.frames));
        }
    }
}

// Before the first block after Init (and after Terminate) no block can run
// and a write applies at once; after it a write waits for the next block,
// reads back as written (clamped as the tree stores it, NaN refused) and
// reaches the processor at that block's start.
TEST(DsplibProcessorThreads, WritesApplyAtOnceUntilTheFirstBlockThenAtTheNextBlock) {
    auto a = Make<ProbeAdapter>();
    ProbeProcessor& probe = a->GetProcessor();
    a->SetSampleRate(48000.0f);
    HostBuffers host(48);
    EXPECT_TRUE(a->SetParameter(7, 0.25f));
    EXPECT_EQ(probe.lastSetId, 7u) << "no block has run: at once";

    a->Process(&host.data);
    // Outside the range on purpose: the reading below must give the clamped 1.0 although the
    // processor has not received the write yet.
    EXPECT_TRUE(a->SetParameter(9, 1.5f));
    EXPECT_EQ(probe.lastSetId, 7u) << "a block has run: at the next one";
    float v = 0.0f;
    EXPECT_TRUE(a->GetParameter(9, &v));
    EXPECT_EQ(v, 1.0f);
    // The write reports success even though the value is refused, so the reading afterwards is the
    // real check.
    EXPECT_TRUE(a->SetParameter(9, std::nanf("")));
    EXPECT_TRUE(a->GetParameter(9, &v));
    EXPECT_EQ(v, 1.0f) << "NaN changes nothing";
    a->Process(&host.data);
    EXPECT_EQ(probe.lastSetId, 9u);
    EXPECT_EQ(probe.lastSetValue, 1.0f);

    a->SetSampleRate(48000.0f);
    // The values used in this test differ from the 0.5 the probe reports, since a write equal to
    // that would not be passed on.
    a->SetParameter(11, 0.75f);
    EXPECT_EQ(probe.lastSetId, 11u) << "after Init: at once again";
    // Runs a block so that writes would wait again. Otherwise the next check could not show that
    // Terminate made the difference.
    a->Process(&host.data);
    a->Terminate();
    a->SetParameter(12, 0.75f);
    EXPECT_EQ(probe.lastSetId, 12u) << "after Terminate: at once";
    // The probe holds 0.5 everywhere: writing it back changes nothing and
    // does not reach the processor.
    a->SetParameter(13, 0.5f);
    EXPECT_EQ(probe.lastSetId, 12u) << "a value the id holds already";
}

// The idle work drains while no block has run, and leaves the drain to the
// blocks while they run.
TEST(DsplibProcessorThreads, IdleWorkDrainsOnlyWhileBlocksHaveStopped) {
    auto a = Make<ProbeAdapter>();
    ProbeProcessor& probe = a->GetProcessor();
    a->SetSampleRate(48000.0f);
    a->DoIdleWork();
    EXPECT_EQ(probe.drains, 1u);
    HostBuffers host(48);
    a->Process(&host.data);
    a->DoIdleWork();
    // The count stays at 1 after both the block and the idle work, so neither of them called
    // DrainCommands on the probe.
    EXPECT_EQ(probe.drains, 1u) << "blocks run";
    a->Terminate();
    a->DoIdleWork();
    EXPECT_EQ(probe.drains, 2u) << "no block runs after Terminate";
}

// "Panic" 1 then 0 between two blocks still resets once, at the start of the
// next block (the held voice ends); "PresetLoading" 0 then 1 still ends the
// load that ran (soft reset, sustain and mod wheel reported) before the next
// one starts.
TEST(DsplibProcessorThreads, EventParameterPairsBetweenBlocksStillApply) {
    using P = ProcessorParams;
    auto a = Make<RealAdapter>();
    a->Init(nullptr);
    a->SetSampleRate(48000.0f);
    // Written before the first block, so it applies at once and is in force when the note arrives.
    a->SetParameter(Kestrion::kFirstProcessorParameterId + P::kPolyphony, 1.0f);  // sixteen voices
    HostBuffers host(48);
    const uint8_t on[3] = {0x90, 60, 100};
    a->AddMidiEvent(on);
    a->Process(&host.data);
    a->ClearEvents();
    Kestrion& k = a->GetProcessor();
    ASSERT_EQ(k.GetActiveVoices().Size(), 1u);

    // Keeping only the latest value per id would leave just the 0 and lose the panic, so the
    // adapter has to carry both writes to the block in order.
    a->SetParameter(Kestrion::kPanicId, 1.0f);
    a->SetParameter(Kestrion::kPanicId, 0.0f);
    EXPECT_EQ(k.GetActiveVoices().Size(), 1u) << "nothing happens before the block";
    a->Process(&host.data);
    // No note-off was sent, so only the panic can have ended the voice.
    EXPECT_EQ(k.GetActiveVoices().Size(), 0u);
    EXPECT_EQ(k.GetParameter(Kestrion::kPanicId), 0.0f);

    void* packets = nullptr;
    int32_t count = 0;
    // Takes away whatever the earlier blocks reported, so that the two packets counted below come
    // from the end of the load. The result is ignored because the list may be empty.
    a->GetOutputPackets(&packets, &count);
    a->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
    a->SetParameter(Kestrion::kPresetLoadingId, 1.0f);
    a->Process(&host.data);
    // Both states hold at once: the 0 completed one load and the 1 after it began another.
    EXPECT_TRUE(k.IsPresetLoaded());
    EXPECT_TRUE(k.IsPresetLoading());
    ASSERT_TRUE(a->GetOutputPackets(&packets, &count));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(static_cast<OutputValuePacket*>(packets)[0].id,
              Kestrion::kFirstProcessorParameterId + P::kCtrlSustainOnOff);
    EXPECT_EQ(static_cast<OutputValuePacket*>(packets)[1].id, Kestrion::kFirstProcessorParameterId + P::kCtrlModWheel);
}

// Every id reads back through the adapter what the processor holds, right
// after construction and after Init (the values in force are read through
// each id's record, found once).
TEST(DsplibProcessorThreads, EveryIdReadsTheProcessorsValue) {
    auto a = Make<RealAdapter>();
    Kestrion& k = a->GetProcessor();
    for (const bool initialised : {false, true}) {
        if (initialised)
            a->SetSampleRate(44100.0f);
        // Counted and checked once per pass, since a fault could otherwise print thousands of
        // failures.
        uint32_t mismatches = 0;
        for (uint32_t id = 0; id < Kestrion::kNumParameters; ++id) {
            // A starting value that shows whether the adapter wrote anything: an id left alone
            // counts as a mismatch unless the processor itself returns -2.
            float v = -2.0f;
            a->GetParameter(id, &v);
            const float expected = k.GetParameter(id);
            // NaN is not equal to itself, so NaN on both sides has to be accepted separately.
            if (!(v == expected || (std::isnan(v) && std::isnan(expected))))
                ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u) << (initialised ? "after Init" : "after construction");
    }
}

}  // namespace
