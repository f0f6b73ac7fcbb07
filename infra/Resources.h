#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/Singleton.h"

namespace Quillon {

// File extension of a loadable shared library on this platform.
inline constexpr const char* kSharedLibraryExtension = ".so";

// Knows where the running image lies and finds files and shared libraries in a
// fixed list of folders derived from that location.
//
// The search-folder list is built once, on the first FindFile, under a mutex
// (double-checked with an atomic flag) and only read afterwards, so FindFile may
// run on several threads. Every lookup logs in category "description" with
// "[CONF] " lines. Set-up code only: lookups touch the file system and allocate.
class Resources : public CSingleton<Resources> {
public:
    // An instance for an image at `ownPath` with `programData` as the program
    // data folder (tests; the process-wide instance uses GetDyLibFullPath() and
    // special folder 0).
    Resources(std::string ownPath, std::string programData);

    // Finds `name`: an absolute name ("/..." or "~...", not expanded) is only
    // tested as written; otherwise the current working folder comes first, then
    // each search folder in order. On success outPath is the full path. On
    // failure outPath is unchanged, except that an absolute name empties it.
    bool FindFile(const std::string& name, std::string& outPath, bool warnIfMissing, bool quiet);

    // GetSharedFolder(name) + "/" + name + kSharedLibraryExtension.
    std::string GetSharedLibraryPath(const std::string& name);
    // The first folder that holds name + kSharedLibraryExtension, of
    // <root>/data/Shared, <root>/Shared, <root>/../../Shared and the program
    // data folder's Quillon/Shared (root: GetRootFolder); never the working
    // folder or one named relative to it. Throws
    // std::runtime_error("ERROR : unable to find <name> folder") when none does.
    std::string GetSharedFolder(const std::string& name);
    // Always empty in this system: nothing sets it. Logs that it is undefined.
    std::string GetResourcesFolder();
    // A base folder derived from the image's folder: the folder above a "data"
    // folder, else two levels up (a bundle's Contents/MacOS counts as the bundle's
    // parent folder).
    std::string GetRootFolder() const;
    // Absolute path of the image (executable or shared library) holding this code.
    static std::string GetDyLibFullPath();

    const std::string& GetProductName() const { return productName_; }
    const std::string& GetProgramDataFolder() const { return programData_; }
    // Builds the list if needed.
    const std::vector<std::string>& GetSearchFolders();

private:
    friend class CSingleton<Resources>;
    Resources();
    explicit Resources(std::pair<std::string, std::string> ownPathAndProgramData);
    static std::pair<std::string, std::string> ProgramDataThenOwnPath();

    void BuildSearchFolders();
    // Current working folder (through the resources folder) first, then the
    // search folders; on success outPath becomes the folder that holds name.
    bool FindFileInFolders(const std::string& name, std::string& outPath, bool warnIfMissing, bool quiet);

    std::string programData_;
    std::string productName_;
    std::vector<std::string> searchFolders_;
    std::string resourcesFolder_;
    std::mutex mutex_;
    std::atomic<bool> foldersBuilt_{false};
    std::string ownPath_;
};

}  // namespace Quillon
