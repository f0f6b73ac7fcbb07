// The wrapper's parameters object in process, with a recording plug-in
// adapter: finding and accepting the plug-in bundle, the mirrored parameters,
// host changes with echo suppression and edit gating, the bypass mirror,
// refreshes, notifications, and the logger's lifetime across instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "PlugInFixture.h"
#include "aaxwrapper/src/AAXWrapper_BundleSearch.h"
#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "aaxwrapper/src/AAXWrapper_StandIns.h"

namespace Quillon::test {
namespace {

// Goes into the tree's log.conf before an instance is created. Tests that search the captured
// standard output for wrapper lines depend on it.
constexpr const char* kConsoleLog = "LogInRelease 1\nDebugAllFlag 1\nLogOutputColors 0\n";

// Matches whole entries, not parts of them, so the value in an entry such as "updated 8 0.125" has
// to agree to the last printed digit.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Runs with the working folder set to folder.
class InFolder {
public:
    // The old folder is read in the initialiser list, before the body changes it; read any later,
    // it would already be the new one. The working folder belongs to the whole process, hence the
    // restore in the destructor.
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before_); }

private:
    fs::path before_;
};

struct Instance {
    std::unique_ptr<AAXWrapper_Parameters> effect;
    std::string log;  // console lines of creation and initialisation
};

// The capture opens before CreateWith and closes after Initialize, so log holds the lines of both
// phases. gtest permits one stdout capture at a time, so no caller may have its own open. The
// controller is still called after this returns, for instance when the bypass is mirrored, and
// must outlive the effect.
Instance CreateAndInitialize(const AAXWrapper_InstanceSetup& setup, AAX_IController& controller) {
    Instance made;
    testing::internal::CaptureStdout();
    made.effect.reset(AAXWrapper_Parameters::CreateWith(setup));
    made.effect->Initialize(&controller);
    made.log = testing::internal::GetCapturedStdout();
    return made;
}

// One process-procedure call with this instance as its only context; true when
// the outputs were left untouched.
bool CycleLeavesOutputsUntouched(AAXWrapper_Parameters& effect) {
    // A fill of 0.25 rather than zero makes written silence show up as well as written sound.
    // Accepted instances pass too, because the recording adapter's Process only counts and logs.
    float left[32], right[32];
    std::fill(std::begin(left), std::end(left), 0.25f);
    std::fill(std::begin(right), std::end(right), 0.25f);
    float* outputs[] = {left, right};
    int32_t frames = 32;
    int32_t bypass = 0;
    // The private data has to be initialised through the effect before the context points the
    // algorithm at it, in the order a host would use.
    AAXWrapper_PrivateData privateData{};
    effect.ResetFieldData(eAAXWrapperField_PrivateData, &privateData, sizeof privateData);
    AAXWrapper_AlgorithmContext context{};
    context.mMasterBypass = &bypass;
    context.mOutputPP = outputs;
    context.mNumSamples = &frames;
    context.mPrivateData = &privateData;
    // The algorithm takes a begin and an end pointer, the end exclusive, so instances + 1 means
    // exactly one context.
    AAXWrapper_AlgorithmContext* const instances[] = {&context};
    AAXWrapper_AlgorithmProcessFunction(instances, instances + 1);
    return std::all_of(std::begin(left), std::end(left), [](float x) { return x == 0.25f; }) &&
           std::all_of(std::begin(right), std::end(right), [](float x) { return x == 0.25f; });
}

// Acceptance and bad input ---------------------------------------------------

enum class Layout { kNone, kResources, kGroupWritable, kWorkingFolderOnly, kWorkingFolderAndResources };

// One row of the table below: what lies on disk and what the plug-in reports, then the expected
// outcome.
struct AcceptanceCase {
    const char* label;
    Layout layout;
    std::string extension;
    std::string vendor;
    int32_t uniqueID;
    // Making an adapter is not accepting it. With no usable bundle the adapter is still made, with
    // an empty path, and refused afterwards; in the table only the unknown extension prevents it
    // from being made.
    bool adapterMade;
    bool pathInResources;  // else the adapter gets an empty path
    bool accepted;
    // Each entry must occur somewhere in the captured log. Order is not checked and further lines
    // are allowed.
    std::vector<std::string> logLines;
};

class Acceptance : public ::testing::TestWithParam<AcceptanceCase> {};

// Files and script are complete before the instance exists, because the search and the checks run
// while it is created and initialised. A refused instance must remain usable: it keeps its master
// bypass parameter and can be processed without touching the outputs.
TEST_P(Acceptance, PlugInIsFoundCheckedAndAcceptedOrRefused) {
    const AcceptanceCase& c = GetParam();
    PlugInTree tree;
    tree.WriteLogConf(kConsoleLog);
    switch (c.layout) {
        case Layout::kNone:
            break;
        case Layout::kResources:
            PlugInTree::MakeBundle(tree.ResourceFolder(), c.extension);
            break;
        case Layout::kGroupWritable:
            // 0664 adds the group's write bit to the executable alone; MakeBundle leaves the
            // folders at 0755, so the refusal can only come from the file.
            PlugInTree::MakeBundle(tree.ResourceFolder(), c.extension, 0664);
            break;
        case Layout::kWorkingFolderOnly:
            PlugInTree::MakeBundle(tree.WorkingFolder(), c.extension);
            break;
        case Layout::kWorkingFolderAndResources:
            PlugInTree::MakeBundle(tree.WorkingFolder(), c.extension);
            PlugInTree::MakeBundle(tree.ResourceFolder(), c.extension);
            break;
    }
    auto script = PlugInScript::WithParameters(2);
    script->vendor = c.vendor;
    script->uniqueID = c.uniqueID;
    auto record = std::make_shared<PlugInRecord>();
    RecordingController controller;

    // Declared after tree, so it is destroyed first: the old working folder is back before the
    // tree that contains the temporary one is removed.
    InFolder cwd(tree.WorkingFolder());
    Instance made = CreateAndInitialize(RecordingSetup(tree, script, record, c.extension), controller);

    EXPECT_EQ(record->made, c.adapterMade);
    const std::string bundle = (tree.ResourceFolder() / ("Tessel ZANDRA." + c.extension)).string();
    // An empty path is expected in two situations: the adapter was made with an empty path, or it
    // was never made and the record kept its initial value.
    EXPECT_EQ(record->path, c.pathInResources ? bundle : std::string());
    EXPECT_EQ(made.effect->GetFakeHost() != nullptr, c.accepted);
    // A refused adapter is already gone at this point, while an accepted one lives on inside the
    // effect. The next check adds that Init is not called on a refused one.
    EXPECT_EQ(record->destroyed.load(), c.adapterMade && !c.accepted);
    EXPECT_EQ(Contains(record->Calls(), "init"), c.accepted);
    const std::vector<std::string> expectedIDs =
        c.accepted ? std::vector<std::string>{"MasterBypassID", "0", "1"} : std::vector<std::string>{"MasterBypassID"};
    EXPECT_EQ(ParameterIDs(*made.effect), expectedIDs);
    for (const std::string& line : c.logLines)
        EXPECT_NE(made.log.find(line), std::string::npos) << "missing: " << line << "\n" << made.log;
    EXPECT_TRUE(CycleLeavesOutputsUntouched(*made.effect));
}

const std::string kNotFound = "VST file not found on ";
// Both system folders are searched for the same bundle name, extension included. The cases that
// expect a "not found" line for them need a machine with no such bundle installed there.
const std::string kVST2Folder = "/Library/Audio/Plug-Ins/VST/Tessel ZANDRA.vst3";
const std::string kVST3Folder = "/Library/Audio/Plug-Ins/VST3/Tessel ZANDRA.vst3";

// The vendor is compared without regard to case: "QUILLON" passes, and "Fabrikam" is logged in
// lower case. A unique id of 0 or 1415201102, the product's own, is accepted, whereas 1234 is
// refused. A bundle refused in the working folder does not end the search: when Resources holds
// one too, that one is taken, as the path check in the test confirms.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acceptance,
    ::testing::Values(
        AcceptanceCase{"NoBundle", Layout::kNone, "vst3", "Quillon", 0, true, false, false,
                       {kNotFound + kVST2Folder, kNotFound + kVST3Folder, "WARNING !!! Plugins not enabled, coming from"}},
        AcceptanceCase{"OtherVendor", Layout::kResources, "vst3", "Fabrikam", 0, true, true, false,
                       {"WARNING !!! Plugins not enabled, coming from fabrikam"}},
        AcceptanceCase{"VendorInCapitals", Layout::kResources, "vst3", "QUILLON", 0, true, true, true,
                       {"## Unique ID: 0", "## AAX Unique ID       : 1415201102"}},
        AcceptanceCase{"ProductID", Layout::kResources, "vst3", "Quillon", 1415201102, true, true, true,
                       {"## Unique ID: 1415201102"}},
        AcceptanceCase{"OtherID", Layout::kResources, "vst3", "Quillon", 1234, true, true, false,
                       {"WARNING !!! AAX Plugins product ID different of VST unique id ",
                        "[LOG] ## VSTUniqueID = 1234", "[LOG] ## cWrapper_ProductID = 1415201102"}},
        AcceptanceCase{"VST2Extension", Layout::kResources, "vst", "Quillon", 0, true, true, true,
                       {"## File extension      : vst"}},
        AcceptanceCase{"UnknownExtension", Layout::kResources, "vsx", "Quillon", 0, false, false, false,
                       {"Extension not well defined ", "[LOG] ## VST_PLUGIN_NAME = Tessel ZANDRA",
                        "[LOG] ## file_extension = vsx", "Fakehost null."}},
        AcceptanceCase{"GroupWritableExecutable", Layout::kGroupWritable, "vst3", "Quillon", 0, true, false, false,
                       {"VST file refused on ", "is writable by group or others", kNotFound + kVST3Folder}},
        AcceptanceCase{"OnlyInWorkingFolder", Layout::kWorkingFolderOnly, "vst3", "Quillon", 0, true, false, false,
                       {"VST file refused on Tessel ZANDRA.vst3: found through the working folder"}},
        AcceptanceCase{"WorkingFolderAndResources", Layout::kWorkingFolderAndResources, "vst3", "Quillon", 0, true,
                       true, true, {"found through the working folder"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The check returns an empty string for an acceptable bundle and otherwise the reason for refusing
// it.
TEST(AAXBundleTrust, OnlyBundlesNobodyElseCanRewriteAreLoaded) {
    PlugInTree tree;
    const fs::path good = PlugInTree::MakeBundle(tree.Root() / "good");
    EXPECT_EQ(AAXWrapper_CheckBundleTrust(good.string()), "");
    // A trailing slash must not change the verdict.
    EXPECT_EQ(AAXWrapper_CheckBundleTrust(good.string() + "/"), "");

    // The executable keeps 0644 here and only a folder above it is opened up. That suffices for a
    // refusal, since whoever can write to a folder can replace what is in it.
    const fs::path openFolder = PlugInTree::MakeBundle(tree.Root() / "open");
    ::chmod((openFolder / "Contents").c_str(), 0777);
    EXPECT_NE(AAXWrapper_CheckBundleTrust(openFolder.string()).find("is writable by group or others"),
              std::string::npos);

    const fs::path empty = tree.Root() / "empty" / "Tessel ZANDRA.vst3";
    fs::create_directories(empty);
    EXPECT_EQ(AAXWrapper_CheckBundleTrust(empty.string()), "no executable in the bundle");

    // A plug-in may also be a single file instead of a folder, and then its own mode decides: 0644
    // passes, while 0646 adds the write bit for others and is refused.
    const fs::path plainFile = tree.Root() / "plain.vst3";
    std::ofstream(plainFile) << "x";
    ::chmod(plainFile.c_str(), 0644);
    EXPECT_EQ(AAXWrapper_CheckBundleTrust(plainFile.string()), "");
    ::chmod(plainFile.c_str(), 0646);
    EXPECT_NE(AAXWrapper_CheckBundleTrust(plainFile.string()), "");

    // Without root this part is left out and the test still passes. The chown is asserted because
    // the expectation after it means nothing if the owner did not change.
    if (::geteuid() == 0) {  // only root can give a file away
        const fs::path foreign = PlugInTree::MakeBundle(tree.Root() / "foreign");
        ASSERT_EQ(::chown((foreign / "Contents" / "x86_64-linux" / "Tessel ZANDRA.so").c_str(), 4242, 4242), 0);
        EXPECT_NE(AAXWrapper_CheckBundleTrust(foreign.string()).find("belongs to another user"), std::string::npos);
    }
}

// Parameters -----------------------------------------------------------------

class AAXParameters : public ::testing::Test {
protected:
    // Prepares files and script but creates no instance, so a test can still alter the script
    // before it calls Make. Parameter 3 cannot be queried, which leaves a gap in the identifiers,
    // and parameter 9 is the bypass, starting at 0 to agree with the master bypass.
    void SetUp() override {
        tree_.WriteLogConf(kConsoleLog);
        PlugInTree::MakeBundle(tree_.ResourceFolder());
        script_ = PlugInScript::WithParameters(10);
        script_->parameters[3].queryFails = true;
        script_->parameters[9].name = "Bypass";
        script_->parameters[9].value = 0.0f;
        script_->bypassIndex = 9;
    }
    void Make() {
        made_ = CreateAndInitialize(RecordingSetup(tree_, script_, record_), controller_);
        ASSERT_NE(made_.effect->GetFakeHost(), nullptr) << made_.log;
        // Drops the calls made during start-up, so that tests can compare the complete list of
        // what follows.
        record_->Clear();
    }
    double Value(const char* id) const {
        // -1 lies outside the normalised range, so a failed lookup cannot pass for a real value.
        double v = -1.0;
        made_.effect->GetParameterNormalizedValue(id, &v);
        return v;
    }
    // A host change, with the console lines it logged.
    AAX_Result HostChange(const char* id, double value, std::string* log = nullptr) {
        // Every host change is captured, even when the caller passes no log, so this must not be
        // called while another capture is open.
        testing::internal::CaptureStdout();
        const AAX_Result result = made_.effect->UpdateParameterNormalizedValue(id, value, AAX_eUpdateSource_Parameter);
        const std::string out = testing::internal::GetCapturedStdout();
        if (log)
            *log = out;
        return result;
    }

    PlugInTree tree_;
    std::shared_ptr<PlugInScript> script_;
    std::shared_ptr<PlugInRecord> record_ = std::make_shared<PlugInRecord>();
    RecordingController controller_;
    RecordingServices services_;
    // Declared last and so destroyed first: the effect goes while the controller, the host
    // services and the tree's resources it was given still exist.
    Instance made_;
};

TEST_F(AAXParameters, OneMirrorPerQueryablePlugInParameterAfterTheMasterBypass) {
    script_->parameters[5].value = 0.25f;
    script_->parameters[6].automatable = false;
    Make();
    // An identifier is the plug-in's own index, not a position in the list. Index 3 fails its
    // query and is skipped without renumbering, so "4" follows "2". Parameter 6 cannot be
    // automated but is mirrored all the same.
    EXPECT_EQ(ParameterIDs(*made_.effect),
              (std::vector<std::string>{"MasterBypassID", "0", "1", "2", "4", "5", "6", "7", "8", "9"}));
    char name[32] = {};
    made_.effect->GetParameterName("7", name, int32_t(sizeof name));
    EXPECT_STREQ(name, "P7");
    made_.effect->GetParameterName("MasterBypassID", name, int32_t(sizeof name));
    EXPECT_STREQ(name, "Master Bypass");
    EXPECT_DOUBLE_EQ(Value("5"), 0.25);
    EXPECT_EQ(Value("MasterBypassID"), 0.0);
    EXPECT_NE(made_.log.find("EffectInit Add Parameter id:5 name:P5 value:0.25 uid=5"), std::string::npos);
}

TEST_F(AAXParameters, HostChangesReachTheControllerThenProcessingUnlessTheyEchoThePlugIn) {
    Make();
    // The plug-in holds 0.5f. The nearest float to 0.5000001 is about 0.50000012, not 0.5, so an
    // exact comparison would forward it; the echo has to be recognised by closeness.
    EXPECT_EQ(HostChange("5", 0.5000001), AAX_SUCCESS);
    EXPECT_TRUE(record_->Calls().empty());
    EXPECT_DOUBLE_EQ(Value("5"), 0.5000001);  // the AAX side still stores it

    std::string log;
    EXPECT_EQ(HostChange("5", 0.6, &log), AAX_SUCCESS);
    // The order matters in this comparison: the controller is told first, then processing.
    EXPECT_EQ(record_->Calls(), (std::vector<std::string>{"controller 5 0.6", "processing 5 0.6"}));
    EXPECT_NE(log.find("UpdateParameterNormalizedValue Update parameter P5 from 0.5 to 0.6"), std::string::npos);
    EXPECT_DOUBLE_EQ(Value("5"), 0.6);

    // Out-of-range values reach the plug-in clamped, NaN not at all.
    record_->Clear();
    // The plug-in receives 1 for 1.5. The NaN also returns success, yet adds no call and leaves
    // the stored 0.5 in place.
    EXPECT_EQ(HostChange("4", 1.5), AAX_SUCCESS);
    EXPECT_EQ(HostChange("2", std::numeric_limits<double>::quiet_NaN()), AAX_SUCCESS);
    EXPECT_EQ(record_->Calls(), (std::vector<std::string>{"controller 4 1", "processing 4 1"}));
    EXPECT_DOUBLE_EQ(Value("2"), 0.5);
}

TEST_F(AAXParameters, BetweenBeginAndEndEditHostChangesAreOnlyLogged) {
    Make();
    made_.effect->SetProcessHostUpdates(false);
    std::string log;
    EXPECT_EQ(HostChange("7", 0.9, &log), AAX_SUCCESS);
    EXPECT_TRUE(record_->Calls().empty());
    EXPECT_NE(log.find("UpdateParameterNormalizedValue Parameter 7 was changed from GUI: no need to process it."),
              std::string::npos);
    // Gating holds back the plug-in calls only; the AAX side still stores the value.
    EXPECT_DOUBLE_EQ(Value("7"), 0.9);
    made_.effect->SetProcessHostUpdates(true);
    // The 0.9 never reached the plug-in, which still holds 0.5, so 0.8 counts as a real change and
    // is forwarded.
    EXPECT_EQ(HostChange("7", 0.8), AAX_SUCCESS);
    EXPECT_EQ(record_->Calls(), (std::vector<std::string>{"controller 7 0.8", "processing 7 0.8"}));
}

TEST_F(AAXParameters, MasterBypassAndThePlugInBypassMirrorEachOther) {
    Make();
    // The script names index 9 as the bypass, so the master's change goes out under that index.
    // The recording adapter writes it into the script, which the check on parameters[9] reads
    // back.
    EXPECT_EQ(HostChange("MasterBypassID", 1.0), AAX_SUCCESS);
    EXPECT_EQ(record_->Calls(), (std::vector<std::string>{"controller 9 1", "processing 9 1"}));
    EXPECT_EQ(script_->parameters[9].value, 1.0f);

    // The plug-in's own bypass turned off (its editor reported it to the host,
    // which reports it back): not echoed to the plug-in, but mirrored.
    script_->parameters[9].value = 0.0f;
    record_->Clear();
    EXPECT_EQ(HostChange("9", 0.0), AAX_SUCCESS);
    EXPECT_TRUE(record_->Calls().empty());
    EXPECT_EQ(Value("MasterBypassID"), 0.0);
    EXPECT_TRUE(Contains(controller_.Updates(), "updated MasterBypassID 0"));

    // Without a plug-in bypass the master bypass stays on the AAX side.
    script_->bypassIndex = -1;
    record_->Clear();
    EXPECT_EQ(HostChange("MasterBypassID", 1.0), AAX_SUCCESS);
    EXPECT_TRUE(record_->Calls().empty());
}

TEST_F(AAXParameters, IdentifiersThatNameNoParameterForwardNothing) {
    Make();
    // In order: trailing text, an index whose query failed, a leading zero, one past the last
    // index, a negative number, an empty string, and a number too large for 32 bits. An identifier
    // has to match a mirror's exactly; parsing it as a number would let "05" through as 5.
    for (const char* id : {"3x", "3", "05", "10", "-1", "", "99999999999"}) {
        EXPECT_EQ(HostChange(id, 0.7), AAX_ERROR_INVALID_PARAMETER_ID) << id;
        EXPECT_TRUE(record_->Calls().empty()) << id;
    }
    EXPECT_EQ(made_.effect->UpdateParameterNormalizedValue(nullptr, 0.7, AAX_eUpdateSource_Parameter),
              AAX_ERROR_INVALID_PARAMETER_ID);
    const auto notes = services_.Notes();
    // Seven identifiers from the loop and the null pointer give eight failed calls, each reported
    // once to the host services.
    EXPECT_EQ(notes.size(), 8u);
    EXPECT_TRUE(std::all_of(notes.begin(), notes.end(), [](const std::string& n) { return n == "result == 0"; }));
}

TEST_F(AAXParameters, RefreshRenamesMirrorsAndReportsValuesButNeverChangesAutomation) {
    Make();
    script_->parameters[2].name = "Cutoff";
    script_->parameters[4].automatable = false;
    script_->parameters[3].queryFails = false;  // appeared after the start: gets no mirror
    testing::internal::CaptureStdout();
    EXPECT_EQ(made_.effect->RefreshParameterNames(), AAX_SUCCESS);
    const std::string log = testing::internal::GetCapturedStdout();
    char name[32] = {};
    made_.effect->GetParameterName("2", name, int32_t(sizeof name));
    EXPECT_STREQ(name, "Cutoff");
    EXPECT_NE(log.find("Can't change status of parameter P4 from automatable to non automatable"), std::string::npos);
    // The master bypass and nine mirrors, as before the refresh. Refreshing names neither adds nor
    // removes a parameter.
    EXPECT_EQ(ParameterIDs(*made_.effect).size(), 10u);

    script_->parameters[8].value = 0.125f;
    EXPECT_EQ(made_.effect->RefreshParameterValues(), AAX_SUCCESS);
    EXPECT_DOUBLE_EQ(Value("8"), 0.125);
    EXPECT_TRUE(Contains(controller_.Updates(), "updated 8 0.125"));
    EXPECT_TRUE(record_->Calls().empty());  // a refresh never writes back to the plug-in
}

TEST_F(AAXParameters, OfflineNotificationsReachTheAdapterAndOthersChangeNothing) {
    Make();
    // "AXof" switches offline mode on and "AXox" switches it off. An unknown type also returns
    // success but does not reach the adapter.
    EXPECT_EQ(made_.effect->NotificationReceived(AAX_FourCC("AXof"), nullptr, 0), AAX_SUCCESS);
    EXPECT_EQ(made_.effect->NotificationReceived(AAX_FourCC("AXox"), nullptr, 0), AAX_SUCCESS);
    EXPECT_EQ(made_.effect->NotificationReceived(AAX_FourCC("ABCD"), nullptr, 0), AAX_SUCCESS);
    EXPECT_EQ(record_->Calls(), (std::vector<std::string>{"offline 1", "offline 0"}));
}

TEST_F(AAXParameters, DestructionQuitsThenDestroysTheAdapterAndTheLastInstanceReleasesTheLogger) {
    Make();
    // The second instance gets its own record, so its start-up calls do not mix with those of the
    // instance being destroyed.
    auto otherRecord = std::make_shared<PlugInRecord>();
    Instance other = CreateAndInitialize(RecordingSetup(tree_, script_, otherRecord), controller_);
    EXPECT_EQ(AAXWrapper_LogReference::Count(), 2);

    // Opened only now because CreateAndInitialize has a capture of its own, and two cannot
    // overlap.
    testing::internal::CaptureStdout();
    made_.effect.reset();
    const std::string log = testing::internal::GetCapturedStdout();
    // The record is shared with the test, so it can still be read after the adapter has gone.
    EXPECT_EQ(record_->Calls(), (std::vector<std::string>{"quit", "destroyed"}));
    for (const char* line : {"[~AAXWrapper_Parameters]  QUIT OK", "[~AAXWrapper_Parameters]  DELETE  OK",
                             "[~AAXWrapper_Parameters]  NULL  OK"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Another instance still holds the logger, configuration and all.
    EXPECT_TRUE(CLog::GetInstance()->IsEnabled("fakehost", kLogDebug));

    other.effect.reset();
    // With the count at zero the configuration is gone as well: kLogAssert is now disabled for the
    // same module that had kLogDebug enabled a moment ago.
    EXPECT_EQ(AAXWrapper_LogReference::Count(), 0);
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("fakehost", kLogAssert));  // a fresh, unconfigured logger
}

}  // namespace
}  // namespace Quillon::test
