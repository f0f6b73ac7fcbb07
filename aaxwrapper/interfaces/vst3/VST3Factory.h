#pragma once
// The plug-in's entry: its factory lists its classes and creates instances,
// and every created part is initialised with the host context and
// terminated before its last release.
//
// A plug-in image exports `GetPluginFactory` (a new reference to its factory)
// and may export `bundleEntry` / `bundleExit`, called around its use.
#include <functional>
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Base.h"

namespace Steinberg {

inline constexpr const char* kGetPluginFactoryName = "GetPluginFactory";
inline constexpr const char* kBundleEntryName = "bundleEntry";
inline constexpr const char* kBundleExitName = "bundleExit";
// Category of the class that processes audio, and of its edit controller.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

class IPluginBase : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IPluginBase..");
    // context: the host context (an IHostApplication among others).
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;

protected:
    ~IPluginBase() = default;
};

struct PFactoryInfo {
    char8 vendor[64] = {};
    char8 url[256] = {};
    char8 email[128] = {};
    int32 flags = 0;
};

struct PClassInfo {
    TUID cid = {};
    int32 cardinality = 0x7fffffff;  // instances allowed: many
    char8 category[32] = {};
    char8 name[64] = {};
};

struct PClassInfo2 {
    TUID cid = {};
    int32 cardinality = 0x7fffffff;
    char8 category[32] = {};
    char8 name[64] = {};
    uint32 classFlags = 0;
    char8 subCategories[128] = {};
    char8 vendor[64] = {};
    char8 version[64] = {};
    char8 sdkVersion[64] = {};
};

class IPluginFactory : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IPlugFactory.");
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 countClasses() = 0;
    virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
    // A new instance of class cid answering interface iid, with one reference
    // owned by the caller.
    virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;

protected:
    ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IPlugFactory2");
    virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;

protected:
    ~IPluginFactory2() = default;
};

// Copies text into a fixed char field, cut to fit, always terminated.
template <size_t N>
void CopyText(char8 (&field)[N], const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// A plug-in's factory: a list of classes, each with the function that makes
// its instance (an object with one reference, or null). Made with one
// reference; the plug-in's `GetPluginFactory` hands out new references.
class PluginFactory final : public IPluginFactory2 {
public:
    struct Class {
        PClassInfo2 info;
        // Creates the instance and queries iid on it (the creation reference
        // is released either way).
        std::function<FUnknown*()> create;
    };

    explicit PluginFactory(const PFactoryInfo& info) : info_(info) {}
    virtual ~PluginFactory() = default;
    void registerClass(const PClassInfo2& info, std::function<FUnknown*()> create);

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.AddRef(); }
    uint32 release() override;
    tresult getFactoryInfo(PFactoryInfo* info) override;
    int32 countClasses() override { return int32(classes_.size()); }
    tresult getClassInfo(int32 index, PClassInfo* info) override;
    tresult createInstance(FIDString cid, FIDString iid, void** obj) override;
    tresult getClassInfo2(int32 index, PClassInfo2* info) override;

private:
    RefCount refs_;
    PFactoryInfo info_;
    std::vector<Class> classes_;
};

}  // namespace Steinberg
