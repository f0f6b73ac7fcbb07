/*
 * Turns an SFZ instrument text and the files it includes into a ParsedInstrument: a flat list of
 * regions, each carrying the opcodes it inherits, plus controller defaults and labels. Each file
 * is read whole, has its comments blanked and is then handled line by line. An include runs in
 * place, so the current section, the defines and the inherited opcodes carry into it and back out.
 * Small mistakes are logged and skipped, while an unreadable root file or an exceeded text or
 * region limit sets `refused` and ends the parse.
 */
#include "sfzkit/SfzParser.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>

#include "audiofile/RegularFile.h"

namespace Quillon::sfz {
namespace {

// '$' counts as a name character so that an opcode name holding an undefined variable still scans
// as one name.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Keeps the trailing slash so a file name can be appended directly; a path without a slash gives
// an empty folder, which leaves names relative to the working directory.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads a regular file of at most `limit` bytes; false with a reason otherwise.
bool ReadText(const std::string& path, size_t limit, std::string& text, std::string& error, bool& tooLarge) {
    tooLarge = false;
    const RegularFileOpen opened = OpenRegularFileForReading(path.c_str());
    if (opened.fd < 0) {
        error = opened.error;
        return false;
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(opened.fd, buffer, sizeof(buffer));
        if (n < 0) {
            error = "read error: " + path;
            ::close(opened.fd);
            return false;
        }
        if (n == 0)
            break;
        // Checked before appending, so text never grows past the limit. A file of exactly `limit`
        // bytes passes, and so does an empty file when the limit is 0.
        if (text.size() + static_cast<size_t>(n) > limit) {
            tooLarge = true;
            error = "instrument text larger than the limit: " + path;
            ::close(opened.fd);
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(opened.fd);
    return true;
}

// Blanks comments out, keeping line breaks so line numbers stay right.
void StripComments(std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                text[i++] = ' ';
        } else if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            // The opener is blanked and stepped over as a pair, so its star cannot also serve as
            // the start of the closing mark.
            text[i] = text[i + 1] = ' ';
            i += 2;
            while (i < text.size() && !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/')) {
                if (text[i] != '\n')
                    text[i] = ' ';
                ++i;
            }
            // An unterminated block comment blanks everything to the end of the text; i is then
            // text.size() and there is no closing pair to overwrite.
            if (i < text.size()) {
                text[i] = text[i + 1] = ' ';
                i += 2;
            }
        } else {
            ++i;
        }
    }
}

// None holds until the first header; Ignored follows an unknown header, so its opcodes are dropped
// instead of landing in the section before it.
enum class Section { None, Control, Global, Master, Group, Region, Ignored };

// Serves one parse: all state persists across included files and is not reset by Run. The limits,
// log and output are held by reference and must outlive it.
class Parser {
public:
    Parser(const ParseLimits& limits, const LogSink& log, ParsedInstrument& out) : limits_(limits), log_(log), out_(out) {}

    void Run(const std::string& path) {
        out_.folder = FolderOf(path);
        ReadFile(path, 0, true);
        // A region is stored only when the next header closes it, so the last one needs this call.
        // It also runs after a refusal, so regions may be filled in although `refused` is set.
        CloseRegion();
    }

private:
    void Log(int level, const std::string& text) {
        if (log_)
            log_(level, text);
    }

    void Refuse(const std::string& why) {
        // The first reason is kept. Nothing is thrown; the loops in ReadFile and HandleLine test
        // `refused` and unwind by themselves.
        if (!out_.refused) {
            out_.refused = true;
            out_.refusal = why;
            Log(1, "instrument not loaded: " + why);
        }
    }

    void ReadFile(const std::string& path, int depth, bool root) {
        if (out_.refused)
            return;
        std::string text, error;
        bool tooLarge = false;
        // The text budget is shared by the root and all includes, and a file included twice is
        // charged twice. With a limit of 1000 and 700 bytes already read, 300 remain; the
        // comparison keeps the subtraction from wrapping.
        const size_t room = limits_.maxTextBytes > totalBytes_ ? limits_.maxTextBytes - totalBytes_ : 0;
        if (!ReadText(path, room, text, error, tooLarge)) {
            if (tooLarge)
                Refuse(error);
            else if (root)
                Refuse("cannot read instrument file: " + error);
            else
                Log(2, "cannot read included file: " + error);
            return;
        }
        totalBytes_ += text.size();
        // Opcodes refer to their file by this index. Each inclusion adds its own entry, while
        // stack_ holds only the chain currently being read, so including a file twice in a row is
        // not taken for recursion.
        const auto fileIndex = static_cast<uint32_t>(out_.files.size());
        out_.files.push_back(path);
        stack_.push_back(path);
        StripComments(text);
        size_t start = 0;
        uint32_t line = 0;
        // With <=, text after the last line break is handled as a line, even when empty. The loop
        // ends because that line sets start to text.size() + 1.
        while (start <= text.size() && !out_.refused) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            ++line;
            HandleLine(text.substr(start, end - start), fileIndex, line, depth);
            start = end + 1;
        }
        stack_.pop_back();
    }

    std::string Substitute(const std::string& s) const {
        if (defines_.empty() || s.find('$') == std::string::npos)
            return s;
        std::string r;
        for (size_t i = 0; i < s.size();) {
            if (s[i] == '$') {
                size_t j = i + 1;
                // Stops at the next '$', so two variables written back to back are looked up
                // separately.
                while (j < s.size() && IsNameChar(s[j]) && s[j] != '$')
                    ++j;
                // Longest defined name that starts here.
                bool replaced = false;
                // Shortens the candidate from the end until a define matches. With $KEY defined as
                // 60, "$KEY2" first fails as a whole, then matches "$KEY", and the remaining 2 is
                // copied, giving 602.
                for (size_t k = j; k > i + 1; --k) {
                    auto it = defines_.find(s.substr(i, k - i));
                    if (it != defines_.end()) {
                        r += it->second;
                        i = k;
                        replaced = true;
                        break;
                    }
                }
                if (replaced)
                    continue;
            }
            // Reached for ordinary characters and for a '$' that starts no defined name, which
            // stays in the text as written. Inserted values are not scanned again.
            r += s[i++];
        }
        return r;
    }

    void HandleLine(const std::string& raw, uint32_t file, uint32_t line, int depth) {
        const std::string trimmed = Trim(raw);
        // Directives are recognised only at the start of a line and before substitution, and they
        // take the whole line.
        if (trimmed.rfind("#define", 0) == 0) {
            std::string rest = Trim(trimmed.substr(7));
            size_t n = 0;
            while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n])))
                ++n;
            const std::string name = rest.substr(0, n);
            // The value is expanded now, with the defines known so far, so redefining a variable
            // it used does not change it later. Defining a name again replaces its value for the
            // lines that follow.
            if (name.size() < 2 || name[0] != '$')
                Log(2, Where(file, line) + ": bad #define, skipped");
            else
                defines_[name] = Substitute(Trim(rest.substr(n)));
            return;
        }
        if (trimmed.rfind("#include", 0) == 0) {
            const std::string rest = Trim(trimmed.substr(8));
            const size_t q1 = rest.find('"');
            // Passes a missing first quote on as npos, so the single test below covers both
            // quotes.
            const size_t q2 = q1 == std::string::npos ? q1 : rest.find('"', q1 + 1);
            if (q2 == std::string::npos) {
                Log(2, Where(file, line) + ": bad #include, skipped");
                return;
            }
            std::string name = Substitute(rest.substr(q1 + 1, q2 - q1 - 1));
            std::replace(name.begin(), name.end(), '\\', '/');
            // Relative includes start from the root instrument's folder, even when the including
            // file lies in another one.
            const std::string path = !name.empty() && name[0] == '/' ? name : out_.folder + name;
            // Paths are compared as spelled; a cycle that spells the same file differently each
            // time is stopped by the depth limit below.
            if (std::find(stack_.begin(), stack_.end(), path) != stack_.end()) {
                Log(2, Where(file, line) + ": recursive #include of " + name + " skipped");
                return;
            }
            if (depth + 1 > limits_.maxIncludeDepth) {
                Log(2, Where(file, line) + ": #include nested deeper than " + std::to_string(limits_.maxIncludeDepth) +
                           " skipped: " + name);
                return;
            }
            ReadFile(path, depth + 1, false);
            return;
        }
        // The whole line is expanded before it is split, so a define can supply opcode names,
        // headers or several opcodes as well as values.
        const std::string s = Substitute(raw);
        size_t i = 0;
        while (i < s.size() && !out_.refused) {
            if (std::isspace(static_cast<unsigned char>(s[i]))) {
                ++i;
                continue;
            }
            if (s[i] == '<') {
                const size_t close = s.find('>', i);
                if (close == std::string::npos) {
                    Log(2, Where(file, line) + ": unterminated header skipped");
                    return;
                }
                Header(s.substr(i + 1, close - i - 1), file, line);
                i = close + 1;
                continue;
            }
            size_t eq = i;
            while (eq < s.size() && IsNameChar(s[eq]))
                ++eq;
            // A name needs at least one character and an '=' directly after it. Otherwise the rest
            // of the line is dropped, since there is no reliable place to resume.
            if (eq == i || eq >= s.size() || s[eq] != '=') {
                Log(2, Where(file, line) + ": text outside an opcode skipped: " + Trim(s.substr(i)));
                return;
            }
            // The value runs to the next header, or to the next "name=" after a space.
            size_t v = eq + 1, end = v;
            while (end < s.size()) {
                if (s[end] == '<')
                    break;
                if (std::isspace(static_cast<unsigned char>(s[end]))) {
                    // Looks past the space for a name followed by '='. In "sample=Grand Piano.wav
                    // key=60" the word after the first space stops at '.', so the value goes on;
                    // the one after the second stops at '=', so the value is "Grand Piano.wav".
                    size_t k = end;
                    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k])))
                        ++k;
                    size_t m = k;
                    while (m < s.size() && IsNameChar(s[m]))
                        ++m;
                    if (m > k && m < s.size() && s[m] == '=')
                        break;
                }
                ++end;
            }
            AddOpcode(Opcode{s.substr(i, eq - i), Trim(s.substr(v, end - v)), file, line});
            // Leaves the space or '<' that ended the value for the next turn of the loop.
            i = end;
        }
    }

    std::string Where(uint32_t file, uint32_t line) const {
        std::string name = out_.files[file];
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos)
            name = name.substr(slash + 1);
        return name + ":" + std::to_string(line);
    }

    void Header(const std::string& name, uint32_t file, uint32_t line) {
        // Must come before the sections change, and before the region count is checked below, so
        // that the count includes the region just finished.
        CloseRegion();
        if (name == "control") {
            section_ = Section::Control;
        } else if (name == "global") {
            section_ = Section::Global;
            // A header clears its own level and those beneath it, so a new global also ends the
            // inheritance from earlier masters and groups.
            global_.clear();
            master_.clear();
            group_.clear();
        } else if (name == "master") {
            section_ = Section::Master;
            master_.clear();
            group_.clear();
        } else if (name == "group") {
            section_ = Section::Group;
            group_.clear();
        } else if (name == "region") {
            section_ = Section::Region;
            if (out_.regions.size() >= limits_.maxRegions) {
                Refuse("more than " + std::to_string(limits_.maxRegions) + " regions");
                return;
            }
            region_.opcodes.clear();
            // Copied from the broadest level to the narrowest, with the region's own opcodes
            // appended afterwards. Repeated names are kept: a global volume=-6 and a region
            // volume=0 both appear, the region's last, so the order must be preserved for the
            // narrower one to win.
            region_.opcodes.insert(region_.opcodes.end(), global_.begin(), global_.end());
            region_.opcodes.insert(region_.opcodes.end(), master_.begin(), master_.end());
            region_.opcodes.insert(region_.opcodes.end(), group_.begin(), group_.end());
            // A snapshot: control opcodes that come later affect only the regions started after
            // them.
            region_.control = control_;
            inRegion_ = true;
        } else {
            section_ = Section::Ignored;
            if (unknownHeaders_.insert(name).second)
                Log(2, Where(file, line) + ": unknown header <" + name + "> skipped with its opcodes");
        }
    }

    void CloseRegion() {
        if (inRegion_) {
            out_.regions.push_back(std::move(region_));
            // Gives the moved-from region a defined empty state before it is used again.
            region_ = {};
            inRegion_ = false;
        }
    }

    void AddOpcode(Opcode op) {
        switch (section_) {
        case Section::Control: Control(op); break;
        case Section::Global: global_.push_back(std::move(op)); break;
        case Section::Master: master_.push_back(std::move(op)); break;
        case Section::Group: group_.push_back(std::move(op)); break;
        case Section::Region: region_.opcodes.push_back(std::move(op)); break;
        case Section::Ignored: break;
        case Section::None:
            Log(2, Where(op.file, op.line) + ": opcode " + op.name + " outside any header skipped");
            break;
        }
    }

    // Path and offsets go into control_ and reach regions by snapshot, whereas set_cc and label_cc
    // write to the instrument itself, where the last value for a controller wins.
    void Control(const Opcode& op) {
        auto number = [&](const char* prefix, uint32_t& cc) {
            const size_t n = std::char_traits<char>::length(prefix);
            if (op.name.compare(0, n, prefix) != 0 || op.name.size() == n)
                return false;
            char* end = nullptr;
            const unsigned long v = std::strtoul(op.name.c_str() + n, &end, 10);
            // Rejects trailing characters and controllers from 2048 up; overlong numbers saturate
            // in strtoul and fail here too. The opcode then falls through to the unknown ones.
            if (*end != '\0' || v >= 2048)
                return false;
            cc = static_cast<uint32_t>(v);
            return true;
        };
        auto integer = [&](int& out, int lo, int hi) {
            char* end = nullptr;
            const long v = std::strtol(op.value.c_str(), &end, 10);
            // The whole value must be a number in range, otherwise the previous setting stays.
            // Overflow saturates in strtol and so fails the range test.
            if (end == op.value.c_str() || *end != '\0' || v < lo || v > hi) {
                Log(2, Where(op.file, op.line) + ": bad value of " + op.name + " ignored: " + op.value);
                return;
            }
            out = static_cast<int>(v);
        };
        uint32_t cc = 0;
        if (op.name == "default_path") {
            std::string p = op.value;
            std::replace(p.begin(), p.end(), '\\', '/');
            // An empty path stays empty; adding a slash would turn it into the filesystem root.
            if (!p.empty() && p.back() != '/')
                p += '/';
            control_.defaultPath = p;
        } else if (op.name == "note_offset") {
            integer(control_.noteOffset, -127, 127);
        } else if (op.name == "octave_offset") {
            integer(control_.octaveOffset, -10, 10);
        } else if (number("set_cc", cc)) {
            char* end = nullptr;
            const float v = std::strtof(op.value.c_str(), &end);
            // Written as a negated range so that NaN, which strtof accepts and which fails every
            // comparison, is rejected as well.
            if (end == op.value.c_str() || *end != '\0' || !(v >= 0.0f && v <= 127.0f))
                Log(2, Where(op.file, op.line) + ": bad value of " + op.name + " ignored: " + op.value);
            else
                out_.setCC[cc] = v;
        } else if (number("label_cc", cc)) {
            out_.labels[cc] = op.value;
        } else if (unknownControl_.insert(op.name).second) {
            Log(2, Where(op.file, op.line) + ": unknown control opcode " + op.name + " skipped");
        }
    }

    const ParseLimits& limits_;
    const LogSink& log_;
    ParsedInstrument& out_;
    size_t totalBytes_ = 0;
    std::vector<std::string> stack_;
    std::map<std::string, std::string> defines_;
    std::set<std::string> unknownHeaders_, unknownControl_;
    Section section_ = Section::None;
    ControlState control_;
    std::vector<Opcode> global_, master_, group_;
    ParsedRegion region_;
    bool inRegion_ = false;
};

}  // namespace

// Failure is reported only through `refused` and `refusal` in the result, so callers must check
// these before using the regions.
ParsedInstrument ParseSfzFile(const std::string& path, const ParseLimits& limits, const LogSink& log) {
    ParsedInstrument out;
    Parser(limits, log, out).Run(path);
    return out;
}

// Accepts a plain number or a note name such as c#4, in either case of letter. On failure `note`
// is left untouched.
bool ParseNote(const std::string& text, int& note) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0') {
        // The clamp only makes the narrowing to int well defined; numbers outside 0 to 127 still
        // come back as success, so the caller must check the range.
        note = static_cast<int>(std::clamp(n, -1000L, 1000L));
        return true;
    }
    static constexpr int kSemitones[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    if (letter < 'a' || letter > 'g')
        return false;
    int value = kSemitones[letter - 'a'];
    size_t i = 1;
    if (i < text.size() && text[i] == '#') {
        ++value;
        // A 'b' here is a flat, as the note letter was already taken from the first position:
        // "bb3" gives 11 - 1 + 48 = 58.
        ++i;
    } else if (i < text.size() && (text[i] == 'b' || text[i] == 'B') && i + 1 < text.size()) {
        --value;
        ++i;
    }
    const char* digits = text.c_str() + i;
    const long octave = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || octave < -1 || octave > 9)
        return false;
    // Octave -1 starts at 0, so c4 is 0 + 12 * 5 = 60 and g9 is 127. Names at the edges can leave
    // the MIDI range: cb-1 gives -1 and b9 gives 131.
    note = value + 12 * (static_cast<int>(octave) + 1);
    return true;
}

// Unlike the parser's own Where, this checks the file index and prints "?" for one that is out of
// range, since the opcode comes from the caller.
std::string Where(const ParsedInstrument& parsed, const Opcode& opcode) {
    std::string name = opcode.file < parsed.files.size() ? parsed.files[opcode.file] : std::string("?");
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    return name + ":" + std::to_string(opcode.line);
}

}  // namespace Quillon::sfz
