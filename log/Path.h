#pragma once
#include <cstdlib>
#include <string>
#include <string_view>

// Text-only path helpers of the logger (log file names, folder placeholders),
// also used by the resource lookup and the library loader above it. None of
// these touch the file system except GetSpecialFolder, which reads HOME.
namespace Quillon {

// Every occurrence of `from` replaced by `to`, scanning left to right; the
// inserted text is never searched again, so replacing '"' by '""' terminates.
// An empty `from` replaces nothing. replacedAny tells whether anything changed.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to, bool& replacedAny) {
    replacedAny = false;
    if (from.empty())
        return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        replacedAny = true;
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// The path without its last component: trailing '/' and '\' are dropped first,
// then everything from the last '/' on. "/a/b/log.conf" -> "/a/b", "/a/b/" ->
// "/a", "/x" -> "", a path of separators only -> "".
inline std::string GetParentFolder(std::string_view path) {
    size_t end = path.find_last_not_of("/\\");
    if (end == std::string_view::npos)
        return {};
    path = path.substr(0, end + 1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(path.substr(0, slash));
}

// The part after the last '/', or the whole path when there is none.
inline std::string GetFileName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The part before the last '.', unless there is no dot or the dot belongs to a
// folder name ("/a.b/c" stays whole; "lib.2.0.so" -> "lib.2.0").
inline std::string RemoveExtension(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return std::string(path);
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash > dot)
        return std::string(path);
    return std::string(path.substr(0, dot));
}

// Well-known folders by kind (0 program data "/Library/", 1 and 2 unused and
// empty, 3 desktop, 4 downloads, 5 home, 6 root, 7 documents). A leading '~'
// becomes the value of HOME when HOME is set. Kinds above 7 return false and
// leave `folder` untouched.
inline bool GetSpecialFolder(unsigned int kind, std::string& folder) {
    static constexpr const char* kFolders[8] = {"/Library/",    "",   "",  "~/Desktop/",
                                                "~/Downloads/", "~/", "/", "~/Documents/"};
    if (kind > 7)
        return false;
    std::string f = kFolders[kind];
    if (!f.empty() && f[0] == '~') {
        if (const char* home = std::getenv("HOME"))
            f = std::string(home) + f.substr(1);
    }
    folder = std::move(f);
    return true;
}

}  // namespace Quillon
