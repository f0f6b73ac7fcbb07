/*
 * Tests the logger directly: which levels pass, how plain, coloured and CSV lines are laid out,
 * when a failed check throws, and how standard output moves to a log file and back. Tests build a
 * CLogConf, by hand or through Configure, apply it to the single CLog instance and read the result
 * from a CoutCapture or a file. SetUp replaces that instance and TearDown destroys it, so no
 * setting passes from one test to the next.
 */
#include "log/Log.h"

#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

#include "tests/infra/TestFiles.h"

namespace {

using Quillon::test::CoutCapture;

struct LogFixture : ::testing::Test {
    void SetUp() override {
        CLog::DestroyInstance();
        CLog::GetInstance();  // remembers the real standard output before any capture
    }
    void TearDown() override { CLog::DestroyInstance(); }
    static void Configure(bool console, bool colours, bool debugAll = false, bool csv = false) {
        CLogConf c;
        c.logInRelease = console;
        c.logOutputColors = colours;
        c.debugAllFlag = debugAll;
        c.csvFormat = csv;
        // The configuration owns its log file stream, and streams cannot be copied, so it has to
        // be moved in.
        CLog::GetInstance()->ApplyConf(std::move(c));
    }
};

TEST_F(LogFixture, InitialStateWritesNothing) {
    CoutCapture cap;
    for (int level = 0; level < 7; ++level)
        EXPECT_FALSE(CLog::GetInstance()->IsEnabled("midi", level));
    CLog::Log("midi", kLogAssert, "never");
    EXPECT_EQ(cap.text.str(), "");
}

TEST_F(LogFixture, UnconfiguredCategoryLogsFromWarningOrAllWithDebugAll) {
    Configure(true, false);
    for (int level = 0; level < 7; ++level)
        EXPECT_EQ(CLog::GetInstance()->IsEnabled("fresh", level), level >= 3) << level;
    // The second pass asks about another category name, so nothing remembered for "fresh" can
    // influence it.
    Configure(true, false, true);
    for (int level = 0; level < 7; ++level)
        EXPECT_TRUE(CLog::GetInstance()->IsEnabled("other", level)) << level;
}

TEST_F(LogFixture, ConsoleColoursWrapLinesByLevel) {
    Configure(true, true, true);
    const char esc = '\x1b';
    struct Case {
        int level;
        std::string prefix;
    };
    // Level 1 has no colour of its own, yet its line still ends with the reset sequence, as the
    // check below expects for all three levels.
    for (const Case& c :
         {Case{4, std::string(1, esc) + "[1;31m"}, Case{3, std::string(1, esc) + "[1;33m"}, Case{1, ""}}) {
        CoutCapture cap;
        // The arguments are joined without a separator, so "hello " and 42 give "hello 42".
        CLog::Log("gui", c.level, "hello ", 42);
        const std::string out = cap.text.str();
        ASSERT_EQ(out.rfind(c.prefix + "| ", 0), 0u) << out;
        EXPECT_NE(out.find(" | hello 42\n" + std::string(1, esc) + "[0m"), std::string::npos) << out;
    }
    Configure(true, false, true);
    CoutCapture cap;
    CLog::Log("gui", 4, "plain");
    EXPECT_EQ(cap.text.str().find(esc), std::string::npos);
}

TEST_F(LogFixture, PlainLinePadsFields) {
    CLog* log = CLog::GetInstance();
    // FormatLine only returns the text, so it works here although output is off.
    const std::string line = log->FormatLine("midi", 0, "msg");
    // "| " ms(9) " | T" tid(5) " | " category(11) " | " level(7) " | " message
    ASSERT_GE(line.size(), 2u + 9 + 4 + 5 + 3 + 11 + 3 + 7 + 3);
    EXPECT_EQ(line.substr(0, 2), "| ");
    // Fields are filled with spaces on the right: "midi" to 11 characters and "debug" to 7.
    EXPECT_NE(line.find(" | midi        | debug   | msg\n"), std::string::npos) << line;
    const std::string tid = std::to_string(CLog::CurrentThreadId());
    EXPECT_NE(line.find(" | T" + tid), std::string::npos);
}

TEST_F(LogFixture, CsvQuotesAndDoublesInnerQuotes) {
    CLog* log = CLog::GetInstance();
    struct Case {
        const char* message;
        const char* tail;
    };
    // The message is quoted even when empty, and a quote inside it is doubled, so a"b becomes
    // "a""b".
    for (const Case& c : {Case{"abc", ",midi,info,\"abc\"\n"}, Case{"", ",midi,info,\"\"\n"},
                          Case{"a\"b", ",midi,info,\"a\"\"b\"\n"}}) {
        const std::string line = log->FormatCsvLine("midi", 1, c.message);
        ASSERT_GE(line.size(), std::string(c.tail).size());
        // Only the end of the line is compared, from the category on; the fields before it are
        // left open.
        EXPECT_EQ(line.substr(line.size() - std::string(c.tail).size()), c.tail) << line;
    }
}

TEST_F(LogFixture, FailedCheckThrowsOnlyWhenCategoryEnabledAtExcept) {
    CLogConf c;
    c.logInRelease = true;
    c.logOutputColors = false;
    // A failed check is logged below the assert level: a minimum of error lets it through and it
    // throws, while a minimum of assert suppresses both the line and the exception.
    c.categories["strict"] = kLogError;
    c.categories["quiet"] = kLogAssert;
    CLog::GetInstance()->ApplyConf(std::move(c));
    CoutCapture cap;
    EXPECT_THROW(QUILLON_ASSERT("strict", 1 == 2), std::logic_error);
    EXPECT_NE(cap.text.str().find("assert fail  => 1 == 2"), std::string::npos);
    const size_t before = cap.text.str().size();
    EXPECT_NO_THROW(QUILLON_ASSERT("quiet", 1 == 2));
    EXPECT_EQ(cap.text.str().size(), before);
    // A default configuration replaces everything, the category levels included, and turns output
    // off.
    CLog::GetInstance()->ApplyConf(CLogConf{});
    EXPECT_NO_THROW(QUILLON_ASSERT("strict", 1 == 2));  // output off: silent
}

TEST_F(LogFixture, DestroyRestartsClockAndTurnsOutputOff) {
    Configure(true, false);
    CLog::DestroyInstance();
    // The limit of one second leaves room for a slow machine while still showing that the clock
    // restarted.
    EXPECT_LT(CLog::GetInstance()->MillisecondsSinceStart(), 1000);
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("x", 6));
}

TEST_F(LogFixture, LogFileTakesPlainLinesAndReplacementGivesStdoutBack) {
    Quillon::test::TempFolder t;
    CLog::DestroyInstance();  // gives standard output back first
    CoutCapture cap;          // the console, as the new logger will remember it
    CLog* log = CLog::GetInstance();

    CLogConf withFile;
    withFile.logInRelease = true;  // colours and console on, yet the file gets plain lines
    withFile.logFile.open(t / "a.log");
    // GetOutputFileName returns this text. A stream does not know its own name, so it has to be
    // set together with the opened file.
    withFile.openedFileName = t / "a.log";
    log->ApplyConf(std::move(withFile));
    EXPECT_EQ(log->GetOutputFileName(), t / "a.log");
    CLog::Log("gui", kLogError, "into the file");

    // Replacing the configuration closes the file: standard output must be back
    // on the console, not on the closed file's buffer.
    CLogConf console;
    console.logInRelease = true;
    console.logOutputColors = false;
    log->ApplyConf(std::move(console));
    EXPECT_EQ(log->GetOutputFileName(), "");
    CLog::Log("gui", kLogError, "on the console");

    CLog::DestroyInstance();  // before the capture ends: the logger gives its buffer back

    const std::string file = Quillon::test::ReadFile(t / "a.log");
    EXPECT_NE(file.find(" | error   | into the file\n"), std::string::npos) << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    // With the three checks around it, this shows that each line went to exactly one place.
    EXPECT_EQ(file.find("on the console"), std::string::npos);
    EXPECT_NE(cap.text.str().find(" | error   | on the console\n"), std::string::npos) << cap.text.str();
    EXPECT_EQ(cap.text.str().find("into the file"), std::string::npos);
}

}  // namespace
