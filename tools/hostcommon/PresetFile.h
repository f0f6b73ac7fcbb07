#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Quillon::tzhost {

// One setting of a preset file or of the command line.
struct Setting {
    std::string name;  // parameter name, or its id in decimal
    bool isBytes = false;
    float value = 0.0f;  // normalised 0..1, when !isBytes
    std::string bytes;   // when isBytes
    std::string where;   // "file:line" or "--set", for messages
    std::string folder;  // preset file's folder: relative file paths are resolved against it
};

// Reads a preset file: lines "name = value" (a normalised value 0..1; the name
// may hold blanks, an id in decimal also works) and "name = \"bytes\"" (a file
// path or other byte value; \" \\ and \xNN escapes). "#" outside quotes starts
// a comment; blank lines are skipped. The file must be a regular file. A bad
// line fails with "file:line: reason".
bool ReadPresetFile(const std::string& path, std::vector<Setting>& settings, std::string& error);

// The same for preset text already in memory; `name` stands for the file in
// messages, relative paths are taken from `folder`.
bool ParsePresetText(const std::string& text, const std::string& name, const std::string& folder,
                     std::vector<Setting>& settings, std::string& error);

// Parses the value text of one setting (after the '='); false with a reason.
bool ParseSettingValue(const std::string& text, Setting& setting, std::string& reason);

}  // namespace Quillon::tzhost
