#pragma once
#include <string>

#include "sfzkit/SfzKit.h"

// Process-wide state of the kit: the log and thread callbacks and the load
// settings. Loader and streaming threads only (never the audio side).
namespace Quillon::sfz {

// Sends a message to the log callback, if one is set.
void KitLog(int level, const std::string& message);
// Announces a kit thread's start (phase 0) or end (phase 1) on that thread.
void KitAnnounceThread(int phase, const char* name);
SfzKitSettings KitSettings();

}  // namespace Quillon::sfz
