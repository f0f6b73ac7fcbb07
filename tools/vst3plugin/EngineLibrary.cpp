/*
 * Locates the folder of the running image, opens the engine library there and asks it for a
 * processor factory, which is kept for later calls. One mutex guards the handle and the factory,
 * so simultaneous first calls load once. UnloadEngine drops both, so callers must be done with the
 * factory before it runs.
 */
#include "tools/vst3plugin/EngineLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace Quillon::vst3plugin {

namespace {

std::mutex gMutex;
void* gHandle = nullptr;
Processor::IProcessorFactory* gFactory = nullptr;

// Folder of the image this function lives in.
std::string OwnFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname)
        return ".";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // "/a/b/x.so" gives "/a/b"; a name without a slash gives ".".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

Processor::IProcessorFactory* EngineFactory() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFactory)
        return gFactory;
    const std::string path = OwnFolder() + "/" + kEngineLibraryFileName;
    // The handle stays open when the factory check below fails, so a later call skips dlopen and
    // only asks for the factory again.
    if (!gHandle)
        gHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!gHandle) {
        std::fprintf(stderr, "Tessel ZANDRA: cannot load the engine library: %s\n", dlerror());
        return nullptr;
    }
    auto* get =
        reinterpret_cast<Processor::GetProcessorFactoryFunction>(dlsym(gHandle, Processor::kGetProcessorFactoryName));
    Processor::IProcessorFactory* factory = get ? get() : nullptr;
    if (!factory || factory->GetInterfaceVersion() < 9) {
        std::fprintf(stderr, "Tessel ZANDRA: '%s' offers no processor factory of interface version 9\n", path.c_str());
        delete factory;
        return nullptr;
    }
    gFactory = factory;
    return gFactory;
}

void UnloadEngine() {
    std::lock_guard<std::mutex> lock(gMutex);
    // Deleting the factory may run code of the library, so it comes before dlclose.
    delete gFactory;
    gFactory = nullptr;
    if (gHandle)
        dlclose(gHandle);
    gHandle = nullptr;
}

std::string FactoryText(const char* field) { return std::string(field, strnlen(field, 255)); }

}  // namespace Quillon::vst3plugin
