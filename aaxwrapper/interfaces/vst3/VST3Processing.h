/*
 * Declares the contract between a host and a plug-in's processing side. The component describes
 * its buses, the audio processor is set up for a sample size and block length, and each process
 * call then receives one ProcessData that ties together audio buffers, parameter changes, events
 * and transport. The structs hold plain pointers and own none of what they point to, so the host
 * must keep all of it alive during the call. Interfaces are reached by iid through queryInterface
 * and are released, not deleted.
 */
#pragma once
// The processing side of a plug-in: buses, the component, the audio
// processor with its process data, parameter changes and events.
#include "aaxwrapper/interfaces/vst3/VST3Factory.h"
#include "aaxwrapper/interfaces/vst3/VST3String.h"

namespace Steinberg {
// Used here only through pointers, so a forward declaration is enough.
class IBStream;

namespace Vst {

using ParamID = uint32;
using ParamValue = double;
using SpeakerArrangement = uint64;
using UnitID = int32;
using ProgramListID = int32;
using CtrlNumber = int16;
using Sample32 = float;
using Sample64 = double;
using TQuarterNotes = double;
using TSamples = int64;

// Marks a queue or table entry that has not been given a parameter yet.
inline constexpr ParamID kNoParamId = 0xffffffff;
inline constexpr UnitID kRootUnitId = 0;
inline constexpr UnitID kNoParentUnitId = -1;
inline constexpr ProgramListID kNoProgramListId = -1;

namespace SpeakerArr {
// A set with one bit per speaker, so the number of set bits is the channel count: one for kMono,
// two for kStereo.
inline constexpr SpeakerArrangement kEmpty = 0;
inline constexpr SpeakerArrangement kMono = 0x80000;  // the centre speaker alone
inline constexpr SpeakerArrangement kStereo = 0x3;    // left and right
}  // namespace SpeakerArr

// The interfaces below take these as plain int32, so the compiler does not notice when media type
// and direction are swapped in a call.
enum MediaTypes : int32 { kAudio = 0, kEvent = 1 };
enum BusDirections : int32 { kInput = 0, kOutput = 1 };
enum BusTypes : int32 { kMain = 0, kAux = 1 };

struct BusInfo {
    enum BusFlags : uint32 { kDefaultActive = 1 << 0 };
    int32 mediaType = kAudio;
    int32 direction = kInput;
    int32 channelCount = 0;
    String128 name = {};
    int32 busType = kMain;
    uint32 flags = 0;
};

struct RoutingInfo {
    int32 mediaType = kAudio;
    int32 busIndex = 0;
    int32 channel = -1;
};

// Not interchangeable with ProcessModes, although both are passed as int32: 1 is kAdvanced here
// and kPrefetch there.
enum IoModes : int32 { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };

// Buses are numbered from 0 separately for each pair of media type and direction, so an index
// means nothing without both. The order of the virtual functions is part of the binary interface
// and must not change.
class IComponent : public IPluginBase {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IComponent...");
    virtual tresult getControllerClassId(TUID classId) = 0;
    virtual tresult setIoMode(int32 mode) = 0;
    virtual int32 getBusCount(int32 type, int32 dir) = 0;
    virtual tresult getBusInfo(int32 type, int32 dir, int32 index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
    virtual tresult activateBus(int32 type, int32 dir, int32 index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;

protected:
    // Protected and not virtual, so nobody can delete a component through this interface; its
    // lifetime runs through release.
    ~IComponent() = default;
};

enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
// Tags, not byte sizes: kSample32 is 0, so a test for non-zero would reject a valid size.
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };

// Agreed before processing starts. The symbolicSampleSize of each ProcessData has to match it, and
// numSamples may not exceed maxSamplesPerBlock.
struct ProcessSetup {
    int32 processMode = kRealtime;
    int32 symbolicSampleSize = kSample32;
    int32 maxSamplesPerBlock = 0;
    double sampleRate = 0.0;
};

struct AudioBusBuffers {
    int32 numChannels = 0;
    uint64 silenceFlags = 0;  // bit i: channel i is silent
    // Nothing in the record tells which member is in use; ProcessData::symbolicSampleSize decides
    // for all buses of the call.
    union {
        Sample32** channelBuffers32;
        Sample64** channelBuffers64;
    };
    AudioBusBuffers() : channelBuffers32(nullptr) {}
};

struct Chord {
    uint8 keyNote = 0;
    uint8 rootNote = 0;
    int16 chordMask = 0;
};

struct FrameRate {
    uint32 framesPerSecond = 0;
    uint32 flags = 0;
};

// Transport of one block; a field counts only when its state flag is set.
struct ProcessContext {
    // The low bits describe the transport itself, while the flags ending in Valid say which fields
    // below may be read. A playing transport with a known tempo has state 2 + 1024 = 1026.
    enum StatesAndFlags : uint32 {
        kPlaying = 1 << 1,
        kCycleActive = 1 << 2,
        kRecording = 1 << 3,
        kSystemTimeValid = 1 << 8,
        kProjectTimeMusicValid = 1 << 9,
        kTempoValid = 1 << 10,
        kBarPositionValid = 1 << 11,
        kCycleValid = 1 << 12,
        kTimeSigValid = 1 << 13,
        kSmpteValid = 1 << 14,
        kClockValid = 1 << 15,
        kContTimeValid = 1 << 17,
        kChordValid = 1 << 18,
    };
    uint32 state = 0;
    double sampleRate = 0.0;
    // Has no flag of its own in StatesAndFlags, unlike projectTimeMusic.
    TSamples projectTimeSamples = 0;
    int64 systemTime = 0;
    TSamples continousTimeSamples = 0;
    TQuarterNotes projectTimeMusic = 0.0;
    TQuarterNotes barPositionMusic = 0.0;
    TQuarterNotes cycleStartMusic = 0.0;
    TQuarterNotes cycleEndMusic = 0.0;
    double tempo = 0.0;
    int32 timeSigNumerator = 0;
    int32 timeSigDenominator = 0;
    Chord chord;
    int32 smpteOffsetSubframes = 0;
    FrameRate frameRate;
    int32 samplesToNextClock = 0;
};

// The points of one parameter in one block, ordered by sample offset.
class IParamValueQueue : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IParamQueue..");
    virtual ParamID getParameterId() = 0;
    virtual int32 getPointCount() = 0;
    virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
    // index receives the point's position.
    virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;

protected:
    ~IParamValueQueue() = default;
};

// One block's changes: one queue per changed parameter.
class IParameterChanges : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IParamChanges");
    virtual int32 getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32 index) = 0;
    // The queue of id (made when missing); index receives its position. Null
    // when no queue can be had.
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;

protected:
    ~IParameterChanges() = default;
};

// The event structs have no default values; what gets zeroed is decided by Event's constructor.
struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};

// The field order differs from NoteOnEvent, with tuning last, so a brace initializer cannot be
// carried over from one to the other.
struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};

struct PolyPressureEvent {
    int16 channel;
    int16 pitch;
    float pressure;
    int32 noteId;
};

struct DataEvent {
    uint32 size;
    uint32 type;
    // Not owned. Copying an Event, as EventList does, copies just this pointer, so the bytes must
    // stay valid until the last reader is done.
    const uint8* bytes;
};

struct LegacyMIDICCOutEvent {
    uint8 controlNumber;
    int8 channel;
    int8 value;
    int8 value2;
};

struct Event {
    enum EventFlags : uint16 { kIsLive = 1 << 0 };
    enum EventTypes : uint16 {
        kNoteOnEvent = 0,
        kNoteOffEvent = 1,
        kDataEvent = 2,
        kPolyPressureEvent = 3,
        // The largest uint16 value, so the type field cannot be made narrower.
        kLegacyMIDICCOutEvent = 65535,
    };
    int32 busIndex = 0;
    int32 sampleOffset = 0;
    TQuarterNotes ppqPosition = 0.0;
    uint16 flags = 0;
    uint16 type = kNoteOnEvent;
    // type says which member is meant. The members share storage, so reading the wrong one gives
    // meaningless values.
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        PolyPressureEvent polyPressure;
        DataEvent data;
        LegacyMIDICCOutEvent midiCCOut;
    };
    // Zeroes noteOn to match the default type. Code that changes type has to fill every field of
    // the matching member itself.
    Event() : noteOn{} {}
};

class IEventList : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IEventList...");
    virtual int32 getEventCount() = 0;
    virtual tresult getEvent(int32 index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;

protected:
    ~IEventList() = default;
};

// Everything one process call sees. Bus arrays follow the component's audio
// buses in order.
struct ProcessData {
    int32 processMode = kRealtime;
    int32 symbolicSampleSize = kSample32;
    int32 numSamples = 0;
    int32 numInputs = 0;
    int32 numOutputs = 0;
    AudioBusBuffers* inputs = nullptr;
    AudioBusBuffers* outputs = nullptr;
    IParameterChanges* inputParameterChanges = nullptr;
    IParameterChanges* outputParameterChanges = nullptr;
    IEventList* inputEvents = nullptr;
    IEventList* outputEvents = nullptr;
    ProcessContext* processContext = nullptr;
};

// Setup calls come before process: setBusArrangements and canProcessSampleSize settle the format,
// setupProcessing fixes it, and process then runs once per block. As with the other interfaces,
// the order of the functions is binary layout.
class IAudioProcessor : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IAudioProc...");
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                       int32 numOuts) = 0;
    virtual tresult getBusArrangement(int32 dir, int32 index, SpeakerArrangement& arr) = 0;
    virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
    virtual uint32 getLatencySamples() = 0;
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32 getTailSamples() = 0;

protected:
    ~IAudioProcessor() = default;
};

}  // namespace Vst
}  // namespace Steinberg
