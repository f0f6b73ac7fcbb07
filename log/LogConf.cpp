/*
 * Reads the logger's text configuration, installs it, then opens the log file and points standard
 * output at it. ReadConf splits each line into a key and a value and fills a fresh CLogConf, which
 * replaces the old one as a whole. The output name goes through placeholder expansion and then
 * gets a rotation number, a time stamp or neither. readingLock_ keeps whole readings apart, while
 * stateLock_ is held just for the short steps that touch std::cout or conf_.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "log/Path.h"
#include "log/Log.h"
#include "log/LogConf.h"

namespace {

constexpr const char* kBanner = "###################### ";
constexpr const char* kBlanks = "\t ";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Log files this process has opened. A later reading that names one of them
// appends instead of emptying it, so what an earlier reading (or an earlier
// logger of this process) wrote is kept.
struct OpenedLogFiles {
    std::mutex mutex;
    std::set<std::string> names;

    static OpenedLogFiles& Get() {
        static OpenedLogFiles files;
        return files;
    }
    bool Contains(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return names.count(name) != 0;
    }
    void Add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(name);
    }
};

// The rotating file number for a log path with N > 0: reads the last number from
// the counter file (path with "_N" before the extension), stores the next one
// and returns the path with "_<k>" inserted at the same place. The number always
// lies in 0..N-1, whatever the counter file holds.
std::string RotatedName(const std::string& path, int n) {
    // For "/logs/app.log" and n = 3 the counter file is "/logs/app_N.log". A stored 1 gives k = 2
    // and "/logs/app_2.log"; the next call reads 2 and wraps to 0. A missing or unreadable counter
    // also gives 0. n must be positive, as it is used as a divisor.
    size_t p = path.rfind('.');
    if (p == std::string::npos || path.find_first_of("/\\", p) != std::string::npos)
        p = path.size();  // no extension, or the dot belongs to a folder name
    std::string counterFile = path;
    counterFile.insert(p, "_N");

    long long k = 0;
    {
        std::ifstream in(counterFile);
        long long stored = 0;
        if (in >> stored) {
            // The remainder keeps the sign of the stored number: -5 with n = 3 gives -2, corrected
            // to 1, so k becomes 2.
            long long m = stored % n;  // stored + 1 itself could overflow
            if (m < 0)
                m += n;
            k = (m + 1) % n;
        }
    }
    {
        std::ofstream out(counterFile, std::ios::out | std::ios::trunc);
        out << k;  // a failure to write is ignored: counting restarts next time
    }
    std::string name = path;
    name.insert(p, "_" + std::to_string(k));
    return name;
}

}  // namespace

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters) {
    std::vector<std::string> tokens;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(delimiters, pos)) != std::string_view::npos) {
        const size_t end = text.find_first_of(delimiters, pos);
        tokens.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // After the last token pos is npos, so the next search finds nothing and the loop ends.
        // Runs of delimiters yield no empty tokens.
        pos = end;
    }
    return tokens;
}

std::string LogFileTimeStamp(std::time_t t) {
    static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&t, &tm);
    // The ctime layout: "Tue Dec 15 20:12:45 2026" (day of month padded with a blank).
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    std::string s = buf;
    for (char& c : s) {
        if (c == ' ')
            c = '_';
        else if (c == ':')
            c = '-';
    }
    // Moves the year to the front: "Tue_Dec_15_20-12-45_2026" becomes "2026_Tue_Dec_15_20-12-45".
    // The blank that pads a one-digit day has become a second underscore, as in "Dec__5".
    const size_t first = s.find('_');
    const size_t last = s.rfind('_');
    return s.substr(last + 1) + s.substr(first, last - first);
}

std::string ExpandLogOutputFile(const std::string& value, const std::string& confPath) {
    std::string v = value;
    const size_t dollar = v.find("${");
    const size_t brace = v.find('}');
    // Expands one placeholder at most. With the configuration at /etc/q/log.conf,
    // "${CONF_DIR}/app.log" becomes "/etc/q/app.log"; an unknown placeholder stays in the name as
    // written.
    if (dollar != std::string::npos && brace != std::string::npos && brace > dollar) {
        const std::string placeholder = v.substr(dollar, brace - dollar + 1);
        std::string folder;
        bool known = true;
        if (placeholder == "${USER_DIR}")
            Quillon::GetSpecialFolder(5, folder);
        else if (placeholder == "${CONF_DIR}")
            folder = Quillon::GetParentFolder(confPath);
        else if (placeholder == "${DESKTOP_DIR}")
            Quillon::GetSpecialFolder(3, folder);
        else if (placeholder == "${DOWNLOADS_DIR}")
            Quillon::GetSpecialFolder(4, folder);
        else
            known = false;
        if (known)
            v.replace(dollar, placeholder.size(), folder);
    }
    // A bare name such as "app.log" goes to the desktop folder, not to the working folder. The
    // test runs after the expansion, so a folder put in by a placeholder counts.
    if (v.find_first_of("/\\") == std::string::npos) {
        std::string desktop;
        Quillon::GetSpecialFolder(3, desktop);
        v = desktop + "/" + v;  // the desktop text ends in "/": the path holds "//"
    }
    return v;
}

// Locks are taken in the order readingLock_, then stateLock_. Say takes stateLock_ itself, so it
// must not be called while that lock is held; until the new configuration is installed, its
// messages go wherever standard output points at the time, possibly the previous log file.
void CLog::ReadConf(const std::string& path, bool verbose, bool reportMissing) {
    std::lock_guard<std::mutex> reading(readingLock_);
    try {
        if (path.empty()) {
            Say("#### Log conf file empty.");
            return;  // the configuration in force stays
        }
        {
            std::lock_guard<std::mutex> lock(stateLock_);
            std::cout << std::left;  // category padding of the messages relies on it
        }
        if (verbose)
            Say("## Config File : " + path);
        // Tested before anything is changed, so a missing file leaves both the configuration and
        // the open log file alone.
        if (!std::ifstream(path).is_open()) {
            if (reportMissing)
                Say("Conf file " + path + " not found.");
            return;  // the configuration in force stays
        }
        if (verbose) {
            Say(kBanner);
            Say("## Log Conf parsing ## ");
            Say(kBanner);
        }

        // Starts from the defaults, so a setting left out of the file returns to its default and
        // does not keep its earlier value.
        CLogConf fresh;
        int debugAll = 0;  // kept for the category lines that follow a DebugAllFlag line
        std::ifstream in(path);
        std::string raw;
        while (std::getline(in, raw)) {
            std::string line;
            line.reserve(raw.size());
            for (char c : raw)
                if (c != '\r' && c != '\n')
                    line += c;

            const std::vector<std::string> tokens = SplitString(line, kBlanks);
            if (tokens.empty())
                continue;
            // The marker has to stand in the first column, because the whole line is tested and
            // not its first token.
            if (StartsWith(line, "//") || StartsWith(line, "#"))
                continue;
            const bool perf = StartsWith(tokens[0], "PERF_");  // the performance logger's lines
            // Exactly two tokens are accepted, so a value cannot contain blanks: "OutputFile my
            // log.txt" has three tokens and is reported and skipped.
            if (tokens.size() != 2 || line.size() > kLogConfMaxLineLength) {
                if (!perf)
                    Say("## WARNING : this line is ignored as not well-formed " + line);
                continue;
            }
            if (perf)
                continue;

            const std::string& key = tokens[0];
            const std::string& value = tokens[1];
            if (key == "OutputFile") {
                Say("## OutputFile : " + value);
                fresh.outputFile = ExpandLogOutputFile(value, path);
            } else if (key == "ExtendedFilename") {
                Say("## ExtendedFilename : " + value);
                // A positive LogRotate wins in either order: read earlier, it blocks this
                // assignment; read later, it switches the extended name off.
                if (fresh.logRotate == 0)
                    fresh.extendedFilename = std::atoi(value.c_str()) > 0;
            } else if (key == "LogRotate") {
                Say("## LogRotate : " + value);
                fresh.logRotate = std::atoi(value.c_str());
                if (fresh.logRotate > 0)
                    fresh.extendedFilename = false;
            } else if (key == "LogInRelease") {
                Say("## LogInRelease : " + value);
                fresh.logInRelease = std::atoi(value.c_str()) > 0;
            } else if (key == "LogOutputColors") {
                Say("## LogOutputColors : " + value);
                fresh.logOutputColors = std::atoi(value.c_str()) > 0;
            } else if (key == "DebugAllFlag") {
                Say("## DebugAllFlag : " + value);
                try {
                    // Unlike atoi, stoi throws on bad input. Catching it here keeps the outer
                    // handler from abandoning the rest of the file.
                    debugAll = std::stoi(value);
                } catch (const std::exception&) {
                    debugAll = 0;  // no number, or out of range
                }
                fresh.debugAllFlag = debugAll > 0;
            } else if (key == "CsvFormat") {
                Say("## CsvFormat : " + value);
                fresh.csvFormat = std::atoi(value.c_str()) > 0;
            } else {
                if (verbose) {
                    std::string padded = key;
                    if (padded.size() < 12)
                        padded.append(12 - padded.size(), ' ');
                    Say("## Category : " + padded + " level : " + value);
                }
                int level = 0;
                // After a positive DebugAllFlag the level name is not even looked up and the
                // category gets level 0. Categories listed above that line keep the levels they
                // were given.
                if (debugAll <= 0) {
                    level = LogLevelFromName(value);
                    if (level < 0) {
                        // An unknown level name keeps the category but lets through only errors
                        // and above.
                        level = kLogError;
                        Say("Log level " + value + " not existing.");
                    }
                }
                fresh.categories.emplace(key, level);  // the first line for a category wins
            }
        }
        in.close();
        if (verbose)
            Say(kBanner);

        // Copied out because fresh is moved from below, while the final name is still to be built
        // from these values.
        const std::string outputFile = fresh.outputFile;
        const int rotate = fresh.logRotate;
        const bool extended = fresh.extendedFilename;
        {
            std::lock_guard<std::mutex> lock(stateLock_);
            fresh.redirected = false;
            // Closes the previous log file and gives standard output back its original buffer
            // before the new file is opened, so reopening the same name starts with the old
            // contents flushed.
            InstallConfLocked(std::move(fresh));
        }

        std::string finalName;
        if (!outputFile.empty()) {
            // Rotation comes before the time stamp. The stamp uses the logger's creation time, not
            // the current time, so a second reading of the same settings arrives at the same name
            // and appends to that file.
            if (rotate > 0)
                finalName = RotatedName(outputFile, rotate);
            else if (extended)
                finalName = outputFile + "_" + LogFileTimeStamp(std::chrono::system_clock::to_time_t(created_));
            else
                finalName = outputFile;
        }
        if (verbose)
            Say("## Final Output File : " + finalName);

        // Held to the end of the block, which is why the messages below write to std::cout
        // directly and not through Say.
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!finalName.empty()) {
            const bool ours = OpenedLogFiles::Get().Contains(finalName);
            conf_.logFile.open(finalName, std::ios::out | (ours ? std::ios::app : std::ios::trunc));
            if (conf_.logFile.is_open())
                OpenedLogFiles::Get().Add(finalName);
        }
        if (conf_.logFile.is_open()) {
            conf_.redirected = true;
            conf_.openedFileName = finalName;
            // Needed again because the installation above computed the flag with redirected false;
            // without it a file-only configuration would log nothing.
            UpdateFastFlag();
            std::cout << "#### Redirect stdout to file " << finalName << '\n';
            std::cout.flush();
            // Placed between the two messages so that the first reaches the original output and
            // tells where logging went, while the second lands in the log file.
            AttachStdoutLocked();
            std::cout << "#### Stdout redirected to file " << finalName << '\n';
            std::cout.flush();
        } else if (verbose) {
            std::cout << "#### Output file not open (" << finalName << ")\n";
            std::cout.flush();
        }
    } catch (...) {
        // A bad configuration file never reaches the caller; whatever was
        // installed so far stays.
    }
}
