#pragma once
#include <string>

namespace Quillon {

// One shared library or bundle loaded at run time with dlopen, owned by its user
// and unloaded when destroyed.
//
// A bundle is a folder: its executable is looked for at
// <bundle>/Contents/x86_64-linux/<name>.so, then <bundle>/Contents/MacOS/<name>
// (name: the bundle folder's name without extension), then the path itself is
// opened as a plain file. For a bundle, GetFunction can first call the bundle's
// "bundleEntry(handle) -> bool" function; a false result unloads the bundle.
// Set-up code only.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads path (lazy binding). Returns whether a handle was obtained; on
    // failure the loader's text is kept as the last error.
    bool Open(const std::string& path, bool isBundle);
    // Address of the exported symbol, or null (last error set for a library,
    // "Function not found <name>" printed for a bundle). With callBundleEntry
    // (bundles only), "bundleEntry" runs first on every call.
    void* GetFunction(const std::string& name, bool callBundleEntry);

    bool IsOpen() const { return handle_ != nullptr; }
    bool IsBundle() const { return isBundle_; }
    const std::string& GetLastError() const { return lastError_; }

private:
    void Close();
    void KeepLoaderError(const char* fallback);

    void* handle_ = nullptr;
    bool isBundle_ = false;
    std::string lastError_;
};

}  // namespace Quillon
