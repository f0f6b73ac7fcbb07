// The instrument's VST3 plug-in around the engine library, against calling the
// library directly, in one run: BM_PluginVersusLibrary renders the saw preset
// with four held notes in 256-frame calls, each with a mod-wheel point, once
// through the plug-in's process (split into the library's blocks, the points
// handed over before their piece) and once straight into the library (the
// value set before the call). Counters: plugin_us and library_us per call,
// ratio = plugin / library (goal: at most 1.05).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Controller.h"
#include "aaxwrapper/interfaces/vst3/VST3HostHelpers.h"
#include "aaxwrapper/interfaces/vst3/VST3ParameterChanges.h"
#include "processorsdk/IProcessor.h"
#include "tests/support/PresetLines.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Steinberg;
using namespace Steinberg::Vst;
namespace P = Quillon::Processor;

// Opens the engine library and the plug-in with dlopen, brings both to the same preset and the
// same held notes, then calls them in turn and times each by itself. The library's parameter
// table, read by name, supplies the ids used on both sides. Both write into the same pair of
// output buffers, one after the other. Either side failing to load ends the run with an error
// before any timing.
constexpr int32 kFrames = 256;
constexpr double kRate = 44100.0;
constexpr uint8_t kNotes[] = {48, 55, 60, 64};

// Discards messages, so that logging costs nothing inside the timed calls.
struct NoLog final : P::HostCallback {
    void Log(const char*, int32_t) override {}
};

// The engine library straight, as the plug-in's bundle holds it.
struct DirectLibrary {
    // Each step needs the one before it, and a failure leaves processor null, which the benchmark
    // checks. RTLD_NOW resolves symbols here instead of during the first timed call, and
    // RTLD_LOCAL keeps them from being used to resolve those of the plug-in image.
    DirectLibrary() {
        handle = dlopen(TZ_VST3_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        auto get = handle ? reinterpret_cast<P::GetProcessorFactoryFunction>(dlsym(handle, P::kGetProcessorFactoryName))
                          : nullptr;
        factory = get ? get() : nullptr;
        processor = factory ? factory->CreateProcessor() : nullptr;
        if (!processor)
            return;
        // The callback is passed by address, so log must outlive the processor; the destructor
        // body ends the processor before any member is destroyed.
        processor->Init(&log);
        processor->SetSampleRate(float(kRate));
        for (uint32_t i = 0; i < processor->GetParameterCount(); ++i) {
            P::ParamInfo info{};
            uint32_t id = 0;
            if (processor->GetParameterInfoByIndex(i, &id, &info))
                ids[info.name] = id;
        }
    }
    // Teardown runs opposite to creation: terminate, delete the processor, then the factory that
    // made it.
    ~DirectLibrary() {
        if (processor) {
            processor->Terminate();
            delete processor;
        }
        delete factory;
    }
    NoLog log;
    void* handle = nullptr;
    P::IProcessorFactory* factory = nullptr;
    P::IProcessor_V9* processor = nullptr;
    std::unordered_map<std::string, uint32_t> ids;
};

struct Plugin {
    // Takes the first class the factory lists. On failure component stays null, and both the
    // benchmark and the destructor test for that.
    Plugin() {
        image = dlopen(TZ_VST3_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
        auto get = image ? reinterpret_cast<IPluginFactory* (*)()>(dlsym(image, kGetPluginFactoryName)) : nullptr;
        IPtr<IPluginFactory> factory(get ? get() : nullptr, true);
        PClassInfo info;
        void* obj = nullptr;
        if (!factory || factory->getClassInfo(0, &info) != kResultOk ||
            factory->createInstance(info.cid, IComponent::iid.data(), &obj) != kResultOk)
            return;
        component = IPtr<IComponent>(static_cast<IComponent*>(obj), true);
        // Both interfaces are asked of the component itself, so this expects a plug-in that is
        // component and edit controller in one object.
        processor = QueryInterface<IAudioProcessor>(component.get());
        controller = QueryInterface<IEditController>(component.get());
        component->initialize(nullptr);
        // VST3 wants the setup while the component is inactive, then activation, then processing;
        // the destructor undoes these in reverse. kFrames is the largest block the plug-in may be
        // handed.
        ProcessSetup setup{kRealtime, kSample32, kFrames, kRate};
        processor->setupProcessing(setup);
        component->setActive(true);
        processor->setProcessing(true);
    }
    ~Plugin() {
        if (component) {
            processor->setProcessing(false);
            component->setActive(false);
            component->terminate();
        }
    }
    void* image = nullptr;
    IPtr<IComponent> component;
    IPtr<IAudioProcessor> processor;
    IPtr<IEditController> controller;
};

// Alternating the two calls within an iteration exposes both to the same machine conditions, which
// steadies the ratio.
void BM_PluginVersusLibrary(benchmark::State& state) {
    DirectLibrary direct;
    Plugin plugin;
    if (!direct.processor || !plugin.component) {
        state.SkipWithError("cannot load the plug-in bundle or its engine library");
        return;
    }
    const auto preset = Quillon::test::ReadPresetValues(std::string(TZ_PRESET_DIR) + "/saw.tzp");
    for (const auto& [name, value] : preset) {
        // Preset names the library does not know are skipped. The same id and value go to both
        // sides, so the plug-in has to use the library's ids and the preset values must fit its
        // normalized 0 to 1 range.
        const auto it = direct.ids.find(name);
        if (it == direct.ids.end())
            continue;
        direct.processor->SetParameter(it->second, value);
        plugin.controller->setParamNormalized(it->second, value);
    }
    // at() throws if the library has no such parameter, rather than inserting id 0 as operator[]
    // would.
    const uint32_t modWheel = direct.ids.at("VST3_CtrlModWheel");

    std::vector<float> left(kFrames), right(kFrames);
    float* channels[2] = {left.data(), right.data()};
    // Plug-in side.
    EventList events;
    ParameterChanges changes(plugin.controller->getParameterCount());
    AudioBusBuffers out;
    out.numChannels = 2;
    out.channelBuffers32 = channels;
    ProcessData data;
    data.numSamples = kFrames;
    data.numOutputs = 1;
    data.outputs = &out;
    data.inputEvents = &events;
    data.inputParameterChanges = &changes;
    // Library side.
    P::ProcessData direct256{};
    direct256.outputs = channels;
    direct256.numOutputs = 2;
    direct256.numFrames = kFrames;
    direct256.tempo = 120.0f;

    for (const uint8_t note : kNotes) {
        Event on;
        on.type = Event::kNoteOnEvent;
        // VST3 velocity runs from 0 to 1, so 100/127 matches the MIDI velocity 100 sent to the
        // library below. The -1 means the note carries no id.
        on.noteOn = {0, int16(note), 0.0f, 100.0f / 127.0f, 0, -1};
        events.addEvent(on);
        const uint8_t msg[3] = {0x90, note, 100};
        direct.processor->AddMidiEvent(msg);
    }
    double pluginUs = 0.0, libraryUs = 0.0;
    int64_t call = 0;
    for (auto _ : state) {
        // Steps through 0 to 1 in 128 calls and starts over, so call 127 gives 1.0 and call 128
        // gives 0. The value differs from the previous call's, so each side has a change to
        // handle.
        const double wheel = double(call % 128) / 127.0;
        changes.clearQueue();
        // The point sits mid-block, at frame 128, and is queued before the clock starts, as a host
        // would do it.
        changes.addChange(modWheel, kFrames / 2, wheel);
        auto start = Clock::now();
        plugin.processor->process(data);
        pluginUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        benchmark::DoNotOptimize(left.data());
        // The note-ons belong to the first call only. Left in the list they would strike the chord
        // again on every call; with no note-offs sent, the notes stay held.
        events.clear();

        start = Clock::now();
        // Setting the value is timed, since it is the library's counterpart to the plug-in reading
        // its parameter queue.
        direct.processor->SetParameter(modWheel, float(wheel));
        direct.processor->Process(&direct256);
        // Clears the queued note-ons for the same reason as on the plug-in side, but within the
        // library's time.
        direct.processor->ClearEvents();
        libraryUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        benchmark::DoNotOptimize(left.data());
        ++call;
    }
    const double calls = double(state.iterations());
    state.counters["plugin_us"] = pluginUs / calls;
    state.counters["library_us"] = libraryUs / calls;
    // The call count cancels out, so totals suffice: 21 us against 20 us per call gives 1.05. The
    // benchmark's own time column covers both sides together.
    state.counters["ratio"] = pluginUs / libraryUs;
}
BENCHMARK(BM_PluginVersusLibrary)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
