/*
 * Filters, formats and emits log lines through std::cout, whose stream buffer is swapped for the
 * log file's while one is open. A message passes IsEnabled first, then Write, which picks the
 * plain or CSV layout and prints the finished line. The configuration and the stream are shared
 * under stateLock_, and an atomic flag lets disabled logging return without that lock. Methods
 * ending in Locked expect the caller to hold it already; the mutex is not recursive.
 */
#include "log/Log.h"

#include "log/Path.h"

#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <iostream>

namespace {
constexpr const char* kLevelNames[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
constexpr const char* kRed = "\x1b[1;31m";
constexpr const char* kYellow = "\x1b[1;33m";
constexpr const char* kColourOff = "\x1b[0m";

// Pads but does not cut: with width 7, "info" gets three blanks, while a longer value pushes the
// later columns to the right.
void AppendPadded(std::string& out, std::string_view value, size_t width) {
    out.append(value);
    if (value.size() < width)
        out.append(width - value.size(), ' ');
}
}  // namespace

const char* LogLevelName(int level) noexcept { return (level >= 0 && level < 7) ? kLevelNames[level] : ""; }

int LogLevelFromName(std::string_view name) noexcept {
    for (int i = 0; i < 7; ++i)
        if (name == kLevelNames[i])
            return i;
    return -1;
}

CLog::CLog() : created_(std::chrono::system_clock::now()) {
    originalCoutBuffer_ = std::cout.rdbuf();
    std::cout.clear();
}

CLog::~CLog() {
    // Comes before the log file is closed and destroyed, since std::cout outlives this object and
    // would otherwise point at a dead buffer.
    std::cout.rdbuf(originalCoutBuffer_);
    std::cout.clear();
    std::lock_guard<std::mutex> lock(stateLock_);
    if (conf_.logFile.is_open())
        conf_.logFile.close();
}

void CLog::UpdateFastFlag() { outputOn_.store(conf_.logInRelease || conf_.redirected, std::memory_order_release); }

void CLog::DetachStdoutLocked() {
    if (std::cout.rdbuf() == conf_.logFile.rdbuf()) {
        std::cout.rdbuf(originalCoutBuffer_);
        std::cout.clear();
    }
}

void CLog::AttachStdoutLocked() {
    std::cout.rdbuf(conf_.logFile.rdbuf());
    std::cout.clear();
}

void CLog::InstallConfLocked(CLogConf&& conf) {
    // Standard output must never keep pointing into the buffer of a file that the
    // replacement closes.
    DetachStdoutLocked();
    conf_ = std::move(conf);  // closes the previous log file
    UpdateFastFlag();
}

void CLog::ApplyConf(CLogConf&& conf) {
    std::lock_guard<std::mutex> lock(stateLock_);
    InstallConfLocked(std::move(conf));
    // Taken from the file's real state, whatever the caller put in the field; the fast flag is
    // then computed again because InstallConfLocked used the caller's value.
    conf_.redirected = conf_.logFile.is_open();
    if (conf_.redirected)
        AttachStdoutLocked();
    else
        conf_.openedFileName.clear();
    UpdateFastFlag();
}

std::string CLog::GetOutputFileName() const {
    std::lock_guard<std::mutex> lock(stateLock_);
    return conf_.logFile.is_open() ? conf_.openedFileName : std::string();
}

void CLog::WriteToStdout(std::string_view text) {
    std::lock_guard<std::mutex> lock(stateLock_);
    std::cout << text;
    std::cout.flush();
}

void CLog::Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateLock_);
    std::cout << text << '\n';
    std::cout.flush();
}

bool CLog::IsEnabled(std::string_view category, int level) {
    if (!outputOn_.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(stateLock_);
    auto it = conf_.categories.find(category);
    // A category seen for the first time is stored with minimum level 3, or 0 under debugAllFlag,
    // and keeps it until the next configuration. So a first message at level 2 is normally dropped
    // and one at level 3 passes.
    if (it == conf_.categories.end())
        it = conf_.categories.emplace(std::string(category), conf_.debugAllFlag ? 0 : 3).first;
    return level >= it->second;
}

int64_t CLog::MillisecondsSinceStart() const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - created_);
    return int64_t(us.count() / 1000);
}

int64_t CLog::CurrentThreadId() { return int64_t(::syscall(SYS_gettid)); }

// Gives, for example, "| 1234      | T42    | description | info    | text".
std::string CLog::FormatLine(std::string_view category, int level, std::string_view message) const {
    std::string line;
    line.reserve(48 + message.size());
    line += "| ";
    AppendPadded(line, std::to_string(MillisecondsSinceStart()), 9);
    line += " | T";
    AppendPadded(line, std::to_string(CurrentThreadId()), 5);
    line += " | ";
    AppendPadded(line, category, categoryWidth);
    line += " | ";
    AppendPadded(line, LogLevelName(level), 7);
    line += " | ";
    line.append(message);
    line += '\n';
    return line;
}

std::string CLog::FormatCsvLine(std::string_view category, int level, std::string_view message) const {
    std::string line = std::to_string(MillisecondsSinceStart());
    line += ',';
    line += std::to_string(CurrentThreadId());
    line += ',';
    line.append(category);
    line += ',';
    line += LogLevelName(level);
    line += ",\"";
    bool replaced = false;
    line += Quillon::ReplaceAll(std::string(message), "\"", "\"\"", replaced);  // CSV doubles inner quotes
    line += "\"\n";
    return line;
}

// The format flag is copied under the lock and the line is built outside it, so other threads wait
// only for the printing. A configuration installed in between leaves this one line in the earlier
// layout.
void CLog::Write(std::string_view category, int level, const std::string& message) {
    bool csv;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        csv = conf_.csvFormat;
    }
    const std::string line = csv ? FormatCsvLine(category, level, message) : FormatLine(category, level, message);

    std::lock_guard<std::mutex> lock(stateLock_);
    if (conf_.logFile.is_open()) {
        // Standard output's buffer is the log file's while it is open.
        std::cout << line;
        std::cout.flush();
    } else if (conf_.logInRelease) {
        // Colours belong to the console branch, so escape codes stay out of the log file.
        if (conf_.logOutputColors && level == kLogError)
            std::cout << kRed;
        else if (conf_.logOutputColors && level == kLogWarning)
            std::cout << kYellow;
        std::cout << line;
        if (conf_.logOutputColors)
            std::cout << kColourOff;
        std::cout.flush();
    }
}

void CLog::AssertFailed(std::string_view category, const char* condition) {
    // While all output is off IsEnabled answers false, so a failed check returns normally and the
    // caller carries on.
    if (IsEnabled(category, kLogExcept))
        throw std::logic_error(condition);
}
