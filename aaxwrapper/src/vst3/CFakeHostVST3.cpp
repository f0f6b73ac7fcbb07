/*
 * Hosts one VST3 module for an AAX instance: opens the library, picks a class from its factory and
 * drives the resulting loader's processor and controller. The constructor gets the factory, Init
 * builds the loader, Setup prepares processing, Process runs each audio cycle, and Quit or the
 * destructor takes things down again. The audio side avoids the controller mutex: it pushes values
 * and log records into queues that TimerWakeup empties, and reads log levels and program step
 * counts from atomics filled elsewhere. State and editor calls work on the edit controller under
 * that mutex.
 */
#include "aaxwrapper/src/vst3/CFakeHostVST3.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "aaxwrapper/interfaces/vst3/VST3Stream.h"
#include "aaxwrapper/interfaces/vst3/VST3String.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/vst3/AAXWrapper_VST3Owner.h"
#include "log/Log.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr const char* kFakeHost = "fakehost";
constexpr const char* kMidi = "midi";
// Header bytes the product chunk's size counts besides the payload: the AAX
// chunk header and the 32-bit length prefix.
constexpr int kStateChunkOverhead = 60;
// Size of the prefix that SerialiseControllerState writes and SetState reads back. It is part of
// kStateChunkOverhead, so 56 of those 60 bytes belong to the header.
constexpr int kStateLengthSize = 4;

constexpr std::string_view FileName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A trace line: source file, line and operation, then the message parts.
#define FAKEHOST_TRACE(category, level, function, ...)                                                                 \
    CLog::Log(category, level, FileName(__FILE__), ":", __LINE__, " [", function, "] ", __VA_ARGS__)

using GetFactoryProc = IPluginFactory* (*)();

// The factor of 7-bit MIDI values, in single precision.
constexpr float kInv127 = 1.0f / 127.0f;
// Widened from the float on purpose of type only: the value keeps single precision, so 127 maps to
// about 0.9999999963 and never goes above 1.0.
constexpr double kInv127AsDouble = double(kInv127);
// The divisor is the largest 14-bit value, 127 * 128 + 127 = 16383, so a full upward bend maps to
// the top of the normalised range.
constexpr double kInv16383 = 1.0 / 16383.0;
// AAX counts 960000 ticks to a quarter note, while VST3 wants quarter notes: 1440000 ticks become
// 1.5.
constexpr double kTicksToQuarters = 1.0 / 960000.0;

// The class of the walk: the first audio module, else the last class listed.
template <class Info, class Get>
void ChooseClass(int32 count, Info& info, Get get) {
    // A class whose information can't be read is skipped, and info stays as it was if none can be
    // read. The category comparison is bounded by the array size, so it doesn't depend on a
    // terminator.
    for (int32 i = 0; i < count; ++i) {
        Info candidate{};
        if (get(i, &candidate) != kResultOk)
            continue;
        info = candidate;
        if (std::strncmp(candidate.category, kVstAudioEffectClass, sizeof candidate.category) == 0)
            return;
    }
}

}  // namespace

// Failure isn't thrown: a missing library or factory leaves mFactory null, and the methods that
// need it test for that. The loader is not made here but in Init.
CFakeHostVST3::CFakeHostVST3(AAXWrapper_Parameters* owner, const std::string& path, CVST3Loader::Options loaderOptions)
    : IFakeHost(owner), mLoaderOptions(loaderOptions) {
    for (std::atomic<int32_t>& steps : mProgramChangeSteps)
        steps.store(0, std::memory_order_relaxed);
    FAKEHOST_TRACE(kFakeHost, kLogInfo, "CFakeHostVST3", "");
    CLog::Log("bundle", kLogInfo, "Load Bundle ", path);

    if (!path.empty() && mLibrary.Open(path, true)) {
        CLog::Log("process", kLogNotice, "Loaded.");
    } else {
        CLog::Log("process", kLogNotice, "Library not found - Path = ", path);
        return;
    }
    auto getFactory = reinterpret_cast<GetFactoryProc>(mLibrary.GetFunction(kGetPluginFactoryName, true));
    if (getFactory)
        mFactory = getFactory();
    if (!mFactory) {
        FAKEHOST_TRACE("bundle", kLogError, "CFakeHostVST3", "Invalid Module ", path);
        return;
    }

    // The same walk runs on both descriptions. mClassInfo picks the class the loader creates,
    // while mClassInfo2 supplies the version text and is filled only when the factory offers
    // IPluginFactory2.
    ChooseClass(mFactory->countClasses(), mClassInfo,
                [this](int32 i, PClassInfo* info) { return mFactory->getClassInfo(i, info); });
    if (IPtr<IPluginFactory2> factory2 = QueryInterface<IPluginFactory2>(mFactory)) {
        ChooseClass(factory2->countClasses(), mClassInfo2,
                    [&factory2](int32 i, PClassInfo2* info) { return factory2->getClassInfo2(i, info); });
    } else {
        CLog::Log(kFakeHost, kLogInfo, "VST3 cast to IPluginFactory2 failed...");
    }
    // Given back by the host context.
    mFactory->addRef();
}

// Teardown runs view, loader, factory. mLibrary is a member and so is destroyed after this body,
// which keeps the module's code mapped while those objects are released.
CFakeHostVST3::~CFakeHostVST3() {
    FAKEHOST_TRACE(kFakeHost, kLogInfo, "~CFakeHostVST3", "");
    // The plug-in's objects must go before its image does.
    try {
        // DeleteGUI can throw from its reference check, and an exception leaving a destructor
        // would end the process, hence the try block.
        if (mView)
            DeleteGUI();
    } catch (const std::exception&) {
        // The still referenced view was reported; the adapter goes anyway.
    }
    mVst3Loader.reset();
    if (mFactory)
        mFactory->release();
    mFactory = nullptr;
}

int32_t CFakeHostVST3::Init() {
    if (!mFactory)
        return 0;
    // The loader receives only a raw pointer to this adapter, so mLoaderOwner has to stay alive as
    // long as mVst3Loader does. Without an owner that pointer is null.
    if (mOwner)
        mLoaderOwner = std::make_unique<AAXWrapper_VST3Owner>(*mOwner);
    mVst3Loader = std::make_unique<CVST3Loader>(mFactory, mClassInfo, mLoaderOwner.get(), mLoaderOptions);
    // Both caches are filled before the first audio cycle, because the audio thread reads them
    // without asking the controller or the log.
    CacheProgramChangeSteps();
    RefreshMidiLogLevels();
    return 0;
}

// Does nothing until Init has made a loader. The step counts are read again afterwards, so they
// match what the controller reports once processing is set up.
void CFakeHostVST3::Setup() {
    if (!mVst3Loader)
        return;
    mVst3Loader->setupProcessing(mOffline);
    CacheProgramChangeSteps();
}

void CFakeHostVST3::Quit() {
    FAKEHOST_TRACE(kFakeHost, kLogInfo, "Quit", "");
    // The editor goes before the controller that made it.
    if (mView)
        DeleteGUI();
    mVst3Loader.reset();
}

std::string CFakeHostVST3::GetVendor() {
    if (!mFactory)
        return {};
    PFactoryInfo info;
    if (mFactory->getFactoryInfo(&info) != kResultOk)
        return {};
    // The vendor is a fixed-size array; strnlen stops at its end if the plug-in filled it without
    // a terminator.
    return std::string(info.vendor, strnlen(info.vendor, sizeof info.vendor));
}

std::string CFakeHostVST3::GetVersion() {
    if (!mFactory)
        return {};
    return std::string(mClassInfo2.version, strnlen(mClassInfo2.version, sizeof mClassInfo2.version));
}

// Returns -1 when there is no controller, which keeps that case apart from a plug-in with 0
// parameters.
int32_t CFakeHostVST3::GetParameterCount() {
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    if (!controller)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
    return controller->getParameterCount();
}

// The result tells whether the parameter is free of the read-only and not-mirrored flags, so false
// doesn't always mean failure: for such a parameter the outputs have still been written. Each
// output pointer may be null.
bool CFakeHostVST3::GetParameterInfo(int inParamIndex, std::string* outName, float* outValue, bool* outAutomatable) {
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    if (!controller)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
    ParameterInfo info{};
    if (controller->getParameterInfo(inParamIndex, info) != kResultOk)
        return false;
    const std::string name = ToUtf8(info.title, 128);
    if (outValue)
        *outValue = float(controller->getParamNormalized(info.id));
    if (outName)
        *outName = name;
    // Other methods here cast an index straight to a ParamID, for example
    // AddInputChangeForProcessing and UpdateControllerParameter. That works only if the plug-in
    // numbers its parameters so that index and id agree, so a mismatch is reported here.
    if (inParamIndex != int(info.id)) {
        CLog::Log(kFakeHost, kLogError, "assert fail  => inParamIndex == (int)info.id\nat file : ", FileName(__FILE__),
                  ":", __LINE__, "\n[LOG] ## inParamIndex = ", inParamIndex, "\n[LOG] ## info.id = ", info.id,
                  "\n[LOG] ## outName = ", name);
        CLog::GetInstance()->AssertFailed(kFakeHost, "inParamIndex == (int)info.id");
    }
    if (outAutomatable)
        *outAutomatable = (info.flags & ParameterInfo::kCanAutomate) != 0;
    return (info.flags & (ParameterInfo::kIsReadOnly | ParameterInfo::kIsNotMirrored)) == 0;
}

void CFakeHostVST3::Process(AAXWrapper_AlgorithmContext* context) { CHandleMidi::PushInputMidiEvents(*this, context); }

// Remembers the mode even without a loader, so that a later Setup uses it. VST3 wants processing
// stopped while the set-up changes, hence the off, set up, on order; processing is on afterwards
// whatever it was before.
void CFakeHostVST3::SetOfflineMode(bool offline) {
    mOffline = offline;
    if (!mVst3Loader)
        return;
    mVst3Loader->SetProcessing(false);
    mVst3Loader->setupProcessing(offline);
    mVst3Loader->SetProcessing(true);
}

// Reaches the processor side only, at sample offset 0 of the block; UpdateControllerParameter is
// the counterpart for the controller. Negative indices are refused because the unsigned cast would
// turn -1 into 4294967295.
void CFakeHostVST3::AddInputChangeForProcessing(int index, double value) {
    if (mVst3Loader && index >= 0)
        mVst3Loader->AddInputChange(ParamID(index), value, 0);
}

void CFakeHostVST3::UpdateControllerParameter(int index, double value) {
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    if (!controller || index < 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
    controller->setParamNormalized(ParamID(index), value);
}

// Does the work the audio thread leaves behind: applies queued MIDI values to the controller,
// writes the buffered log records and renews the level mask.
int32_t CFakeHostVST3::TimerWakeup() {
    // A later value of the same parameter replaces an earlier one.
    std::map<int32_t, double> latest;
    ControllerRecord record{};
    // The queue is drained even when there is no controller, so stale values don't pile up. Three
    // records 0.1, 0.2 and 0.3 for one id end in a single call with 0.3.
    while (mControllerQueue.Pop(record))
        latest[record.id] = record.value;
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    if (controller && !latest.empty()) {
        std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
        for (const auto& [id, value] : latest)
            controller->setParamNormalized(ParamID(id), value);
    }
    WriteMidiLog();
    RefreshMidiLogLevels();
    return 0;
}

// Packs the enabled levels into one word, bit n for level n, so the audio thread needs a single
// relaxed load. A changed log setting takes effect after the next TimerWakeup.
void CFakeHostVST3::RefreshMidiLogLevels() {
    CLog* log = CLog::GetInstance();
    uint32_t levels = 0;
    for (int level : {kLogDebug, kLogWarning, kLogError})
        if (log->IsEnabled(kMidi, level))
            levels |= 1u << level;
    mMidiLogLevels.store(levels, std::memory_order_relaxed);
}

// Formats what SliceState::Log recorded. The level used here for each kind has to match the one
// chosen there, since that method filters against the mask first.
void CFakeHostVST3::WriteMidiLog() {
    static constexpr const char* kPrefix = "CHandleMidi::PushInputMidiEvents ";
    MidiLogRecord r{};
    while (mMidiLog.Pop(r)) {
        switch (r.kind) {
        case MidiLogRecord::kNoteOff: CLog::Log(kMidi, kLogDebug, kPrefix, "kNoteOff - pitch:", char(r.byte)); break;
        case MidiLogRecord::kNoteOn: CLog::Log(kMidi, kLogDebug, kPrefix, "kNoteOn - pitch:", char(r.byte)); break;
        case MidiLogRecord::kPolyPressure: CLog::Log(kMidi, kLogDebug, kPrefix, "kPolyPressure"); break;
        case MidiLogRecord::kProgramChange: CLog::Log(kMidi, kLogDebug, kPrefix, "kProgramChangeStatus"); break;
        case MidiLogRecord::kAfterTouch: CLog::Log(kMidi, kLogDebug, kPrefix, "kAfterTouchStatus"); break;
        case MidiLogRecord::kPitchBend: CLog::Log(kMidi, kLogDebug, kPrefix, "kPitchBendStatus"); break;
        case MidiLogRecord::kControllerPoint:
            CLog::Log(kMidi, kLogDebug, kPrefix, "kController AddPoint index ", r.a, " - value ", r.value,
                      " timestamp ", r.b);
            break;
        case MidiLogRecord::kChannelEmpty:
            CLog::Log(kMidi, kLogError, kPrefix, "Input Controller Event - channel empty");
            break;
        case MidiLogRecord::kParamNotDefined: CLog::Log(kMidi, kLogWarning, kPrefix, "Param not define"); break;
        }
    }
    // The counter only grows, so the difference from the last reported value is the number of new
    // losses. With 7 counted and 5 already reported, 2 are logged; unsigned subtraction stays
    // right across a wrap.
    const uint32_t dropped = mMidiLogDropped.load(std::memory_order_relaxed);
    if (dropped != mMidiLogDroppedReported) {
        CLog::Log(kMidi, kLogDebug, kPrefix, dropped - mMidiLogDroppedReported,
                  " messages not logged: the record ring was full");
        mMidiLogDroppedReported = dropped;
    }
}

// The mode encodes the channel layout as PushInputMidiEvents reads it: 0 is mono to mono, 1 is
// stereo to stereo, 2 is mono to stereo. Stereo is the answer without a loader.
int32_t CFakeHostVST3::GetChannelMode() { return mVst3Loader ? mVst3Loader->GetChannelMode() : 1; }

int32_t CFakeHostVST3::GetBypassParameterIndex() { return mVst3Loader ? mVst3Loader->GetBypassParameter() : -1; }

// Returns a reference, so the fallback has to be a member rather than a temporary. Don't keep the
// result past Quit, which destroys the loader.
const std::string& CFakeHostVST3::GetBypassParameterID() {
    return mVst3Loader ? mVst3Loader->GetBypassIdText() : mNoBypassID;
}

void CFakeHostVST3::HandleParameterMouseEvent(int paramIndex, int event) {
    if (!mViewContainer)
        return;
    uint32_t modifiers = 0;
    mViewContainer->GetModifiers(&modifiers);
    // The container identifies a parameter by text, here its index in decimal: 12 becomes "12".
    // Events 0, 1 and 2 are down, up and drag; other values are ignored.
    const std::string id = std::to_string(unsigned(paramIndex));
    switch (event) {
    case 0: mViewContainer->HandleParameterMouseDown(id.c_str(), modifiers); break;
    case 1: mViewContainer->HandleParameterMouseUp(id.c_str(), modifiers); break;
    case 2: mViewContainer->HandleParameterMouseDrag(id.c_str(), modifiers); break;
    default: break;
    }
}

void CFakeHostVST3::SetMonoInput(bool stereoOutput) {
    if (!mVst3Loader)
        return;
    mVst3Loader->SetBusArrangements(SpeakerArr::kMono, stereoOutput ? SpeakerArr::kStereo : SpeakerArr::kMono);
    // The mode follows the insertion even when the plug-in refused the arrangement.
    mVst3Loader->SetChannelMode(stereoOutput ? 2 : 0);
}

// Stores each MIDI channel's step count for its program change parameter, which Packet needs but
// can't fetch without the controller mutex. Everything is zeroed first, so a channel with no
// parameter or a failed query stays at 0, and Packet then ignores its program changes.
void CFakeHostVST3::CacheProgramChangeSteps() {
    for (std::atomic<int32_t>& steps : mProgramChangeSteps)
        steps.store(0, std::memory_order_relaxed);
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    if (!controller)
        return;
    std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
    for (int32 channel = 0; channel < CVST3Loader::kMidiChannels; ++channel) {
        const int32 parameter = mVst3Loader->GetProgramChangeParameter(channel);
        ParameterInfo info{};
        if (parameter != -1 && controller->getParameterInfo(parameter, info) == kResultOk)
            mProgramChangeSteps[size_t(channel)].store(info.stepCount, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// The audio thread.

namespace {

// Gathers what one audio cycle needs to turn MIDI packets into events and parameter changes. It
// owns nothing, and events may be null, in which case notes are logged but not delivered. It is
// filled by position, so the member order must match the initialiser in PushInputMidiEvents.
struct SliceState {
    CFakeHostVST3::ControllerQueue* controllers;
    CFakeHostVST3::MidiLogRing* log;
    std::atomic<uint32_t>* logDropped;
    uint32_t logLevels;
    const std::array<std::atomic<int32_t>, CVST3Loader::kMidiChannels>* programSteps;
    CVST3Loader* loader;
    EventList* events;
    ParameterChanges* changes;

    void Log(CFakeHostVST3::MidiLogRecord::Kind kind, uint8_t byte = 0, int32_t a = 0, int32_t b = 0,
             double value = 0.0) {
        using R = CFakeHostVST3::MidiLogRecord;
        const int level = kind == R::kChannelEmpty ? kLogError : kind == R::kParamNotDefined ? kLogWarning : kLogDebug;
        // Filtering comes before the push, so disabled levels take no room in the ring.
        if (!(logLevels & (1u << level)))
            return;
        // A full ring loses the record and counts it instead of waiting. The separate load and
        // store are enough only while a single thread writes the counter.
        if (!log->Push({kind, byte, a, b, value}))
            logDropped->store(logDropped->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // A controller, channel pressure or pitch bend: a change of the mapped
    // parameter in this slice, and the value for the edit controller.
    void Mapped(int32 channel, int32 controller, double value, int32 offset, uint32_t timestamp, bool isController) {
        using R = CFakeHostVST3::MidiLogRecord;
        // Only real controllers report a missing map; channel pressure and pitch bend are dropped
        // silently, as isController is false for them.
        if (!loader->HasMidiMap()) {
            if (isController)
                Log(R::kChannelEmpty);
            return;
        }
        // The controller number arrives unmasked. VST3 uses 128 for channel pressure and 129 for
        // pitch bend, so a faulty data byte of 0x81 would otherwise be taken for a pitch bend
        // mapping.
        if (controller > 127 && isController)
            return;
        const int32 parameter = loader->GetMidiMappedParameter(channel, controller);
        if (parameter < 0) {
            if (isController)
                Log(R::kParamNotDefined);
            return;
        }
        int32 queueIndex = 0;
        // The point goes to the processor at its offset within the slice, not within the whole
        // cycle. The log record keeps the packet's original timestamp instead.
        if (IParamValueQueue* queue = changes->addParameterData(ParamID(parameter), queueIndex)) {
            int32 pointIndex = 0;
            queue->addPoint(offset, value, pointIndex);
            if (isController)
                Log(R::kControllerPoint, 0, queueIndex, int32_t(timestamp), value);
        }
        // Setting the controller needs its mutex, so the value is queued and TimerWakeup applies
        // it later.
        controllers->Push({parameter, value});
    }

    void Packet(const AAX_CMidiPacket& packet, int32 offset) {
        using R = CFakeHostVST3::MidiLogRecord;
        const uint8_t status = packet.mData[0];
        const int16 channel = int16(status & 0x0f);
        // Data bytes are 7-bit; a set high bit is a fault of the sender.
        const uint8_t data1 = packet.mData[1] & 0x7f;
        const uint8_t data2 = packet.mData[2] & 0x7f;
        Event event;
        event.busIndex = 0;
        event.sampleOffset = offset;
        event.ppqPosition = 0.0;
        // Marks packets that AAX flags as immediate as live input, so the plug-in can tell them
        // from scheduled ones.
        event.flags = packet.mIsImmediate ? uint16(Event::kIsLive) : uint16(0);
        switch (status & 0xf0) {
        case 0x80:
            Log(R::kNoteOff, data1);
            if (events) {
                event.type = Event::kNoteOffEvent;
                // Field order is channel, pitch, velocity, note id, tuning. The id of -1 says no
                // note id is given, so the plug-in matches the note by channel and pitch.
                event.noteOff = {channel, int16(data1), float(data2) * kInv127, -1, 0.0f};
                events->addEvent(event);
            }
            break;
        case 0x90:
            Log(R::kNoteOn, data1);
            if (events) {
                event.type = Event::kNoteOnEvent;
                // The order differs from noteOff: tuning comes before velocity, then length and
                // note id. Swapping the two floats would compile and give silent, detuned notes.
                event.noteOn = {channel, int16(data1), 0.0f, float(data2) * kInv127, 0, -1};
                events->addEvent(event);
            }
            break;
        case 0xa0:
            Log(R::kPolyPressure);
            if (events) {
                event.type = Event::kPolyPressureEvent;
                event.polyPressure = {channel, int16(data1), float(data2) * kInv127, -1};
                events->addEvent(event);
            }
            break;
        case 0xb0:
            // Passes the raw second byte, not data1, so that Mapped can reject a controller number
            // with its high bit set.
            Mapped(channel, packet.mData[1], double(data2) * kInv127AsDouble, offset, packet.mTimestamp, true);
            break;
        case 0xc0: {
            Log(R::kProgramChange);
            const int32 parameter = loader->GetProgramChangeParameter(channel);
            const int32_t steps = (*programSteps)[size_t(channel)].load(std::memory_order_relaxed);
            // Keeps the division below valid: steps under 1 would divide by zero or mean nothing,
            // and a program above steps would exceed 1.0. With 127 steps program 64 gives about
            // 0.504; with 15 steps program 20 is ignored.
            if (parameter == -1 || steps < 1 || data1 > steps)
                break;
            int32 queueIndex = 0;
            if (IParamValueQueue* queue = changes->addParameterData(ParamID(parameter), queueIndex)) {
                int32 pointIndex = 0;
                queue->addPoint(offset, double(data1) / double(steps), pointIndex);
            }
            break;
        }
        case 0xd0:
            Log(R::kAfterTouch);
            Mapped(channel, kAfterTouch, double(data1) * kInv127AsDouble, offset, packet.mTimestamp, false);
            break;
        case 0xe0:
            Log(R::kPitchBend);
            // The second data byte is the high part. The centre position, 64 and 0, gives 8192 /
            // 16383, about 0.50003.
            Mapped(channel, kPitchBend, double(data2 * 128 + data1) * kInv16383, offset, packet.mTimestamp, false);
            break;
        default:  // system messages
            break;
        }
    }
};

// Reads the host transport once per cycle and then writes a ProcessContext for each slice, so
// tempo, meter and play state stay the same across a cycle while the position moves on.
struct Transport {
    bool valid = false;
    bool playing = false;
    double tempo = 0.0;
    int32_t numerator = 0;
    int32_t denominator = 0;
    int64_t location = 0;
    int64_t stoppedTicks = 0;
    AAX_ITransport* transport = nullptr;

    void Read(AAXWrapper_AlgorithmContext& context) {
        transport = context.mTransportNode ? context.mTransportNode->GetTransport() : nullptr;
        if (!transport)
            return;
        valid = true;
        transport->GetCurrentTempo(&tempo);
        transport->GetCurrentMeter(&numerator, &denominator);
        transport->IsTransportPlaying(&playing);
        transport->GetCurrentNativeSampleLocation(&location);
        // Needed only when stopped. During playback Write asks for the tick position of each slice
        // itself.
        if (!playing)
            transport->GetCurrentTickPosition(&stoppedTicks);
    }

    void Write(ProcessContext& pc, double sampleRate, int32 sliceStart) const {
        pc = ProcessContext{};
        pc.state = ProcessContext::kProjectTimeMusicValid | ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
        pc.sampleRate = sampleRate;
        if (!valid)
            return;
        pc.tempo = tempo;
        pc.timeSigNumerator = numerator;
        pc.timeSigDenominator = denominator;
        // location is where the cycle begins, so the slice's start is added; without it every
        // slice would claim the same position.
        pc.projectTimeSamples = location + sliceStart;
        int64_t ticks = stoppedTicks;
        if (playing) {
            pc.state |= ProcessContext::kPlaying;
            // Asks the host to convert the slice's own sample position, which leaves tempo changes
            // within the cycle to the host rather than to arithmetic from one tempo.
            transport->GetCustomTickPosition(&ticks, location + sliceStart);
        }
        pc.projectTimeMusic = double(ticks) * kTicksToQuarters;
    }
};

}  // namespace

// Runs one AAX cycle: it cuts the buffers into slices of at most kMaxSlice frames and, for each
// one, writes the transport, converts the packets that fall in it and processes. A cycle of two
// full slices plus 10 frames makes three calls, the last with length 10.
void CHandleMidi::PushInputMidiEvents(CFakeHostVST3& host, AAXWrapper_AlgorithmContext* context) {
    CVST3Loader* loader = host.mVst3Loader.get();
    if (!loader || !context)
        return;
    const int32 mode = loader->GetChannelMode();
    // Only mode 1 has two inputs and only mode 0 has a single output. A missing pointer array
    // counts as no channels, which later passes null to the loader.
    const int32 inputCount = context->mInputPP ? (mode == 1 ? 2 : 1) : 0;
    const int32 outputCount = context->mOutputPP ? (mode == 0 ? 1 : 2) : 0;
    const int32 total = context->mNumSamples ? std::max(*context->mNumSamples, 0) : 0;

    // Lives until the method returns, so the whole cycle counts as one block. SetState's
    // SuspendScope relies on this to keep a state change out of the middle of the slices.
    CVST3Loader::AudioBlock block(*loader);
    if (!loader->GetAudioProcessor()) {
        // A plug-in that never came up: silence.
        for (int32 c = 0; c < outputCount; ++c)
            if (float* out = context->mOutputPP[c])
                std::memset(out, 0, sizeof(float) * size_t(total));
        return;
    }
    // Such a cycle goes through in one call with the unsliced buffers, and its MIDI and transport
    // are not read.
    if (!block.Active() || total == 0) {
        // Suspended for a rewrite of the set-up: the context silences the cycle.
        loader->MapAudioBuffers(context->mInputPP, context->mOutputPP);
        loader->ProcessBlock(total);
        return;
    }

    SliceState state{&host.mControllerQueue,    &host.mMidiLog,
                     &host.mMidiLogDropped,     host.mMidiLogLevels.load(std::memory_order_relaxed),
                     &host.mProgramChangeSteps, loader,
                     loader->GetInputEvents(),  &loader->GetInputChanges()};
    Transport transport;
    transport.Read(*context);
    // Any absent context field falls back to a neutral value, here 0.0, and a missing MIDI node or
    // buffer gives 0 packets.
    const double sampleRate = context->mSampleRate ? double(*context->mSampleRate) : 0.0;
    const AAX_CMidiStream* stream = context->mMIDINodeIn ? context->mMIDINodeIn->GetNodeBuffer() : nullptr;
    const uint32_t packets = stream && stream->mBuffer ? stream->mBufferSize : 0;

    float* inputs[2] = {};
    float* outputs[2] = {};
    for (int32 start = 0; start < total; start += kMaxSlice) {
        const int32 length = std::min(kMaxSlice, total - start);
        const bool last = start + length == total;
        if (ProcessContext* pc = loader->GetProcessContext())
            transport.Write(*pc, sampleRate, start);

        // Every packet goes with the slice its timestamp falls in; a
        // timestamp beyond the cycle with the last slice, at its last frame.
        for (uint32_t i = 0; i < packets; ++i) {
            const AAX_CMidiPacket& packet = stream->mBuffer[i];
            const int64_t timestamp = int64_t(packet.mTimestamp);
            // Compared as signed 64-bit numbers, so the unsigned timestamp mixes correctly with
            // start. The packet list is scanned again for every slice, and each packet passes this
            // test in exactly one of them.
            if (timestamp < start || (timestamp >= start + length && !last))
                continue;
            // Turns the cycle position into a slice offset. For a last slice that starts at 512
            // with 88 frames, timestamp 520 gives 8, and 900 is held at 87.
            state.Packet(packet, int32(std::min<int64_t>(timestamp - start, length - 1)));
        }

        // A null channel stays null; adding start to it would make it look like a usable buffer.
        for (int32 c = 0; c < inputCount; ++c)
            inputs[c] = context->mInputPP[c] ? context->mInputPP[c] + start : nullptr;
        for (int32 c = 0; c < outputCount; ++c)
            outputs[c] = context->mOutputPP[c] ? context->mOutputPP[c] + start : nullptr;
        loader->MapAudioBuffers(inputCount ? inputs : nullptr, outputCount ? outputs : nullptr);
        loader->ProcessBlock(length);
    }
}

// --- State ------------------------------------------------------------------

std::vector<char> CFakeHostVST3::SerialiseControllerState(IEditController& controller) {
    // The stream is reference counted and starts with the one reference held here, so it is given
    // back with release, not delete. The result is the length prefix followed by the payload.
    auto* stream = new MemoryStream();
    {
        std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
        controller.getState(stream);  // a failure leaves what the stream received
    }
    // Capped so that the length plus kStateChunkOverhead still fits the int that GetState reports.
    const int64 size = std::min<int64>(stream->getSize(), int64(INT32_MAX - kStateChunkOverhead));
    const uint32_t length = uint32_t(size);
    std::vector<char> bytes(size_t(kStateLengthSize) + size_t(length));
    std::memcpy(bytes.data(), &length, kStateLengthSize);
    if (length > 0)
        std::memcpy(bytes.data() + kStateLengthSize, stream->getData(), length);
    stream->release();
    return bytes;
}

// Serves the host's two-step save: a call without a buffer serialises and reports the size, and
// the next one with a buffer copies that same snapshot. Serialising twice could give a size that
// no longer fits the data.
void CFakeHostVST3::GetState(int* outSize, void* outpData) {
    if (!outSize)
        return;
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    if (!controller) {
        *outSize = kStateChunkOverhead;
        CLog::Log(kFakeHost, kLogDebug, "GetState ", "\n[LOG] ## controller_size = ", 0);
        return;
    }
    CLog::Log(kFakeHost, kLogDebug, "GetState ", "\n[LOG] ## outpData = ", outpData);
    // Taken before the controller mutex, which SerialiseControllerState locks inside. Code that
    // takes the two in the opposite order could deadlock.
    std::lock_guard<std::mutex> lock(mSavedStateLock);
    if (!outpData) {
        mSavedState = SerialiseControllerState(*controller);
        mHasSavedState = true;
    } else if (!mHasSavedState) {
        // Covers a host that asks for the data without asking for the size first.
        mSavedState = SerialiseControllerState(*controller);
    }
    const int length = int(mSavedState.size()) - kStateLengthSize;
    const int chunkSize = length + kStateChunkOverhead;
    if (outpData) {
        // Served once: the next save serialises afresh.
        mHasSavedState = false;
        const int room = *outSize;
        if (room < chunkSize) {
            CLog::Log(kFakeHost, kLogError, "GetState: the chunk holds ", room, " bytes, the state needs ", chunkSize,
                      " - nothing written");
            *outSize = 0;
            mSavedState.clear();
            return;
        }
        // Copies the prefix and payload only, while the reported size also counts the header. A
        // 100-byte state copies 104 bytes and reports 160.
        std::memcpy(outpData, mSavedState.data(), mSavedState.size());
        mSavedState.clear();
    }
    *outSize = chunkSize;
    CLog::Log(kFakeHost, kLogDebug, "GetState ", "\n[LOG] ## controller_size = ", length);
}

bool CFakeHostVST3::SetState(int inSize, void* inpData) {
    CLog::Log(kFakeHost, kLogDebug, "SetState ", "\n[LOG] ## inSize = ", inSize, "\n[LOG] ## inpData = ", inpData);
    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    // With no controller there is nothing to restore, and that counts as success.
    if (!controller)
        return true;
    // The length prefix must fit the chunk the host handed over.
    uint32_t length = 0;
    if (!inpData || inSize < kStateChunkOverhead) {
        CLog::Log(kFakeHost, kLogError, "SetState: chunk of ", inSize, " bytes refused (no length prefix)");
        return false;
    }
    std::memcpy(&length, inpData, kStateLengthSize);
    // The check above keeps the subtraction from going negative, so the unsigned comparison holds.
    // A chunk of 160 bytes accepts a length of up to 100.
    if (length > uint32_t(inSize - kStateChunkOverhead)) {
        CLog::Log(kFakeHost, kLogError, "SetState: length ", length, " exceeds the chunk of ", inSize,
                  " bytes - refused");
        return false;
    }
    auto* stream = new MemoryStream(static_cast<const char*>(inpData) + kStateLengthSize, int64(length));
    {
        std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
        // A block already in flight finishes first; the state is never applied
        // half-way through one.
        CVST3Loader::SuspendScope suspended(*mVst3Loader);
        // Changes queued before the load belong to the old state; left in place, they would
        // overwrite restored values in the next block.
        mVst3Loader->ClearPendingChanges();
        controller->setState(stream);
    }
    stream->release();
    CLog::Log(kFakeHost, kLogDebug, "SetState ", "\n[LOG] ## controller_size = ", length);
    return true;
}

// --- Editor -----------------------------------------------------------------

void CFakeHostVST3::CreateGUI(AAX_IViewContainer* container) {
    // Kept for HandleParameterMouseEvent, which does nothing while this is null.
    mViewContainer = container;
    const int32_t type = container ? container->GetType() : 0;
    FIDString platformType = nullptr;
    switch (type) {
    case 1: platformType = kPlatformTypeNSView; break;
    case 2:
        platformType = kPlatformTypeHIView;
        FAKEHOST_TRACE(kFakeHost, kLogError, "CreateGUI", "HIView");
        break;
    case 3: platformType = kPlatformTypeHWND; break;
    default: break;
    }
    if (platformType)
        CLog::Log("gui", kLogDebug, FileName(__FILE__), ":", __LINE__, " platform type ", platformType);
    else if (type != 0)
        FAKEHOST_TRACE(kFakeHost, kLogError, "CreateGUI", "container type ", type);
    else
        CLog::Log("gui", kLogError, FileName(__FILE__), ":", __LINE__, " container type 0");

    IEditController* controller = mVst3Loader ? mVst3Loader->GetEditController() : nullptr;
    // An existing view is reused; a new one is created only after DeleteGUI has cleared the old
    // one.
    if (!mView && controller) {
        std::lock_guard<std::recursive_mutex> lock(mVst3Loader->ControllerMutex());
        mView = controller->createView(ViewType::kEditor);
    }
    void* parent = container ? container->GetPtr() : nullptr;
    if (!mView || !parent) {
        CLog::Log("gui", kLogError, "Standard View not created by Controller");
        return;
    }
    mView->attached(parent, platformType);
    // A repeated call replaces the frame, so the reference held on the previous one is given back
    // first.
    if (mFrame)
        mFrame->release();
    mFrame = new CPlugFrame(container);
    mView->setFrame(mFrame);
    if (Quillon::AAXHostNotifier* notifier = Quillon::FindAAXHostNotifier(mView)) {
        notifier->mAAXHost = this;
        // The query took a reference on the view; the view we hold keeps the
        // notifier alive, so it is given back at once.
        mView->release();
    }
}

void CFakeHostVST3::DeleteGUI() {
    if (mView) {
        // The view lets go of the frame and its parent window before its reference is dropped,
        // since releasing it may destroy it.
        mView->setFrame(nullptr);
        mView->removed();
        const uint32 ret = mView->release();
        mView = nullptr;
        if (mFrame)
            mFrame->release();
        mFrame = nullptr;
        mViewContainer = nullptr;
        // This class should hold the last reference, so any other count is reported. The members
        // are cleared beforehand, so an exception from the check leaves no stale pointers and a
        // second call is harmless.
        QUILLON_ASSERT(kFakeHost, ret == 0);
    }
    // Also reached when no view was ever made, where the container pointer from CreateGUI still
    // has to be dropped.
    mFrame = nullptr;
    mView = nullptr;
    mViewContainer = nullptr;
}

// Leaves the outputs untouched without a view, so callers should set them beforehand. Sizes are
// differences of the sides: left 10 and right 410 give a width of 400.
void CFakeHostVST3::GetViewSize(float* width, float* height) {
    if (!mView)
        return;
    ViewRect rect;  // all four sides 0
    mView->getSize(&rect);
    if (width)
        *width = float(rect.right - rect.left);
    if (height)
        *height = float(rect.bottom - rect.top);
}
