// Both layers' insert chains through the library boundary: every insert id's
// name and its normalised value after construction, against the checked-in
// table of a slot's records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::LibraryTest;
using Quillon::test::NameOf;
using Quillon::test::ValueOf;

// Ids one insert slot occupies; it is both the stride from slot 1 to slot 2 of a layer and the row
// count the table must have.
constexpr uint32_t kSlotIds = 439;
constexpr uint32_t kDrawnAtConstruction = 173;  // the ensemble chorus's LFO start phase

struct Row {
    uint32_t id;
    std::string name;
    float normalised;
};

// Keeps columns 0 (id), 1 (name) and 6 (normalised value) of each tab-separated line. A file that
// cannot be opened gives an empty vector, so callers must check the row count.
std::vector<Row> ReadTable() {
    std::vector<Row> rows;
    std::ifstream table(TZ_INSERT_SLOT_RECORDS);
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, '\t');)
            fields.push_back(f);
        // Lines without exactly seven fields are dropped silently and show up only as a short
        // count. An empty last field also drops its line, because getline yields nothing after a
        // final tab.
        if (fields.size() == 7)
            rows.push_back({uint32_t(std::stoul(fields[0])), fields[1], std::strtof(fields[6].c_str(), nullptr)});
    }
    return rows;
}

TEST_F(LibraryTest, InsertChainsOfBothLayersNameAndValueEveryId) {
    const std::vector<Row> rows = ReadTable();
    ASSERT_EQ(rows.size(), kSlotIds);
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    for (const auto& [first, layer] : {std::pair{16862u, "LayerA_"}, std::pair{17825u, "LayerB_"}}) {
        for (uint32_t slot = 0; slot < 2; ++slot) {
            const std::string prefix = std::string(layer) + (slot == 0 ? "InsertFx1_" : "InsertFx2_");
            for (const Row& r : rows) {
                // Table ids are relative to a slot: row 30 is 16862 + 30 = 16892 in layer A's
                // first slot and 17825 + 439 + 30 = 18294 in layer B's second.
                const uint32_t id = first + slot * kSlotIds + r.id;
                EXPECT_EQ(NameOf(*p, id), prefix + r.name) << id;
                // The name is still checked for this id; only its value has no fixed expectation.
                if (r.id != kDrawnAtConstruction) {
                    EXPECT_NEAR(ValueOf(*p, id), r.normalised, 1e-6f) << id << " " << prefix + r.name;
                }
            }
        }
    }
    // Literal ids and values, so these checks hold independently of the table's contents.
    EXPECT_EQ(NameOf(*p, 16892), "LayerA_InsertFx1_ParamEq_Mode3");
    EXPECT_FLOAT_EQ(ValueOf(*p, 16892), 0.8f);  // plain 4 of 0..5
    EXPECT_EQ(NameOf(*p, 16897), "LayerA_InsertFx1_ParamEq_Gain3");
    EXPECT_EQ(ValueOf(*p, 16897), 0.0f);  // plain -15 of -15..15
}

TEST_F(LibraryTest, CompressorRecordsOfLayerAFirstSlot) {
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(nullptr));
    EXPECT_EQ(NameOf(*p, 16910), "LayerA_InsertFx1_Compressor_ConfOnlyComputeGain");
    EXPECT_EQ(ValueOf(*p, 16910), 1.0f);
    EXPECT_EQ(NameOf(*p, 16917), "LayerA_InsertFx1_Compressor_Threshold");
    EXPECT_EQ(ValueOf(*p, 16917), 0.0f);  // plain -60 of the insert's -60..20
    EXPECT_EQ(NameOf(*p, 16923), "LayerA_InsertFx1_Compressor_OutGainReduction");
    EXPECT_EQ(ValueOf(*p, 16923), 0.0f);
    // The host may set the frame's switch; it reads back as set.
    EXPECT_TRUE(p->SetParameter(16910, 0.0f));
    // The switch read 1 above, so 0 here can only come from the write, with no block processed in
    // between.
    EXPECT_EQ(ValueOf(*p, 16910), 0.0f);
}

}  // namespace
