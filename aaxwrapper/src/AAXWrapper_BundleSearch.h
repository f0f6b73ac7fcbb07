#pragma once
// Finding the hosted plug-in's bundle on disk, and deciding whether its code
// may be loaded into the host at all.
//
// The plug-in's static initialisers and entry points run as soon as it is
// loaded, before the wrapper can ask it for its vendor, so the only check that
// comes before its code is one on the file itself: its executable must be a
// regular file owned by root or by the user running the host, and neither it
// nor a folder of the bundle above it may be writable by group or others. A
// bundle found through the host's working folder is never loaded: whoever chose
// that folder could have planted one there. Set-up code only.
#include <string>
#include <vector>

namespace Quillon {
class Resources;
}

// The executable inside a bundle, the way the run-time loader picks it:
// <bundle>/Contents/x86_64-linux/<name>.so, then <bundle>/Contents/MacOS/<name>
// (name: the bundle folder's name without extension); a plain file is its own
// executable. Empty when a bundle folder holds neither.
std::string AAXWrapper_BundleExecutable(const std::string& bundle);

// Empty when the bundle may be loaded, else why not.
std::string AAXWrapper_CheckBundleTrust(const std::string& bundle);

// The places the plug-in bundle `fileName` is looked for, in order: the first
// resource folder that holds it (never through the working folder), then each
// of `systemFolders` + fileName. A copy found through the working folder is
// logged as refused.
std::vector<std::string> AAXWrapper_BundleCandidates(Quillon::Resources& resources, const std::string& fileName,
                                                     const std::vector<std::string>& systemFolders);

// Walks the candidates in order and returns the first that exists and may be
// loaded, logging "VST file not found on " for a missing one and the reason
// for a refused one; empty when none qualifies.
std::string AAXWrapper_ChooseBundle(const std::vector<std::string>& candidates);
