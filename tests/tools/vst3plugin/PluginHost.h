#pragma once
// A few-line VST3 host on the project's layer alone, for the instrument's
// plug-in bundle: loads the image (bundleEntry, GetPluginFactory), makes and
// initialises the instance, sets it up, and renders host calls of a chosen
// length with the notes and parameter changes of each call at their offsets.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Controller.h"
#include "aaxwrapper/interfaces/vst3/VST3HostHelpers.h"
#include "aaxwrapper/interfaces/vst3/VST3ParameterChanges.h"
#include "aaxwrapper/interfaces/vst3/VST3Stream.h"

namespace Quillon::test {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The bundle's factory (one reference for the caller). The image stays loaded
// for the life of the test process.
inline IPtr<IPluginFactory> LoadPluginFactory() {
    static void* image = dlopen(TZ_VST3_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    if (!image)
        return {};
    using Entry = bool (*)(void*);
    using GetFactory = IPluginFactory* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(image, kBundleEntryName));
    auto get = reinterpret_cast<GetFactory>(dlsym(image, kGetPluginFactoryName));
    if (!entry || !get || !entry(image))
        return {};
    return IPtr<IPluginFactory>(get(), true);
}

// One timed thing of a render: a note (on or off) or a parameter point.
struct HostEvent {
    int64_t frame = 0;
    enum Kind { kNoteOn, kNoteOff, kParameter } kind = kNoteOn;
    int16 pitch = 0;
    ParamID id = 0;
    double value = 0.0;  // velocity or normalised parameter value
};

class PluginInstance {
public:
    static constexpr double kRate = 44100.0;
    static constexpr int32 kMaxBlock = 4096;

    PluginInstance() {
        factory_ = LoadPluginFactory();
        if (!factory_)
            return;
        PClassInfo info;
        if (factory_->getClassInfo(0, &info) != kResultOk)
            return;
        void* obj = nullptr;
        if (factory_->createInstance(info.cid, IComponent::iid.data(), &obj) != kResultOk || !obj)
            return;
        component = IPtr<IComponent>(static_cast<IComponent*>(obj), true);
        processor = QueryInterface<IAudioProcessor>(component.get());
        controller = QueryInterface<IEditController>(component.get());
        if (!processor || !controller || component->initialize(nullptr) != kResultOk)
            return;
        ProcessSetup setup{kRealtime, kSample32, kMaxBlock, kRate};
        if (processor->setupProcessing(setup) != kResultOk)
            return;
        component->setActive(true);
        processor->setProcessing(true);
        changes_.setMaxParameters(controller->getParameterCount());
        ok_ = true;
    }
    ~PluginInstance() {
        if (component) {
            if (ok_) {
                processor->setProcessing(false);
                component->setActive(false);
            }
            component->terminate();
        }
    }
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    bool Ok() const { return ok_; }

    // Id of the parameter titled `name`; kNoParamId when none is.
    ParamID Find(const std::string& name) {
        if (ids_.empty()) {
            const int32 count = controller->getParameterCount();
            for (int32 i = 0; i < count; ++i) {
                ParameterInfo info;
                if (controller->getParameterInfo(i, info) == kResultOk)
                    ids_.emplace(ToUtf8(info.title, 128), info.id);
            }
        }
        const auto it = ids_.find(name);
        return it == ids_.end() ? kNoParamId : it->second;
    }
    // Sets a preset's "name = value" pairs through the controller; false when
    // a name is unknown.
    bool SetValues(const std::vector<std::pair<std::string, float>>& values) {
        bool all = true;
        for (const auto& [name, value] : values) {
            const ParamID id = Find(name);
            all = all && id != kNoParamId && controller->setParamNormalized(id, value) == kResultOk;
        }
        return all;
    }

    // Renders `frames` stereo frames (left then right) in host calls of
    // `callFrames`, each carrying the events that fall inside it.
    std::vector<float> Render(int64_t frames, int32 callFrames, const std::vector<HostEvent>& events,
                              std::vector<float>* right = nullptr, ProcessContext* context = nullptr) {
        std::vector<float> left(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
        size_t next = 0;
        for (int64_t at = 0; at < frames; at += callFrames) {
            const int32 n = int32(std::min<int64_t>(callFrames, frames - at));
            eventList_.clear();
            changes_.clearQueue();
            for (; next < events.size() && events[next].frame < at + n; ++next) {
                const HostEvent& h = events[next];
                const int32 offset = int32(h.frame - at);
                if (h.kind == HostEvent::kParameter) {
                    changes_.addChange(h.id, offset, h.value);
                    continue;
                }
                Event e;
                e.sampleOffset = offset;
                if (h.kind == HostEvent::kNoteOn) {
                    e.type = Event::kNoteOnEvent;
                    e.noteOn = {0, h.pitch, 0.0f, float(h.value), 0, -1};
                } else {
                    e.type = Event::kNoteOffEvent;
                    e.noteOff = {0, h.pitch, 0.0f, -1, 0.0f};
                }
                eventList_.addEvent(e);
            }
            float* channels[2] = {left.data() + at, r.data() + at};
            AudioBusBuffers out;
            out.numChannels = 2;
            out.channelBuffers32 = channels;
            ProcessData data;
            data.numSamples = n;
            data.numOutputs = 1;
            data.outputs = &out;
            data.inputEvents = &eventList_;
            data.inputParameterChanges = &changes_;
            data.processContext = context;
            EXPECT_EQ(processor->process(data), kResultOk);
        }
        if (right)
            *right = std::move(r);
        return left;
    }

    std::vector<char> GetState() {
        IPtr<MemoryStream> stream(new MemoryStream, true);
        if (controller->getState(stream.get()) != kResultOk)
            return {};
        return std::vector<char>(stream->getData(), stream->getData() + stream->getSize());
    }
    tresult SetState(const std::vector<char>& bytes) {
        IPtr<MemoryStream> stream(new MemoryStream(bytes.data(), int64(bytes.size())), true);
        return controller->setState(stream.get());
    }

    IPtr<IComponent> component;
    IPtr<IAudioProcessor> processor;
    IPtr<IEditController> controller;

private:
    IPtr<IPluginFactory> factory_;
    EventList eventList_;
    ParameterChanges changes_;
    std::map<std::string, ParamID> ids_;  // by title; the first of a repeated title
    bool ok_ = false;
};

}  // namespace Quillon::test
