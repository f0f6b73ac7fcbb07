#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/hostcommon/PresetFile.h"
#include "tools/tzhost/WavWriter.h"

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
    bool noPreset = false;          // keep the engine's own defaults instead of presets/init.tzp
    bool transportPlaying = true;   // --transport stopped: play state off, song position held at 0
    std::vector<Setting> settings;  // --set, then --blob / --blob-bytes, in that order
    SampleFormat format = SampleFormat::Float32;
    std::optional<uint64_t> seed;  // the seed base of every random generator of the render
    std::vector<std::string> prints;
    bool dumpFeedback = false;
    bool dumpEvents = false;
    bool realtime = false;  // online process mode, each buffer handed in no earlier than its real time
    bool json = false;
    bool list = false;
    bool strict = false;  // a silent or clipped render fails (exit code 3)
    bool version = false;
    bool quiet = false;
    bool verbose = false;
};

// Parses the command line (CLI11). Prints the help and exits 0 for --help;
// throws HostError (exit code 2) with one line for anything it cannot take.
Options ParseCommandLine(int argc, char** argv);

}  // namespace Quillon::tzhost
