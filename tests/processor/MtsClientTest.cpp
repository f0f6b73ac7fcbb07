#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "processor/MtsClient.h"
#include "tests/processor/fakes/FakeMtsControl.h"

namespace Quillon::Processor {
namespace {

using test::FakeMtsControl;

// Libraries that give no tuning: none at the path, one without any of the
// functions, and the stand-in whose master is not running.
struct NoTuningCase {
    const char* label;
    const char* path;
};

void PrintTo(const NoTuningCase& c, std::ostream* os) { *os << c.label; }

class MtsClientWithoutMaster : public ::testing::TestWithParam<NoTuningCase> {
protected:
    FakeMtsControl fake;
};

TEST_P(MtsClientWithoutMaster, StaysEqualTemperedAndFiltersNothing) {
    // Whatever the stand-in would say if its master ran must not leak through.
    fake.RetuneNote(60, 0.5);
    fake.setFiltered(60, true);
    fake.setMultiChannel(3, true);
    fake.setChannelFiltered(3, 60, true);

    MtsLibrary library(GetParam().path);
    MtsClient client(library);
    EXPECT_FALSE(client.HasMaster());
    EXPECT_STREQ(client.GetScaleName(), "12-TET");
    // Both ends of the note and channel ranges, plus note 60 and channel 3, where the fake holds a
    // retuning and filters that would show if they leaked.
    for (uint8_t note : {0, 60, 69, 127}) {
        for (uint8_t channel : {0, 3, 15}) {
            EXPECT_EQ(client.RetuningInSemitones(note, channel), 0.0) << int(note);
            EXPECT_NEAR(client.GetNoteFrequency(note, channel), FakeMtsControl::EqualTempered(note), 1e-9);
            EXPECT_FALSE(client.ShouldFilterNote(note, channel));
        }
    }
    // A fixed number, so the check doesn't rest on the fake's own EqualTempered formula.
    EXPECT_NEAR(client.GetNoteFrequency(69, 0), 440.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Libraries, MtsClientWithoutMaster,
                         ::testing::Values(NoTuningCase{"Missing", "/nonexistent/libMTS.so"},
                                           NoTuningCase{"NoFunctions", "libm.so.6"},
                                           NoTuningCase{"MasterNotRunning", FakeMtsControl::Path()}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MtsClient, RegistersForItsLifetime) {
    FakeMtsControl fake;
    MtsLibrary library(FakeMtsControl::Path());
    {
        // The inner scopes end the clients one by one; the count follows 1, 2, 1, 0, so
        // registration belongs to a client and not to the library, which stays open throughout.
        MtsClient first(library);
        EXPECT_EQ(fake.registeredClients(), 1);
        {
            MtsClient second(library);
            EXPECT_EQ(fake.registeredClients(), 2);
        }
        EXPECT_EQ(fake.registeredClients(), 1);
    }
    EXPECT_EQ(fake.registeredClients(), 0);
}

TEST(MtsClient, DefaultLibraryPathIsThePlatformOne) {
#if defined(__APPLE__)
    EXPECT_STREQ(MtsLibrary::DefaultPath(), "/Library/Application Support/MTS-ESP/libMTS.dylib");
#else
    EXPECT_STREQ(MtsLibrary::DefaultPath(), "/usr/local/lib/libMTS.so");
#endif
}

// Retuning read from a running master: the global table, or the channel's own
// table when the master tunes that channel separately.
struct RetuningCase {
    const char* label;
    uint8_t note;
    uint8_t channel;
    bool multiChannel;     // master tunes `channel` on its own table
    double globalOffset;   // semitones written into the global table for `note`
    // Written even when multiChannel is false, to prove that the client then ignores it.
    double channelOffset;  // semitones written into the channel's table for `note`
    double expected;
};

void PrintTo(const RetuningCase& c, std::ostream* os) { *os << c.label; }

class MtsClientRetuning : public ::testing::TestWithParam<RetuningCase> {};

TEST_P(MtsClientRetuning, FollowsTheMasterTable) {
    const RetuningCase& c = GetParam();
    FakeMtsControl fake;
    fake.setHasMaster(true);
    fake.RetuneNote(c.note, c.globalOffset);
    fake.RetuneChannelNote(c.channel, c.note, c.channelOffset);
    fake.setMultiChannel(c.channel, c.multiChannel);
    MtsLibrary library(FakeMtsControl::Path());
    MtsClient client(library);
    ASSERT_TRUE(client.HasMaster());
    EXPECT_NEAR(client.RetuningInSemitones(c.note, c.channel), c.expected, 1e-9);
    // Half a semitone up multiplies the pitch by 2^(0.5/12), about 1.0293. Note 60 then sounds
    // near 269.3 Hz, up from 261.6.
    EXPECT_NEAR(client.GetNoteFrequency(c.note, c.channel),
                FakeMtsControl::EqualTempered(c.note) * std::exp2(c.expected / 12.0), 1e-6);
    // Other notes keep their equal-tempered pitch.
    EXPECT_NEAR(client.RetuningInSemitones(c.note ^ 1, c.channel), 0.0, 1e-12);
}

// SemitoneDown puts 3.0 in the channel table and must still give -1; ChannelTable must give -0.3,
// not 0.5 and not the sum 0.2.
INSTANTIATE_TEST_SUITE_P(Tables, MtsClientRetuning,
                         ::testing::Values(RetuningCase{"QuarterToneUp", 60, 0, false, 0.5, 0.0, 0.5},
                                           RetuningCase{"SemitoneDown", 69, 5, false, -1.0, 3.0, -1.0},
                                           RetuningCase{"LowestNote", 0, 0, false, 0.25, 0.0, 0.25},
                                           RetuningCase{"ChannelTable", 64, 3, true, 0.5, -0.3, -0.3},
                                           RetuningCase{"OtherChannelUsesGlobal", 64, 4, false, 0.5, -0.3, 0.5}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MtsClient, UnusableTableEntriesKeepEqualTemperament) {
    FakeMtsControl fake;
    fake.setHasMaster(true);
    // As a ratio to the equal-tempered pitch, these would turn into minus infinity, NaN, NaN and
    // infinity semitones. The client must answer exactly 0, so no such value gets into a pitch
    // sum.
    fake.setNoteFrequency(60, 0.0);
    fake.setNoteFrequency(61, -5.0);
    fake.setNoteFrequency(62, std::numeric_limits<double>::quiet_NaN());
    fake.setNoteFrequency(63, std::numeric_limits<double>::infinity());
    MtsLibrary library(FakeMtsControl::Path());
    MtsClient client(library);
    for (uint8_t note = 60; note <= 63; ++note)
        EXPECT_EQ(client.RetuningInSemitones(note, 0), 0.0) << int(note);
}

// Which of the master's filter questions is asked depends on whether the
// channel is tuned on its own.
struct FilterCase {
    const char* label;
    bool multiChannel;
    bool globalFiltered;
    bool channelFiltered;
    bool expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class MtsClientFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MtsClientFilter, AsksTheMatchingQuestion) {
    const FilterCase& c = GetParam();
    FakeMtsControl fake;
    fake.setHasMaster(true);
    fake.setMultiChannel(2, c.multiChannel);
    fake.setFiltered(50, c.globalFiltered);
    fake.setChannelFiltered(2, 50, c.channelFiltered);
    MtsLibrary library(FakeMtsControl::Path());
    MtsClient client(library);
    // Must come before the first ShouldFilterNote: asking is what turns FiltersNotes true, even in
    // the cases where nothing is filtered.
    EXPECT_FALSE(client.FiltersNotes());
    EXPECT_EQ(client.ShouldFilterNote(50, 2), c.expected);
    EXPECT_EQ(client.ShouldFilterNote(50 + 128, 2), c.expected) << "the note is taken modulo 128";
    EXPECT_FALSE(client.ShouldFilterNote(51, 2));
    EXPECT_TRUE(client.FiltersNotes());
}

// The two Ignores cases mark the note only in the list that must not be asked, so a client that
// joins both lists fails them.
INSTANTIATE_TEST_SUITE_P(Questions, MtsClientFilter,
                         ::testing::Values(FilterCase{"GlobalFiltered", false, true, false, true},
                                           FilterCase{"GlobalIgnoresChannelList", false, false, true, false},
                                           FilterCase{"ChannelFiltered", true, false, true, true},
                                           FilterCase{"ChannelIgnoresGlobalList", true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MtsClient, ScaleNameComesFromTheRunningMaster) {
    FakeMtsControl fake;
    fake.setScaleName("Pelog 7");
    MtsLibrary library(FakeMtsControl::Path());
    MtsClient client(library);
    // The name is already set but no master runs, so the default shows. The same client must then
    // follow the master's start, so the answer can't be fixed at construction.
    EXPECT_STREQ(client.GetScaleName(), "12-TET");
    fake.setHasMaster(true);
    EXPECT_STREQ(client.GetScaleName(), "Pelog 7");
}

}  // namespace
}  // namespace Quillon::Processor
