/*
 * Lets a test play both neighbours of the wrapper, the plug-in below and the AAX host above, and
 * read back what passed between them. A test joins a tree, a script and a record with
 * RecordingSetup; the instance made from that setup calls makeAdapter and from then on talks to a
 * RecordingFakeHost. Answers are read from the script at each call, so a test can change the
 * plug-in's state midway, while calls are kept as text in order. Script and record are shared
 * because the adapter dies with the instance; the tree and the controller are only pointed at and
 * must outlive it.
 */
#pragma once
// In-process instances of the wrapper's parameters object, hosting a recording
// plug-in adapter, with resource folders laid out in a fresh temporary tree:
// - RecordingFakeHost: answers from a script (vendor, unique id, parameters,
//   bypass) and records every call the wrapper makes of it. Like a real
//   adapter, it reports a vendor only when it was given a bundle path.
// - RecordingController / RecordingServices: the AAX host's side.
// - PlugInTree: an image folder with its resource folders, where a test puts
//   "log.conf" and the plug-in bundle; its Resources instance searches them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "infra/Resources.h"
#include "log/Log.h"

namespace Quillon::test {

namespace fs = std::filesystem;

// WithParameters fills this by position, so the order of the fields must stay in step with its
// braces.
struct ScriptedParameter {
    std::string name;
    float value = 0.0f;
    bool automatable = true;
    bool queryFails = false;  // a read-only parameter the wrapper must not mirror
};

// What the hosted plug-in reports; shared between the test and its adapter.
struct PlugInScript {
    std::string vendor = "Quillon";
    std::string version = "2.0.0";
    // The wrapper accepts 0 as well as its own product id; the acceptance cases cover both.
    int32_t uniqueID = 0;
    std::vector<ScriptedParameter> parameters;
    // An index into parameters; a negative value means the plug-in has no bypass.
    int32_t bypassIndex = -1;

    // WithParameters(2) gives "P0" and "P1", both at 0.5, automatable and readable, with no
    // bypass.
    static std::shared_ptr<PlugInScript> WithParameters(int count) {
        auto script = std::make_shared<PlugInScript>();
        for (int i = 0; i < count; ++i)
            script->parameters.push_back({"P" + std::to_string(i), 0.5f, true, false});
        return script;
    }
};

// What the wrapper did with its adapter, in call order; outlives the adapter.
class PlugInRecord {
public:
    void Add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Empties the call list only; path, made, destroyed and processed keep their values.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // path and made are plain fields outside the mutex, written by makeAdapter before the adapter
    // exists. The two below are atomic, so they can be read without the lock while the adapter is
    // in use.
    std::string path;
    bool made = false;
    std::atomic<bool> destroyed{false};
    std::atomic<int> processed{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class RecordingFakeHost final : public IFakeHost {
public:
    RecordingFakeHost(AAXWrapper_Parameters* owner, std::string path, std::shared_ptr<PlugInScript> script,
                      std::shared_ptr<PlugInRecord> record)
        : IFakeHost(owner), path_(std::move(path)), script_(std::move(script)), record_(std::move(record)) {
        // Index 9 becomes "9". This is read once, at construction, whereas GetBypassParameterIndex
        // follows later changes to the script.
        if (script_->bypassIndex >= 0)
            mBypassID = std::to_string(script_->bypassIndex);
    }
    ~RecordingFakeHost() override {
        // The call is added before the flag is set, so whoever sees destroyed as true also finds
        // the entry in the list.
        record_->Add("destroyed");
        record_->destroyed = true;
    }
    int32_t Init() override { return Add("init"), 0; }
    void Setup() override { Add("setup"); }
    void Quit() override { Add("quit"); }
    // An empty path stands for a plug-in that was not found. The empty vendor it leads to makes
    // the wrapper refuse the adapter.
    std::string GetVendor() override { return path_.empty() ? std::string() : script_->vendor; }
    std::string GetVersion() override { return script_->version; }
    int32_t GetUniqueID() override { return script_->uniqueID; }
    int32_t GetParameterCount() override { return int32_t(script_->parameters.size()); }
    // On failure the outputs are left as they were, so the caller must look at the result before
    // using them.
    bool GetParameterInfo(int index, std::string* name, float* value, bool* automatable) override {
        if (index < 0 || size_t(index) >= script_->parameters.size())
            return false;
        const ScriptedParameter& p = script_->parameters[size_t(index)];
        if (p.queryFails)
            return false;
        *name = p.name;
        *value = p.value;
        *automatable = p.automatable;
        return true;
    }
    // Audio thread: counts and logs, as a plug-in's processing may.
    void Process(AAXWrapper_AlgorithmContext*) override {
        // Cycles are counted apart from the call list, so processing does not disturb tests that
        // compare that list exactly.
        const int n = ++record_->processed;
        CLog::Log("process", kLogDebug, "cycle ", n);
    }
    void SetOfflineMode(bool offline) override { Add(std::string("offline ") + (offline ? "1" : "0")); }
    void AddInputChangeForProcessing(int index, double value) override { Add(Change("processing", index, value)); }
    // Besides recording the change, this stores the value in the script, as a plug-in's controller
    // would. Later queries then return it, which lets the wrapper recognise the same value coming
    // back as an echo. AddInputChangeForProcessing only records.
    void UpdateControllerParameter(int index, double value) override {
        Add(Change("controller", index, value));
        if (index >= 0 && size_t(index) < script_->parameters.size())
            script_->parameters[size_t(index)].value = float(value);
    }
    void DeleteGUI() override {}
    void CreateGUI(AAX_IViewContainer*) override {}
    void GetViewSize(float*, float*) override {}
    void GetState(int* outSize, void*) override { *outSize = 0; }
    bool SetState(int, void*) override { return true; }
    int32_t GetBypassParameterIndex() override { return script_->bypassIndex; }

private:
    void Add(std::string call) { record_->Add(std::move(call)); }
    // A stream prints six significant digits by default, so 0.6 reads "0.6" and 1.0 reads "1".
    // Expected strings in the tests have to be written that way.
    static std::string Change(const char* where, int index, double value) {
        std::ostringstream s;
        s << where << " " << index << " " << value;
        return s.str();
    }
    std::string path_;
    std::shared_ptr<PlugInScript> script_;
    std::shared_ptr<PlugInRecord> record_;
};

class RecordingController final : public AAX_IController {
public:
    // Public so that a test can choose other stem formats before it initialises an instance.
    AAX_EStemFormat inputStem = AAX_eStemFormat_Stereo;
    AAX_EStemFormat outputStem = AAX_eStemFormat_Stereo;

    AAX_Result GetSampleRate(float* rate) const override { return *rate = 48000.0f, AAX_SUCCESS; }
    AAX_Result GetInputStemFormat(AAX_EStemFormat* f) const override { return *f = inputStem, AAX_SUCCESS; }
    AAX_Result GetOutputStemFormat(AAX_EStemFormat* f) const override { return *f = outputStem, AAX_SUCCESS; }
    AAX_Result GetSignalLatency(int32_t* samples) const override { return *samples = 0, AAX_SUCCESS; }
    AAX_Result SetSignalLatency(int32_t) override { return AAX_SUCCESS; }
    AAX_Result PostPacket(AAX_CFieldIndex, const void*, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result ParameterUpdated(AAX_CParamID id, double value) override {
        std::ostringstream s;
        s << "updated " << id << " " << value;
        std::lock_guard<std::mutex> lock(mutex_);
        updates_.push_back(s.str());
        return AAX_SUCCESS;
    }
    AAX_Result TouchParameter(AAX_CParamID) override { return AAX_SUCCESS; }
    AAX_Result ReleaseParameter(AAX_CParamID) override { return AAX_SUCCESS; }
    std::vector<std::string> Updates() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> updates_;
};

// Installed as the image's host services while it lives.
class RecordingServices final : public AAX_IHostServices {
public:
    // The installed services are one pointer for the whole image, and the destructor sets it to
    // null rather than to an earlier value, so only one of these should live at a time.
    RecordingServices() { AAX_VHostServices::Set(this); }
    ~RecordingServices() override { AAX_VHostServices::Set(nullptr); }
    AAX_Result Assert(const char*, int32_t, const char* note, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the note is kept; tests identify an assertion by its text.
        notes_.push_back(note);
        return AAX_SUCCESS;
    }
    std::vector<std::string> Notes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
};

// An image at <root>/host/W.aaxplugin/Contents/x86_64-linux/W.so: its resource
// folders include that folder and <root>/host/W.aaxplugin/Contents/Resources/.
class PlugInTree {
public:
    PlugInTree() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tz-aaxp-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // mkdtemp creates the folder with mode 0700. 0755 opens it for reading but leaves out
        // write access for group and others, which the bundle check would object to.
        fs::permissions(root_, fs::perms(0755));
        // Only the folder of W.so is created. Resources gets the path as text and works out its
        // folders from it.
        image_ = root_ / "host" / "W.aaxplugin" / "Contents" / "x86_64-linux" / "W.so";
        fs::create_directories(image_.parent_path());
        fs::create_directories(ResourceFolder());
        fs::create_directories(root_ / "cwd");
        resources_ = std::make_unique<Resources>(image_.string(), (root_ / "programdata").string());
    }
    ~PlugInTree() {
        // The overload with an error code does not throw when a file cannot be removed, which
        // matters in a destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    PlugInTree(const PlugInTree&) = delete;
    PlugInTree& operator=(const PlugInTree&) = delete;

    fs::path Root() const { return root_; }
    fs::path ResourceFolder() const { return root_ / "host" / "W.aaxplugin" / "Contents" / "Resources"; }
    fs::path WorkingFolder() const { return root_ / "cwd"; }
    Resources& TheResources() { return *resources_; }

    // The temporary stream closes at the end of the statement, so the file is complete before an
    // instance reads it.
    void WriteLogConf(const std::string& text) { std::ofstream(ResourceFolder() / "log.conf") << text; }

    // A plug-in bundle "Tessel ZANDRA.<extension>" in folder with its
    // executable at Contents/x86_64-linux; returns the bundle's path.
    static fs::path MakeBundle(const fs::path& folder, const std::string& extension = "vst3",
                               mode_t executableMode = 0644) {
        const fs::path bundle = folder / ("Tessel ZANDRA." + extension);
        const fs::path exe = bundle / "Contents" / "x86_64-linux" / "Tessel ZANDRA.so";
        fs::create_directories(exe.parent_path());
        // Walks up from x86_64-linux through Contents to the bundle and stops at folder, setting
        // modes that do not depend on the umask. The loop ends by comparing paths, so folder must
        // be passed without a trailing slash.
        for (fs::path f = exe.parent_path(); f != folder; f = f.parent_path())
            ::chmod(f.c_str(), 0755);
        // The recording adapter loads nothing, so the content is irrelevant; the file only has to
        // exist with the right mode. It is written before the chmod because the requested mode
        // might not permit writing.
        std::ofstream(exe) << "not a library";
        ::chmod(exe.c_str(), executableMode);
        return bundle;
    }

private:
    fs::path root_;
    fs::path image_;
    std::unique_ptr<Resources> resources_;
};

// The setup of an instance that hosts a recording adapter of script.
inline AAXWrapper_InstanceSetup RecordingSetup(PlugInTree& tree, std::shared_ptr<PlugInScript> script,
                                               std::shared_ptr<PlugInRecord> record,
                                               const std::string& extension = "vst3") {
    AAXWrapper_InstanceSetup setup;
    // A plain pointer into the tree, which keeps ownership.
    setup.resources = &tree.TheResources();
    setup.extension = extension;
    // The lambda holds its own shared pointers, so script and record live as long as any copy of
    // the setup. Path and made are noted before the adapter is constructed and so remain known
    // even if it is refused at once.
    setup.makeAdapter = [script, record](const std::string&, AAXWrapper_Parameters* owner, const std::string& path) {
        record->path = path;
        record->made = true;
        return std::make_unique<RecordingFakeHost>(owner, path, script, record);
    };
    return setup;
}

// The identifiers of an instance's AAX parameters in order.
inline std::vector<std::string> ParameterIDs(const AAX_IEffectParameters& effect) {
    int32_t count = 0;
    effect.GetNumberOfParameters(&count);
    std::vector<std::string> ids;
    for (int32_t i = 0; i < count; ++i) {
        // Zero-filled for each query, so an identifier that is not written comes out as an empty
        // string instead of repeating the previous one.
        char id[64] = {};
        effect.GetParameterIDFromIndex(i, id, int32_t(sizeof id));
        ids.push_back(id);
    }
    return ids;
}

}  // namespace Quillon::test
