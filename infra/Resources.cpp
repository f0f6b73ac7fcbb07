/*
 * Works out where the running image lies and derives from that path a product name, a list of
 * search folders and the places to look for shared libraries. Construction fixes the paths and the
 * product name; the folder list is built later, by the first lookup or list request. FindFile
 * joins the file name to the folder its helper picked, while GetSharedFolder walks its own short
 * list and throws when nothing matches. After construction the folder list is the state that
 * changes, guarded by mutex_ and an atomic flag.
 */
#include "infra/Resources.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "log/Path.h"
#include "log/Log.h"

namespace Quillon {
namespace {

constexpr const char* kCategory = "description";

// Succeeds for anything stat can reach, folders included, so a match is not necessarily a regular
// file.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string DefaultProgramData() {
    std::string folder;
    if (GetSpecialFolder(0, folder))
        CLog::Log(kCategory, kLogInfo, "[CONF] ProgramData Path : ", folder);
    else
        CLog::Log(kCategory, kLogError, "[CONF] ProgramData not found - Path : ", folder);
    return folder;
}

// Lets callers append "/..." without doubling the separator: "/data//" becomes "/data", and "/"
// becomes an empty string.
std::string WithoutTrailingSeparators(std::string s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    return s;
}

std::string ParentN(const std::string& path, int n) {
    std::string p = path;
    for (int i = 0; i < n; ++i)
        p = GetParentFolder(p);
    return p;
}

}  // namespace

Resources::Resources() : Resources(ProgramDataThenOwnPath()) {}

// The program data folder is reported before the image's own path.
std::pair<std::string, std::string> Resources::ProgramDataThenOwnPath() {
    // Kept in a named local so that its log lines come out before GetDyLibFullPath runs; the pair
    // itself holds the two values in the opposite order.
    std::string programData = DefaultProgramData();
    return {GetDyLibFullPath(), std::move(programData)};
}

Resources::Resources(std::pair<std::string, std::string> ownPathAndProgramData)
    : Resources(std::move(ownPathAndProgramData.first), std::move(ownPathAndProgramData.second)) {}

Resources::Resources(std::string ownPath, std::string programData)
    : programData_(WithoutTrailingSeparators(std::move(programData))), ownPath_(std::move(ownPath)) {
    CLog::Log(kCategory, kLogNotice, "[CONF] GetDyLibFullPath filename:", ownPath_);
    if (!ownPath_.empty()) {
        productName_ = RemoveExtension(GetFileName(ownPath_));
        // The suite's third edition shares the fourth edition's data folder.
        if (productName_ == "Morrow Suite 3")
            productName_ = "Morrow Suite 4";
        CLog::Log(kCategory, kLogNotice, "[CONF] productname:", productName_);
    } else {
        CLog::Log(kCategory, kLogNotice, "[CONF] DyLibFullPath not found - Path : ", ownPath_);
    }
}

std::string Resources::GetDyLibFullPath() {
    Dl_info info{};
    // The function's own address identifies the image that contains it, so a shared library gets
    // its own path and not the host program's. A null dli_fname becomes an empty path, which the
    // constructor accepts and logs.
    if (::dladdr(reinterpret_cast<void*>(&Resources::GetDyLibFullPath), &info) == 0)
        std::fputs("dladdr failed\n", stderr);
    std::string path = info.dli_fname ? info.dli_fname : "";
    if (path.empty() || path[0] != '/') {
        char resolved[PATH_MAX];
        if (!path.empty() && ::realpath(path.c_str(), resolved))
            path = resolved;
    }
    bool replaced = false;
    return ReplaceAll(path, "/./", "/", replaced);
}

// The reference stays valid and its contents unchanged for the object's lifetime, because the list
// is not rebuilt once the flag is set.
const std::vector<std::string>& Resources::GetSearchFolders() {
    BuildSearchFolders();
    return searchFolders_;
}

void Resources::BuildSearchFolders() {
    if (foldersBuilt_.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have finished the list while this one waited. The mutex already orders
    // the memory, so a relaxed load is enough here.
    if (foldersBuilt_.load(std::memory_order_relaxed))
        return;

    // For an image at /a/b/c/d/e/f/x.so, p1 is /a/b/c/d/e/f, p2 is /a/b/c/d/e, p3 is /a/b/c/d, p4
    // is /a/b/c and p6 is /a. The order of the pushes below is the search order, so an earlier
    // folder hides a file of the same name in a later one.
    const std::string p1 = ParentN(ownPath_, 1);
    const std::string p2 = ParentN(ownPath_, 2);
    const std::string p3 = ParentN(ownPath_, 3);
    const std::string p4 = ParentN(ownPath_, 4);
    const std::string p6 = ParentN(ownPath_, 6);

    std::vector<std::string> f;
    f.push_back(p1 + "/");
    CLog::Log(kCategory, kLogNotice, "[CONF] Get Current Binary Folder absolute path:", f.back());
    f.push_back(p1 + "/resources/");
    f.push_back(p4 + "/");
    CLog::Log(kCategory, kLogNotice, "[CONF] Get Current Bundle absolute path:", f.back());
    f.push_back(p4 + "/resources/");
    f.push_back(p2 + "/Resources/");
    CLog::Log(kCategory, kLogNotice, "[CONF] Get Current Bundle Resources path:", f.back());
    f.push_back(f.back() + "resources/");
    f.push_back(p6 + "/data/resources/");
    CLog::Log(kCategory, kLogNotice, "[CONF] Get Working copy resources folder:", f.back());
    f.push_back("");  // names relative to the current working folder
    f.push_back(p3 + "/data/resources/");
    CLog::Log(kCategory, kLogNotice, "[CONF] Get Working copy resources folder:", f.back());
    f.push_back(programData_ + "/Quillon/" + productName_ + "/");
    CLog::Log(kCategory, kLogNotice, "[CONF] Get Program Data Product Absolute path:", f.back());
    f.push_back(f.back() + "/resources/");

    searchFolders_ = std::move(f);
    // Has to come last: a thread that sees the flag set reads the list without taking the mutex.
    foldersBuilt_.store(true, std::memory_order_release);
}

bool Resources::FindFile(const std::string& name, std::string& outPath, bool warnIfMissing, bool quiet) {
    BuildSearchFolders();
    bool found;
    if (!name.empty() && (name[0] == '~' || name[0] == '/')) {
        outPath.clear();
        found = Exists(name);
        if (!found && !quiet)
            CLog::Log(kCategory, warnIfMissing ? kLogWarning : kLogInfo, "[CONF] File not found: ", name);
    } else {
        found = FindFileInFolders(name, outPath, warnIfMissing, quiet);
    }
    // outPath now holds a folder with its trailing slash, or nothing for an absolute name or the
    // working folder, so "/a/b/" and "x.txt" give "/a/b/x.txt".
    if (found)
        outPath += name;
    return found;
}

bool Resources::FindFileInFolders(const std::string& name, std::string& outPath, bool warnIfMissing, bool quiet) {
    // The resources folder is empty, so this first try is the current working folder.
    if (Exists(resourcesFolder_ + name)) {
        outPath = resourcesFolder_;
        if (!quiet)
            CLog::Log(kCategory, kLogInfo, "[CONF] File found on ", resourcesFolder_ + name);
        return true;
    }
    for (const std::string& folder : searchFolders_) {
        if (Exists(folder + name)) {
            outPath = folder;
            if (!quiet)
                CLog::Log(kCategory, kLogInfo, "[CONF] File found on ", folder + name);
            return true;
        }
    }
    if (!quiet) {
        std::string tried;
        for (const std::string& folder : searchFolders_)
            tried += folder + name + "\n";
        CLog::Log(kCategory, warnIfMissing ? kLogWarning : kLogInfo, "[CONF] File not found on ", tried);
    }
    return false;
}

std::string Resources::GetResourcesFolder() {
    if (resourcesFolder_.empty())
        CLog::Log(kCategory, kLogError, "Resources Folder not yet defined");
    return resourcesFolder_;
}

std::string Resources::GetRootFolder() const {
    std::string f = GetParentFolder(ownPath_);
    static constexpr std::string_view kMacOS = "Contents/MacOS";
    // For /w/a/b/X.app/Contents/MacOS the three steps up give /w/a/b, and the general rule below
    // then gives /w.
    if (f.size() >= 15 && std::string_view(f).substr(f.size() - kMacOS.size()) == kMacOS)
        f = ParentN(f, 3);
    // With f at /w/data the result is /w; with f at /w/build/bin it is also /w, two levels up.
    if (GetFileName(WithoutTrailingSeparators(f)) == "data")
        return GetParentFolder(f);
    return ParentN(f, 2);
}

std::string Resources::GetSharedFolder(const std::string& name) {
    const std::string lib = name + kSharedLibraryExtension;
    GetResourcesFolder();  // reports the empty resources folder before the data/Shared guess
    const std::string root = GetRootFolder();

    // Never the working folder, nor a folder named relative to it (such as
    // "../../Shared" above the empty resources folder): whoever chose the
    // host's working folder could plant a library there that then runs
    // inside the host.
    std::string candidate = root + "/data/Shared/" + lib;
    if (Exists(candidate))
        return GetParentFolder(candidate);
    candidate = root + "/Shared/" + lib;
    if (Exists(candidate))
        return GetParentFolder(candidate);
    candidate = root + "/../../Shared/" + lib;
    if (Exists(candidate))
        return GetParentFolder(candidate);
    candidate = programData_ + "/Quillon/Shared/" + lib;
    if (Exists(candidate))
        return GetParentFolder(candidate);
    throw std::runtime_error("ERROR : unable to find " + name + " folder");
}

// Lets the exception from GetSharedFolder pass through, so a returned path named an existing entry
// when it was checked.
std::string Resources::GetSharedLibraryPath(const std::string& name) {
    return GetSharedFolder(name) + "/" + name + kSharedLibraryExtension;
}

}  // namespace Quillon
