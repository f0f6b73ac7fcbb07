// The processor's lifecycle: the Init, Reset and Terminate cascades, the
// "Panic" and "PresetLoading" side effects, the two master gains and the output
// meter. Cascade order and gain behaviour are checked on the processor base
// over probe children and a probe block body; the rest on the processor itself.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "processor/Kestrion.h"
#include "processor/SynthProcessor.h"
#include "tests/support/AllocationCounter.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using P = ProcessorParams;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;  // one block = 1 ms

using Trace = std::vector<std::string>;

// A leaf that records its lifecycle calls.
class ProbeChild final : public dsp::UnitModule {
public:
    ProbeChild(const std::string& name, Trace* trace)
        : UnitModule(name, 0, 0, {dsp::ModuleParam("Value")}), trace_(trace) {}
    void DoInit(uint32_t, float) override { trace_->push_back(name + ".DoInit"); }
    void DoReset(bool hard) override { trace_->push_back(name + (hard ? ".DoReset(hard)" : ".DoReset(soft)")); }
    void Terminate() override { trace_->push_back(name + ".Terminate"); }
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext&) override { return true; }

private:
    Trace* trace_;
};

// The processor base over three probe children; its block body writes a
// constant into both outputs.
class ProbeProcessor final
    : public SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, ProbeChild, ProbeChild, ProbeChild> {
public:
    explicit ProbeProcessor(Trace* trace)
        : SynthProcessor(MakeProcessorRecordsHead(), MakeProcessorRecordsTail(), dsp::ChildArgs("A", trace),
                         dsp::ChildArgs("B", trace), dsp::ChildArgs("C", trace)),
          trace_(trace) {}

    void DoInitProcessor(uint32_t, float) override { trace_->push_back("processor.DoInitProcessor"); }
    void DoResetProcessor(bool hard) override {
        trace_->push_back(hard ? "processor.DoResetProcessor(hard)" : "processor.DoResetProcessor(soft)");
    }
    void DoTerminate() override { trace_->push_back("processor.DoTerminate"); }
    bool ProcessAudioImpl(const dsp::ProcessContext& c) override {
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t i = 0; i < c.numFrames; ++i)
                c.outputs[ch][i] = signal;
        return true;
    }
    bool UpdateProcessorParameters(const dsp::ProcessContext&) override { return true; }
    void OnPanic() override { trace_->push_back("processor.OnPanic"); }

    uint32_t Id(uint32_t index) const { return FirstOwnId() + index; }
    float signal = 0.5f;

private:
    Trace* trace_;
};

// Two aligned output channels and a block context over them.
struct Block {
    explicit Block(uint32_t frames = kBlock) : frames(frames) {
        storage.assign(2 * size_t(dsp::PaddedBlockSize(frames)) + 4, 0.0f);
        outs[0] = storage.data();
        outs[1] = storage.data() + dsp::PaddedBlockSize(frames);
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = frames;
    }
    const float* Left() const { return outs[0]; }
    uint32_t frames;
    dsp::AlignedFloatVector storage;
    float* outs[2] = {};
    dsp::ProcessContext context;
};

TEST(SynthProcessorCascades, VisitChildrenInTemplateOrderThenTheProcessor) {
    const struct {
        const char* operation;
        void (*run)(ProbeProcessor&);
        Trace expected;
    } cases[] = {
        {"Init",
         [](ProbeProcessor& p) { p.Init(kBlock, kRate); },
         {"A.DoInit", "A.DoReset(hard)", "B.DoInit", "B.DoReset(hard)", "C.DoInit", "C.DoReset(hard)",
          "processor.DoInitProcessor", "processor.DoResetProcessor(hard)"}},
        {"Reset(false)",
         [](ProbeProcessor& p) { p.Reset(false); },
         {"A.DoReset(soft)", "B.DoReset(soft)", "C.DoReset(soft)", "processor.DoResetProcessor(soft)"}},
        {"Reset(true)",
         [](ProbeProcessor& p) { p.Reset(true); },
         {"A.DoReset(hard)", "B.DoReset(hard)", "C.DoReset(hard)", "processor.DoResetProcessor(hard)"}},
        {"Terminate",
         [](ProbeProcessor& p) { p.Terminate(); },
         {"A.Terminate", "B.Terminate", "C.Terminate", "processor.DoTerminate"}},
        {"Panic 0.5",
         [](ProbeProcessor& p) { p.SetParameter(p.Id(P::kPanic), 0.5f); },
         {"A.DoReset(hard)", "B.DoReset(hard)", "C.DoReset(hard)", "processor.DoResetProcessor(hard)",
          "processor.OnPanic"}},
        {"Panic 0.49", [](ProbeProcessor& p) { p.SetParameter(p.Id(P::kPanic), 0.49f); }, {}},
        {"PresetLoading 1", [](ProbeProcessor& p) { p.SetParameter(p.Id(P::kPresetLoading), 1.0f); }, {}},
        {"PresetLoading 0",
         [](ProbeProcessor& p) { p.SetParameter(p.Id(P::kPresetLoading), 0.0f); },
         {"A.DoReset(soft)", "B.DoReset(soft)", "C.DoReset(soft)", "processor.DoResetProcessor(soft)"}},
    };
    for (const auto& c : cases) {
        Trace trace;
        ProbeProcessor p(&trace);
        trace.clear();
        c.run(p);
        EXPECT_EQ(trace, c.expected) << c.operation;
    }
}

// Panic below 0.5 only stores the value; from 0.5 it resets every child and
// the processor hard.
TEST(KestrionLifecycle, PanicResetsTheWholeTreeHardFromHalf) {
    const struct {
        float value;
        bool resets;
    } cases[] = {{0.0f, false}, {0.49f, false}, {0.5f, true}, {1.0f, true}};
    auto k = std::make_unique<Kestrion>();
    k->Init(kBlock, kRate);
    for (const auto& c : cases) {
        k->ForEachChild([](dsp::Module& m) {
            m.resetPending = 0;
            m.refreshAllParameters = 0;
        });
        k->resetPending = 0;
        k->refreshAllParameters = 0;
        k->SetParameter(Kestrion::kPanicId, c.value);
        EXPECT_FLOAT_EQ(k->GetParameter(Kestrion::kPanicId), c.value);
        k->ForEachChild([&](dsp::Module& m) {
            EXPECT_EQ(m.resetPending, c.resets ? 1 : 0) << c.value << " " << m.name;
            EXPECT_EQ(m.refreshAllParameters, c.resets ? 1 : 0) << c.value << " " << m.name;
        });
        EXPECT_EQ(k->refreshAllParameters, c.resets ? 1 : 0) << c.value;
    }
}

// A held panic silences the block.
TEST(KestrionLifecycle, HeldPanicSilencesTheBlock) {
    auto k = std::make_unique<Kestrion>();
    k->Init(kBlock, kRate);
    Block b;
    std::fill(b.storage.begin(), b.storage.end(), 0.25f);
    k->SetParameter(Kestrion::kPanicId, 1.0f);
    ASSERT_TRUE(k->RunBlock(b.context));
    for (uint32_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(b.Left()[i], 0.0f) << i;
}

// "PresetLoading" 1 then 0: no reset while loading; the end of the load resets
// softly, marks a preset loaded, zeroes sustain and mod wheel (and what they
// forward to) and reports both to the editor; a second 0 does it all again.
TEST(KestrionLifecycle, PresetLoadEndResetsSoftlyAndReportsSustainAndModWheel) {
    auto k = std::make_unique<Kestrion>();
    k->Init(kBlock, kRate);
    const uint32_t sustain = Kestrion::kFirstProcessorParameterId + P::kCtrlSustainOnOff;
    const uint32_t modWheel = Kestrion::kFirstProcessorParameterId + P::kCtrlModWheel;
    k->SetParameter(sustain, 1.0f);
    k->SetParameter(modWheel, 0.8f);
    const auto clearFlags = [&] {
        k->ForEachChild([](dsp::Module& m) {
            m.resetPending = 0;
            m.refreshAllParameters = 0;
        });
        k->resetPending = 0;
    };

    clearFlags();
    k->SetParameter(Kestrion::kPresetLoadingId, 1.0f);
    EXPECT_TRUE(k->IsPresetLoading());
    EXPECT_FALSE(k->IsPresetLoaded());
    EXPECT_EQ(k->GetLayer(0).resetPending, 0) << "no reset while loading";
    EXPECT_EQ(k->TakeValuePackets().count, 0u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        clearFlags();
        k->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
        EXPECT_FALSE(k->IsPresetLoading());
        EXPECT_TRUE(k->IsPresetLoaded());
        k->ForEachChild([](dsp::Module& m) {
            EXPECT_EQ(m.resetPending, 1) << m.name;
            EXPECT_EQ(m.refreshAllParameters, 0) << m.name << ": soft";
        });
        EXPECT_EQ(k->GetParameter(sustain), 0.0f);
        EXPECT_EQ(k->GetParameter(19738), 0.0f) << "ArpSeq_Hold follows the sustain";
        EXPECT_EQ(k->GetParameter(modWheel), 0.0f);
        EXPECT_EQ(k->GetParameter(16722), 0.0f) << "Modwheel follows";
        const auto packets = k->TakeValuePackets();
        ASSERT_EQ(packets.count, 2u);
        EXPECT_EQ(packets.data[0].id, sustain);
        EXPECT_EQ(packets.data[0].value, 0.0f);
        EXPECT_EQ(packets.data[1].id, modWheel);
        EXPECT_EQ(packets.data[1].value, 0.0f);
    }
}

// A full feedback list drops the preset-end reports instead of overrunning.
TEST(KestrionLifecycle, FullFeedbackListDropsPresetEndReports) {
    auto k = std::make_unique<Kestrion>();
    for (uint32_t i = 0; i < kMaxOutputValuePackets; ++i)
        ASSERT_TRUE(k->PushValuePacket(i, 0.5f));
    k->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
    const auto packets = k->TakeValuePackets();
    ASSERT_EQ(packets.count, kMaxOutputValuePackets);
    EXPECT_EQ(packets.data[kMaxOutputValuePackets - 1].id, kMaxOutputValuePackets - 1);
}

// The output meter runs only when the block is online, the editor is shown, a
// preset has been loaded once and none is loading.
TEST(SynthProcessorMeter, RunsOnlyWhenTheEditorCanShowIt) {
    const struct {
        int32_t offline;
        float gui;
        bool loadedOnce;
        bool loading;
        bool metered;
    } cases[] = {
        {0, 1.0f, true, false, true},   {1, 1.0f, true, false, false}, {0, 0.0f, true, false, false},
        {0, 1.0f, false, false, false}, {0, 1.0f, true, true, false},
    };
    for (const auto& c : cases) {
        Trace trace;
        ProbeProcessor p(&trace);
        p.Init(kBlock, kRate);
        p.SetParameter(p.Id(P::kGuiVisible), c.gui);
        if (c.loadedOnce)
            p.SetParameter(p.Id(P::kPresetLoading), 0.0f);
        if (c.loading)
            p.SetParameter(p.Id(P::kPresetLoading), 1.0f);
        Block b;
        b.context.offline = c.offline;
        ASSERT_TRUE(p.RunBlock(b.context));
        const float expected = c.metered ? 0.5f : 0.0f;
        EXPECT_FLOAT_EQ(p.GetParameter(p.Id(P::kVuLevelLeft)), expected) << "case " << &c - cases;
        EXPECT_FLOAT_EQ(p.GetParameter(p.Id(P::kVuLevelRight)), expected) << "case " << &c - cases;
    }
}

// "Synth_Master_Volume" at 0 dB leaves the samples bit-identical; a change
// ramps over about 5 ms without a jump; a hard reset lands on the target.
TEST(SynthProcessorMasterGain, UnityIsExactAndChangesRamp) {
    Trace trace;
    ProbeProcessor p(&trace);
    p.signal = 0.123456789f;
    p.Init(kBlock, kRate);
    Block b;
    ASSERT_TRUE(p.RunBlock(b.context));
    for (uint32_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(b.Left()[i], p.signal) << i;

    p.SetParameterPlain(p.Id(P::kSynthMasterVolume), -20.0f);  // gain 0.1
    std::vector<float> out;
    for (int block = 0; block < 10; ++block) {
        ASSERT_TRUE(p.RunBlock(b.context));
        out.insert(out.end(), b.Left(), b.Left() + kBlock);
    }
    const float target = 0.1f * p.signal;
    const float distance = p.signal - target;
    float largestStep = std::fabs(out[0] - p.signal);
    for (size_t i = 1; i < out.size(); ++i)
        largestStep = std::max(largestStep, std::fabs(out[i] - out[i - 1]));
    EXPECT_LT(largestStep, 0.05f * distance) << "no jump";
    // One-pole time constant 1 ms: e^-1 of the distance left after 1 ms, e^-5
    // after 5 ms.
    EXPECT_NEAR(out[kBlock - 1] - target, 0.368f * distance, 0.02f * distance);
    EXPECT_LT(out[5 * kBlock - 1] - target, 0.01f * distance);

    p.SetParameterPlain(p.Id(P::kSynthMasterVolume), -40.0f);
    ASSERT_TRUE(p.RunBlock(b.context));
    p.Reset(true);
    EXPECT_TRUE(p.GetMasterGain().IsSettled());
    EXPECT_NEAR(p.GetMasterGain().GetCurrent(), 0.01, 1e-6);
}

// The second master gain, "MasterVolume": silence at its bottom, 10^(dB/20)
// elsewhere, set without a ramp by a reset.
TEST(KestrionLifecycle, MasterVolumeResetsToItsGain) {
    const struct {
        float decibels;
        double gain;
    } cases[] = {{-70.0f, 0.0}, {-69.9f, 3.1988e-4}, {0.0f, 1.0}, {12.0f, 3.98107}};
    auto k = std::make_unique<Kestrion>();
    k->Init(kBlock, kRate);
    for (const auto& c : cases) {
        k->SetParameterPlain(Kestrion::kFirstProcessorParameterId + P::kMasterVolume, c.decibels);
        k->Reset(false);
        EXPECT_TRUE(k->GetMasterVolumeGain().IsSettled()) << c.decibels;
        EXPECT_NEAR(k->GetMasterVolumeGain().GetCurrent(), c.gain, c.gain * 1e-4 + 1e-9) << c.decibels;
    }
}

// The idle processor renders finite silence without allocating, after Init
// and after another Init at a different rate.
TEST(KestrionLifecycle, IdleBlocksAreSilentAndAllocateNothing) {
    auto k = std::make_unique<Kestrion>();
    for (const float rate : {48000.0f, 96000.0f}) {
        const uint32_t block = rate == 48000.0f ? 48 : 96;
        k->Init(block, rate);
        k->SetParameter(Kestrion::kFirstProcessorParameterId + P::kGuiVisible, 1.0f);
        k->SetParameter(Kestrion::kPresetLoadingId, 0.0f);
        Block b(block);
        std::fill(b.storage.begin(), b.storage.end(), 0.75f);
        test::ScopedAllocationCounter counter;
        bool ok = true;
        for (int i = 0; i < 4; ++i)
            ok = k->RunBlock(b.context) && ok;
        EXPECT_EQ(counter.Stop(), 0u) << rate;
        EXPECT_TRUE(ok);
        for (uint32_t i = 0; i < block; ++i)
            ASSERT_EQ(b.Left()[i], 0.0f) << i;
    }
}

}  // namespace
