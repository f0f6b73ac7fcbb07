#pragma once
// A shipped preset (presets/*.tzp: "name = value" lines, normalised values,
// "#" comments) applied to a processor by parameter name, as the command-line
// host applies it. Lines with a quoted value (file paths) are left out.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/processor/PresetValues.h"

namespace Quillon::test {

inline void ApplyPresetFile(Processor::Kestrion& k, const std::string& fileName) {
    const auto ids = ParameterIdsByName(k);
    const std::string path = std::string(TZ_PRESET_DIR) + "/" + fileName;
    ASSERT_TRUE(std::ifstream(path).good()) << path;
    for (const auto& [name, value] : ReadPresetValues(path)) {
        const auto it = ids.find(name);
        ASSERT_NE(it, ids.end()) << fileName << " names \"" << name << "\"";
        k.SetParameter(it->second, value);
    }
}

}  // namespace Quillon::test
