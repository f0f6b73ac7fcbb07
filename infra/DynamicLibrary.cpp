#include "infra/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <iostream>

#include "log/Path.h"
#include "infra/Resources.h"

namespace Quillon {
namespace {

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file to dlopen for a bundle folder, or the path itself.
std::string BundleExecutable(const std::string& bundle) {
    std::string folder = bundle;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string name = RemoveExtension(GetFileName(folder));
    const std::string candidates[] = {folder + "/Contents/x86_64-linux/" + name + kSharedLibraryExtension,
                                      folder + "/Contents/MacOS/" + name};
    for (const std::string& c : candidates)
        if (IsRegularFile(c))
            return c;
    return bundle;
}

}  // namespace

DynamicLibrary::~DynamicLibrary() { Close(); }

void DynamicLibrary::Close() {
    if (handle_) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void DynamicLibrary::KeepLoaderError(const char* fallback) {
    const char* text = ::dlerror();
    lastError_ = text ? text : fallback;
}

bool DynamicLibrary::Open(const std::string& path, bool isBundle) {
    Close();
    isBundle_ = isBundle;
    const std::string file = isBundle ? BundleExecutable(path) : path;
    if (file.empty()) {
        // The loader opens the main program for an empty name: its symbols,
        // and those of every library loaded into the global scope, would be
        // taken for the library's.
        lastError_ = "cannot open library: empty path";
        return false;
    }
    handle_ = ::dlopen(file.c_str(), RTLD_LAZY);
    if (!handle_)
        KeepLoaderError("cannot open library");
    return handle_ != nullptr;
}

void* DynamicLibrary::GetFunction(const std::string& name, bool callBundleEntry) {
    // dlsym on a null handle would search the whole process, so an unopened
    // library finds nothing.
    if (!handle_) {
        lastError_ = "library not open";
        return nullptr;
    }
    if (isBundle_) {
        if (callBundleEntry) {
            ::dlerror();
            using BundleEntry = bool (*)(void*);
            auto entry = reinterpret_cast<BundleEntry>(::dlsym(handle_, "bundleEntry"));
            if (!entry) {
                std::cout << "Bundle Entry not found" << std::endl;
            } else if (!entry(handle_)) {
                std::cout << "FAILED what happened here ??? " << std::endl;
                Close();
                return nullptr;
            }
        }
        ::dlerror();
        void* f = ::dlsym(handle_, name.c_str());
        if (!f) {
            KeepLoaderError("symbol not found");
            std::cout << "Function not found " << name << std::endl;
        }
        return f;
    }
    ::dlerror();
    void* f = ::dlsym(handle_, name.c_str());
    if (!f)
        KeepLoaderError("symbol not found");
    return f;
}

}  // namespace Quillon
