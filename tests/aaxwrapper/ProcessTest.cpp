// The native process procedure over instances of the wrapper's parameters
// object that host the fixture plug-in through the VST3 adapter (the fixture
// bundle laid in the image's resource folder): channel modes of mono
// insertions, the master bypass copies, the skip rules and the handler that
// ends a call on a plug-in's exception.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/aaxwrapper/FixtureTree.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"
#include "infra/CException.h"

namespace Quillon::test {
namespace {

using Steinberg::Vst::ParameterInfo;

}  // namespace

// Each case creates the effect with its own input and output formats and checks the channel mode
// that follows: mono to stereo gives 2, mono to mono 0, stereo to stereo 1. The table shows 524288
// as the mono arrangement and 3 as the stereo one, input before output. The journal is read before
// the cycle runs, so the request has to come from creation.
TEST(ProcessProcedure, MonoInsertionsSetTheChannelModeAndTheBusArrangement) {
    struct Case {
        AAX_EStemFormat input, output;
        int32_t mode;
        const char* arrangement;  // empty: none asked
    };
    for (const Case c :
         {Case{AAX_eStemFormat_Mono, AAX_eStemFormat_Stereo, 2, "processor.setBusArrangements 524288 3"},
          Case{AAX_eStemFormat_Mono, AAX_eStemFormat_Mono, 0, "processor.setBusArrangements 524288 524288"},
          Case{AAX_eStemFormat_Stereo, AAX_eStemFormat_Stereo, 1, ""}}) {
        FixtureTree t(FixtureWithParameters(2));
        AAXWrapper_Parameters& effect = t.Create(c.input, c.output);
        ASSERT_NE(effect.GetFakeHost(), nullptr);
        EXPECT_EQ(effect.GetFakeHost()->GetChannelMode(), c.mode);
        const std::vector<std::string> journal = t.state->Journal();
        // A prefix match at position 0 counts every arrangement request whatever its arguments, so
        // the stereo case also fails on a request with unexpected values.
        const bool arranged = std::any_of(journal.begin(), journal.end(), [](const std::string& line) {
            return line.rfind("processor.setBusArrangements", 0) == 0;
        });
        if (*c.arrangement)
            EXPECT_NE(std::find(journal.begin(), journal.end(), c.arrangement), journal.end()) << c.mode;
        else
            EXPECT_FALSE(arranged);

        // Not bypassed: the plug-in plays the whole cycle.
        Cycle cycle(&effect);
        RunCycle({&cycle});
        EXPECT_EQ(t.state->Blocks().size(), 2u) << "512 frames in two slices";
        EXPECT_TRUE(All(cycle.out0, 0.25f));
        // In mode 0 the second output is not written and keeps the -1 that the cycle's outputs
        // hold beforehand; modes 1 and 2 fill both channels with the plug-in's 0.25.
        EXPECT_TRUE(All(cycle.out1, c.mode == 0 ? -1.0f : 0.25f));
    }
}

// With no bypass parameter in the plug-in, the procedure does the bypass itself. The first output
// takes the first input in all three modes; the second takes the second input in mode 1, the first
// input again in mode 2, and is left alone in mode 0.
TEST(ProcessProcedure, MasterBypassWithoutAPlugInBypassCopiesByChannelMode) {
    struct Case {
        AAX_EStemFormat input, output;
        int32_t mode;
    };
    for (const Case c :
         {Case{AAX_eStemFormat_Stereo, AAX_eStemFormat_Stereo, 1},
          Case{AAX_eStemFormat_Mono, AAX_eStemFormat_Stereo, 2}, Case{AAX_eStemFormat_Mono, AAX_eStemFormat_Mono, 0}}) {
        FixtureTree t(FixtureWithParameters(2));
        AAXWrapper_Parameters& effect = t.Create(c.input, c.output);
        ASSERT_EQ(effect.GetFakeHost()->GetChannelMode(), c.mode);
        Cycle cycle(&effect);
        cycle.bypass = 1;
        RunCycle({&cycle});
        EXPECT_TRUE(t.state->Blocks().empty()) << "the plug-in is not run";
        EXPECT_EQ(cycle.out0, cycle.in0) << "mode " << c.mode;
        if (c.mode == 1)
            EXPECT_EQ(cycle.out1, cycle.in1);
        else if (c.mode == 2)
            EXPECT_EQ(cycle.out1, cycle.in0);
        else
            EXPECT_TRUE(All(cycle.out1, -1.0f));

        // An absent input is copied as silence.
        Cycle absent(&effect);
        absent.bypass = 1;
        absent.inputs[0] = nullptr;
        RunCycle({&absent});
        // Zero differs from the -1 the output starts with, so this shows that silence was really
        // written and the copy was not just skipped.
        EXPECT_TRUE(All(absent.out0, 0.0f));
    }
}

// The counterpart of the previous test: once the plug-in has a bypass parameter of its own, a
// bypassed cycle still reaches it, and the procedure makes no copy in its place.
TEST(ProcessProcedure, MasterBypassWithAPlugInBypassLetsThePlugInProcess) {
    FixtureConfig config = FixtureWithParameters(2);
    // Appended behind the fixture's two parameters, so it has index 2 as well as id 2; the
    // kIsBypass flag is what marks it as the bypass.
    config.parameters.push_back({2, "Bypass", ParameterInfo::kIsBypass | ParameterInfo::kCanAutomate, 1, 0.0, 0});
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    ASSERT_EQ(effect.GetFakeHost()->GetBypassParameterIndex(), 2);
    Cycle cycle(&effect);
    cycle.bypass = 1;
    // A 512-frame cycle is cut into two slices, while 64 frames fit in one, hence the single block
    // expected below.
    cycle.frames = 64;
    RunCycle({&cycle});
    EXPECT_EQ(t.state->Blocks().size(), 1u);
    EXPECT_EQ(cycle.out0[0], 0.25f);
}

// Outputs still at -1 prove a skip, since a processed cycle would show 0.25 and a bypassed one a
// copy of its input.
TEST(ProcessProcedure, SkippedInstancesKeepTheirOutputs) {
    FixtureTree t(FixtureWithParameters(2));
    AAXWrapper_Parameters& effect = t.Create();
    Cycle noParameters(nullptr);
    Cycle noFirstOutput(&effect);
    noFirstOutput.outputs[0] = nullptr;
    Cycle loading(&effect);
    RunCycle({&noParameters, &noFirstOutput});
    // The flag is raised only around the second call. The first call runs with it clear, so the
    // cycle without a first output is skipped for its null pointer and not because a state is
    // loading.
    effect.SetStateLoading(true);
    RunCycle({&loading});
    effect.SetStateLoading(false);
    EXPECT_TRUE(All(noParameters.out0, -1.0f));
    EXPECT_TRUE(All(noFirstOutput.out1, -1.0f));
    EXPECT_TRUE(All(loading.out0, -1.0f));
    EXPECT_TRUE(t.state->Blocks().empty());

    // An instance whose plug-in was refused (another vendor) has no adapter.
    PlugInTree other;
    PlugInTree::MakeBundle(other.ResourceFolder());
    auto script = PlugInScript::WithParameters(1);
    script->vendor = "Someone Else";
    auto record = std::make_shared<PlugInRecord>();
    std::unique_ptr<AAXWrapper_Parameters> refused(
        AAXWrapper_Parameters::CreateWith(RecordingSetup(other, script, record)));
    ASSERT_EQ(refused->GetFakeHost(), nullptr);
    Cycle withoutPlugIn(refused.get());
    // Bypass copying needs no plug-in, yet without an adapter even that is not done: the output
    // stays at -1.
    withoutPlugIn.bypass = 1;
    RunCycle({&withoutPlugIn});
    EXPECT_TRUE(All(withoutPlugIn.out0, -1.0f));
}

namespace {

// An adapter whose processing fails with the project's exception.
class ThrowingFakeHost final : public IFakeHost {
public:
    explicit ThrowingFakeHost(AAXWrapper_Parameters* owner) : IFakeHost(owner) {}
    int32_t Init() override { return 0; }
    void Setup() override {}
    void Quit() override {}
    std::string GetVendor() override { return "Quillon"; }
    std::string GetVersion() override { return {}; }
    int32_t GetUniqueID() override { return 0; }
    int32_t GetParameterCount() override { return 0; }
    bool GetParameterInfo(int, std::string*, float*, bool*) override { return false; }
    // The text, file name and line given here come back in the expected log line as "plug-in
    // failed(x.cpp:7)".
    void Process(AAXWrapper_AlgorithmContext*) override { throw Quillon::CException("plug-in failed", "x.cpp", 7); }
    void AddInputChangeForProcessing(int, double) override {}
    void UpdateControllerParameter(int, double) override {}
    void DeleteGUI() override {}
    void CreateGUI(AAX_IViewContainer*) override {}
    void GetViewSize(float*, float*) override {}
    // Reports no state and leaves the buffer alone, so a size query with a null buffer works as
    // well.
    void GetState(int* size, void*) override { *size = 0; }
    bool SetState(int, void*) override { return true; }
};

}  // namespace

TEST(ProcessProcedure, APlugInExceptionIsLoggedAndEndsTheCall) {
    FixtureTree t(FixtureWithParameters(2));
    AAXWrapper_Parameters& fine = t.Create();

    PlugInTree other;
    PlugInTree::MakeBundle(other.ResourceFolder());
    // This configuration makes the log reach standard output, where the test captures it to look
    // for the exception's text.
    other.WriteLogConf("LogInRelease 1\nDebugAllFlag 1\nLogOutputColors 0\n");
    AAXWrapper_InstanceSetup setup;
    setup.resources = &other.TheResources();
    setup.extension = "vst3";
    // The factory supplies the adapter directly and ignores both strings, so no plug-in has to be
    // loaded for this instance.
    setup.makeAdapter = [](const std::string&, AAXWrapper_Parameters* owner, const std::string&) {
        return std::make_unique<ThrowingFakeHost>(owner);
    };
    testing::internal::CaptureStdout();
    std::unique_ptr<AAXWrapper_Parameters> throwing(AAXWrapper_Parameters::CreateWith(setup));
    // An instance without an adapter would be skipped, and nothing would throw.
    ASSERT_NE(throwing->GetFakeHost(), nullptr);
    Cycle first(throwing.get());
    Cycle second(&fine);
    first.frames = second.frames = 64;
    // The throwing instance must come first. In the other order the working one would already have
    // played its block before the exception ended the call, and the check for no blocks would
    // fail.
    RunCycle({&first, &second});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Exception in Process - plug-in failed(x.cpp:7)"), std::string::npos) << log;
    EXPECT_TRUE(t.state->Blocks().empty()) << "the rest of the call waits for the next cycle";
    // The same cycle run alone now plays, so the exception cost that instance one call and left no
    // lasting block on it.
    RunCycle({&second});
    EXPECT_EQ(t.state->Blocks().size(), 1u);
}

}  // namespace Quillon::test
