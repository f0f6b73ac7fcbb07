#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"
#include "tools/hostcommon/ParameterKinds.h"
#include "tools/hostcommon/PresetFile.h"

namespace Quillon::tzhost {

// The processor library as the host drives it, the way a plug-in shell does:
// loaded by path (dlopen), factory, create, Init with a host callback; torn
// down in reverse (Terminate, delete processor and factory, dlclose).
//
// It knows every parameter's name (asked once at start), applies settings as
// one preset load, hands byte values over, waits for the loads they start and
// reports the ones that failed. Failures throw HostError.
class Engine {
public:
    // Throws HostError when the library cannot be loaded or set up.
    Engine(const std::string& libraryPath, bool verbose);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Processor::IProcessor_V9& Get() { return *processor_; }
    // "vendor title version"
    const std::string& Description() const { return description_; }
    // Sample rates the library runs at (Hz).
    float MinRate() const { return minRate_; }
    float MaxRate() const { return maxRate_; }

    // Id of a parameter name, or of an id given in decimal.
    std::optional<uint32_t> Find(const std::string& nameOrId) const;
    // Name of an id; empty when the library names none.
    const std::string& NameOf(uint32_t id) const;
    // Every named parameter: id, name, the value it holds (the default, before
    // any setting) and what it takes (a number, a file path, other bytes); a
    // line each, or one JSON object with `json`.
    void List(std::FILE* to, bool json);
    // The id a setting names, checked against the kind of value it gives;
    // throws HostError naming `setting.where` (exit code 2 for a setting of
    // the command line, 1 for one of a file).
    uint32_t Resolve(const Setting& setting) const;
    float Value(uint32_t id);

    // Lines the library sent to the host callback (shown on standard error
    // with `verbose`).
    uint32_t LibraryMessages() const;

    // Sets normalised values as one preset load, then byte values in order;
    // waits until the loads they start are done (with progress on standard
    // error unless `quiet`) and throws HostError naming each file that failed
    // to load. Every setting is checked (name, value kind, file) before the
    // first one is applied. `onBlobs` sees the blob records the library
    // publishes while loading.
    using BlobSink = std::function<void(const Processor::OutputBlobPacket*, int32_t)>;
    void Apply(const std::vector<Setting>& settings, bool quiet, const BlobSink& onBlobs);

private:
    struct Library;
    struct Callback;

    std::unique_ptr<Library> library_;
    std::unique_ptr<Callback> callback_;
    Processor::IProcessorFactory* factory_ = nullptr;
    Processor::IProcessor_V9* processor_ = nullptr;
    std::string description_;
    float minRate_ = 0.0f;
    float maxRate_ = 0.0f;
    std::vector<std::string> names_;  // by id
    std::unordered_map<std::string, uint32_t> ids_;
};

}  // namespace Quillon::tzhost
