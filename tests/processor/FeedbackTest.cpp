// Editor feedback of the processor: when it is produced, the frame encoding,
// the three rotating frame buffers, assigned sources and destinations, the
// last voice's packets, the sequencer's step packets, the destination display
// values, and the grains and harmonics records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "processor/Kestrion.h"
#include "synth/extra/HarmonicOsc.h"
#include "tests/samples/SampleTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using P = ProcessorParams;
namespace fb = Quillon::Processor::feedback;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr float kAuxMark = 0.75f;  // what the host leaves in its auxiliary outputs

// A processor run block by block over two outputs and four auxiliary outputs,
// with the editor shown and a preset loaded unless a test says otherwise.
struct FeedbackRig {
    explicit FeedbackRig(bool loadPreset = true) : k(std::make_unique<Kestrion>()) {
        storage.assign(6 * size_t(kBlock), 0.0f);
        for (uint32_t c = 0; c < 2; ++c)
            outs[c] = storage.data() + c * kBlock;
        for (uint32_t c = 0; c < 4; ++c)
            aux[c] = storage.data() + (2 + c) * kBlock;
        context.outputs = outs;
        context.numOutputs = 2;
        context.auxOutputs = aux;
        context.numAuxOutputs = 4;
        context.numFrames = kBlock;
        midi.Clear();
        context.midiIn = &midi;
        context.midiOut = &midiOut;
        k->Init(kBlock, kRate);
        Set(P::kGuiVisible, 1.0f);
        if (loadPreset) {
            Set(P::kPresetLoading, 1.0f);
            Set(P::kPresetLoading, 0.0f);
            k->TakeValuePackets();  // the preset end's own reports
        }
    }
    void Set(uint32_t index, float v) { k->SetParameter(Kestrion::kFirstProcessorParameterId + index, v); }

    // Runs blocks, collecting what the editor would fetch after each.
    void Run(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t c = 0; c < 4; ++c)
                std::fill(aux[c], aux[c] + kBlock, kAuxMark);
            ASSERT_TRUE(k->RunBlock(context));
            midiOut.Clear();
            const auto v = k->TakeValuePackets();
            values.insert(values.end(), v.data, v.data + v.count);
            const auto bl = k->TakeBlobPackets();
            blobs.insert(blobs.end(), bl.data, bl.data + bl.count);
        }
    }
    std::vector<OutputBlobPacket> BlobsWithId(uint32_t id) const {
        std::vector<OutputBlobPacket> out;
        for (const auto& b : blobs)
            if (b.id == id)
                out.push_back(b);
        return out;
    }
    bool HasValue(uint32_t id) const {
        for (const auto& v : values)
            if (v.id == id)
                return true;
        return false;
    }
    void Clear() {
        values.clear();
        blobs.clear();
    }

    std::unique_ptr<Kestrion> k;
    dsp::AlignedFloatVector storage;
    float* outs[2] = {};
    float* aux[4] = {};
    MidiEventQueue midi;
    MidiEventQueue midiOut;
    dsp::ProcessContext context;
    std::vector<OutputValuePacket> values;
    std::vector<OutputBlobPacket> blobs;
};

// Sources map -1..1 onto 0..255 through trunc(127.5 x + 127.5), destinations
// 0..1 through trunc(255 x); out-of-range values are clamped and NaN counts as
// 0, so no float-to-byte conversion is ever undefined.
TEST(FeedbackEncoding, SourceAndDestinationBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        uint8_t source;
        uint8_t destination;
    } cases[] = {
        {-1.0f, 0, 0},  {0.0f, 127, 0},   {1.0f, 255, 255}, {nan, 127, 0},   {0.5f, 191, 127},
        {-0.5f, 63, 0}, {2.0f, 255, 255}, {-3.0f, 0, 0},    {inf, 255, 255}, {-inf, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fb::EncodeSourceSample(c.value), c.source) << c.value;
        EXPECT_EQ(fb::EncodeDestinationSample(c.value), c.destination) << c.value;
    }
}

// Frames, visualisers, blobs and last-voice packets need the editor shown, a
// preset loaded once, none loading and an online block; the sequencer's step
// packets need only that no preset loads. With the feedback on, the
// auxiliary outputs are written (cleared while no synth voice shows
// harmonics); with it off they stay as the host left them.
TEST(FeedbackGating, FlagsDecideWhatIsPublished) {
    const struct {
        const char* state;
        bool gui;
        bool presetLoaded;
        bool presetLoading;
        int32_t offline;
        bool feedback;
    } cases[] = {
        {"all set", true, true, false, 0, true},
        {"editor hidden", false, true, false, 0, false},
        {"no preset loaded yet", true, false, false, 0, false},
        {"preset loading", true, true, true, 0, false},
        {"offline block", true, true, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        FeedbackRig rig(c.presetLoaded);
        rig.Set(P::kGuiVisible, c.gui ? 1.0f : 0.0f);
        if (c.presetLoading)
            rig.Set(P::kPresetLoading, 1.0f);
        rig.context.offline = c.offline;
        rig.k->GetSequencerStepChanges()[0] = 1;
        rig.Run(fb::kBlocksPerFrame);

        EXPECT_EQ(rig.BlobsWithId(fb::kBigChunkId).size(), c.feedback ? 1u : 0u);
        EXPECT_EQ(rig.BlobsWithId(fb::kVisualizersId).size(), c.feedback ? 1u : 0u);
        EXPECT_EQ(rig.BlobsWithId(fb::kGrainsId).size(), c.feedback ? 1u : 0u);
        EXPECT_EQ(rig.BlobsWithId(fb::kHarmonicsId + 1).size(), c.feedback ? 1u : 0u);
        EXPECT_EQ(rig.HasValue(924), c.feedback) << "last-voice packets";
        EXPECT_EQ(rig.HasValue(fb::kSequencerStatusIds[0]), !c.presetLoading) << "sequencer steps";
        EXPECT_EQ(rig.aux[3][kBlock - 1], c.feedback ? 0.0f : kAuxMark);
    }
}

// Eight samples per frame, one every fourth block: sources at 8i + k,
// destinations at 200 + 8d + k; the visualisers hold the display values of
// their destinations.
TEST(FeedbackFrames, LayoutOfSourcesDestinationsAndVisualisers) {
    FeedbackRig rig;
    Modulations& m = rig.k->GetModulations();
    rig.k->SetParameter(16724, 1.0f);  // destination 0
    rig.k->SetParameter(16723, 0.5f);  // destination 2
    m.SetVoiceSourceValue(m.GetLastStartedVoice(), 3, -1.0f);
    m.SetVoiceSourceValue(m.GetLastStartedVoice(), 4, 1.0f);
    rig.Run(fb::kBlocksPerFrame);
    const auto chunks = rig.BlobsWithId(fb::kBigChunkId);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size, fb::kFrameBytes);
    const auto* bytes = static_cast<const uint8_t*>(chunks[0].data);
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(bytes[8 * 3 + k], 0) << "source 3 at -1";
        EXPECT_EQ(bytes[8 * 4 + k], 255) << "source 4 at 1";
        EXPECT_EQ(bytes[8 * 0 + k], 127) << "source 0 at 0";
        EXPECT_EQ(bytes[200 + 8 * 0 + k], 255) << "destination 0 at 1";
        EXPECT_EQ(bytes[200 + 8 * 2 + k], 127) << "destination 2 at 0.5";
        EXPECT_EQ(bytes[200 + 8 * 1 + k], 0) << "destination 1 at 0";
    }
    const auto visualisers = rig.BlobsWithId(fb::kVisualizersId);
    ASSERT_EQ(visualisers.size(), 1u);
    ASSERT_EQ(visualisers[0].size, 136u);
    const auto* v = static_cast<const float*>(visualisers[0].data);
    for (uint32_t j = 0; j < fb::kNumVisualiserValues; ++j)
        EXPECT_EQ(v[j], rig.k->GetDestinationFeedbackValue(fb::kVisualiserDestinations[j])) << j;
}

// A published frame buffer stays intact while the next two fill; the fourth
// frame reuses the first buffer.
TEST(FeedbackFrames, PublishedBufferStaysIntactWhileTheNextTwoFill) {
    FeedbackRig rig;
    rig.k->SetParameter(16724, 1.0f);
    rig.Run(fb::kBlocksPerFrame);
    ASSERT_EQ(rig.BlobsWithId(fb::kBigChunkId).size(), 1u);
    const OutputBlobPacket first = rig.BlobsWithId(fb::kBigChunkId)[0];
    const OutputBlobPacket firstVisualisers = rig.BlobsWithId(fb::kVisualizersId)[0];
    const auto* firstBytes = static_cast<const uint8_t*>(first.data);
    const std::vector<uint8_t> copy(firstBytes, firstBytes + fb::kFrameBytes);
    ASSERT_EQ(copy[200], 255);

    rig.k->SetParameter(16724, 0.0f);
    rig.Run(2 * fb::kBlocksPerFrame);
    const auto chunks = rig.BlobsWithId(fb::kBigChunkId);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_NE(chunks[1].data, first.data);
    EXPECT_NE(chunks[2].data, first.data);
    EXPECT_NE(chunks[2].data, chunks[1].data);
    EXPECT_EQ(static_cast<const uint8_t*>(chunks[2].data)[200], 0) << "the new value reached the later frames";
    EXPECT_EQ(std::vector<uint8_t>(firstBytes, firstBytes + fb::kFrameBytes), copy) << "first frame untouched";

    rig.Run(1);
    EXPECT_EQ(firstBytes[200], 0) << "the fourth frame fills the first buffer again";
    rig.Run(fb::kBlocksPerFrame - 1);
    EXPECT_EQ(rig.BlobsWithId(fb::kBigChunkId).back().data, first.data);
    EXPECT_EQ(rig.BlobsWithId(fb::kVisualizersId).back().data, firstVisualisers.data);
}

// A preset loading at the 32nd block: the buffers still rotate, nothing is
// published.
TEST(FeedbackFrames, RotateWithoutPublishingWhileAPresetLoads) {
    FeedbackRig rig;
    rig.Run(fb::kBlocksPerFrame - 1);
    EXPECT_EQ(rig.k->GetEditorFeedbackState().frameBuffer, 0u);
    rig.Set(P::kPresetLoading, 1.0f);
    // The block's own flag is off now; the publishing step is reached only
    // through the feedback collection, which rereads the flag.
    rig.k->CollectEditorFeedback(rig.context);
    EXPECT_EQ(rig.k->GetEditorFeedbackState().frameBuffer, 1u);
    EXPECT_EQ(rig.k->GetEditorFeedbackState().frameCounter, 0u);
    EXPECT_EQ(rig.k->TakeBlobPackets().count, 0u);
    EXPECT_EQ(rig.k->TakeValuePackets().count, 0u);
}

// "AssignedSources" (255 per source that modulates anything) and
// "AssignedDestinations" (1 per modulated destination) go out when they
// change, at the frame publication, and not again while they stay the same.
TEST(FeedbackAssigned, SourcesAndDestinationsPublishedOnChange) {
    FeedbackRig rig;
    rig.Run(fb::kBlocksPerFrame);
    EXPECT_TRUE(rig.BlobsWithId(fb::kAssignedSourcesId).empty()) << "nothing assigned, nothing changed";

    // Matrix parameters by their flat ids, as the host sets them.
    const auto matrix = [&](uint32_t i, float value) {
        rig.k->SetParameter(rig.k->FirstChildId(Kestrion::kModulations) + Modulations::kFirstMatrixId + i, value);
    };
    const uint32_t d = 5, s = 3;
    matrix(30 * d + s, 0.7f);                                // amount
    matrix(Modulations::kMatrixEntries + 30 * d + s, 1.0f);  // activation
    matrix(Modulations::kMatrixEntries + 30 * 9 + 6, 1.0f);  // active, amount 0
    rig.Clear();
    rig.Run(fb::kBlocksPerFrame);
    const auto sources = rig.BlobsWithId(fb::kAssignedSourcesId);
    const auto destinations = rig.BlobsWithId(fb::kAssignedDestinationsId);
    ASSERT_EQ(sources.size(), 1u);
    ASSERT_EQ(destinations.size(), 1u);
    ASSERT_EQ(sources[0].size, 25u);
    ASSERT_EQ(destinations[0].size, 172u);
    for (uint32_t i = 0; i < 25; ++i)
        EXPECT_EQ(static_cast<const uint8_t*>(sources[0].data)[i], i == s ? 255 : 0) << i;
    for (uint32_t i = 0; i < 172; ++i)
        EXPECT_EQ(static_cast<const uint8_t*>(destinations[0].data)[i], i == d ? 1 : 0) << i;

    rig.Clear();
    rig.Run(fb::kBlocksPerFrame);
    EXPECT_TRUE(rig.BlobsWithId(fb::kAssignedSourcesId).empty()) << "unchanged";
    EXPECT_TRUE(rig.BlobsWithId(fb::kAssignedDestinationsId).empty());

    matrix(Modulations::kMatrixEntries + 30 * d + s, 0.0f);
    rig.Clear();
    rig.Run(fb::kBlocksPerFrame);
    ASSERT_EQ(rig.BlobsWithId(fb::kAssignedSourcesId).size(), 1u);
    EXPECT_EQ(static_cast<const uint8_t*>(rig.BlobsWithId(fb::kAssignedSourcesId)[0].data)[s], 0);
}

// The last voice's packets, in order: the four amplitude envelopes (zeros for
// a part whose voice has finished; a multi-sample voice also counts as
// finished while no loaded instrument plays it), the two filter envelopes,
// the function generators and LFO1/LFO2.
TEST(FeedbackLastVoice, PacketsInOrder) {
    FeedbackRig rig;
    Modulations& m = rig.k->GetModulations();
    rig.Run(1);  // the modulators' mono switches take effect
    rig.Clear();
    m.StartVoice(5, 60, 100, 1, false);  // voice 5's envelopes open
    rig.Run(fb::kBlocksPerFrame);
    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (const auto& v : rig.values) {
        ids.push_back(v.id);
        values.push_back(v.value);
    }
    const std::vector<uint32_t> expected = {924,  925,  961, 962, 998, 999, 1035, 1036, 1072, 1073,
                                            1109, 1110, 206, 207, 557, 558, 73,   74,   98,   99};
    ASSERT_EQ(ids, expected);
    // The values are the read-outs of the copies that run for voice 5 (the
    // shared copy of a mono modulator).
    EXPECT_GT(values[0], 0.0f) << "Synth1 envelope of voice 5 is open";
    EXPECT_EQ(values[0], m.GetEnvelopeVoiceParameter(Modulations::kSynth1VCAEnv, 5, Modulations::kEnvelopeOutState));
    EXPECT_EQ(values[4], 0.0f) << "MultiSample1: no instrument plays the voice";
    EXPECT_GT(values[8], 0.0f) << "LayerA filter envelope (mono: its shared copy), unconditional";
    // (The LFOs have moved on by the blocks after the frame's publication.)
    for (size_t k = 12; k < ids.size(); ++k)
        EXPECT_NEAR(values[k], m.GetVoiceParameter(ids[k], 5), 0.01f) << ids[k];
}

// The block goes on past a full value list: the packets that do not fit are
// dropped and reported when the editor fetches.
TEST(FeedbackLastVoice, FullListDropsAndReports) {
    test::LogCapture log;
    FeedbackRig rig;
    rig.Run(fb::kBlocksPerFrame - 1);
    for (uint32_t i = 0; i < kMaxOutputValuePackets - 8; ++i)
        rig.k->PushValuePacket(i, 0.0f);
    ASSERT_TRUE(rig.k->RunBlock(rig.context));
    EXPECT_EQ(rig.k->GetOutputPackets().ValueCount(), kMaxOutputValuePackets);
    EXPECT_EQ(rig.k->GetOutputPackets().UnreportedDrops(), 12u) << "20 last-voice packets, room for 8";
    EXPECT_EQ(log.Text().find("OutputPacketManager buffer full"), std::string::npos);
    const auto packets = rig.k->TakeValuePackets();
    EXPECT_EQ(packets.data[kMaxOutputValuePackets - 1].id, 1036u) << "the eighth last-voice packet";
    EXPECT_NE(log.Text().find("OutputPacketManager buffer full : processorsdk/tools/OutputPacketManager.h45"),
              std::string::npos);
}

// Each set change flag of the sequencer reports the two status values and, for
// flags 2 and 4, its 32 step values, and is cleared; nothing while the
// sequence loads.
TEST(FeedbackSequencer, ChangeFlagsReportTheirSteps) {
    const struct {
        uint32_t flag;
        uint32_t firstStep;  // 0: no steps
    } cases[] = {{0, 0}, {1, 0}, {2, 19856}, {3, 0}, {4, 19920}, {5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        std::array<uint8_t, 6> flags{};
        flags[c.flag] = 1;
        std::vector<std::pair<uint32_t, float>> pushed;
        const auto value = [](uint32_t id) { return float(id % 7) / 7.0f; };
        const auto push = [&](uint32_t id, float v) { pushed.emplace_back(id, v); };
        fb::PublishSequencerSteps(flags, 0.5f, value, push);
        EXPECT_TRUE(pushed.empty()) << "sequence loading";
        EXPECT_EQ(flags[c.flag], 1);
        fb::PublishSequencerSteps(flags, 0.0f, value, push);
        EXPECT_EQ(flags[c.flag], 0);
        std::vector<std::pair<uint32_t, float>> expected = {{19770, value(19770)}, {19772, value(19772)}};
        for (uint32_t i = 0; c.firstStep && i < 32; ++i)
            expected.emplace_back(c.firstStep + i, value(c.firstStep + i));
        EXPECT_EQ(pushed, expected);
    }
}

// The display value of a destination: the base value of what it drives
// clamped to 0..1; for an LFO's rate the rate record it reads now.
TEST(FeedbackDestinations, ValuesComeFromWhatTheyDrive) {
    FeedbackRig rig;
    Kestrion& k = *rig.k;
    const uint32_t arp = k.FirstChildId(Kestrion::kArpSeq);
    const uint32_t glider = k.FirstChildId(Kestrion::kGlider);
    const struct {
        const char* what;
        uint32_t id;  // flat id set to `value`
        float value;
        uint32_t destination;
        float expected;
    } cases[] = {
        {"section record 16724", 16724, 0.3f, 0, 0.3f},
        {"section record 16725", 16725, 0.4f, 1, 0.4f},
        {"section record 16723", 16723, 0.6f, 2, 0.6f},
        {"section record 16730", 16730, 0.7f, 7, 0.7f},
        {"glider time", glider + KestrionGlider::kTime, 0.2f, 8, 0.2f},
        {"vibrato rate record", 15, 0.9f, 9, 0.9f},
        {"tremolo rate record", 25 + 15, 0.1f, 11, 0.1f},
        {"LFO1 record 15", 50 + 15, 0.35f, 70, 0.35f},
        {"LFO2 record 6", 75 + 6, 0.45f, 74, 0.45f},
        {"vibrato free rate", 2, 0.25f, 10, 0.25f},
        {"tremolo free rate", 25 + 2, 0.15f, 12, 0.15f},
        {"LFO1 free rate", 50 + 2, 0.65f, 69, 0.65f},
        {"LFO2 free rate", 75 + 2, 0.85f, 72, 0.85f},
        {"arpeggiator free rate", arp + 2, 0.55f, 171, 0.55f},
    };
    for (const auto& c : cases) {
        k.SetParameter(c.id, c.value);
        EXPECT_FLOAT_EQ(k.GetDestinationFeedbackValue(c.destination), c.expected) << c.what;
    }
    k.SetParameter(arp + 1, 1.0f);  // synced: the synced rate shows
    k.SetParameter(arp + 3, 0.65f);
    EXPECT_FLOAT_EQ(k.GetDestinationFeedbackValue(171), 0.65f);
    EXPECT_EQ(k.GetDestinationFeedbackValue(172), 0.0f) << "no such destination";
}

// Partial i of a harmonic voice: frequency (a(i) g + 1) f0, amplitudes only
// below both active counts and up to the frequency limit.
TEST(FeedbackRecords, HarmonicsRecord) {
    std::vector<float> factors(fb::kNumPartials), amplitudes(fb::kNumPartials), second(fb::kNumPartials);
    for (uint32_t i = 0; i < fb::kNumPartials; ++i) {
        factors[i] = float(i);
        amplitudes[i] = 1.0f / float(i + 1);
        second[i] = 0.5f;
    }
    fb::HarmonicDisplay osc;
    osc.factors = factors.data();
    osc.amplitudes = amplitudes.data();
    osc.secondAmplitudes = second.data();
    osc.spread = 1.0f;
    osc.baseFrequency = 100.0f;
    osc.activePartials1 = 10;
    osc.activePartials2 = 8;
    osc.frequencyLimit = 650.0f;
    fb::HarmonicsRecord record;
    record.partials[300] = {1.0f, 1.0f, 1.0f};
    fb::FillHarmonicsRecord(osc, record);
    const struct {
        uint32_t partial;
        float frequency;
        float amplitude1;
        float amplitude2;
    } cases[] = {
        {0, 100.0f, 1.0f, 0.5f},     {3, 400.0f, 0.25f, 0.5f},
        {5, 600.0f, 1.0f / 6, 0.5f}, {6, 700.0f, 0.0f, 0.0f},  // above the limit
        {7, 800.0f, 0.0f, 0.0f},     {8, 900.0f, 0.0f, 0.0f},  // from the smaller active count
        {300, 30100.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(record.partials[c.partial].frequency, c.frequency) << c.partial;
        EXPECT_FLOAT_EQ(record.partials[c.partial].amplitude1, c.amplitude1) << c.partial;
        EXPECT_FLOAT_EQ(record.partials[c.partial].amplitude2, c.amplitude2) << c.partial;
    }
}

// Grains: at most 20, positions as a share of the sample's frames (0 without
// a loaded sample); direct playback: one entry with the wrapped position.
TEST(FeedbackRecords, GrainsRecord) {
    const auto frames = [](int32_t slot) -> uint64_t { return slot == 2 ? 1000 : 0; };
    std::vector<fb::GrainDisplay::Grain> grains(25);
    for (uint32_t j = 0; j < grains.size(); ++j)
        grains[j] = {j == 1 ? 4 : 2, double(j) * 10.0};
    fb::GrainDisplay osc;
    osc.playsGrains = true;
    osc.grains = grains.data();
    osc.numGrains = uint32_t(grains.size());
    fb::GrainsRecord record;
    fb::FillGrainsRecord(osc, frames, record);
    EXPECT_EQ(record.count, 20u);
    EXPECT_EQ(record.slot[3], 2.0f);
    EXPECT_FLOAT_EQ(record.position[3], 0.03f);
    EXPECT_EQ(record.slot[1], 4.0f);
    EXPECT_EQ(record.position[1], 0.0f) << "slot without a sample";

    const struct {
        int32_t slot;
        double position;
        double range;
        uint32_t count;
        float share;
    } direct[] = {
        {2, 250.0, 800.0, 1, 0.25f}, {2, 900.0, 800.0, 1, 0.1f}, {2, -100.0, 800.0, 1, 0.7f},
        {3, 250.0, 800.0, 0, 0.0f},  {-1, 0.0, 800.0, 0, 0.0f},
    };
    for (const auto& c : direct) {
        fb::GrainDisplay d;
        d.currentSlot = c.slot;
        d.playPosition = c.position;
        d.rangeLength = c.range;
        fb::FillGrainsRecord(d, frames, record);
        EXPECT_EQ(record.count, c.count) << c.slot << " " << c.position;
        if (c.count) {
            EXPECT_EQ(record.slot[0], float(c.slot));
            EXPECT_FLOAT_EQ(record.position[0], c.share) << c.position;
        }
    }
}

// The feedback collection of a whole frame period, publications included,
// allocates nothing.
TEST(FeedbackFrames, CollectionAllocatesNothing) {
    FeedbackRig rig;
    rig.Run(1);  // the first parameter update (the vibrato and tremolo switches)
    rig.k->TakeBlobPackets();
    rig.k->GetModulations().StartVoice(2, 60, 100, 1, false);
    rig.k->GetSequencerStepChanges()[2] = 1;
    test::ScopedAllocationCounter counter;
    for (uint32_t b = 0; b < fb::kBlocksPerFrame; ++b) {
        rig.k->CollectEditorFeedback(rig.context);
        rig.k->PublishSequencerStepFeedback();
    }
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_EQ(rig.k->TakeBlobPackets().count, 6u) << "frame, visualisers, grains and harmonics of both parts";
}

// While the synth parts report no voice, their records show nothing: no
// grains, no partials.
TEST(FeedbackRecords, StandInPartsPublishEmptyRecords) {
    FeedbackRig rig;
    rig.Run(fb::kBlocksPerFrame);
    for (uint32_t s = 0; s < 2; ++s) {
        const auto grains = rig.BlobsWithId(fb::kGrainsId + s);
        const auto harmonics = rig.BlobsWithId(fb::kHarmonicsId + s);
        ASSERT_EQ(grains.size(), 1u);
        ASSERT_EQ(harmonics.size(), 1u);
        ASSERT_EQ(grains[0].size, 164u);
        ASSERT_EQ(harmonics[0].size, 6144u);
        EXPECT_EQ(static_cast<const fb::GrainsRecord*>(grains[0].data)->count, 0u);
        const auto* h = static_cast<const fb::HarmonicsRecord*>(harmonics[0].data);
        for (const auto& p : h->partials)
            ASSERT_EQ(p.amplitude1 + p.amplitude2 + p.frequency, 0.0f);
    }
}

// A synth part whose last voice runs the harmonic engine shows that voice's
// partials (harmonic k + 1 of 440 Hz with its amplitudes, nothing past the
// partial count) and sends its two display signals to auxiliary outputs 0
// and 1; the other part's outputs are cleared.
TEST(FeedbackRecords, HarmonicVoiceShowsItsPartialsAndDisplaySignals) {
    using H = dsp::HarmonicOsc;
    FeedbackRig rig;
    const auto plain = [&](uint32_t id, float v) { rig.k->SetParameterPlain(id, v); };
    plain(Kestrion::kFirstProcessorParameterId + P::kMasterTune, 1.0f);
    plain(Kestrion::kFirstProcessorParameterId + P::kPitchBend, 0.0f);
    const uint32_t part = rig.k->FirstChildId(Kestrion::kSynth1);
    const uint32_t osc = part + EngineVariant::kFirstEngineId[EngineVariant::kHarmonic];
    plain(part + EngineVariant::kModuleTypeInternal, float(EngineVariant::kTypeHarmonic));
    for (const uint32_t id : {EngineVariant::kCoarse, EngineVariant::kLayerTuning, EngineVariant::kFine})
        rig.k->SetParameter(part + id, 0.5f);
    rig.k->SetParameter(part + EngineVariant::kKeyTrack, 1.0f);
    for (const uint32_t layer : {Kestrion::kLayerA, Kestrion::kLayerB})
        rig.k->SetParameter(rig.k->FirstChildId(layer) + Layer::kTuning, 0.5f);
    plain(osc + H::kTilt, 0.0f);
    plain(osc + H::kOddEven, 0.0f);
    plain(osc + H::kStereoOdd, 0.0f);
    plain(osc + H::kStereoEven, 0.0f);
    plain(osc + H::kHarmNb, 8.0f);
    plain(osc + H::kLimit, 3.0f);
    plain(osc + H::kRatio, 1.0f);
    plain(osc + H::kEnableEffect, 0.0f);
    const uint8_t noteOn[3] = {0x90, 69, 100};
    rig.midi.Push(MidiEventQueue::kKindMidi, 0, noteOn);
    rig.Run(1);
    rig.midi.Clear();
    rig.blobs.clear();
    rig.Run(int(fb::kBlocksPerFrame));
    const auto harmonics = rig.BlobsWithId(fb::kHarmonicsId);
    ASSERT_EQ(harmonics.size(), 1u);
    const auto* h = static_cast<const fb::HarmonicsRecord*>(harmonics[0].data);
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_NEAR(h->partials[k].frequency, 440.0f * float(k + 1), 0.05f) << k;
        EXPECT_GT(h->partials[k].amplitude1, 0.01f) << k;
        EXPECT_EQ(h->partials[k].amplitude2, h->partials[k].amplitude1) << "mono: both channels alike";
    }
    EXPECT_EQ(h->partials[8].amplitude1, 0.0f);
    EXPECT_GT(h->partials[0].amplitude1, h->partials[7].amplitude1) << "the roll-off";
    const auto* other = static_cast<const fb::HarmonicsRecord*>(rig.BlobsWithId(fb::kHarmonicsId + 1)[0].data);
    EXPECT_EQ(other->partials[0].frequency, 0.0f) << "synth part 2 plays no voice";
    float peak = 0.0f;
    for (uint32_t i = 0; i < kBlock; ++i) {
        ASSERT_NE(rig.aux[0][i], kAuxMark);
        ASSERT_EQ(rig.aux[1][i], rig.aux[0][i]);
        ASSERT_EQ(rig.aux[2][i], 0.0f);
        ASSERT_EQ(rig.aux[3][i], 0.0f);
        peak = std::max(peak, std::fabs(rig.aux[0][i]));
    }
    EXPECT_GT(peak, 0.01f) << "the partial sum, fading in";
}

}  // namespace
