/*
 * Writes small configuration files, lets the logger read them with ReadConf and checks which log
 * file is opened, which levels are enabled and what text comes out. The ConfReading fixture gives
 * each test its own HOME, current folder and new logger, with the console captured. Most cases are
 * rows of kConfCases run through one parameterized test; separate tests cover the rotation
 * counter, repeated readings and paths that lead to no file. The capture must start before the
 * logger is created and end after it is destroyed. The last two tests check the time stamp and
 * string splitting without the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/Log.h"
#include "log/LogConf.h"
#include "tests/infra/TestFiles.h"

namespace {

using namespace Quillon::test;

// The search resumes behind the inserted value, so a value that contains the marker is not
// expanded again: "a" with marker "a" and value "aa" gives "aa" and stops. The marker must not be
// empty, as an empty one matches at each position and the loop would not end.
std::string Substitute(std::string text, const std::string& marker, const std::string& value) {
    for (size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + value.size()))
        text.replace(p, marker.size(), value);
    return text;
}

// A temporary HOME (with Desktop and Downloads) as the current folder, and a
// logger created while standard output is captured, so that everything the
// logger and the reader print lands in the capture or in log files.
class ConfReading : public ::testing::Test {
protected:
    ConfReading() : env_("HOME", home.Path()), cwd_(home.Path()) {
        // Several rows place their log file in one of these two folders, and opening an output
        // stream does not create missing folders.
        home.MakeFolder("Desktop");
        home.MakeFolder("Downloads");
        // The old logger goes while standard output is still the real one. The new logger is
        // created under the capture and so takes the captured buffer as its console, which it
        // returns to whenever a log file is given up.
        CLog::DestroyInstance();
        capture_ = std::make_unique<CoutCapture>();
        CLog::GetInstance();
    }
    ~ConfReading() override {
        CLog::DestroyInstance();  // gives the captured buffer back before the capture ends
        capture_.reset();
    }

    std::string Console() const { return capture_->Str(); }
    // Taken from the logger's creation time and not from the current clock, so the name of a log
    // file can be predicted, and it stays the same over several readings by one logger.
    std::string Stamp() const {
        return LogFileTimeStamp(std::chrono::system_clock::to_time_t(CLog::GetInstance()->CreationTime()));
    }
    // "@HOME@" stands for the temporary HOME, "@STAMP@" for the logger's time stamp.
    std::string Expand(const std::string& text) const {
        return Substitute(Substitute(text, "@HOME@", home.Path()), "@STAMP@", Stamp());
    }
    // Each call overwrites the same conf/log.conf, so a test that needs two configurations has to
    // read the first before it writes the second. The conf folder is also what ${CONF_DIR}
    // resolves to.
    std::string WriteConf(const std::string& text) const { return home.Write("conf/log.conf", Expand(text)); }

    // Must stay the first data member: the environment and current-folder guards use its path when
    // they are constructed, and it is destroyed after them, when the process has already left the
    // folder.
    TempFolder home;

private:
    ScopedEnv env_;
    ScopedCwd cwd_;
    std::unique_ptr<CoutCapture> capture_;
};

// One configuration text with the results of reading it. The number of entries in files is also
// the number of readings, and there must be at least one because the test looks at the last entry.
// An empty list in another field leaves out that check.
struct ConfCase {
    const char* name;
    const char* conf;
    std::vector<const char*> folders;                 // created in HOME before reading
    std::vector<const char*> files;                   // log file after each reading, relative to HOME; "" = none
    std::vector<std::pair<const char*, int>> levels;  // category -> its minimum level
    std::vector<const char*> expected;                // found in the console or a log file
    std::vector<const char*> absent;                  // found nowhere
    std::vector<std::pair<const char*, const char*>> contents;  // exact file contents, relative to HOME
};

// With LogRotate 3 four readings give the numbers 0, 1, 2, 0, and the file with _N in its name
// holds the last number used. The number goes before the extension, but a dot in a folder name is
// no extension: a.b/log becomes a.b/log_0. The order of lines matters as well: a category line
// after DebugAllFlag 1 is forced to debug, while one before it keeps its level. Likewise
// ExtendedFilename 1 after LogRotate brings no stamp back.
const ConfCase kConfCases[] = {
    {"CommentsBlanksAndPerfLinesGiveDefaults",
     "# comment\n// comment\n\n \t \nPERF_LOGGER 1\nPERF_HISTO \"a b\" x\n",
     {},
     {""},
     {},
     {},
     {"WARNING"},
     {}},
    {"LogInReleaseAloneLogsWarningsInColour",
     "LogInRelease 1\n",
     {},
     {""},
     {{"fresh", kLogWarning}},
     {"\x1b[1;31m| ", "| probe line\n\x1b[0m", "## LogInRelease : 1"},
     {},
     {}},
    {"BareNameGoesOnDesktopWithStamp",
     "OutputFile synth.log\n",
     {},
     {"Desktop//synth.log_@STAMP@"},
     {},
     {"## OutputFile : synth.log", "## Final Output File : @HOME@/Desktop//synth.log_@STAMP@"},
     {"\x1b["},
     {}},
    {"RotationCountsThroughThreeFiles",
     "OutputFile ${USER_DIR}logs/synth.log\nLogRotate 3\n",
     {"logs"},
     {"logs/synth_0.log", "logs/synth_1.log", "logs/synth_2.log", "logs/synth_0.log"},
     {},
     {},
     {},
     {{"logs/synth_N.log", "0"}}},
    {"DotInFolderNameRotatesAtTheEnd",
     "OutputFile @HOME@/a.b/log\nLogRotate 2\n",
     {"a.b"},
     {"a.b/log_0"},
     {},
     {},
     {},
     {{"a.b/log_N", "0"}}},
    {"TildeIsNotExpanded",
     "OutputFile ~/synth.log\n",
     {},
     {""},
     {},
     {"#### Output file not open (~/synth.log_@STAMP@)"},
     {},
     {}},
    {"PathWithSpaceIsIgnored",
     "OutputFile @HOME@/my logs/x.log\n",
     {"my logs"},
     {""},
     {},
     {"## WARNING : this line is ignored as not well-formed OutputFile @HOME@/my logs/x.log"},
     {},
     {}},
    {"IndentedHashIsNoComment",
     "LogInRelease 1\n  # midi info\n",
     {},
     {""},
     {{"midi", kLogWarning}},
     {"## WARNING : this line is ignored as not well-formed   # midi info"},
     {},
     {}},
    {"UnknownLevelNameGivesErrorAndFirstLineWins",
     "LogInRelease 1\nmidi verbose\nmidi debug\n",
     {},
     {""},
     {{"midi", kLogError}},
     {"Log level verbose not existing.", "## Category : midi         level : verbose"},
     {},
     {}},
    {"DebugAllBeforeCategoryForcesDebug",
     "LogInRelease 1\nDebugAllFlag 1\ngui error\n",
     {},
     {""},
     {{"gui", kLogDebug}, {"other", kLogDebug}},
     {"## DebugAllFlag : 1"},
     {},
     {}},
    {"DebugAllAfterCategoryKeepsItsLevel",
     "LogInRelease 1\ngui error\nDebugAllFlag 1\n",
     {},
     {""},
     {{"gui", kLogError}, {"other", kLogDebug}},
     {},
     {},
     {}},
    {"DebugAllWithoutNumberCountsAsZero",
     "LogInRelease 1\nDebugAllFlag abc\ngui info\n",
     {},
     {""},
     {{"gui", kLogInfo}, {"other", kLogWarning}},
     {},
     {},
     {}},
    {"ExtendedFilenameAfterRotationIsIgnored",
     "OutputFile @HOME@/r.log\nLogRotate 2\nExtendedFilename 1\n",
     {},
     {"r_0.log"},
     {},
     {},
     {},
     {}},
    {"RotationZeroKeepsTheStamp", "OutputFile @HOME@/e.log\nLogRotate 0\n", {}, {"e.log_@STAMP@"}, {}, {}, {}, {}},
    {"NoStampWhenSwitchedOff", "OutputFile @HOME@/plain.log\nExtendedFilename 0\n", {}, {"plain.log"}, {}, {}, {}, {}},
    {"ConfDirPlaceholder", "OutputFile ${CONF_DIR}/c.log\nExtendedFilename 0\n", {}, {"conf/c.log"}, {}, {}, {}, {}},
    {"DownloadsPlaceholder",
     "OutputFile ${DOWNLOADS_DIR}d.log\nExtendedFilename 0\n",
     {},
     {"Downloads/d.log"},
     {},
     {},
     {},
     {}},
    {"DesktopPlaceholder",
     "OutputFile ${DESKTOP_DIR}k.log\nExtendedFilename 0\n",
     {},
     {"Desktop/k.log"},
     {},
     {},
     {},
     {}},
    {"UnknownKeysAreCategoriesAndCsvRecords",
     "LogInRelease 1\nCsvFormat 1\nmidi info\nfakehost debug\n",
     {},
     {""},
     {{"midi", kLogInfo}, {"fakehost", kLogDebug}},
     {",probe,error,\"probe line\"\n"},
     {},
     {}},
    {"CarriageReturnsAreDropped", "LogInRelease 1\r\nmidi debug\r\n", {}, {""}, {{"midi", kLogDebug}}, {}, {}, {}},
    {"OverlongLineIsSkippedAndReadingGoesOn",
     "LogInRelease 1\nlongcategory0123456789012345678901234567890123456789012345678901234567890123456789012345678901"
     "234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "01234567890123456789012345678901234567890123456789012345 debug\nmidi info\n",
     {},
     {""},
     {{"midi", kLogInfo}, {"longcategory", kLogWarning}},
     {"## WARNING : this line is ignored"},
     {},
     {}},
};

class ConfCases : public ConfReading, public ::testing::WithParamInterface<ConfCase> {};

// Reads the row's file once for each entry in files, logs one probe line and then checks levels
// and text. Text is searched in the console and the log files together, because output moves from
// one to the other during a reading.
TEST_P(ConfCases, ReadingGivesFilesLevelsAndMessages) {
    const ConfCase& c = GetParam();
    for (const char* f : c.folders)
        home.MakeFolder(f);
    const std::string conf = WriteConf(c.conf);
    CLog* log = CLog::GetInstance();

    std::string everything;
    for (size_t i = 0; i < c.files.size(); ++i) {
        log->ReadConf(conf, true, true);
        const std::string expected = std::string(c.files[i]).empty() ? "" : home / Expand(c.files[i]);
        EXPECT_EQ(log->GetOutputFileName(), expected) << "reading " << i;
        if (!expected.empty()) {
            // The file is read while the logger still has it open, so this line is found only if
            // it has already been flushed.
            const std::string text = ReadFile(expected);
            EXPECT_NE(text.find("#### Stdout redirected to file " + expected + "\n"), std::string::npos) << text;
        }
    }
    // No row configures this category, so it logs from warning upwards, and an error line appears
    // whenever output is on at all.
    CLog::Log("probe", kLogError, "probe line");
    // Output counts as off when the last reading opened no file and the row expects no levels. The
    // row with "~/synth.log" comes here too: its file could not be opened, and even the assert
    // level must then be disabled.
    if (c.files.back()[0] == '\0' && c.levels.empty()) {
        EXPECT_FALSE(log->IsEnabled("any", kLogAssert));  // no output at all
    }

    for (const auto& [category, level] : c.levels) {
        // Two questions pin the minimum exactly: kLogInfo is 1, so level 1 must be on and level 0
        // off. kLogDebug is 0 and has no level below it to test.
        EXPECT_TRUE(log->IsEnabled(category, level)) << category;
        if (level > 0) {
            EXPECT_FALSE(log->IsEnabled(category, level - 1)) << category;
        }
    }

    everything = Console();
    // The rotation row names synth_0.log twice, so its text is added twice, which makes no
    // difference to a search.
    for (const char* f : c.files)
        if (f[0] != '\0')
            everything += ReadFile(home / Expand(f));
    for (const char* e : c.expected)
        EXPECT_NE(everything.find(Expand(e)), std::string::npos) << Expand(e) << "\n---\n" << everything;
    // These texts are searched as written, without expanding the @...@ markers.
    for (const char* a : c.absent)
        EXPECT_EQ(everything.find(a), std::string::npos) << a << "\n---\n" << everything;
    // Compared as a whole, so a counter file must hold the bare number without a line end.
    for (const auto& [file, content] : c.contents)
        EXPECT_EQ(ReadFile(home / file), content) << file;
}

// The row's name becomes part of the test's name, so it has to be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConfCases, ::testing::ValuesIn(kConfCases),
                         [](const ::testing::TestParamInfo<ConfCase>& info) { return std::string(info.param.name); });

TEST_F(ConfReading, RotationCounterStaysInRangeForAnyStoredValue) {
    struct Case {
        const char* stored;
        const char* next;
    };
    // The next number is the stored one plus one, modulo 3 and never negative: -2 gives -1, which
    // counts as 2, where the plain C++ remainder would be -1. The largest 64-bit value leaves 1
    // when divided by 3, so 2 follows, although adding one to it directly would overflow. Numbers
    // beyond 64 bits, other text and an empty file start again at 0.
    const Case cases[] = {{"1", "2"},
                          {"2", "0"},
                          {"-7", "0"},
                          {"-1", "0"},
                          {"-2", "2"},
                          {"2147483647", "2"},
                          {"9223372036854775807", "2"},
                          {"99999999999999999999999", "0"},
                          {"abc", "0"},
                          {"", "0"}};
    const std::string conf = WriteConf("OutputFile @HOME@/s.log\nLogRotate 3\n");
    for (const Case& c : cases) {
        // Replaces the number the previous row left behind, so the rows do not depend on their
        // order.
        home.Write("s_N.log", c.stored);
        CLog::GetInstance()->ReadConf(conf, false, true);
        EXPECT_EQ(CLog::GetInstance()->GetOutputFileName(), home / ("s_" + std::string(c.next) + ".log")) << c.stored;
        // The new number is stored by the reading itself, before anything is logged.
        EXPECT_EQ(ReadFile(home / "s_N.log"), c.next) << c.stored;
    }
}

TEST_F(ConfReading, SecondReadingOfSameNameKeepsTheFirstReadingsLines) {
    // LogInRelease is 0, yet the info lines below are written: an output file is enough to turn
    // logging on.
    const std::string conf = WriteConf("OutputFile @HOME@/same.log\nLogInRelease 0\nmidi info\n");
    CLog* log = CLog::GetInstance();
    log->ReadConf(conf, false, true);
    // The stamp belongs to the logger, so both readings arrive at this same name. If the second
    // one emptied the file on opening it, the first line would be lost.
    const std::string name = log->GetOutputFileName();
    ASSERT_EQ(name, home / ("same.log_" + Stamp()));
    CLog::Log("midi", kLogInfo, "first instance line");

    log->ReadConf(conf, false, true);  // the next plug-in instance reads the same file
    EXPECT_EQ(log->GetOutputFileName(), name);
    CLog::Log("midi", kLogInfo, "second instance line");

    const std::string text = ReadFile(name);
    const size_t first = text.find("first instance line");
    const size_t second = text.find("second instance line");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // The second reading's echo lines went into the file while it was still attached.
    EXPECT_NE(text.find(Expand("## OutputFile : @HOME@/same.log")), std::string::npos) << text;
}

TEST_F(ConfReading, LaterReadingsMoveStandardOutputSafely) {
    CLog* log = CLog::GetInstance();
    log->ReadConf(WriteConf("OutputFile @HOME@/one.log\nExtendedFilename 0\n"), false, true);
    ASSERT_EQ(log->GetOutputFileName(), home / "one.log");
    // Written to the stream directly and not through the logger: an open log file takes over all
    // of std::cout.
    std::cout << "while on file one" << std::endl;

    // Without a file: standard output is the console again, not the closed file.
    log->ReadConf(WriteConf("LogInRelease 1\nLogOutputColors 0\n"), false, true);
    EXPECT_EQ(log->GetOutputFileName(), "");
    CLog::Log("gui", kLogWarning, "console after file");
    std::cout << "plain console text" << std::endl;

    log->ReadConf(WriteConf("OutputFile @HOME@/two.log\nExtendedFilename 0\n"), false, true);
    CLog::Log("gui", kLogWarning, "into file two");

    const std::string one = ReadFile(home / "one.log");
    const std::string two = ReadFile(home / "two.log");
    EXPECT_NE(one.find("while on file one"), std::string::npos) << one;
    EXPECT_NE(Console().find("| console after file\n"), std::string::npos) << Console();
    EXPECT_NE(Console().find("plain console text\n"), std::string::npos) << Console();
    // The redirection is announced before it happens, so this line stays on the console.
    EXPECT_NE(Console().find("#### Redirect stdout to file " + home / "two.log"), std::string::npos);
    EXPECT_NE(two.find("| into file two\n"), std::string::npos) << two;
    EXPECT_EQ(one.find("into file two"), std::string::npos);
}

TEST_F(ConfReading, EmptyOrMissingPathKeepsConfigurationInForce) {
    CLog* log = CLog::GetInstance();
    log->ReadConf(WriteConf("LogInRelease 1\nmidi debug\n"), false, true);
    log->ReadConf("", true, true);
    log->ReadConf(home / "nowhere/log.conf", false, true);
    // Without the first configuration midi would log from warning only, so an enabled debug level
    // shows that neither failed reading reset anything.
    EXPECT_TRUE(log->IsEnabled("midi", kLogDebug));
    EXPECT_NE(Console().find("#### Log conf file empty.\n"), std::string::npos);
    EXPECT_NE(Console().find("Conf file " + home / "nowhere/log.conf" + " not found.\n"), std::string::npos);
}

TEST(LogFileTimeStamp, CtimeLayoutWithYearFirst) {
    ScopedEnv tz("TZ", "UTC");
    // Changing the variable alone is not enough; tzset makes the C library take over the new time
    // zone.
    tzset();
    struct Case {
        int day;
        const char* expected;
    };
    // ctime pads a one-digit day with a space. Spaces become underscores, so day 5 gives "Dec__5"
    // with two of them, and the colons of the time become hyphens.
    for (const Case& c : {Case{15, "2026_Dec_15_20-12-45"}, Case{5, "2026_Dec__5_20-12-45"}}) {
        std::tm tm{};
        // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = c.day;
        tm.tm_hour = 20;
        tm.tm_min = 12;
        tm.tm_sec = 45;
        EXPECT_EQ(LogFileTimeStamp(timegm(&tm)), c.expected);
    }
}

TEST(SplitString, RunsOfDelimitersYieldNoEmptyTokens) {
    using V = std::vector<std::string>;
    // The second argument is a set of single characters, not one separator string. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(SplitString("\t a  b\t", "\t "), (V{"a", "b"}));
    EXPECT_EQ(SplitString("one", "\t "), (V{"one"}));
    EXPECT_EQ(SplitString(" \t ", "\t "), V{});
    EXPECT_EQ(SplitString("", "\t "), V{});
}

}  // namespace
