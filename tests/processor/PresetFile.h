#pragma once
// A shipped preset (presets/*.tzp: "name = value" lines, normalised values,
// "#" comments) applied to a processor by parameter name, as the command-line
// host applies it. Lines with a quoted value (file paths) are left out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "processor/Kestrion.h"

namespace Quillon::test {

inline void ApplyPresetFile(Processor::Kestrion& k, const std::string& fileName) {
    std::map<std::string, uint32_t> ids;
    for (uint32_t id = 0; id < Processor::Kestrion::kNumParameters; ++id) {
        char name[256];
        dsp::ParameterNameSink sink(name, sizeof(name));
        k.GetParameterName(id, sink);
        ids[name] = id;
    }
    const std::string path = std::string(TZ_PRESET_DIR) + "/" + fileName;
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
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
        if (name.empty() || !(value >> v))
            continue;
        const auto it = ids.find(name);
        ASSERT_NE(it, ids.end()) << fileName << " names \"" << name << "\"";
        k.SetParameter(it->second, v);
    }
}

}  // namespace Quillon::test
