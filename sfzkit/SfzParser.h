#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Reading of SFZ instrument texts into regions of opcodes.
//
// Headers <control>, <global>, <master>, <group> and <region>; a region holds
// the opcodes of the <global>, <master> and <group> above it, then its own, in
// that order (later ones override earlier ones). A new <global> clears the
// master and group opcodes, a new <master> the group ones. Other headers are
// reported once per name and their opcodes skipped. `//` and `/* */` comments,
// `#define $NAME value` (substituted in later text, included files too) and
// `#include "file"` (relative to the instrument file's folder; a recursive one,
// or one nested past kMaxIncludeDepth, is skipped with a message) are handled
// while reading. Values run to the end of the line or to the next opcode or
// header, so they may hold spaces ("sample=Grand C4.wav").
namespace Quillon::sfz {

// level: 1 error, 2 warning, 4 information, 8 debug (the kit's levels).
using LogSink = std::function<void(int level, const std::string& message)>;

struct Opcode {
    std::string name;
    std::string value;
    uint32_t file = 0;  // index into ParsedInstrument::files
    uint32_t line = 0;  // 1-based
};

// <control> settings in force where a region was written.
struct ControlState {
    std::string defaultPath;  // with '/' separators, ending with '/' when not empty
    int noteOffset = 0;
    int octaveOffset = 0;
};

struct ParsedRegion {
    std::vector<Opcode> opcodes;
    ControlState control;
};

struct ParsedInstrument {
    std::vector<std::string> files;          // the instrument file first, then includes
    std::string folder;                      // the instrument file's folder, ending with '/'
    std::vector<ParsedRegion> regions;
    std::map<uint32_t, float> setCC;         // set_ccN, value 0..127
    std::map<uint32_t, std::string> labels;  // label_ccN
    bool refused = false;                    // too large: the load must fail
    std::string refusal;
};

struct ParseLimits {
    size_t maxTextBytes = size_t(16) << 20;  // all files together
    size_t maxRegions = 65536;
    int maxIncludeDepth = 16;
};

ParsedInstrument ParseSfzFile(const std::string& path, const ParseLimits& limits, const LogSink& log);

// "c4" = 60, "c#4"/"db4" = 61, octaves -1..9; a plain number is read as
// such. False when the text is neither (or out of 0..127 after the offsets).
bool ParseNote(const std::string& text, int& note);

// Where an opcode was written, for messages: "file.sfz:12".
std::string Where(const ParsedInstrument& parsed, const Opcode& opcode);

}  // namespace Quillon::sfz
