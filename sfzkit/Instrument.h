#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sfzkit/Region.h"
#include "sfzkit/SfzParser.h"

// A loaded instrument: its regions with their samples, the controllers it
// sets and labels, and per-key lists of the regions a note may start. Built
// on the loading thread; the audio side only reads it, except the sequence
// counters (round robins), which only the voice operations touch.
namespace Quillon::sfz {

struct Instrument {
    std::vector<Region> regions;
    std::vector<std::shared_ptr<Sample>> samples;  // distinct
    std::map<uint32_t, std::string> labels;
    std::vector<std::pair<uint16_t, float>> setCC;  // controller, value 0..1
    std::array<uint8_t, 128> keyMap{};
    std::array<std::vector<uint32_t>, 128> attackRegions, releaseRegions;
    std::vector<uint32_t> sequenceCounters;  // per region
    uint32_t channels = 1;
    uint32_t releaseRegionCount = 0;
    uint64_t residentBytes = 0;
    uint64_t streamedFrames = 0;
};

struct BuildLimits {
    ParseLimits parse;
    double preloadSeconds = 1.0;
    uint64_t preloadMemoryBytes = uint64_t(1) << 30;
};

// Parses and builds the instrument of an ".sfz" file and decodes its sample
// heads; null (with the reason logged) when the file cannot be used or no
// region is left. Messages go to `log` (kit levels).
std::unique_ptr<Instrument> BuildInstrument(const std::string& path, const BuildLimits& limits, const LogSink& log);

}  // namespace Quillon::sfz
