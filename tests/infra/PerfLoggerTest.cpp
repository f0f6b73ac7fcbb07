/*
 * Covers the performance logger from its settings to its output. The first tests turn environment
 * values and configuration lines into a PerfLoggerConf and compare the fields and error messages.
 * The report tests register a measure set, add fixed samples and compare the text handed to the
 * sink, with the period set to 0 so that only their own Report() calls produce it. The thread
 * tests look at the process's real threads to see whether the report thread exists. Each
 * registered set holds a reference to its logger, so sets have to be unregistered before a logger
 * can end.
 */
#include "infra/PerfLogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "tests/infra/FakeClock.h"
#include "tests/infra/TestFiles.h"

namespace {

using namespace Quillon;
using Quillon::test::FakeClock;

using Values = std::map<std::string, std::string>;

// One row: the keys set in the environment, those set in the file, and the settings and exact
// messages they must produce.
struct ConfCase {
    const char* name;
    Values env;
    Values file;
    PerfLoggerConf expected;
    const char* messages;
};

// The defaults are the values expected when a key is absent, so a row names only what its keys
// change. In `charset`, 0 stands for unset or unknown, 1 for Shaded and 2 for Ascii.
PerfLoggerConf Conf(bool enabled, const char* histo = "", int32_t bars = 10, int32_t height = 4, int64_t min = 0,
                    int64_t max = 1000000, int32_t charset = 0, bool colours = true) {
    PerfLoggerConf c;
    c.enabled = enabled;
    c.colours = colours;
    c.histogramMeasure = histo;
    c.histogramBars = bars;
    c.histogramHeight = height;
    c.histogramMin = min;
    c.histogramMax = max;
    c.charset = charset;
    return c;
}

// A key set to an empty text in the environment still hides the file's value. Bounds lose their
// fraction before the unit is applied: 1.5ms becomes 1 x 1,000,000 ns. Bars are kept within 1 to
// 20 (50 gives 20, -4 gives 1) and a height of 0 becomes 1. A bad bound keeps its default while
// the other is still used: 3min leaves 0 beside 4,000,000, and 99999999999s, about 1e20 ns, does
// not fit in 64 bits. Without PERF_HISTO the other histogram keys are ignored, so even an unknown
// charset gives no message.
const ConfCase kConfCases[] = {
    {"NothingSet", {}, {}, Conf(false), ""},
    {"FileEnables", {}, {{"PERF_LOGGER", "1"}}, Conf(true), ""},
    {"EmptyEnvironmentOverridesFile", {{"PERF_LOGGER", ""}}, {{"PERF_LOGGER", "1"}}, Conf(false), ""},
    {"OnlyExactOneEnables", {{"PERF_LOGGER", "yes"}}, {}, Conf(false), ""},
    {"ColoursOffOnlyByZero", {{"PERF_LOGGER_COLOR", "0"}}, {}, Conf(false, "", 10, 4, 0, 1000000, 0, false), ""},
    {"BoundsWithUnitsTruncateBeforeScaling",
     {{"PERF_HISTO", "FullProcess"}},
     {{"PERF_HISTO_MIN", "1.5ms"}, {"PERF_HISTO_MAX", "2s"}, {"PERF_HISTO_CHARSET", "Ascii"}},
     Conf(false, "FullProcess", 10, 4, 1000000, 2000000000, 2),
     ""},
    {"BarsAndHeightClamped",
     {{"PERF_HISTO", "X"}, {"PERF_HISTO_NB_BARS", "50"}, {"PERF_HISTO_HEIGHT", "0"}},
     {{"PERF_HISTO_MIN", "10us"}, {"PERF_HISTO_MAX", "20us"}},
     Conf(false, "X", 20, 1, 10000, 20000),
     ""},
    {"NegativeBarsAndEmptyHeight",
     {{"PERF_HISTO", "X"}, {"PERF_HISTO_NB_BARS", "-4"}, {"PERF_HISTO_HEIGHT", ""}},
     {{"PERF_HISTO_MIN", "0ns"}, {"PERF_HISTO_MAX", "7ns"}, {"PERF_HISTO_CHARSET", "Shaded"}},
     Conf(false, "X", 1, 4, 0, 7, 1),
     ""},
    {"MissingMaximum",
     {{"PERF_HISTO", "X"}},
     {{"PERF_HISTO_MIN", "1ms"}},
     Conf(false, "X"),
     "PerfLogger error: PERF_HISTO_MIN and PERF_HISTO_MAX are required if PERF_HISTO is not empty.\n"},
    {"PercentNeedsPercent",
     {{"PERF_HISTO", "X"}},
     {{"PERF_HISTO_MIN", "5%"}, {"PERF_HISTO_MAX", "10ms"}},
     Conf(false, "X"),
     "PerfLogger error: PERF_HISTO_MIN and PERF_HISTO_MAX must have the same unit.\n"},
    {"PercentBoundsKeepDurations",
     {{"PERF_HISTO", "X"}},
     {{"PERF_HISTO_MIN", "5%"}, {"PERF_HISTO_MAX", "10%"}},
     Conf(false, "X"),
     ""},
    {"UnknownUnit",
     {{"PERF_HISTO", "X"}},
     {{"PERF_HISTO_MIN", "3min"}, {"PERF_HISTO_MAX", "4ms"}},
     Conf(false, "X", 10, 4, 0, 4000000),
     "PerfLogger error: PERF_HISTO_MIN and PERF_HISTO_MAX must have one of these units: %, ns, us, ms, s.\n"},
    {"TooBig",
     {{"PERF_HISTO", "X"}},
     {{"PERF_HISTO_MIN", "2us"}, {"PERF_HISTO_MAX", "99999999999s"}},
     Conf(false, "X", 10, 4, 2000, 1000000),
     "PerfLogger error: 99999999999s is too big for a measure duration.\n"},
    {"UnknownCharset",
     {{"PERF_HISTO", "X"}, {"PERF_HISTO_CHARSET", "Dots"}},
     {{"PERF_HISTO_MIN", "1us"}, {"PERF_HISTO_MAX", "2us"}},
     Conf(false, "X", 10, 4, 1000, 2000, 0),
     "PerfLogger error: unknown PERF_HISTO_CHARSET : Dots\n"},
    {"NoHistogramNoFurtherKeys", {{"PERF_HISTO_NB_BARS", "50"}}, {{"PERF_HISTO_CHARSET", "Dots"}}, Conf(false), ""},
};

class ConfCases : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ConfCases, EnvironmentFirstThenFile) {
    const ConfCase& c = GetParam();
    std::ostringstream messages;
    const PerfLoggerConf got = MakePerfLoggerConf(
        [&](const std::string& key) -> std::optional<std::string> {
            const auto it = c.env.find(key);
            // No value means that the key is not set and the file is asked; an empty text means
            // set but empty. Merging the two would break the EmptyEnvironmentOverridesFile row.
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        c.file, messages);
    const PerfLoggerConf& e = c.expected;
    // The fields are compared one by one, so that a failure names the field. The report period is
    // not among them.
    EXPECT_EQ(got.enabled, e.enabled);
    EXPECT_EQ(got.colours, e.colours);
    EXPECT_EQ(got.histogramMeasure, e.histogramMeasure);
    EXPECT_EQ(got.histogramBars, e.histogramBars);
    EXPECT_EQ(got.histogramHeight, e.histogramHeight);
    EXPECT_EQ(got.histogramMin, e.histogramMin);
    EXPECT_EQ(got.histogramMax, e.histogramMax);
    EXPECT_EQ(got.charset, e.charset);
    EXPECT_EQ(messages.str(), c.messages);
}

// The names go to GoogleTest unchanged, so a row's name must consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConfCases, ::testing::ValuesIn(kConfCases),
                         [](const ::testing::TestParamInfo<ConfCase>& info) { return std::string(info.param.name); });

// Lines that begin with # or / are skipped, as are keys such as LogInRelease and PERF. An unquoted
// value ends at a blank or at #, so 10us#comment gives 10us; a quoted one keeps its blanks and may
// lack the closing quote. For a repeated key the last line wins, here 6ms, and a key without a
// value is stored with an empty text.
TEST(PerfConfLines, KeysValuesCommentsAndQuotes) {
    std::istringstream text("# PERF_LOGGER 1\n"
                            "/ PERF_HISTO X\n"
                            "LogInRelease 1\n"
                            "  PERF_LOGGER   1   trailing words\n"
                            "PERF_HISTO \"Full Process\" rest\n"
                            "PERF_HISTO_MIN 10us#comment\n"
                            "PERF_HISTO_MAX 5ms/x\n"
                            "PERF_HISTO_MAX 6ms\n"
                            "PERF_HISTO_CHARSET \"Ascii\n"
                            "PERF_HISTO_HEIGHT\n"
                            "PERF 1\n");
    const Values expected = {{"PERF_LOGGER", "1"},      {"PERF_HISTO", "Full Process"},  {"PERF_HISTO_MIN", "10us"},
                             {"PERF_HISTO_MAX", "6ms"}, {"PERF_HISTO_CHARSET", "Ascii"}, {"PERF_HISTO_HEIGHT", ""}};
    EXPECT_EQ(ParsePerfConfLines(text), expected);
}

struct Collected {
    std::vector<std::string> reports;
    // The function refers to this object, which therefore has to outlive the logger; the tests
    // declare it first.
    PerfLogger::Sink Sink() {
        return [this](const std::string& text) { reports.push_back(text); };
    }
};

// Four bars from 1000 to 5000 ns are 1000 ns wide each, and with a height of 2 the chart has two
// rows.
PerfLoggerConf ReportConf(const char* histogram) {
    PerfLoggerConf c = Conf(true, histogram, 4, 2, 1000, 5000, 2);
    c.reportPeriodMs = 0;  // the test drives the reports itself
    return c;
}

// Units are cut off, not rounded: the eleven samples add up to 27,600 ns, an average of 2509 ns
// shown as 2us, and the smallest, 500 ns, is shown as 0us.
TEST(PerfLoggerReport, StatisticsAndHistogramOfFixedSamples) {
    Collected out;
    auto logger = std::make_shared<PerfLogger>(ReportConf("FullProcess"), out.Sink());
    FakeClock clock;
    PerfMeasureSet* set = nullptr;
    PerfLogger::Register(set, logger, {"FullProcess", "VoicesProcess", "StartVoice"}, kPerfMicroseconds, clock);
    ASSERT_NE(set, nullptr);
    EXPECT_DOUBLE_EQ(set->MicrosecondsPerTick(), 0.001);

    // Bars of 1 us from 1 us to 5 us: below 1 us, 4 / 3 / 1 / 0 in the bars, 2 at or above 5 us.
    for (int64_t ns : {500, 1100, 1200, 1300, 1400, 2100, 2200, 2300, 3500, 5000, 7000})
        PerfLogger::AddSample(*set, 0, ns);
    set->SetStartStamp(1, 123);
    PerfLogger::AddSample(*set, 1, 2000);
    PerfLogger::AddSample(*set, 1, 4000);
    EXPECT_EQ(set->StartStamp(1), 0u);  // a sample clears the start stamp

    logger->Report();
    ASSERT_EQ(out.reports.size(), 1u);
    // The tallest bar has 4 samples, so each of the two rows stands for 2: a bar sign is a full
    // cell and a dot is a half-filled one. The second bar, with 3 samples, is thus full below and
    // a dot above. The outer cells hold the 1 sample under the minimum and the 2 at or above the
    // maximum.
    const std::string expected = std::string("FullProcess  | Avg: 2us, Min: 0us, Max: 7us, N: 11.\n") +
                                 "VoicesProcess| Avg: 3us, Min: 2us, Max: 4us, N: 2.\n" + "FullProcess:\n" +
                                 // left column, below-minimum cell, four bars, at-or-above-maximum cell
                                 "4|" + " " + " |" + " ." + "  " + "  " + "  " + "|\n" + " |" + "." + " |" + " |" +
                                 " ." + "  " + " |" + "|\n" + "  1us 2us 3us 4us 5us\n" + "\n";
    EXPECT_EQ(out.reports[0], expected);

    // A report starts a new period, so the earlier samples must not be counted again, and the sink
    // is not called with an empty text.
    logger->Report();  // nothing new in this period: no line at all
    EXPECT_EQ(out.reports.size(), 1u);
    PerfLogger::Unregister(set);
    EXPECT_EQ(set, nullptr);
}

// A histogram name that matches no measure leaves the statistics line as it is and adds no drawing
// and no message.
TEST(PerfLoggerReport, HistogramOfUnregisteredMeasureIsNotDrawn) {
    Collected out;
    auto logger = std::make_shared<PerfLogger>(ReportConf("Nope"), out.Sink());
    FakeClock clock;
    PerfMeasureSet* set = nullptr;
    PerfLogger::Register(set, logger, {"Only"}, kPerfNanoseconds, clock);
    PerfLogger::AddSample(*set, 0, 1500);
    logger->Report();
    ASSERT_EQ(out.reports.size(), 1u);
    EXPECT_EQ(out.reports[0], "Only| Avg: 1500ns, Min: 1500ns, Max: 1500ns, N: 1.\n\n");
    PerfLogger::Unregister(set);
}

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    // Linux lists each thread of the process as a folder here, with the thread's name and a
    // newline in its comm file.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = Quillon::test::ReadFile(task.path().string() + "/comm");
        // back() must not be called on an empty string, so emptiness is tested first.
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    return names;
}

// Looks at the whole process, not at one logger: a logger left running by an earlier test would
// make the checks for no thread fail.
bool ReportThreadExists() {
    const auto names = ThreadNames();
    return std::find(names.begin(), names.end(), "PerfLogger") != names.end();
}

// Registration still hands out a usable set when logging is off, so callers need no special case.
TEST(PerfLoggerThread, DisabledKeepsNothingAndRunsNoThread) {
    Collected out;
    PerfLoggerConf c = Conf(false, "A", 4, 2, 0, 100);
    auto logger = std::make_shared<PerfLogger>(c, out.Sink());
    FakeClock clock;
    PerfMeasureSet* set = nullptr;
    PerfLogger::Register(set, logger, {"A"}, kPerfNanoseconds, clock);
    EXPECT_FALSE(logger->IsReportThreadRunning());
    EXPECT_FALSE(ReportThreadExists());
    set->SetStartStamp(0, 77);
    // The sample is dropped but the start stamp is still cleared, as the next line checks.
    PerfLogger::AddSample(*set, 0, 50);
    EXPECT_EQ(set->StartStamp(0), 0u);
    logger->Report();
    EXPECT_TRUE(out.reports.empty());
    PerfLogger::Unregister(set);
}

TEST(PerfLoggerThread, EnabledThreadReportsAndSurvivesReRegistration) {
    Collected out;
    // The sink runs on the report thread while the test reads the list, so both sides take this
    // lock. That is why Collected's own sink, which has no lock, is not used.
    std::mutex m;
    PerfLoggerConf c = Conf(true);
    c.reportPeriodMs = 20;
    auto logger = std::make_shared<PerfLogger>(c, [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        out.reports.push_back(text);
    });
    // Observes the logger's lifetime without prolonging it.
    std::weak_ptr<PerfLogger> watch = logger;
    FakeClock clock;
    PerfMeasureSet* set = nullptr;
    PerfLogger::Register(set, logger, {"A"}, kPerfNanoseconds, clock);
    EXPECT_TRUE(logger->IsReportThreadRunning());
    // The last set goes and a new one comes while the thread still runs.
    PerfLogger::Unregister(set);
    // The thread started by the first registration has to serve the new set as well; the report
    // awaited below can only come from this set.
    PerfLogger::Register(set, logger, {"A"}, kPerfNanoseconds, clock);
    logger.reset();  // the set's reference keeps the logger

    // The loop ends at the first matching report. The deadline only bounds a failing run, so a
    // slow machine does not break the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool reported = false;
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        // Samples are added on every pass, because a period without any produces no report.
        PerfLogger::AddSample(*set, 0, 42);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Taken after the sleep and released at the end of the pass, so the report thread can
        // deliver in between. It must not be held at the final Unregister, which joins that
        // thread: a thread waiting for the lock would never finish.
        std::lock_guard<std::mutex> lock(m);
        for (const std::string& r : out.reports)
            reported = reported || r.find("A| Avg: 42ns, Min: 42ns, Max: 42ns, N: ") == 0;
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(ReportThreadExists());
    // Returns only after the join, so the two checks below need no waiting.
    PerfLogger::Unregister(set);  // last reference: the logger stops and joins its thread
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ReportThreadExists());
}

}  // namespace
