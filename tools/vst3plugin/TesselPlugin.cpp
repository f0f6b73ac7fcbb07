/*
 * Presents the engine library's processor to a VST3 host as one object that is component, audio
 * processor, edit controller and MIDI mapping at once, and makes its editor view. initialize
 * creates the processor, fills tables indexed by parameter id and starts a thread for idle work;
 * terminate stops that thread before it deletes the processor. process cuts the host's block into
 * pieces, handing over values and events before rendering each. State loading and saving go
 * through PluginState, and mutex_ keeps the two apart and guards the host's handler.
 */
#include "tools/vst3plugin/TesselPlugin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "aaxwrapper/interfaces/vst3/VST3Stream.h"
#include "aaxwrapper/src/IAAXHost.h"
#include "tools/hostcommon/ParameterKinds.h"
#include "tools/vst3plugin/PluginState.h"
#include "tools/vst3plugin/ViewTestHooks.h"

namespace Quillon::vst3plugin {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// As the largest uint32 it fails the id < size tests used below, so a missing parameter cannot
// pass for a real one.
constexpr uint32 kNoParameter = UINT32_MAX;
constexpr size_t kStateChunk = 64 * 1024;
constexpr const char* kToolTipUpdateName = "ToolTipUpdate";

// MIDI controllers the plug-in takes as parameters, on every channel.
struct MappedController {
    CtrlNumber controller;
    const char* parameter;
};
// The controller number later serves as the index into midiMap_. kAfterTouch and kPitchBend are
// VST3's own numbers beyond the 0..127 of MIDI controllers.
constexpr MappedController kMappedControllers[] = {
    {1, "VST3_CtrlModWheel"},         {64, "VST3_CtrlSustainOnOff"},  {123, "VST3_CtrlAllNotesOff"},
    {kAfterTouch, "VST3_AfterTouch"}, {kPitchBend, "VST3_PitchBend"},
};

uint8_t MidiByte(double normalised) {
    // Rounds to the nearest step: 1.0 gives 127, and 0.5 gives 63.5, which rounds up to 64.
    const double v = std::round(std::clamp(normalised, 0.0, 1.0) * 127.0);
    return uint8_t(v);
}

// The editor: a fixed-size view that reaches AAX through the notifier mix-in.
class TesselView final : public IPlugView, public IViewTestHooks, public AAXHostNotifier {
public:
    // The view holds a reference to the plug-in, so the plug-in outlives it even if the host drops
    // the component first. The plug-in keeps no pointer to the view, which avoids a cycle.
    explicit TesselView(TesselPlugin* plugin) : plugin_(plugin) { plugin_->addRef(); }
    virtual ~TesselView() {
        if (frame_)
            frame_->release();
        plugin_->release();
    }

    tresult queryInterface(const TUID iid, void** obj) override {
        // Each interface is a separate base with its own address inside the object, so every
        // answer must be cast to the base asked for before it is stored as void*.
        if (AAXHostNotifier::IsIID(iid)) {
            addRef();
            *obj = static_cast<AAXHostNotifier*>(this);
            return kResultOk;
        }
        if (SameID(iid, FUnknown::iid) || SameID(iid, IPlugView::iid)) {
            addRef();
            *obj = static_cast<IPlugView*>(this);
            return kResultOk;
        }
        if (SameID(iid, IViewTestHooks::iid)) {
            addRef();
            *obj = static_cast<IViewTestHooks*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return refs_.AddRef(); }
    uint32 release() override {
        // The count is kept in a local because refs_ is gone once the object is deleted.
        const uint32 left = refs_.Release();
        if (left == 0)
            delete this;
        return left;
    }

    tresult isPlatformTypeSupported(FIDString) override { return kResultOk; }
    tresult attached(void*, FIDString) override { return kResultOk; }
    tresult removed() override { return kResultOk; }
    tresult onWheel(float) override { return kResultFalse; }
    tresult onKeyDown(char16, int16, int16) override { return kResultFalse; }
    tresult onKeyUp(char16, int16, int16) override { return kResultFalse; }
    tresult getSize(ViewRect* size) override {
        if (!size)
            return kInvalidArgument;
        *size = size_;
        return kResultOk;
    }
    tresult onSize(ViewRect* newSize) override {
        // Keeps size_ positive in both directions, so getSize does not report an empty view after
        // a bad request.
        if (!newSize || newSize->getWidth() <= 0 || newSize->getHeight() <= 0)
            return kInvalidArgument;
        size_ = *newSize;
        return kResultOk;
    }
    tresult onFocus(TBool) override { return kResultOk; }
    tresult setFrame(IPlugFrame* frame) override {
        // The new frame is referenced before the old one is released: if both are the same object,
        // releasing first could destroy it.
        if (frame)
            frame->addRef();
        if (frame_)
            frame_->release();
        frame_ = frame;
        return kResultOk;
    }
    tresult canResize() override { return kResultFalse; }
    tresult checkSizeConstraint(ViewRect* rect) override { return rect ? kResultOk : kInvalidArgument; }

    tresult requestResize(int32 width, int32 height) override {
        // Only asks the host's frame; size_ stays as it is until the host answers through onSize.
        if (!frame_ || width <= 0 || height <= 0)
            return kResultFalse;
        ViewRect rect{0, 0, width, height};
        return frame_->resizeView(this, &rect);
    }
    tresult editParameter(uint32 id, double valueNormalized) override {
        return plugin_->EditFromView(id, valueNormalized);
    }
    tresult reportParameterMouse(int32 paramIndex, int32 event) override {
        // The host pointer comes from the notifier mix-in and may be unset, in which case the
        // event is refused.
        if (!mAAXHost)
            return kResultFalse;
        mAAXHost->HandleParameterMouseEvent(paramIndex, event);
        return kResultOk;
    }

private:
    RefCount refs_;
    TesselPlugin* plugin_;
    IPlugFrame* frame_ = nullptr;
    ViewRect size_{0, 0, TesselPlugin::kEditorWidth, TesselPlugin::kEditorHeight};
};

}  // namespace

// The library's messages, one line each on standard error.
class TesselPlugin::Callback final : public Processor::HostCallback {
public:
    void Log(const char* text, int32_t level) override {
        std::fprintf(stderr, "Tessel ZANDRA: [engine, level %d] %s\n", int(level), text ? text : "");
    }
};

TesselPlugin::TesselPlugin(Processor::IProcessorFactory* factory) : factory_(factory) {
    // Every controller starts unmapped, so a lookup before initialize finds nothing.
    std::fill(std::begin(midiMap_), std::end(midiMap_), kNoParameter);
}

// Covers a host that releases the object without terminating it: the idle thread must be joined
// before the members it uses are destroyed. After an earlier terminate this does nothing.
TesselPlugin::~TesselPlugin() { terminate(); }

tresult TesselPlugin::queryInterface(const TUID iid, void** obj) {
    if (!obj)
        return kInvalidArgument;
    void* found = nullptr;
    // FUnknown is reachable through several bases. Answering with the IComponent one each time
    // gives the object a single identity, which hosts may compare.
    if (SameID(iid, FUnknown::iid) || SameID(iid, IPluginBase::iid) || SameID(iid, IComponent::iid))
        found = static_cast<IComponent*>(this);
    else if (SameID(iid, IAudioProcessor::iid))
        found = static_cast<IAudioProcessor*>(this);
    else if (SameID(iid, IEditController::iid))
        found = static_cast<IEditController*>(this);
    else if (SameID(iid, IMidiMapping::iid))
        found = static_cast<IMidiMapping*>(this);
    *obj = found;
    if (!found)
        return kNoInterface;
    addRef();
    return kResultOk;
}

uint32 TesselPlugin::release() {
    const uint32 left = refs_.Release();
    if (left == 0)
        delete this;
    return left;
}

// The processor is set up and the tables are filled before the idle thread starts, so the thread
// meets a finished processor. initialized_ is set last, when nothing can fail any more.
tresult TesselPlugin::initialize(FUnknown*) {
    if (initialized_)
        return kResultOk;  // one object in two roles: the second call finds it ready
    if (!factory_)
        return kResultFalse;
    processor_ = factory_->CreateProcessor();
    if (!processor_) {
        std::fprintf(stderr, "Tessel ZANDRA: the engine library could not create a processor\n");
        return kResultFalse;
    }
    callback_ = new Callback;
    processor_->Init(callback_);
    const float rate = float(sampleRate_);
    processor_->SetSampleRate(rate);
    // At least 1, because NextPieceStart divides by it.
    blockSize_ = std::max<int32>(1, processor_->GetBlockSize(rate));

    const uint32 count = processor_->GetParameterCount();
    names_.assign(count, {});
    takesBytes_.assign(count, 0);
    notSaved_.assign(count, 0);
    defaults_.assign(count, 0.0f);
    for (uint32 index = 0; index < count; ++index) {
        uint32_t id = 0;
        Processor::ParamInfo info{};
        // Ids double as indexes into the tables. A record whose id differs from its index keeps an
        // empty name and a default of 0, and getState passes over it.
        if (!processor_->GetParameterInfoByIndex(index, &id, &info) || id != index)
            continue;
        // The name is a fixed array that might be filled to its end, so the last byte is forced to
        // zero before it is read as a string.
        info.name[sizeof info.name - 1] = 0;
        names_[index] = info.name;
        takesBytes_[index] = tzhost::TakesBytes(names_[index]) ? 1 : 0;
        // Not saved: other byte records of the library and its tooltip request.
        notSaved_[index] = info.blobSize > 0 || names_[index] == kToolTipUpdateName;
        float v = 0.0f;
        // Read before the host has set anything, so this is the value the processor starts with.
        // If it cannot be read or is not finite, the 0 from assign stays.
        if (processor_->GetParameter(index, &v) && std::isfinite(v))
            defaults_[index] = std::clamp(v, 0.0f, 1.0f);
    }
    // A name the library does not have gives kNoParameter, so its controller stays unmapped and
    // the preset-loading steps in setState are skipped.
    const auto find = [&](const char* name) {
        const auto it = std::find(names_.begin(), names_.end(), name);
        return it == names_.end() ? kNoParameter : uint32(it - names_.begin());
    };
    // Every byte value starts at the library's own: the state lists them all.
    byteValues_.clear();
    // This fixes the set of keys: setState later replaces the held bytes but adds and removes no
    // id.
    for (uint32 id = 0; id < count; ++id)
        if (takesBytes_[id])
            byteValues_[id] = tzhost::DefaultByteValue(names_[id]);
    presetLoading_ = find(tzhost::kPresetLoadingName);
    for (const MappedController& m : kMappedControllers)
        midiMap_[m.controller] = find(m.parameter);

    // Cleared for a second initialize after terminate; otherwise the new thread would end at once.
    idleStop_ = false;
    try {
        idleThread_ = std::thread([this] { IdleLoop(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Tessel ZANDRA: no thread for the engine's idle work: %s\n", e.what());
        // Undone by hand, since terminate returns early while initialized_ is false and would
        // leave the processor and callback behind.
        processor_->Terminate();
        delete processor_;
        processor_ = nullptr;
        delete callback_;
        callback_ = nullptr;
        return kResultFalse;
    }
    initialized_ = true;
    return kResultOk;
}

tresult TesselPlugin::terminate() {
    if (!initialized_)
        return kResultOk;
    // The idle thread calls into the processor, so it is joined first. The callback is deleted
    // after the processor, which was given a pointer to it in Init.
    StopIdle();
    processor_->Terminate();
    delete processor_;
    processor_ = nullptr;
    delete callback_;
    callback_ = nullptr;
    {
        // EditFromView and setComponentHandler use handler_ under the same lock, so neither can
        // pick up a pointer that is being released here.
        std::lock_guard<std::mutex> lock(mutex_);
        if (handler_)
            handler_->release();
        handler_ = nullptr;
    }
    initialized_ = false;
    return kResultOk;
}

void TesselPlugin::IdleLoop() {
    std::unique_lock<std::mutex> lock(idleMutex_);
    while (!idleStop_) {
        // The lock is dropped during the work, so StopIdle can set its flag meanwhile; it still
        // waits in join until the current DoIdleWork returns.
        lock.unlock();
        processor_->DoIdleWork();
        lock.lock();
        // The predicate sends the thread back to sleep after a spurious wake-up, and ends the wait
        // at once when a stop is requested.
        idleWake_.wait_for(lock, std::chrono::milliseconds(kIdleIntervalMs), [this] { return idleStop_; });
    }
}

void TesselPlugin::StopIdle() {
    {
        // Set under the mutex so the change cannot fall between the loop's test of the flag and
        // its sleep, where the notification would be lost and the stop would wait out the
        // interval.
        std::lock_guard<std::mutex> lock(idleMutex_);
        idleStop_ = true;
    }
    idleWake_.notify_all();
    // Not joinable when no thread runs, so a call without one passes straight through.
    if (idleThread_.joinable())
        idleThread_.join();
}

// There is no separate controller class to name: the same object answers for IEditController in
// queryInterface.
tresult TesselPlugin::getControllerClassId(TUID) { return kNotImplemented; }

int32 TesselPlugin::getBusCount(int32 type, int32 dir) {
    // One audio output and one event input exist; every other pair of type and direction counts 0.
    // getBusInfo and activateBus take their limits from here.
    if (dir != kOutput && dir != kInput)
        return 0;
    if (type == kAudio)
        return dir == kOutput ? 1 : 0;
    if (type == kEvent)
        return dir == kInput ? 1 : 0;
    return 0;
}

tresult TesselPlugin::getBusInfo(int32 type, int32 dir, int32 index, BusInfo& bus) {
    // Index 0 is the only valid one, and just for a pair that has a bus: audio input counts 0, so
    // 0 >= 0 refuses it.
    if (index != 0 || index >= getBusCount(type, dir))
        return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    if (type == kAudio) {
        bus.channelCount = 2;
        FromUtf8("Output", bus.name, 128);
    } else {
        bus.channelCount = kMidiChannels;
        FromUtf8("MIDI Input", bus.name, 128);
    }
    return kResultOk;
}

tresult TesselPlugin::activateBus(int32 type, int32 dir, int32 index, TBool) {
    return index == 0 && index < getBusCount(type, dir) ? kResultOk : kInvalidArgument;
}

tresult TesselPlugin::setBusArrangements(SpeakerArrangement*, int32 numIns, SpeakerArrangement* outputs,
                                         int32 numOuts) {
    // Accepts exactly no inputs and one stereo output. Nothing is stored, as getBusArrangement
    // reports stereo in any case.
    return numIns == 0 && numOuts == 1 && outputs && outputs[0] == SpeakerArr::kStereo ? kResultOk : kResultFalse;
}

tresult TesselPlugin::getBusArrangement(int32 dir, int32 index, SpeakerArrangement& arr) {
    if (dir != kOutput || index != 0)
        return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultOk;
}

tresult TesselPlugin::canProcessSampleSize(int32 symbolicSampleSize) {
    return symbolicSampleSize == kSample32 ? kResultOk : kResultFalse;
}

uint32 TesselPlugin::getLatencySamples() {
    // A negative latency is reported as 0, since the cast to unsigned would turn it into a huge
    // number.
    return processor_ ? uint32(std::max<int32_t>(0, processor_->GetLatency())) : 0;
}

tresult TesselPlugin::setupProcessing(ProcessSetup& setup) {
    if (!processor_)
        return kNotInitialized;
    // Written as !(rate > 0) so that NaN is refused along with zero and negatives; isfinite then
    // refuses infinity. A refused setup changes nothing.
    if (setup.symbolicSampleSize != kSample32 || !(setup.sampleRate > 0.0) || !std::isfinite(setup.sampleRate))
        return kResultFalse;
    sampleRate_ = setup.sampleRate;
    processor_->SetSampleRate(float(sampleRate_));
    // The block size is asked for again because it may depend on the rate.
    blockSize_ = std::max<int32>(1, processor_->GetBlockSize(float(sampleRate_)));
    // Holds one block for each of two channels, the second starting at blockSize_. Allocated here
    // so that process need not allocate on the audio thread.
    scratch_.assign(size_t(blockSize_) * 2, 0.0f);
    return kResultOk;
}

int32 TesselPlugin::NextPieceStart(ProcessData& data, int32 begin) const {
    // The start of the first library block after the one at `begin` that
    // holds an event or a parameter point.
    const int32 frames = data.numSamples;
    int32 next = frames;
    const auto consider = [&](int32 offset) {
        // Rounds an offset down to its block start. With blocks of 64 in 256 frames, 130 gives
        // 128, and 300 is first clamped to 255 and gives 192.
        const int32 start = std::clamp(offset, 0, frames - 1) / blockSize_ * blockSize_;
        // Only starts after `begin` count, and without one the result is `frames`. The result
        // therefore lies beyond `begin`, and the loop in process moves on each time.
        if (start > begin && start < next)
            next = start;
    };
    if (IParameterChanges* changes = data.inputParameterChanges) {
        const int32 queues = changes->getParameterCount();
        for (int32 q = 0; q < queues; ++q) {
            IParamValueQueue* queue = changes->getParameterData(q);
            const int32 points = queue ? queue->getPointCount() : 0;
            for (int32 p = 0; p < points; ++p) {
                int32 offset = 0;
                ParamValue value = 0.0;
                if (queue->getPoint(p, offset, value) == kResultOk)
                    consider(offset);
            }
        }
    }
    if (IEventList* events = data.inputEvents) {
        const int32 count = events->getEventCount();
        for (int32 i = 0; i < count; ++i) {
            Event e;
            if (events->getEvent(i, e) == kResultOk)
                consider(e.sampleOffset);
        }
    }
    return next;
}

void TesselPlugin::HandOver(ProcessData& data, int32 begin, int32 end) {
    // Kept at 0 or more because clamp needs its lower bound not to exceed the upper; an empty call
    // would give -1.
    const int32 last = std::max(0, data.numSamples - 1);
    const auto inPiece = [&](int32 offset) {
        // Offsets before the call go with its first piece, past it with its last.
        const int32 at = std::clamp(offset, 0, last);
        // An empty call passes 0 and 0: each offset is clamped to 0 and the second alternative
        // lets it through, so nothing is dropped.
        return at >= begin && (at < end || end <= begin);
    };
    if (IParameterChanges* changes = data.inputParameterChanges) {
        const int32 queues = changes->getParameterCount();
        for (int32 q = 0; q < queues; ++q) {
            IParamValueQueue* queue = changes->getParameterData(q);
            if (!queue)
                continue;
            const ParamID id = queue->getParameterId();
            // Ids index the tables, so one beyond them is unknown to the library and its queue is
            // skipped.
            if (id >= names_.size())
                continue;
            const int32 points = queue->getPointCount();
            for (int32 p = 0; p < points; ++p) {
                int32 offset = 0;
                ParamValue value = 0.0;
                if (queue->getPoint(p, offset, value) != kResultOk || !inPiece(offset) || !std::isfinite(value))
                    continue;
                // Each point in the piece is written in queue order, so the last one is the value
                // left standing when the piece is rendered.
                processor_->SetParameter(id, float(std::clamp(value, 0.0, 1.0)));
            }
        }
    }
    // Events follow the parameter values, so a note and a value change in the same piece reach the
    // library with the change first.
    if (IEventList* events = data.inputEvents) {
        const int32 count = events->getEventCount();
        for (int32 i = 0; i < count; ++i) {
            Event e;
            if (events->getEvent(i, e) != kResultOk || !inPiece(e.sampleOffset))
                continue;
            uint8_t msg[3] = {};
            switch (e.type) {
            case Event::kNoteOnEvent:
                // Channel and pitch are checked before they are packed: a channel above 15 would
                // spill into the bits for the message type, and a pitch above 127 is no MIDI data
                // byte.
                if (e.noteOn.channel < 0 || e.noteOn.channel >= kMidiChannels || e.noteOn.pitch < 0 ||
                    e.noteOn.pitch > 127)
                    continue;
                // The type sits in the high four bits and the channel in the low four: a note-on
                // for channel index 2 starts with 0x92.
                msg[0] = uint8_t(0x90 | e.noteOn.channel);
                msg[1] = uint8_t(e.noteOn.pitch);
                msg[2] = std::max<uint8_t>(1, MidiByte(e.noteOn.velocity));  // velocity 0 would end the note
                break;
            case Event::kNoteOffEvent:
                if (e.noteOff.channel < 0 || e.noteOff.channel >= kMidiChannels || e.noteOff.pitch < 0 ||
                    e.noteOff.pitch > 127)
                    continue;
                msg[0] = uint8_t(0x80 | e.noteOff.channel);
                msg[1] = uint8_t(e.noteOff.pitch);
                msg[2] = MidiByte(e.noteOff.velocity);
                break;
            case Event::kPolyPressureEvent:
                if (e.polyPressure.channel < 0 || e.polyPressure.channel >= kMidiChannels || e.polyPressure.pitch < 0 ||
                    e.polyPressure.pitch > 127)
                    continue;
                msg[0] = uint8_t(0xA0 | e.polyPressure.channel);
                msg[1] = uint8_t(e.polyPressure.pitch);
                msg[2] = MidiByte(e.polyPressure.pressure);
                break;
            default: continue;  // the library takes channel messages only
            }
            processor_->AddMidiEvent(msg);
        }
    }
}

tresult TesselPlugin::process(ProcessData& data) {
    if (!processor_)
        return kNotInitialized;
    if (data.symbolicSampleSize != kSample32)
        return kResultFalse;
    const int32 frames = data.numSamples;
    float* out[2] = {nullptr, nullptr};
    // The host's buffers are used only if both stereo channels are there; otherwise the call
    // renders into scratch_, so the library still receives its events and its time moves on.
    const bool hostBuffers = data.numOutputs > 0 && data.outputs && data.outputs[0].numChannels >= 2 &&
                             data.outputs[0].channelBuffers32 && data.outputs[0].channelBuffers32[0] &&
                             data.outputs[0].channelBuffers32[1];
    // Tells the host that no channel is marked silent; with a flag left set it could skip the
    // audio rendered here.
    if (hostBuffers)
        data.outputs[0].silenceFlags = 0;
    if (frames <= 0) {
        HandOver(data, 0, 0);  // changes of an empty block still count
        return kResultOk;
    }
    if (!hostBuffers && scratch_.size() < size_t(blockSize_) * 2)
        return kResultOk;  // nothing to render into before setupProcessing

    Processor::ProcessData piece{};
    // Points at the local array, whose two entries are set anew for each piece, so this assignment
    // holds for the whole call.
    piece.outputs = out;
    piece.numOutputs = 2;
    piece.processMode = data.processMode == kOffline ? Processor::ProcessData::kProcessModeOffline : 0;
    double tempo = kDefaultTempo;
    double position = 0.0;
    if (const ProcessContext* context = data.processContext) {
        // A context field counts only when its state flag is set. Without a usable tempo the
        // default stands, so beatsPerFrame stays finite and positive.
        if ((context->state & ProcessContext::kTempoValid) && std::isfinite(context->tempo) && context->tempo > 0.0)
            tempo = context->tempo;
        if ((context->state & ProcessContext::kProjectTimeMusicValid) && std::isfinite(context->projectTimeMusic))
            position = context->projectTimeMusic;
        piece.isPlaying = (context->state & ProcessContext::kPlaying) != 0;
    }
    piece.tempo = float(tempo);
    // At tempo 120 and 48000 frames a second this is 120 / 2880000, or 1/24000 beat a frame, so a
    // piece starting at frame 12000 lies half a beat further on.
    const double beatsPerFrame = tempo / (60.0 * sampleRate_);

    // The library renders a call in blocks of its block size from the call's
    // start and takes MIDI and values at the call's start: a new call begins
    // at each block that holds an event or a point, so each is handed over
    // before the block holding its offset; runs of blocks without any go in
    // one call.
    for (int32 begin = 0, n = 0; begin < frames; begin += n) {
        // With blocks of 64, 256 frames and events at 10 and 130, the pieces are 0..128 and
        // 128..256; the event at 130 is handed over at 128.
        const int32 end = NextPieceStart(data, begin);
        n = end - begin;
        HandOver(data, begin, end);
        // Shortening the piece repeats no event: the blocks cut off hold none, or the piece would
        // have ended before them.
        if (!hostBuffers)
            n = std::min(n, blockSize_);  // the scratch buffers hold one block
        if (hostBuffers) {
            out[0] = data.outputs[0].channelBuffers32[0] + begin;
            out[1] = data.outputs[0].channelBuffers32[1] + begin;
        } else {
            out[0] = scratch_.data();
            out[1] = scratch_.data() + blockSize_;
        }
        piece.numFrames = uint32_t(n);
        // Worked out from the start of the call for each piece rather than summed up, so rounding
        // errors do not build up.
        piece.songPosition = float(position + beatsPerFrame * begin);
        processor_->Process(&piece);
        // The events of this piece are cleared before the next HandOver adds its own, so they do
        // not carry over.
        processor_->ClearEvents();
    }
    // The library renders two channels. Any further channel of a wider bus is zeroed, or the host
    // would play whatever its buffer held.
    if (hostBuffers)
        for (int32 c = 2; c < data.outputs[0].numChannels; ++c)
            if (float* extra = data.outputs[0].channelBuffers32[c])
                std::memset(extra, 0, sizeof(float) * size_t(frames));
    return kResultOk;
}

bool TesselPlugin::TakesBytes(uint32 id) const { return id < takesBytes_.size() && takesBytes_[id]; }

tresult TesselPlugin::getState(IBStream* stream) {
    if (!stream || !processor_)
        return kInvalidArgument;
    PluginState state;
    state.values.reserve(names_.size());
    std::unique_lock<std::mutex> lock(mutex_);  // a snapshot between two setState calls
    for (uint32 id = 0; id < names_.size(); ++id) {
        // Left out are ids without a usable record, byte values, which are written separately
        // below, and the preset-loading switch, which setState operates itself.
        if (names_[id].empty() || takesBytes_[id] || notSaved_[id] || id == presetLoading_)
            continue;
        float v = 0.0f;
        // Decode refuses a whole state for one value that is not finite or lies outside 0..1, so
        // such a value is left out here.
        if (processor_->GetParameter(id, &v) && std::isfinite(v) && v >= 0.0f && v <= 1.0f)
            state.values.push_back({id, v});
    }
    // Every byte-valued id, one never set with its default, so that the state
    // loaded elsewhere also clears the files and routing held there.
    for (const auto& [id, bytes] : byteValues_)
        state.byteValues.push_back({id, bytes});
    // Encoding needs only the local copy, and the stream is host code that should not run under
    // the lock.
    lock.unlock();
    const std::vector<char> bytes = state.Encode();
    int32 written = 0;
    // A short write counts as a failure, since Decode would refuse the truncated state.
    return stream->write(bytes.data(), int32(bytes.size()), &written) == kResultOk && written == int32(bytes.size())
               ? kResultOk
               : kResultFalse;
}

tresult TesselPlugin::setState(IBStream* stream) {
    if (!stream || !processor_)
        return kInvalidArgument;
    std::vector<char> bytes;
    std::vector<char> chunk(kStateChunk);
    for (;;) {
        int32 got = 0;
        // A read may deliver less than was asked for, so reading goes on until one fails or brings
        // nothing, and only the `got` bytes are appended.
        if (stream->read(chunk.data(), int32(chunk.size()), &got) != kResultOk || got <= 0)
            break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        if (bytes.size() > size_t(64) << 20)
            break;  // far beyond any state: refused below as malformed
    }
    PluginState state;
    std::string reason;
    const auto fits = [this](uint32_t id, const std::string& value) {
        // TakesBytes also checks the range, so names_ is indexed only with a valid id.
        return TakesBytes(id) && tzhost::FitsByteParameter(names_[id], value);
    };
    // The whole state is decoded before the processor is touched, so a refused one leaves the
    // current sound as it was.
    if (!PluginState::Decode(bytes.data(), bytes.size(), uint32(names_.size()), fits, state, reason)) {
        std::fprintf(stderr, "Tessel ZANDRA: state refused: %s\n", reason.c_str());
        return kResultFalse;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The switch is on while the numeric values are written and off again after them. The loop
    // skips its id, as a value in the state could otherwise end that phase early.
    if (presetLoading_ != kNoParameter)
        processor_->SetParameter(presetLoading_, 1.0f);
    // A record that passes its value on to other ids (a part's velocity
    // amount from the global one, an oscillator's key tracking from its
    // engine's) goes before them, so each keeps the value the state holds.
    for (const PluginState::Value& v : state.ValuesInRestoreOrder())
        if (v.id != presetLoading_)
            processor_->SetParameter(v.id, v.value);
    if (presetLoading_ != kNoParameter)
        processor_->SetParameter(presetLoading_, 0.0f);
    // The state's byte values, and for every byte-valued id it leaves out (a
    // state saved before they were all written) the default, so the state's
    // sound does not play with the files and routing of the one before it.
    std::map<ParamID, std::string> given;
    // If the state lists an id twice, the later bytes replace the earlier ones.
    for (PluginState::Bytes& b : state.byteValues)
        given[b.id] = std::move(b.bytes);
    for (auto& [id, held] : byteValues_) {
        const auto it = given.find(id);
        std::string bytes = it != given.end() ? std::move(it->second) : tzhost::DefaultByteValue(names_[id]);
        if (it == given.end() && bytes == held)
            continue;  // nothing to clear
        // The call takes the size by pointer, so it gets a local copy. `held` changes only when
        // the library accepts the bytes, so getState saves what was last accepted; one refusal
        // does not fail the whole load.
        uint32_t size = uint32_t(bytes.size());
        if (processor_->SetParameterBlob(id, bytes.data(), &size))
            held = std::move(bytes);
        else
            std::fprintf(stderr, "Tessel ZANDRA: the engine refused the byte value of '%s'\n", names_[id].c_str());
    }
    return kResultOk;
}

tresult TesselPlugin::getParameterInfo(int32 paramIndex, ParameterInfo& info) {
    if (paramIndex < 0 || paramIndex >= getParameterCount())
        return kInvalidArgument;
    info = ParameterInfo{};
    // Index and id are the same number, so skipped records stay in the list with an empty title
    // and the later ids do not shift.
    info.id = ParamID(paramIndex);
    FromUtf8(names_[size_t(paramIndex)], info.title, 128);
    FromUtf8(names_[size_t(paramIndex)], info.shortTitle, 128);
    info.defaultNormalizedValue = defaults_[size_t(paramIndex)];
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
}

tresult TesselPlugin::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) {
    if (id >= names_.size() || !string || !std::isfinite(valueNormalized))
        return kInvalidArgument;
    char text[32];
    // Shows the normalised number itself, 0.5 as "0.5000", which getParamValueByString can read
    // back.
    std::snprintf(text, sizeof text, "%.4f", valueNormalized);
    FromUtf8(text, string, 128);
    return kResultOk;
}

tresult TesselPlugin::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) {
    if (id >= names_.size() || !string)
        return kInvalidArgument;
    const std::string text = ToUtf8(string, 128);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character that does not fit, so "0.25 x" gives 0.25. `end` still
    // at the start means there was no number. A value such as 1.5 is then clamped to 1.
    if (end == text.c_str() || !std::isfinite(v))
        return kResultFalse;
    valueNormalized = std::clamp(v, 0.0, 1.0);
    return kResultOk;
}

ParamValue TesselPlugin::getParamNormalized(ParamID id) {
    float v = 0.0f;
    // The interface has no way to report an error here, so an unknown id, a failed read or a
    // non-finite value all give 0.
    if (!processor_ || id >= names_.size() || !processor_->GetParameter(id, &v) || !std::isfinite(v))
        return 0.0;
    return std::clamp(double(v), 0.0, 1.0);
}

tresult TesselPlugin::setParamNormalized(ParamID id, ParamValue value) {
    if (!processor_ || id >= names_.size() || !std::isfinite(value))
        return kInvalidArgument;
    if (takesBytes_[id])
        return kResultFalse;  // byte values are not numbers
    processor_->SetParameter(id, float(std::clamp(value, 0.0, 1.0)));
    return kResultOk;
}

tresult TesselPlugin::setComponentHandler(IComponentHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Referenced before the old handler is released, so setting the same handler again cannot
    // destroy it.
    if (handler)
        handler->addRef();
    if (handler_)
        handler_->release();
    handler_ = handler;
    return kResultOk;
}

tresult TesselPlugin::EditFromView(ParamID id, ParamValue value) {
    // The library gets the value before the host is told. Without a handler the result is
    // kResultFalse, although the value has been set.
    if (setParamNormalized(id, value) != kResultOk)
        return kInvalidArgument;
    IComponentHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handler_;
        // This reference keeps the handler alive after the lock is released, even if
        // setComponentHandler or terminate drops the plug-in's own meanwhile.
        if (handler)
            handler->addRef();
    }
    if (!handler)
        return kResultFalse;
    // Outside the lock: the host may call back into the controller.
    handler->beginEdit(id);
    // Clamped just as setParamNormalized does, so the host records the value the library was
    // given. Begin and end enclose it as one complete gesture.
    handler->performEdit(id, std::clamp(value, 0.0, 1.0));
    handler->endEdit(id);
    handler->release();
    return kResultOk;
}

IPlugView* TesselPlugin::createView(FIDString name) {
    if (!name || std::strcmp(name, ViewType::kEditor) != 0)
        return nullptr;
    // Each call makes a new view, which takes its own reference to this plug-in.
    return new TesselView(this);
}

tresult TesselPlugin::getMidiControllerAssignment(int32 busIndex, int16 channel, CtrlNumber midiControllerNumber,
                                                  ParamID& id) {
    // The controller number is checked before it is used as an index into midiMap_. The channel is
    // only checked, since all channels share one mapping.
    if (busIndex != 0 || channel < 0 || channel >= kMidiChannels || midiControllerNumber < 0 ||
        midiControllerNumber >= kCountCtrlNumber)
        return kResultFalse;
    const uint32 mapped = midiMap_[midiControllerNumber];
    // Controller 64 gives the id of "VST3_CtrlSustainOnOff" if the library has it; one outside the
    // table, such as 7, ends here.
    if (mapped == kNoParameter)
        return kResultFalse;
    id = mapped;
    return kResultOk;
}

}  // namespace Quillon::vst3plugin
