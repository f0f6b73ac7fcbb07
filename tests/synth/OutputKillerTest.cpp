// Oscillator output wrapper: the discard buffer's size through Init, the third
// output never reaching the caller, parameters and names passed through, the
// block protocol applied to the oscillator, and the container bases of the
// oscillators as the synth engine instantiates them.
#include "synth/OutputKiller.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/Log.h"
#include "synth/VA3Osc.h"
#include "synth/WTOsc.h"
#include "synth/extra/HarmonicOsc.h"
#include "synth/extra/SampleGranularOsc.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::Processor {
namespace {

using test::Block;
using test::NameOf;
using test::ProbeModule;

// A three-output oscillator stand-in: outputs 0 and 1 carry `value`, output 2
// carries 99 (the "modulation oscillator" signal that must be dropped).
class ThreeOutputProbe final : public ProbeModule {
public:
    // The probe has three outputs, four parameters and a `value` of 0.5, which the tests below
    // rely on. `inputs` defaults to 5, so a six-input block is one too many.
    explicit ThreeOutputProbe(const std::string& name, uint32_t inputs = 5) : ProbeModule(name, inputs, 3, 4, 0.5f) {}
    bool Process(const dsp::ProcessContext& c) override {
        // The base call comes first, so that whatever it does with channel 2 is overwritten by the
        // 99s below.
        ProbeModule::Process(c);
        // Writes `numFrames` samples through the third channel pointer, so the wrapper must supply
        // storage at least one block long even though its caller passes two outputs.
        for (uint32_t i = 0; i < c.numFrames; ++i)
            c.outputs[2][i] = 99.0f;
        return processResult;
    }
};

using Wrapper = OutputKiller<ThreeOutputProbe>;

// Sizes round up to a multiple of four: 45 becomes 48 and 1 becomes 4, while 44 and 4 stay as they
// are. A block of 0 leaves no storage, and the pointer is then null.
TEST(OutputKiller, DiscardBufferHoldsTheBlockRoundedUpToFour) {
    struct Row {
        uint32_t block;
        size_t size;
    };
    for (const Row row : {Row{44, 44}, Row{45, 48}, Row{1, 4}, Row{4, 4}, Row{0, 0}}) {
        // A new wrapper for each row, so no size carries over from the row before.
        Wrapper w("Osc");
        w.Init(row.block, 48000.0f);
        EXPECT_EQ(w.GetDiscardSize(), row.size) << row.block;
        EXPECT_EQ(w.GetDiscardBuffer() == nullptr, row.size == 0) << row.block;
    }
}

TEST(OutputKiller, SecondInitResizesAndTheOscillatorWritesTheCurrentStorage) {
    Wrapper w("Osc");
    w.Init(400, 48000.0f);
    EXPECT_EQ(w.GetDiscardSize(), 400u);
    w.Init(44, 48000.0f);
    EXPECT_EQ(w.GetDiscardSize(), 44u);
    EXPECT_EQ(w.GetDiscardCapacity(), 44u) << "unused capacity released";
    // Growing again after the shrink can move the storage. A channel pointer remembered from an
    // earlier Init would then be stale, which the pointer comparison below would show.
    w.Init(96, 48000.0f);
    EXPECT_EQ(w.GetDiscardSize(), 96u);
    Block b(5, 2, 96);
    EXPECT_TRUE(w.RunBlock(b.ctx));
    EXPECT_EQ(w.Child().seenOutputs[2], w.GetDiscardBuffer());
    // Index 95 is the last of the 96 frames, so the oscillator filled the whole block.
    EXPECT_EQ(w.GetDiscardBuffer()[95], 99.0f);
}

TEST(OutputKiller, ThirdOutputIsDroppedAndTheFirstTwoPassUntouched) {
    Wrapper w("Osc");
    w.Init(32, 48000.0f);
    EXPECT_EQ(w.GetNumInputs(), 5u);
    EXPECT_EQ(w.GetNumOutputs(), 2u);
    Block b(5, 2, 32);
    EXPECT_TRUE(w.RunBlock(b.ctx));
    EXPECT_EQ(w.Child().lastOutputs, 3u);
    EXPECT_EQ(w.Child().lastInputs, 5u);
    // Comparing pointers rather than samples shows that the oscillator works directly in the
    // caller's buffers, with no copy in between.
    EXPECT_EQ(w.Child().seenOutputs[0], b.outPtr[0]);
    EXPECT_EQ(w.Child().seenOutputs[1], b.outPtr[1]);
    EXPECT_EQ(w.Child().seenInputs[0], b.inPtr[0]);
    for (uint32_t ch = 0; ch < 2; ++ch)
        for (float x : b.out[ch])
            ASSERT_EQ(x, 0.5f);
}

TEST(OutputKiller, OscillatorResultAndDeclinedBlocksFollowTheBlockProtocol) {
    Wrapper w("Osc");
    w.Init(16, 48000.0f);
    Block b(5, 2, 16);
    // A declined update: nothing runs, the oscillator keeps its flags.
    w.Child().updateResult = false;
    EXPECT_FALSE(w.RunBlock(b.ctx));
    EXPECT_EQ(w.Child().processed, 0);
    EXPECT_EQ(w.Child().resetPending, 1);
    EXPECT_EQ(w.Child().refreshAllParameters, 1);
    // More inputs than the oscillator takes: refused.
    w.Child().updateResult = true;
    // Six inputs against the oscillator's five. Process is called directly, so the refusal has to
    // come from Process itself and not from an earlier step of RunBlock.
    Block wide(6, 2, 16);
    EXPECT_FALSE(w.Process(wide.ctx));
    EXPECT_EQ(w.Child().processed, 0);
    // A run clears the oscillator's flags; its false result is passed on.
    w.Child().processResult = false;
    EXPECT_FALSE(w.RunBlock(b.ctx));
    EXPECT_EQ(w.Child().processed, 1);
    EXPECT_EQ(w.Child().resetPending, 0);
    EXPECT_EQ(w.Child().refreshAllParameters, 0);
}

TEST(OutputKiller, ChangedMarksReachTheOscillatorOnlyThroughItsOwnReset) {
    Wrapper w("Osc");
    w.Init(16, 48000.0f);
    Block b(5, 2, 16);
    // This run uses up the refresh that is pending after Init; otherwise the check below would see
    // that one instead of the effect of the wrapper's marks.
    w.RunBlock(b.ctx);
    w.SetAllParametersChanged(true);
    w.RunBlock(b.ctx);
    EXPECT_FALSE(w.Child().sawRefresh) << "the wrapper's marks are its own";
    w.Reset(true);
    w.RunBlock(b.ctx);
    EXPECT_TRUE(w.Child().sawRefresh);
    EXPECT_TRUE(w.Child().sawResetPending);
    EXPECT_TRUE(w.Child().lastResetHard);
}

// Redirects std::cout into `text` for its lifetime. `text` is declared before `old` because the
// initializer of `old` already uses its buffer, and the destructor body restores the stream before
// `text` is destroyed.
struct CoutCapture {
    std::ostringstream text;
    std::streambuf* old;
    CoutCapture() : old(std::cout.rdbuf(text.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old); }
};

// The wrapper adds no parameters of its own, so ids map one to one: id 2 on the wrapper is id 2 on
// the oscillator. Names carry only the oscillator's prefix.
TEST(OutputKiller, ParametersAndNamesAreTheOscillatorsWithNothingInFront) {
    Wrapper w("Osc");
    EXPECT_EQ(w.GetNumParameters(), 4u);
    EXPECT_EQ(NameOf(w, 3), "Osc_P3");
    EXPECT_TRUE(w.SetParameter(2, 0.25f));
    EXPECT_EQ(w.Child().GetParameter(2), 0.25f);
    EXPECT_EQ(w.GetParameter(2), 0.25f);
    EXPECT_TRUE(w.SetParameterPlain(1, 0.75f));
    EXPECT_EQ(w.GetParameter(1), 0.75f);
    // Valid ids are 0 to 3; reading the first one past the end gives 0.
    EXPECT_EQ(w.GetParameter(4), 0.0f);

    // Starts from a new logger so that the configuration below doesn't mix with state left by
    // other tests.
    CLog::DestroyInstance();
    CLog::GetInstance();
    CLogConf conf;
    conf.logInRelease = true;
    conf.logOutputColors = false;
    CLog::GetInstance()->ApplyConf(std::move(conf));
    // Filled with text beforehand, so the empty view expected later can't come from a buffer that
    // was blank to begin with.
    char buf[64] = "untouched";
    dsp::ParameterNameSink sink(buf, sizeof(buf));
    std::string logged;
    {
        CoutCapture cap;
        w.GetParameterName(4, sink);
        // Copied while the capture is alive, since its text is gone after the scope closes.
        logged = cap.text.str();
    }
    CLog::DestroyInstance();
    EXPECT_EQ(sink.View(), "");
    // The four oscillator ids come off first: 4 - 4 leaves own index 0, which would need one
    // parameter where the wrapper has none.
    EXPECT_NE(logged.find("ModuleContainer::GetParameterName: paramId 4 out of bounds. Accessing 1 additional "
                          "parameters but only 0 ModuleParam are initialized"),
              std::string::npos)
        << logged;
}

// The four instances of the synth engine: counts and names as they sit in the
// engine variant.
TEST(OutputKiller, FourEngineInstances) {
    OutputKiller<dsp::VA3Osc> va("VA3Osc", 0u);
    OutputKiller<dsp::WTOsc> wt("WTOsc");
    OutputKiller<dsp::SampleGranularOsc> granular;
    OutputKiller<dsp::HarmonicOsc> harmonic;
    struct Row {
        // A reference to the common base lets one loop check four unrelated template instances.
        dsp::Module& m;
        uint32_t inputs;
        uint32_t parameters;
        const char* firstName;
        const char* lastName;
    };
    const Row rows[] = {
        {va, 25, 50, "VA3Osc_Unison_Mode", "VA3Osc_ConfModOscOutOn"},
        {wt, 22, 45, "WTOsc_Unison_Mode", "WTOsc_RandomPhaseRange"},
        {granular, 34, 169, "SampleGranularOsc_Unison_Mode", "SampleGranularOsc_ConfModOscOutOn"},
        {harmonic, 32, 55, "HarmonicOsc_HarmNb", "HarmonicOsc_ConfModOscOutOn"},
    };
    for (const Row& r : rows) {
        // The constructor's name goes to the oscillator; the wrapper's own name stays empty, so it
        // adds no prefix to the parameter names.
        EXPECT_EQ(r.m.GetName(), "");
        EXPECT_EQ(r.m.GetNumInputs(), r.inputs) << r.firstName;
        EXPECT_EQ(r.m.GetNumOutputs(), 2u) << r.firstName;
        EXPECT_EQ(r.m.GetNumParameters(), r.parameters) << r.firstName;
        EXPECT_EQ(NameOf(r.m, 0), r.firstName);
        EXPECT_EQ(NameOf(r.m, r.parameters - 1), r.lastName);
    }
}

// The unison-and-grain-clock base: the unison's last id, the clock's first
// and the oscillator's first own id.
TEST(OscillatorContainerBases, UnisonAndGrainClockIdsFollowTemplateOrder) {
    // Ids run through the bases in order and then the oscillator: 0 to 7 unison, 8 to 21 grain
    // clock, own ids from 22.
    dsp::SampleGranularOsc g;
    EXPECT_EQ(NameOf(g, 7), "SampleGranularOsc_Unison_PhaseControl");
    EXPECT_EQ(NameOf(g, 8), "SampleGranularOsc_GranularPhaseHelper_Mode");
    EXPECT_EQ(NameOf(g, 21), "SampleGranularOsc_GranularPhaseHelper_Swing");
    EXPECT_EQ(NameOf(g, 22), "SampleGranularOsc_Start");
    EXPECT_EQ(g.FirstChildId(1), 8u);
    EXPECT_EQ(g.FirstOwnId(), 22u);
    // Set through the container's id and read back through the child's, which is lower by the 8
    // unison ids.
    EXPECT_TRUE(g.SetParameter(8 + dsp::IGenerator::kSwing, 1.0f));
    EXPECT_EQ(g.Child<1>().GetParameter(dsp::IGenerator::kSwing), 1.0f);
    dsp::VA3Osc va("VA3Osc", 1u);
    EXPECT_EQ(NameOf(va, 7), "VA3Osc_Unison_PhaseControl");
    EXPECT_EQ(NameOf(va, 8), "VA3Osc_Freq");
    // With no grain clock in between, the own ids follow the unison directly.
    EXPECT_EQ(va.FirstOwnId(), 8u);
}

struct WrapperHarness {
    using Unit = Wrapper;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Osc"); }
};

}  // namespace
}  // namespace Quillon::Processor

namespace Quillon::test {
// Placed in this namespace because googletest looks up a typed suite's registration where the
// suite was defined.
INSTANTIATE_TYPED_TEST_SUITE_P(OutputKiller, UnitHarness, ::testing::Types<Processor::WrapperHarness>);
}  // namespace Quillon::test
