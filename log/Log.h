#pragma once
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "log/Singleton.h"

// Levels 0..6; each has a fixed name used in every line and in "log.conf".
enum LogLevel : int {
    kLogDebug = 0,
    kLogInfo = 1,
    kLogNotice = 2,
    kLogWarning = 3,  // yellow on the console; default minimum level of a category
    kLogError = 4,    // red on the console; level of the failed-assertion line
    kLogExcept = 5,   // a failed assertion throws when its category is enabled here
    kLogAssert = 6,
};

const char* LogLevelName(int level) noexcept;
// Level for a name of the table, or -1.
int LogLevelFromName(std::string_view name) noexcept;

// The logger's configuration, replaced as a whole by each reading of "log.conf".
struct CLogConf {
    std::map<std::string, int, std::less<>> categories;  // category -> minimum level
    std::string outputFile;
    int logRotate = 0;
    bool extendedFilename = true;
    bool logInRelease = false;  // console output
    bool logOutputColors = true;
    bool redirected = false;  // standard output goes into the log file
    bool csvFormat = false;
    bool debugAllFlag = false;
    std::ofstream logFile;
    std::string openedFileName;  // final name of logFile while it is open
};

// Process-wide category/level logger.
//
// Nothing is written until a configuration enables console output or opens a
// log file; until then IsEnabled answers after one atomic flag test and Log
// formats nothing, so logging calls may sit on the audio path. Lines of
// different threads never interleave: a finished line is emitted under the state
// lock. A failed assertion check logs at level 4 and then throws
// std::logic_error when its category is enabled at level 5.
class CLog : public CSingleton<CLog> {
public:
    ~CLog() override;

    bool IsEnabled(std::string_view category, int level);

    template <class... Parts>
    static void Log(std::string_view category, int level, const Parts&... parts) {
        CLog* log = GetInstance();
        if (!log->IsEnabled(category, level))
            return;
        std::ostringstream s;
        (s << ... << parts);
        log->Write(category, level, s.str());
    }

    void Write(std::string_view category, int level, const std::string& message);
    std::string FormatLine(std::string_view category, int level, std::string_view message) const;
    std::string FormatCsvLine(std::string_view category, int level, std::string_view message) const;
    // Throws std::logic_error(condition) when the category is enabled at level 5.
    void AssertFailed(std::string_view category, const char* condition);

    // Reads "log.conf" and replaces the configuration (see LogConf.cpp). Never
    // throws; messages go to standard output.
    void ReadConf(const std::string& path, bool verbose, bool reportMissing);

    // Installs a configuration as a whole. When conf.logFile is open, standard
    // output is attached to it (redirected); otherwise standard output is given
    // back its original buffer. The previous log file is closed.
    void ApplyConf(CLogConf&& conf);

    // Writes text as it is to standard output under the state lock, so that it
    // never interleaves with log lines (used by the performance report).
    void WriteToStdout(std::string_view text);

    int64_t MillisecondsSinceStart() const;
    static int64_t CurrentThreadId();
    std::chrono::system_clock::time_point CreationTime() const { return created_; }
    // Final name of the log file standard output goes into; empty when none.
    std::string GetOutputFileName() const;

    uint8_t categoryWidth = 11;

private:
    friend class CSingleton<CLog>;
    CLog();

    void UpdateFastFlag();
    // Both under stateLock_: standard output back to its original buffer when it
    // is attached to the current log file; and the reverse.
    void DetachStdoutLocked();
    void AttachStdoutLocked();
    void InstallConfLocked(CLogConf&& conf);
    // Prints one reader message on standard output under the state lock, so it
    // cannot interleave with other threads' lines in the same stream buffer.
    void Say(const std::string& text);

    CLogConf conf_;
    std::chrono::system_clock::time_point created_;
    std::mutex readingLock_;
    mutable std::mutex stateLock_;
    std::streambuf* originalCoutBuffer_ = nullptr;
    std::atomic<bool> outputOn_{false};  // mirrors logInRelease || redirected for the lock-free test
};

// Failed-check reporting: logs "assert fail  => <cond>" at level 4 with the
// source position, then lets the logger decide whether to throw.
#define QUILLON_ASSERT(category, cond)                                                                                 \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            CLog::Log(category, kLogError, "assert fail  => ", #cond, "\n", "at file : ", __FILE__, ":", __LINE__,     \
                      "\n");                                                                                           \
            CLog::GetInstance()->AssertFailed(category, #cond);                                                        \
        }                                                                                                              \
    } while (0)
