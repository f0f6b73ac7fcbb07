#pragma once
// The engine library of the bundle: loaded once per plug-in image from the
// folder of the image itself, with its processor factory.
#include <string>

#include "processorsdk/IProcessor.h"

namespace Quillon::vst3plugin {

inline constexpr const char* kEngineLibraryFileName = "libtesselzandraProcessor.so";

// The factory of the engine library beside this image, loaded at the first
// call; null (with a line on standard error) when it cannot be had.
Processor::IProcessorFactory* EngineFactory();
// Deletes the factory and unloads the library (when the image goes).
void UnloadEngine();

// Vendor, product title and version text of the factory.
std::string FactoryText(const char* field);

}  // namespace Quillon::vst3plugin
