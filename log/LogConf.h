#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Helpers of the "log.conf" reader (CLog::ReadConf, LogConf.cpp).

// Splits text at every run of the delimiter characters; never yields an empty
// token, so leading and trailing delimiters produce nothing.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters);

// The creation-time stamp appended to a log file name: the local time in the C
// ctime layout with blanks as "_" and ":" as "-", the year moved to the front,
// e.g. "2026_Dec_15_20-12-45" and, on the 5th, "2026_Dec__5_20-12-45".
std::string LogFileTimeStamp(std::time_t t);

// An "OutputFile" value with its first placeholder expanded (${USER_DIR},
// ${CONF_DIR}, ${DESKTOP_DIR}, ${DOWNLOADS_DIR}); a bare file name (no '/' nor
// '\') is placed on the desktop.
std::string ExpandLogOutputFile(const std::string& value, const std::string& confPath);

// Longest line of "log.conf" that is read; longer lines are ignored with the
// not-well-formed warning.
inline constexpr size_t kLogConfMaxLineLength = 255;
