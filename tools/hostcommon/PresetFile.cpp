/*
 * Turns preset text into a list of settings, stopping at the first bad line. ReadPresetFile loads
 * the file and derives its folder, then ParsePresetText splits the lines and hands each value to
 * ParseSettingValue, which takes a leading quote as bytes and anything else as a number. A
 * non-empty `reason` marks failure along this path, so each failing branch must set it.
 */
#include "tools/hostcommon/PresetFile.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "tools/hostcommon/InputFile.h"

namespace Quillon::tzhost {

namespace {

constexpr size_t kMaxPresetBytes = size_t(4) << 20;  // 4 MiB: far more than every parameter once
constexpr const char* kBlanks = " \t\r";

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return {};
    // A non-blank character exists here, so the last one is found too and the length is at least
    // 1.
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The quoted string starting at text[0] == '"'; `end` is set past the closing
// quote.
bool ParseQuoted(const std::string& text, std::string& bytes, size_t& end, std::string& reason) {
    bytes.clear();
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            end = i + 1;
            return true;
        }
        if (c != '\\') {
            bytes.push_back(c);
            continue;
        }
        // A backslash as the last character leaves nothing to escape and ends as a missing closing
        // quote.
        if (++i >= text.size())
            break;
        if (text[i] == '"' || text[i] == '\\') {
            // Exactly two hex digits are taken: \x41 gives 4 * 16 + 1 = 65, and a third digit is
            // an ordinary character.
            bytes.push_back(text[i]);
        } else if (text[i] == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            bytes.push_back(char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            reason = "unknown escape '\\" + std::string(1, text[i]) + "' (use \\\", \\\\ or \\xNN)";
            return false;
        }
    }
    reason = "missing closing quote";
    return false;
}

}  // namespace

bool ParseSettingValue(const std::string& raw, Setting& setting, std::string& reason) {
    const std::string text = Trim(raw);
    if (text.empty()) {
        reason = "missing value after '='";
        return false;
    }
    if (text[0] == '"') {
        size_t end = 0;
        if (!ParseQuoted(text, setting.bytes, end, reason))
            return false;
        // Comments are cut only after the closing quote, so a '#' inside the quotes stays part of
        // the value.
        const std::string rest = Trim(text.substr(end));
        if (!rest.empty() && rest[0] != '#') {
            reason = "unexpected '" + rest + "' after the closing quote";
            return false;
        }
        setting.isBytes = true;
        return true;
    }
    std::string number = text;
    if (const size_t hash = number.find('#'); hash != std::string::npos)
        number = Trim(number.substr(0, hash));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // The empty test is needed because strtod on "" stops at its start, which is also its end.
    // Comparing the end pointer refuses trailing text such as "0.5x".
    if (number.empty() || end != number.c_str() + number.size()) {
        reason = "expected a number from 0 to 1 or a quoted path, got '" + number + "'";
        return false;
    }
    // Written as a negated range because every comparison with NaN is false, which makes this
    // condition true.
    if (!(v >= 0.0 && v <= 1.0)) {  // also NaN
        reason = "value " + number + " is outside the normalised range 0 to 1";
        return false;
    }
    setting.isBytes = false;
    setting.value = float(v);
    return true;
}

bool ReadPresetFile(const std::string& path, std::vector<Setting>& settings, std::string& error) {
    std::string text;
    if (!ReadRegularFile(path, kMaxPresetBytes, text, error))
        return false;
    std::string folder = ".";
    // "a/b.txt" gives "a" and "/b.txt" gives "/", where the plain substring would be empty; a bare
    // name keeps ".".
    if (const size_t slash = path.rfind('/'); slash != std::string::npos)
        folder = slash == 0 ? "/" : path.substr(0, slash);
    return ParsePresetText(text, path, folder, settings, error);
}

bool ParsePresetText(const std::string& text, const std::string& name, const std::string& folder,
                     std::vector<Setting>& settings, std::string& error) {
    std::string body = text;
    // Done before splitting, since the mark is not a blank and would otherwise stick to the first
    // name or hide a leading '#'.
    SkipByteOrderMark(body);
    std::istringstream in(body);
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        const std::string where = name + ":" + std::to_string(lineNumber);
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        // The first '=' splits the line, so a value may contain more of them but a name cannot.
        const size_t eq = trimmed.find('=');
        Setting s;
        s.where = where;
        s.folder = folder;
        std::string reason;
        if (eq == std::string::npos)
            reason = "expected 'name = value'";
        else if ((s.name = Trim(trimmed.substr(0, eq))).empty())
            reason = "missing parameter name before '='";
        if (reason.empty())
            ParseSettingValue(trimmed.substr(eq + 1), s, reason);
        if (!reason.empty()) {
            error = where + ": " + reason;
            return false;
        }
        // Settings are appended in file order without clearing the list or merging duplicates;
        // those from lines before a bad one remain after a failure.
        settings.push_back(std::move(s));
    }
    return true;
}

}  // namespace Quillon::tzhost
