#pragma once
// The "name = value" lines of a shipped preset (presets/*.tzp: normalised
// values, "#" comments), with nothing of the engine: the processor tests, the
// benchmarks and the boundary tests (which reach the engine only through the
// built library) read presets with it. Lines with a quoted value (file paths)
// are left out.
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace Quillon::test
