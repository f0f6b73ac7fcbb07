#pragma once
#include <cstdint>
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

// Longest file path the library takes.
inline constexpr uint32_t kMaxPathBytes = 256;
// Parts the routing places: its byte value is an order of 0 .. kRoutedParts-1.
inline constexpr uint32_t kRoutedParts = 4;

// The byte value a byte-valued parameter holds until one is set: an empty
// path, or the routing that keeps each part in its own slot (0, 1, 2, 3).
std::string DefaultByteValue(const std::string& name);

// Whether `bytes` has the shape the byte-valued parameter `name` takes: a
// file path of at most kMaxPathBytes without a zero byte (empty clears it),
// or a routing that names each part once. False for other parameters.
bool FitsByteParameter(const std::string& name, const std::string& bytes);

}  // namespace Quillon::tzhost
