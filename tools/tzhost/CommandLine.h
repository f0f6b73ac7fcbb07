#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/tzhost/PresetFile.h"

namespace Quillon::tzhost {

struct Options {
    std::string library;
    std::string out = "out.wav";
    double rate = 48000.0;
    unsigned frames = 512;  // host buffer size
    std::optional<double> seconds;
    double maxSeconds = 3600.0;
    bool demo = false;
    std::string notesFile;
    std::string midiFile;
    std::string presetFile;
    std::vector<Setting> settings;  // --set, then --blob / --blob-bytes, in that order
    bool pcm16 = false;
    std::vector<std::string> prints;
    bool dumpFeedback = false;
    bool dumpEvents = false;
    bool json = false;
    bool list = false;
    bool quiet = false;
    bool verbose = false;
};

// Parses the command line (CLI11). Prints the help and exits 0 for --help;
// throws HostError (exit code 2) with one line for anything it cannot take.
Options ParseCommandLine(int argc, char** argv);

}  // namespace Quillon::tzhost
