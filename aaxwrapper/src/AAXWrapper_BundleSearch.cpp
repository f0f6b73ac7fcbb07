/*
 * Builds an ordered list of paths where a plug-in bundle may lie and picks the first that passes
 * the file checks. AAXWrapper_BundleCandidates makes the list, AAXWrapper_ChooseBundle walks it,
 * and AAXWrapper_CheckBundleTrust finds the executable and tests owner and mode on it and on the
 * folders up to the bundle. Checks answer with a reason, where empty means passed, whereas an
 * empty path means that nothing was found.
 */
#include "aaxwrapper/src/AAXWrapper_BundleSearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include "infra/Resources.h"
#include "log/Log.h"
#include "log/Path.h"

namespace {

constexpr const char* kCategory = "fakehost";

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// The last path component gives the executable its name, and the length of the path ends the
// upward walk, so a trailing slash would disturb both. A lone "/" is kept.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Empty when `path` (a file or folder, links followed) is owned by root or by
// this process's user and writable by neither group nor others.
std::string CheckOwnerAndMode(const std::string& path) {
    struct stat st;
    // A status that cannot be read counts as a refusal.
    if (::stat(path.c_str(), &st) != 0)
        return "cannot read the status of " + path;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return path + " belongs to another user";
    // Mode 0755 passes; 0775 has the group write bit set and is refused even when the owner is
    // root.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return path + " is writable by group or others";
    return {};
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string AAXWrapper_BundleExecutable(const std::string& bundle) {
    const std::string folder = WithoutTrailingSlashes(bundle);
    // Anything that is not a folder comes back as it is, even a path that does not exist;
    // AAXWrapper_CheckBundleTrust catches that case with its test for a regular file.
    if (!IsFolder(folder))
        return folder;
    const std::string name = Quillon::RemoveExtension(Quillon::GetFileName(folder));
    const std::string inside[] = {folder + "/Contents/x86_64-linux/" + name + Quillon::kSharedLibraryExtension,
                                  folder + "/Contents/MacOS/" + name};
    for (const std::string& file : inside)
        if (IsRegularFile(file))
            return file;
    return {};
}

std::string AAXWrapper_CheckBundleTrust(const std::string& bundle) {
    const std::string folder = WithoutTrailingSlashes(bundle);
    const std::string executable = AAXWrapper_BundleExecutable(folder);
    if (executable.empty())
        return "no executable in the bundle";
    if (!IsRegularFile(executable))
        return executable + " is not a regular file";
    if (std::string why = CheckOwnerAndMode(executable); !why.empty())
        return why;
    // Whoever may write a folder between the bundle and its executable may
    // swap the executable.
    if (executable != folder) {
        for (std::string f = Quillon::GetParentFolder(executable);; f = Quillon::GetParentFolder(f)) {
            // Checked before the length is compared, so the bundle folder itself is covered as
            // well as the folders inside it.
            if (std::string why = CheckOwnerAndMode(f); !why.empty())
                return why;
            if (f.size() <= folder.size())
                break;
        }
    }
    return {};
}

std::vector<std::string> AAXWrapper_BundleCandidates(Quillon::Resources& resources, const std::string& fileName,
                                                     const std::vector<std::string>& systemFolders) {
    std::vector<std::string> candidates;
    std::string found;
    if (resources.FindFile(fileName, found, false, false)) {
        if (IsAbsolute(found)) {
            candidates.push_back(found);
        } else {
            // The resources look in the working folder first: refuse that
            // copy and take the first resource folder proper that holds one.
            CLog::Log(kCategory, kLogWarning, "VST file refused on ", found, ": found through the working folder");
            for (const std::string& folder : resources.GetSearchFolders()) {
                // Folder and name are joined without a separator, so each folder must end with a
                // slash; the same holds for systemFolders below.
                if (IsAbsolute(folder) && ::access((folder + fileName).c_str(), F_OK) == 0) {
                    candidates.push_back(folder + fileName);
                    break;
                }
            }
        }
    }
    // Added without a test for existence, since AAXWrapper_ChooseBundle passes over the missing
    // ones.
    for (const std::string& folder : systemFolders)
        candidates.push_back(folder + fileName);
    return candidates;
}

std::string AAXWrapper_ChooseBundle(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), R_OK) != 0) {
            CLog::Log(kCategory, kLogWarning, "VST file not found on ", candidate);
            continue;
        }
        if (const std::string why = AAXWrapper_CheckBundleTrust(candidate); !why.empty()) {
            CLog::Log(kCategory, kLogWarning, "VST file refused on ", candidate, ": ", why);
            // A refusal does not end the search; a later candidate may still qualify.
            continue;
        }
        return candidate;
    }
    return {};
}
