/*
 * Loads the processor library at run time, creates one processor from its factory and wraps it for
 * the host. The constructor builds a two-way table between parameter names and ids, which Find,
 * NameOf, List and Resolve then use without asking the library again. Apply takes a whole list of
 * settings: it checks them all, sends numbers and then byte values, and pumps the library's idle
 * work until file loading ends or times out. Problems surface as HostError, whose exit code tells
 * a command-line mistake from other failures. Processor and factory are deleted before the library
 * is unloaded.
 */
#include "tools/tzhost/Engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/tzhost/HostError.h"
#include "tools/hostcommon/InputFile.h"
#include "tools/tzhost/RenderSummary.h"

namespace Quillon::tzhost {

namespace {

using namespace Quillon::Processor;

constexpr double kLoadTimeoutSeconds = 300.0;
constexpr auto kIdleInterval = std::chrono::milliseconds(5);
constexpr double kProgressIntervalSeconds = 1.0;
// These two counts build the parameter names that Apply looks up, from
// "MultiSample1_Mic1_FilePath" to "MultiSample2_Mic2_FilePath".
constexpr int kNumMultiSampleParts = 2;
constexpr int kNumMicrophones = 2;

struct FactoryDeleter {
    void operator()(IProcessorFactory* f) const { delete f; }
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// What a file-path parameter holds, for messages: "sample path", ...
std::string PathKind(const std::string& name) {
    // The result only words messages. "MultiSample1_Mic1_FilePath" does not contain
    // "SampleFilePath", because the part number comes in between, so it reaches the "_Mic" test
    // and is called an instrument path.
    if (name.find("SampleFilePath") != std::string::npos)
        return "sample path";
    if (name.find("WavetableFilePath") != std::string::npos)
        return "wavetable path";
    if (name.find("ImpulseResponseFilePath") != std::string::npos)
        return "impulse-response path";
    if (name.find("_Mic") != std::string::npos)
        return "instrument path";
    return "file path";
}

}  // namespace

// Owns the dlopen handle. As a member it is also destroyed when the Engine constructor throws,
// hence the test for a handle that was never set.
struct Engine::Library {
    void* handle = nullptr;
    ~Library() {
        if (handle)
            dlclose(handle);
    }
};

// The library's messages: counted, and shown on standard error with --verbose.
struct Engine::Callback final : HostCallback {
    explicit Callback(bool show) : verbose(show) {}
    void Log(const char* text, int32_t level) override {
        // Relaxed order is enough, since the counter stands alone and no other data is published
        // through it.
        messages.fetch_add(1, std::memory_order_relaxed);
        if (verbose)
            std::fprintf(stderr, "tzhost: [library, level %d] %s\n", int(level), text ? text : "");
    }
    bool verbose;
    std::atomic<uint32_t> messages{0};
};

Engine::Engine(const std::string& libraryPath, bool verbose)
    : library_(std::make_unique<Library>()), callback_(std::make_unique<Callback>(verbose)) {
    // RTLD_NOW resolves the library's functions at once, so a missing symbol fails here with a
    // message and not in the middle of a render. RTLD_LOCAL keeps its symbols from being used to
    // resolve those of libraries loaded later.
    library_->handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_->handle)
        throw HostError("cannot load the processor library: " + std::string(dlerror()));
    auto* getFactory = reinterpret_cast<GetProcessorFactoryFunction>(dlsym(library_->handle, kGetProcessorFactoryName));
    if (!getFactory)
        throw HostError(Quoted(libraryPath) + " does not export " + kGetProcessorFactoryName);
    // The unique_ptr holds the factory while the checks below may still throw; release hands it to
    // factory_ once a processor exists.
    std::unique_ptr<IProcessorFactory, FactoryDeleter> factory(getFactory());
    if (!factory)
        throw HostError("GetProcessorFactory returned nothing");
    if (factory->GetInterfaceVersion() < 9)
        throw HostError("the library offers interface version " + std::to_string(factory->GetInterfaceVersion()) +
                        "; tzhost needs 9");
    // strnlen bounds the read to 255 characters, so a field without a terminator within that
    // length is cut there.
    const auto field = [](const char* text) { return std::string(text, strnlen(text, 255)); };
    description_ =
        field(factory->vendorName) + " " + field(factory->productTitle) + " " + field(factory->libraryVersion);
    processor_ = factory->CreateProcessor();
    if (!processor_)
        throw HostError("the library could not create a processor");
    factory_ = factory.release();
    // The processor gets a raw pointer to the callback, so callback_ must outlive it. It does: the
    // destructor deletes the processor in its body, before the members go.
    processor_->Init(callback_.get());
    if (const Info_V6* info = processor_->GetInfoV6()) {
        minRate_ = info->minSampleRate;
        maxRate_ = info->maxSampleRate;
    }

    // names_ is indexed by id and not by enumeration index, so the table works even if the library
    // lists its parameters in another order. Skipped entries leave an empty name, which List
    // passes over.
    const uint32_t count = processor_->GetParameterCount();
    names_.resize(count);
    ids_.reserve(count);
    for (uint32_t index = 0; index < count; ++index) {
        uint32_t id = 0;
        ParamInfo info{};
        // With 100 parameters the table holds ids 0 to 99; an id of 100 or more would write past
        // its end, so it is dropped.
        if (!processor_->GetParameterInfoByIndex(index, &id, &info) || id >= count)
            continue;
        // Forces a terminator into the last byte before the array is read as a C string.
        info.name[sizeof(info.name) - 1] = 0;
        names_[id] = info.name;
        ids_.emplace(names_[id], id);  // the first id of a repeated name wins
    }
}

// The order matters: the processor is terminated, then deleted, then its factory. Only after this
// body do the members go, among them library_, which unloads the code these deletes run.
Engine::~Engine() {
    if (processor_) {
        processor_->Terminate();
        delete processor_;
    }
    delete factory_;
}

std::optional<uint32_t> Engine::Find(const std::string& name) const {
    // One to nine digits are taken as an id and are not tried as a name. The length limit keeps
    // the largest, 999999999, within the range of a 32-bit unsigned long, so stoul cannot
    // overflow.
    if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long id = std::stoul(name);
        if (id < names_.size())
            return uint32_t(id);
        return std::nullopt;
    }
    const auto it = ids_.find(name);
    if (it == ids_.end())
        return std::nullopt;
    return it->second;
}

const std::string& Engine::NameOf(uint32_t id) const {
    // The function returns a reference, so an id out of range needs an empty string that outlives
    // the call.
    static const std::string kNone;
    return id < names_.size() ? names_[id] : kNone;
}

void Engine::List(std::FILE* to, bool json) {
    if (json)
        std::fputs("{\"parameters\":[", to);
    bool first = true;
    for (uint32_t id = 0; id < names_.size(); ++id) {
        const std::string& name = names_[id];
        if (name.empty())
            continue;
        const char* kind = IsFilePathParameter(name) ? "file path" : (TakesBytes(name) ? "bytes" : "number");
        // This is the current value, although it is printed as the default, so List has to run
        // before Apply changes anything.
        const float value = Value(id);
        if (!json) {
            std::fprintf(to, "%u\t%s\t%s", id, name.c_str(), kind);
            if (!TakesBytes(name))
                std::fprintf(to, "\tdefault %.6g", double(value));
            std::fputc('\n', to);
            continue;
        }
        // The comma goes in front of each record except the first, so skipped ids cannot leave a
        // stray one.
        std::fprintf(to, "%s\n{\"id\":%u,\"name\":", first ? "" : ",", id);
        PrintJsonString(to, name);
        std::fputs(",\"kind\":", to);
        PrintJsonString(to, kind);
        if (!TakesBytes(name)) {
            std::fputs(",\"default\":", to);
            PrintJsonNumber(to, value);
        }
        std::fputc('}', to);
        first = false;
    }
    if (json)
        std::fputs("\n]}\n", to);
}

uint32_t Engine::Resolve(const Setting& s) const {
    // A source text starting with "--" came from the command line and gives the usage exit code;
    // other sources, such as a preset line, count as a failed input.
    const int code = s.where.rfind("--", 0) == 0 ? kExitUsage : kExitFailure;
    const auto id = Find(s.name);
    if (!id)
        throw HostError(s.where + ": unknown parameter " + Quoted(s.name) + " (see --list)", code);
    const std::string& name = NameOf(*id);
    if (!s.isBytes && TakesBytes(name))
        throw HostError(s.where + ": " + Quoted(name) + " takes bytes (a quoted path, or --blob), not a number", code);
    if (s.isBytes && !TakesBytes(name))
        throw HostError(s.where + ": " + Quoted(name) + " takes a number from 0 to 1, not bytes", code);
    return *id;
}

float Engine::Value(uint32_t id) {
    float v = 0.0f;
    processor_->GetParameter(id, &v);
    return v;
}

uint32_t Engine::LibraryMessages() const { return callback_->messages.load(std::memory_order_relaxed); }

void Engine::Apply(const std::vector<Setting>& settings, bool quiet, const BlobSink& onBlobs) {
    // setting points into the caller's vector, which stays unchanged during Apply. bytes is a copy
    // of its own, since a relative path may be extended below.
    struct Ready {
        const Setting* setting;
        uint32_t id;
        std::string bytes;
    };
    std::vector<Ready> values, blobs;
    // Every setting is checked before the first is applied.
    for (const Setting& s : settings) {
        const uint32_t id = Resolve(s);
        const std::string& name = NameOf(id);
        const bool filePath = IsFilePathParameter(name);
        Ready r{&s, id, s.bytes};
        // An empty path clears the parameter, so it skips the file checks.
        if (filePath && !r.bytes.empty()) {
            if (r.bytes.find('\0') != std::string::npos)
                throw HostError(s.where + ": " + name + ": a file path cannot hold a zero byte");
            // Relative paths are taken from the setting's folder: "a.wav" with folder "kits"
            // becomes "kits/a.wav". This happens before the length check, which therefore measures
            // the path actually sent.
            if (r.bytes[0] != '/' && !s.folder.empty() && s.folder != ".")
                r.bytes = s.folder + "/" + r.bytes;
            if (r.bytes.size() > kMaxPathBytes)
                throw HostError(s.where + ": " + name + ": the path has " + std::to_string(r.bytes.size()) +
                                " bytes; at most " + std::to_string(kMaxPathBytes) + " bytes for " +
                                (PathKind(name) == "impulse-response path" ? "an " : "a ") + PathKind(name));
            std::string error;
            if (!CheckRegularFile(r.bytes, error))
                throw HostError(s.where + ": " + name + ": " + error);
        }
        (s.isBytes ? blobs : values).push_back(std::move(r));
    }

    IProcessor_V9& p = *processor_;
    if (!values.empty()) {
        // The numbers are sent between a 1 and a 0 on this parameter, which marks them as one
        // preset load. A library without it just gets the plain values.
        const auto presetLoading = Find(kPresetLoadingName);
        if (presetLoading)
            p.SetParameter(*presetLoading, 1.0f);
        for (const Ready& r : values)
            if (!p.SetParameter(r.id, r.setting->value))
                throw HostError(r.setting->where + ": the library refused parameter " + Quoted(NameOf(r.id)));
        if (presetLoading)
            p.SetParameter(*presetLoading, 0.0f);
    }
    for (const Ready& r : blobs) {
        // size goes in as the length sent and may come back changed. On a refusal, a different
        // number is reported as the most the library takes.
        uint32_t size = uint32_t(r.bytes.size());
        if (!p.SetParameterBlob(r.id, r.bytes.data(), &size))
            throw HostError(r.setting->where + ": the library refused the byte value of " + Quoted(NameOf(r.id)) +
                            " (" + std::to_string(r.bytes.size()) + " bytes" +
                            (size != r.bytes.size() ? "; at most " + std::to_string(size) + " bytes" : "") + ")");
    }

    // Wait for the loads, keeping the multi-sample parts' playable-key maps:
    // the load status the library publishes for them (an empty map after a
    // load: the instrument gave nothing to play).
    std::vector<uint32_t> keyMapIds(kNumMultiSampleParts, UINT32_MAX);
    // Three states: empty while no key map has arrived, false for a map of zeros only, true once a
    // key is non-zero. A later map replaces the earlier verdict, so the last one received counts.
    std::vector<std::optional<bool>> partPlays(kNumMultiSampleParts);
    for (int part = 0; part < kNumMultiSampleParts; ++part)
        if (const auto id = Find("MultiSample" + std::to_string(part + 1) + "_PlayableNotes"))
            keyMapIds[size_t(part)] = *id;
    const auto takeBlobs = [&] {
        void* list = nullptr;
        int32_t count = 0;
        // The tooltip record may come alone first; fetch until the list is empty.
        for (int round = 0; round < 2 && p.GetOutputBlobs(&list, &count) && list && count > 0; ++round) {
            const auto* packets = static_cast<const OutputBlobPacket*>(list);
            for (int32_t i = 0; i < count; ++i)
                for (int part = 0; part < kNumMultiSampleParts; ++part)
                    if (packets[i].id == keyMapIds[size_t(part)] && packets[i].data) {
                        const auto* keys = static_cast<const uint8_t*>(packets[i].data);
                        partPlays[size_t(part)] =
                            std::any_of(keys, keys + packets[i].size, [](uint8_t k) { return k; });
                    }
            if (onBlobs)
                onBlobs(packets, count);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    double nextProgress = kProgressIntervalSeconds;
    // If nothing is loading, the loop is skipped and only the final round below runs.
    bool busy = p.IsBusy();
    while (busy) {
        p.DoIdleWork();
        takeBlobs();
        busy = p.IsBusy();
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Leaving here keeps busy true, which is how the code after the loop recognises a timeout.
        if (busy && waited > kLoadTimeoutSeconds)
            break;
        if (busy && !quiet && waited >= nextProgress) {
            std::fprintf(stderr, "tzhost: loading files (%.0f s)\n", waited);
            nextProgress += kProgressIntervalSeconds;
        }
        if (busy)
            std::this_thread::sleep_for(kIdleInterval);
    }
    p.DoIdleWork();  // hands over what the last round finished
    takeBlobs();

    std::vector<std::string> failures;
    for (int part = 0; part < kNumMultiSampleParts; ++part) {
        for (int mic = 0; mic < kNumMicrophones; ++mic) {
            const std::string name =
                "MultiSample" + std::to_string(part + 1) + "_Mic" + std::to_string(mic + 1) + "_FilePath";
            const auto id = Find(name);
            // Searched from the back because a parameter may be set more than once, for example by
            // a preset and then by --blob; only the last path sent matters. A parameter the
            // library lacks matches nothing.
            const auto last =
                std::find_if(blobs.rbegin(), blobs.rend(), [&](const Ready& r) { return id && r.id == *id; });
            if (last == blobs.rend() || last->bytes.empty())
                continue;
            // After a timeout each path still set is reported as loading. Otherwise the comparison
            // with false holds only if a map arrived and was all zeros; an empty optional is not
            // equal to false, so a part without a map is not reported.
            if (busy)
                failures.push_back(name + ": " + Quoted(last->bytes) + " is still loading after " +
                                   std::to_string(int(kLoadTimeoutSeconds)) + " s");
            else if (partPlays[size_t(part)] == false)
                failures.push_back(name + ": " + Quoted(last->bytes) +
                                   " failed to load (the instrument gives no playable key)");
        }
    }
    // Covers a timeout while no multi-sample path was set, when the loops above have nothing to
    // name.
    if (busy && failures.empty())
        failures.push_back("the library is still loading after " + std::to_string(int(kLoadTimeoutSeconds)) + " s");
    if (!failures.empty()) {
        // All failures go out in one exception, one per line, so that a user sees each bad
        // instrument in a single run.
        std::string message = failures[0];
        for (size_t i = 1; i < failures.size(); ++i)
            message += "\ntzhost: " + failures[i];
        throw HostError(message);
    }
}

}  // namespace Quillon::tzhost
