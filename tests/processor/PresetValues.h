#pragma once
// Reading a shipped preset (presets/*.tzp: "name = value" lines, normalised
// values, "#" comments) and finding the processor's ids by parameter name, as
// the command-line host does. Free of the test framework, so benchmarks use it
// too. Lines with a quoted value (file paths) are left out.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "processor/Kestrion.h"

namespace Quillon::test {

// The "name = value" pairs of a preset file in file order; empty when the file
// cannot be read.
inline std::vector<std::pair<std::string, float>> ReadPresetValues(const std::string& path) {
    std::vector<std::pair<std::string, float>> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq);
        name.erase(name.find_last_not_of(" \t") + 1);
        name.erase(0, name.find_first_not_of(" \t"));
        std::istringstream value(line.substr(eq + 1));
        float v = 0.0f;
        if (!name.empty() && (value >> v))
            values.emplace_back(name, v);
    }
    return values;
}

// Every parameter name of the processor with its flat id.
inline std::map<std::string, uint32_t> ParameterIdsByName(Processor::Kestrion& k) {
    std::map<std::string, uint32_t> ids;
    for (uint32_t id = 0; id < Processor::Kestrion::kNumParameters; ++id) {
        char name[256];
        dsp::ParameterNameSink sink(name, sizeof(name));
        k.GetParameterName(id, sink);
        ids[name] = id;
    }
    return ids;
}

}  // namespace Quillon::test
