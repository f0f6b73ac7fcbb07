#pragma once
#include <string>

namespace Quillon::tzhost {

// Name of the parameter a host raises around a batch of writes that form one
// preset (1 before the first write, 0 after the last).
inline constexpr const char* kPresetLoadingName = "PresetLoading";

// Byte-valued parameters that hold a file path ("..._FilePath",
// "..._SampleFilePath1", ...).
bool IsFilePathParameter(const std::string& name);
// Byte-valued parameters: the file paths and the parts' routing.
bool TakesBytes(const std::string& name);

}  // namespace Quillon::tzhost
