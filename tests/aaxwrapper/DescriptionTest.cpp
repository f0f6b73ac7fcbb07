// The bundle's description as an AAX host records it, and how describing
// copes with a host that refuses parts of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BundleFixture.h"

namespace Quillon::test {
namespace {

using aaxhost::DescribeFailures;
using aaxhost::FieldKind;
using aaxhost::HostBundle;

// Collects the condition text of each assert the host's services recorded, in their order, so one
// vector comparison checks number, order and wording.
std::vector<std::string> Conditions(HostBundle& host) {
    std::vector<std::string> out;
    for (const auto& a : host.Services().Asserts())
        out.push_back(a.condition);
    return out;
}

// Describes the bundle with no failures switched on and pins down what the host recorded. The
// ASSERTs on sizes guard the indexing that follows them.
TEST(AAXDescription, OneInstrumentEffectWithItsFieldsPropertiesAndProcedures) {
    TempBundle bundle;
    HostBundle host;
    ASSERT_EQ(bundle.LoadAndDescribe(host), AAX_SUCCESS);
    const auto& c = host.Collection();
    EXPECT_EQ(c.manufacturerName, "Quillon");
    EXPECT_EQ(c.packageNames, std::vector<std::string>{"Tessel ZANDRA"});
    EXPECT_EQ(c.packageVersion, 1u);
    ASSERT_EQ(c.effects.size(), 1u);
    const aaxhost::HostEffectDescriptor& effect = *c.effects[0].descriptor;
    EXPECT_FALSE(c.effects[0].id.empty());
    EXPECT_EQ(effect.names, std::vector<std::string>{"Tessel ZANDRA"});
    // 0x800 is 2048, the form in which the JSON test below looks for the same category.
    EXPECT_EQ(effect.category, 0x800u);
    EXPECT_NE(effect.ProcPtr(0), nullptr);
    EXPECT_NE(effect.ProcPtr(1), nullptr);
    ASSERT_EQ(effect.components.size(), 1u);
    const aaxhost::HostComponentDescriptor& component = *effect.components[0];

    // Collects field indices in the order they were recorded, which is not numeric order.
    std::vector<int> order;
    int midiNodes = 0;
    for (const aaxhost::FieldRecord& f : component.fields) {
        order.push_back(f.index);
        // The name and mask hold for all three MIDI nodes, whatever their type. 0xffff has sixteen
        // bits set, one for each MIDI channel.
        if (f.kind == FieldKind::MIDINode) {
            ++midiNodes;
            EXPECT_EQ(f.name, "Tessel ZANDRA");
            EXPECT_EQ(f.channelMask, 0xffffu);
        }
        // Eight bytes is one pointer on a 64-bit build; the private block of field 10 holds the
        // address of the effect's parameters object.
        if (f.kind == FieldKind::PrivateData) {
            EXPECT_EQ(f.size, 8);
        }
        if (f.kind == FieldKind::DataInPort) {
            EXPECT_EQ(f.size, 4);
            EXPECT_EQ(f.option, AAX_eDataInPortType_Buffered);
        }
    }
    // Indices 0 to 10 each occur once, but position and index differ: the entry at position 5 is
    // field 2, position 6 is field 3 and position 7 is field 4. The node type checks below
    // therefore subscript by position, and a change in registration order means changing them too.
    EXPECT_EQ(order, (std::vector<int>{5, 6, 7, 9, 8, 2, 3, 4, 1, 0, 10}));
    EXPECT_EQ(midiNodes, 3);
    EXPECT_EQ(component.fields[5].option, AAX_eMIDINodeType_LocalInput);
    EXPECT_EQ(component.fields[6].option, AAX_eMIDINodeType_LocalOutput);
    EXPECT_EQ(component.fields[7].option, AAX_eMIDINodeType_Transport);

    ASSERT_EQ(component.processProcs.size(), 1u);
    const aaxhost::ProcessProcRecord& proc = component.processProcs[0];
    EXPECT_NE(proc.proc, nullptr);
    EXPECT_FALSE(proc.hasInstanceInit);
    EXPECT_FALSE(proc.hasBackground);
    // Pairs of property id and value. They are compared as a sequence, so an added, missing or
    // moved property fails just as a changed value does. 0x7fffffff is the 2147483647 that the
    // JSON test expects for property 58.
    const std::vector<std::pair<int32_t, int32_t>> properties = {
        {11, 1366649196}, {12, 1415201102}, {60, 1},       {151, 0},         {51, 0x10002},
        {52, 0x10002},    {13, 1415201102}, {116, 0},      {58, 0x7fffffff}};
    EXPECT_EQ(proc.properties, properties);
    EXPECT_TRUE(host.Services().Asserts().empty());
}

// One row: the refusals the host is told to make, then the outcome expected. The asserts must
// match exactly and in order. The field and procedure counts are compared only when an effect was
// added, so they are plain zeros in rows without one.
struct FailureCase {
    const char* name;
    DescribeFailures failures;
    AAX_Result result;
    std::vector<std::string> asserts;
    size_t effects;
    size_t fields;      // fields of the added effect's component
    size_t processProcs;
};

TEST(AAXDescription, RefusalsOfTheHostAreReportedAndThePackageDataStillSet) {
    DescribeFailures noEffect;
    noEffect.noEffectDescriptor = true;
    DescribeFailures noComponent;
    noComponent.noComponentDescriptor = true;
    // Refusing field 9 costs just that field: 10 of the 11 remain, the process procedure is still
    // added and the result is still success, with one assert as the trace.
    DescribeFailures badField;
    badField.failingFields = {9};
    // Without a property map all 11 fields are recorded but no process procedure is. The result
    // stays success, so the assert on "properties" and the count of zero are what show the loss.
    DescribeFailures noMap;
    noMap.noPropertyMap = true;
    DescribeFailures addEffect;
    addEffect.failAddEffect = true;
    const FailureCase cases[] = {
        {"no effect descriptor", noEffect, AAX_ERROR_NULL_OBJECT, {}, 0, 0, 0},
        {"no component descriptor", noComponent, AAX_ERROR_NULL_OBJECT, {"result == AAX_SUCCESS"}, 0, 0, 0},
        {"field 9 refused", badField, AAX_SUCCESS, {"err == AAX_SUCCESS"}, 1, 10, 1},
        {"no property map", noMap, AAX_SUCCESS, {"properties"}, 1, 11, 0},
        {"effect refused", addEffect, AAX_ERROR_DUPLICATE_EFFECT_ID, {"result == AAX_SUCCESS"}, 0, 0, 0},
    };
    TempBundle bundle;
    for (const FailureCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        // A new host for each row keeps asserts and effects of one case out of the next; the
        // bundle on disk is shared by all rows.
        HostBundle host(fc.failures);
        EXPECT_EQ(bundle.LoadAndDescribe(host), fc.result);
        EXPECT_EQ(Conditions(host), fc.asserts);
        const auto& c = host.Collection();
        // These package checks stand outside the effect condition because they hold in every row,
        // also where describing returns an error.
        EXPECT_EQ(c.manufacturerName, "Quillon");
        EXPECT_EQ(c.packageNames, std::vector<std::string>{"Tessel ZANDRA"});
        EXPECT_TRUE(c.packageVersionSet);
        EXPECT_EQ(c.packageVersion, 1u);
        // Guards the access to the first effect below; a mismatch ends the whole test, so later
        // rows do not run.
        ASSERT_EQ(c.effects.size(), fc.effects);
        if (fc.effects) {
            const auto& component = *c.effects[0].descriptor->components.at(0);
            EXPECT_EQ(component.fields.size(), fc.fields);
            EXPECT_EQ(component.processProcs.size(), fc.processProcs);
            EXPECT_NE(c.effects[0].descriptor->ProcPtr(0), nullptr);
        }
    }
}

TEST(AAXDescription, WithoutLogConfItDescribesAndPrintsTheThreeConsoleLines) {
    TempBundle bundle;
    HostBundle host;
    // Capture has to start before loading, since the first expected line is already printed by the
    // entry point.
    testing::internal::CaptureStdout();
    const AAX_Result result = bundle.LoadAndDescribe(host);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, AAX_SUCCESS);
    // The whole output is compared, so an extra line fails too, and the space before each line
    // break is part of the expected text.
    EXPECT_EQ(out,
              " Entry point on our plugin Tessel ZANDRA \n"
              " AAXWrapper_GetPlugInDescription Tessel ZANDRA \n"
              " AAXWrapper_DescribeAlgorithmComponent Tessel ZANDRA \n");
    EXPECT_EQ(host.Collection().effects.size(), 1u);
}

TEST(AAXDescription, JsonCarriesWhatWasRecorded) {
    TempBundle bundle;
    HostBundle host;
    ASSERT_EQ(bundle.LoadAndDescribe(host), AAX_SUCCESS);
    const std::string json = host.Json();
    // Each fragment is searched for on its own, so neither their order nor the validity of the
    // JSON is tested. The numbers are decimal: 2048 is the category 0x800 and 2147483647 the
    // property value 0x7fffffff from the first test.
    for (const char* part : {"\"result\": 0", "\"manufacturer\": \"Quillon\"", "\"packageVersion\": 1",
                             "\"category\": 2048", "\"procPtrs\": [0, 1]", "\"11\": 1366649196",
                             "\"58\": 2147483647", "\"nodeType\": 3, \"name\": \"Tessel ZANDRA\""})
        EXPECT_NE(json.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace Quillon::test
