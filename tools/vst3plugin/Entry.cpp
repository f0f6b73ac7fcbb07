// The plug-in image's entry points: the factory (vendor and version from the
// engine library's factory, one audio module class) and the bundle's entry.
#include "aaxwrapper/interfaces/vst3/VST3Factory.h"
#include "tools/vst3plugin/EngineLibrary.h"
#include "tools/vst3plugin/TesselPlugin.h"

using namespace Steinberg;
using namespace Quillon::vst3plugin;

namespace {
PluginFactory* gPluginFactory = nullptr;  // one per image, made at the first request
}  // namespace

#define TZ_EXPORT extern "C" __attribute__((visibility("default")))

// The image's own factory and the engine library go when the image is unloaded.
struct ImageLifetime {
    ~ImageLifetime() {
        if (gPluginFactory)
            gPluginFactory->release();
        gPluginFactory = nullptr;
        UnloadEngine();
    }
} gImageLifetime;

TZ_EXPORT bool bundleEntry(void*) { return EngineFactory() != nullptr; }

TZ_EXPORT IPluginFactory* GetPluginFactory() {
    Quillon::Processor::IProcessorFactory* engine = EngineFactory();
    if (!engine)
        return nullptr;
    if (!gPluginFactory) {
        PFactoryInfo info;
        CopyText(info.vendor, FactoryText(engine->vendorName));
        gPluginFactory = new PluginFactory(info);
        PClassInfo2 c;
        kPluginClassId.toTUID(c.cid);
        CopyText(c.category, kVstAudioEffectClass);
        CopyText(c.name, kPluginName);
        CopyText(c.subCategories, "Instrument|Synth");
        CopyText(c.vendor, FactoryText(engine->vendorName));
        CopyText(c.version, FactoryText(engine->libraryVersion));
        CopyText(c.sdkVersion, "tz_vst3layer");
        gPluginFactory->registerClass(
            c, [engine]() -> FUnknown* { return static_cast<Vst::IComponent*>(new TesselPlugin(engine)); });
    }
    gPluginFactory->addRef();
    return gPluginFactory;
}
