// The command-line host's demo patch (presets/demo.tzp, applied by parameter
// name as the host applies it) playing the host's demo phrase through the
// processor block by block: it sounds, every voice ends after its release and
// the output falls silent, and no block allocates on the audio thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/MidiEventQueue.h"
#include "processor/Kestrion.h"
#include "tests/processor/DemoPhrase.h"
#include "tests/processor/PresetFile.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using test::DemoPhrase;
using test::NoteEvent;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;  // one block = 1 ms

class DemoPatch : public ::testing::Test {
protected:
    void SetUp() override {
        k = std::make_unique<Kestrion>();
        k->Init(kBlock, kRate);
        test::ApplyPresetFile(*k, "demo.tzp");
        storage.assign(2 * size_t(kBlock), 0.0f);
        outs[0] = storage.data();
        outs[1] = storage.data() + kBlock;
        midiIn.Clear();
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = kBlock;
        context.midiIn = &midiIn;
    }

    void Block() {
        ASSERT_TRUE(k->RunBlock(context));
        midiIn.Clear();
    }

    std::unique_ptr<Kestrion> k;
    dsp::AlignedFloatVector storage;
    float* outs[2] = {};
    MidiEventQueue midiIn;
    dsp::ProcessContext context;
};

TEST_F(DemoPatch, PhraseSoundsEndsAfterItsReleaseAndAllocatesNothing) {
    Block();  // the first block applies the preset's records
    const std::vector<NoteEvent> phrase = DemoPhrase();
    uint32_t lastOff = 0;
    for (const NoteEvent& e : phrase)
        lastOff = std::max(lastOff, e.block);
    constexpr uint32_t kTail = 3000;  // blocks after the last note-off
    std::vector<float> left;
    std::vector<float> right;
    std::vector<uint32_t> voicesAfterLastOff;
    left.reserve(size_t(lastOff + kTail + 1) * kBlock);  // nothing grows while the counter runs
    right.reserve(left.capacity());
    voicesAfterLastOff.reserve(kTail);
    test::ScopedAllocationCounter counter;
    size_t next = 0;
    for (uint32_t b = 0; b <= lastOff + kTail; ++b) {
        for (; next < phrase.size() && phrase[next].block == b; ++next) {
            const uint8_t msg[3] = {uint8_t(phrase[next].velocity ? 0x90 : 0x80), phrase[next].key,
                                    phrase[next].velocity};
            midiIn.Push(MidiEventQueue::kKindMidi, 0, msg);
        }
        Block();
        left.insert(left.end(), outs[0], outs[0] + kBlock);
        right.insert(right.end(), outs[1], outs[1] + kBlock);
        if (b > lastOff)
            voicesAfterLastOff.push_back(k->GetActiveVoices().Size());
    }
    EXPECT_EQ(counter.Stop(), 0u) << "allocations on the audio thread";
    ASSERT_TRUE(test::AllFinite(left) && test::AllFinite(right));

    // It sounds: the arpeggio and the chord each well above -30 dBFS.
    const auto span = [&](uint32_t fromMs, uint32_t toMs) {
        return std::vector<float>(left.begin() + fromMs * kBlock, left.begin() + toMs * kBlock);
    };
    EXPECT_GT(test::PeakAbs(span(0, 1500)), 0.03f) << "the arpeggio";
    EXPECT_GT(test::PeakAbs(span(1800, 3200)), 0.03f) << "the chord";

    // The voices outlive their note-offs by their release, then end.
    ASSERT_FALSE(voicesAfterLastOff.empty());
    EXPECT_GT(voicesAfterLastOff[20], 0u) << "still releasing 20 ms after the last note-off";
    uint32_t endedAfter = 0;
    while (endedAfter < voicesAfterLastOff.size() && voicesAfterLastOff[endedAfter] != 0)
        ++endedAfter;
    EXPECT_LT(endedAfter, kTail / 2) << "every voice has ended (ms after the last note-off)";
    const std::vector<float> tail(left.end() - 500 * kBlock, left.end());
    EXPECT_TRUE(test::IsSilent(tail.data(), tail.size(), 1e-6f)) << "silence once the voices have ended";
}

}  // namespace
