#pragma once
// The sound-engine library's boundary: the records and interfaces the plug-in
// shell and the library both compile. Everything here is laid out byte for byte
// (checked by the static_asserts at the end) and every interface only ever grows
// at the end of its virtual table, so a shell built against an older version
// keeps working. This header is self-contained: it includes nothing of the
// library's internals.
//
// Entry point of the library: extern "C" IProcessorFactory* GetProcessorFactory();
#include <cstddef>
#include <cstdint>

namespace Quillon::Processor {

// ---------------------------------------------------------------------------
// Info records: plain data the shell reads. Each version appends fields.

struct Info {
    int32_t numParameters = 0;  // 0 until Init, then the parameter count
    int32_t numOutputs = 0;
    int32_t numInputs = 0;
    int32_t numAuxOutputs = 0;
    int32_t blockSize = 0;  // block size at 44.1 kHz; also the base of the latency
    int32_t interfaceVersion = 0;
};

struct Info_V2 : Info {
    int32_t reservedValue = 0;  // meaning fixed by the shell; reported as 0
};

struct Info_V3 : Info_V2 {
    bool reservedFlag = false;  // meaning fixed by the shell; reported as false
};

struct Info_V4 : Info_V3 {
    int32_t numEventOutputPorts = 0;  // extra MIDI output ports besides the main one
};

// Polymorphic wrapper: a virtual table (destructor only), then an Info_V4.
struct Info_V5 : Info_V4 {
    Info_V5() = default;
    Info_V5(const Info_V5&) = default;
    Info_V5& operator=(const Info_V5&) = default;
    virtual ~Info_V5() = default;
};

struct Info_V6 : Info_V5 {
    float minSampleRate = 0.0f;  // Hz; rates below are clamped up to it
    float maxSampleRate = 0.0f;  // Hz; rates above are clamped down to it
};

// ---------------------------------------------------------------------------
// Records of one process call.

// One MIDI message published by the library.
struct OutputMidiEvent {
    uint8_t data[3];
    uint8_t reserved[5];  // zero
    uint64_t size;        // bytes of `data` in use, always 3
};

// An extra event-output port: where the library published its events this block.
struct EventOutputPort {
    uint32_t count;
    const OutputMidiEvent* events;
};

// Filled by the shell for every process call. Fields the library does not read
// are kept as reserved bytes so that the offsets stay those of the shell.
struct ProcessData {
    uint8_t reserved0[16];
    float** outputs;
    const float** inputs;
    uint32_t numInputs;
    uint32_t numOutputs;
    uint32_t numFrames;
    uint8_t reserved1[84];
    uint32_t numMidiOut;             // written by Process
    const OutputMidiEvent* midiOut;  // written by Process
    float** auxOutputs;
    uint32_t numAuxOutputs;
    uint32_t processMode;  // kProcessModeOffline: rendering without editor feedback
    uint8_t reserved2[4];
    float tempo;     // beats per minute
    bool isPlaying;  // transport running (a 4-byte slot)
    uint8_t reserved3[3];
    float songPosition;  // quarter notes at the block start
    const float** sidechainInputs;
    uint32_t numSidechainInputs;
    EventOutputPort** eventOutputPorts;
    uint32_t numEventOutputPorts;
    int32_t reservedInt;  // passed through to the engine
    float reservedFloat;  // passed through to the engine

    static constexpr uint32_t kProcessModeOffline = 1;
};

// Filled by GetParameterInfo.
struct ParamInfo {
    char name[256];        // zero-terminated
    uint8_t reserved[16];  // never written
    int32_t kind;          // written for byte-valued parameters only: 0
    uint64_t blobSize;     // written for byte-valued parameters only: bytes
};

// Implemented by the shell: receives the library's messages for the user.
class HostCallback {
public:
    virtual void Log(const char* text, int32_t level) = 0;

protected:
    HostCallback() = default;
    HostCallback(const HostCallback&) = default;
    HostCallback& operator=(const HostCallback&) = default;
    ~HostCallback() = default;  // never deleted through this interface
};

// ---------------------------------------------------------------------------
// The processor interface chain. Each version appends operations to the end of
// the virtual table and never changes earlier slots; the slot number of every
// operation is given in its comment. The chain's data members (the three plain
// info records, the host callback and the Info_V6 object) lie right after the
// virtual table pointer.

class IProcessor {
public:
    virtual const Info* GetInfo() const = 0;                                                  // 0
    virtual void* GetOptionalInterface() = 0;                                                 // 1
    virtual bool SetSampleRate(const float& rate) = 0;                                        // 2
    virtual bool Init(HostCallback* host) = 0;                                                // 3
    virtual bool Terminate() = 0;                                                             // 4
    virtual bool Reserved5() = 0;                                                             // 5
    virtual bool Reserved6() = 0;                                                             // 6
    virtual bool GetParameter(uint32_t id, float* value) = 0;                                 // 7
    virtual bool SetParameter(uint32_t id, float value) = 0;                                  // 8
    virtual bool GetParameterBlob(uint32_t id, void* data, uint32_t* size) = 0;               // 9
    virtual bool SetParameterBlob(uint32_t id, const void* data, uint32_t* size) = 0;         // 10
    virtual bool GetParameterInfo(uint32_t id, ParamInfo* info) = 0;                          // 11
    virtual bool GetParameterInfoByIndex(uint32_t index, uint32_t* id, ParamInfo* info) = 0;  // 12
    virtual ~IProcessor() = default;                                                          // 13, 14 (deleting)

    Info info;                     // interfaceVersion 3
    HostCallback* host = nullptr;  // set by Init

protected:
    IProcessor() { info.interfaceVersion = 3; }
    IProcessor(const IProcessor&) = delete;
    IProcessor& operator=(const IProcessor&) = delete;
};

class IProcessor_V2 : public IProcessor {
public:
    virtual int32_t GetVersion() const = 0;          // 15
    virtual uint32_t GetParameterCount() const = 0;  // 16
    virtual int32_t Reserved17() = 0;                // 17

    Info_V2 infoV2;  // interfaceVersion 4

protected:
    IProcessor_V2() { infoV2.interfaceVersion = 4; }
};

class IProcessor_V3 : public IProcessor_V2 {
public:
    virtual bool AddMidiEvent(const uint8_t* msg) = 0;  // 18 (3 bytes)
    virtual bool PostInit() = 0;                        // 19
    virtual bool OnTerminate() = 0;                     // 20
    virtual int32_t Reserved21() = 0;                   // 21

    Info_V3 infoV3;  // interfaceVersion 5

protected:
    IProcessor_V3() { infoV3.interfaceVersion = 5; }
};

class IProcessor_V4 : public IProcessor_V3 {
public:
    virtual bool ClearEvents() = 0;                                  // 22
    virtual bool Reserved23() = 0;                                   // 23
    virtual bool GetOutputPackets(void** data, int32_t* count) = 0;  // 24
    virtual bool GetOutputBlobs(void** data, int32_t* count) = 0;    // 25
    virtual bool GetOutputExtras(void** data, int32_t* count) = 0;   // 26
};

class IProcessor_V5 : public IProcessor_V4 {
public:
    virtual int32_t GetBlockSize(float rate) = 0;  // 27
    virtual int32_t Reserved28() = 0;              // 28
    virtual int32_t Reserved29() = 0;              // 29
    virtual int32_t GetLatency() = 0;              // 30
    virtual int32_t GetExtraLatency() = 0;         // 31
    virtual int32_t Reserved32() = 0;              // 32
    virtual void Reserved33() = 0;                 // 33
    virtual void Reserved34() = 0;                 // 34
};

// Adds the Info_V6 object and supplies the default bodies of every earlier
// operation that has one.
class IProcessor_V6 : public IProcessor_V5 {
public:
    virtual const Info_V6* GetInfoV6() const { return infoV6; }  // 35

    const Info* GetInfo() const override { return infoV6; }
    void* GetOptionalInterface() override { return nullptr; }
    bool Init(HostCallback* callback) override {
        const auto count = static_cast<int32_t>(GetParameterCount());
        infoV6->numParameters = count;
        infoV3.numParameters = count;
        infoV2.numParameters = count;
        host = callback;
        info.numParameters = count;
        return PostInit();
    }
    bool Terminate() override { return OnTerminate(); }
    bool Reserved5() override { return true; }
    bool Reserved6() override { return true; }
    bool GetParameterBlob(uint32_t, void*, uint32_t*) override { return false; }
    bool SetParameterBlob(uint32_t, const void*, uint32_t*) override { return false; }
    bool GetParameterInfoByIndex(uint32_t index, uint32_t* id, ParamInfo* paramInfo) override {
        if (!GetParameterInfo(index, paramInfo))
            return false;
        if (id)
            *id = index;
        return true;
    }
    int32_t GetVersion() const override { return infoV6->interfaceVersion; }
    int32_t Reserved17() override { return 0; }
    bool AddMidiEvent(const uint8_t*) override { return true; }
    bool PostInit() override { return true; }
    bool OnTerminate() override { return true; }
    int32_t Reserved21() override { return 0; }
    bool ClearEvents() override { return true; }
    bool Reserved23() override { return true; }
    bool GetOutputPackets(void** data, int32_t* count) override { return NoOutput(data, count); }
    bool GetOutputBlobs(void** data, int32_t* count) override { return NoOutput(data, count); }
    bool GetOutputExtras(void** data, int32_t* count) override { return NoOutput(data, count); }
    int32_t GetBlockSize(float) override { return info.blockSize; }
    int32_t Reserved28() override { return 0; }
    int32_t Reserved29() override { return 0; }
    int32_t GetLatency() override { return GetInfo()->blockSize + GetExtraLatency(); }
    void Reserved33() override {}
    void Reserved34() override {}

    ~IProcessor_V6() override { delete infoV6; }

    Info_V6* infoV6 = nullptr;  // owned; interfaceVersion 9 in this library

protected:
    // Takes ownership of `v6` and copies its counts into the three plain records
    // (which keep their own interface versions).
    explicit IProcessor_V6(Info_V6* v6) : infoV6(v6) {
        CopyCounts(info);
        CopyCounts(infoV2);
        CopyCounts(infoV3);
        infoV2.reservedValue = v6->reservedValue;
        infoV3.reservedValue = v6->reservedValue;
        infoV3.reservedFlag = v6->reservedFlag;
    }

private:
    void CopyCounts(Info& record) const {
        record.numParameters = infoV6->numParameters;
        record.numOutputs = infoV6->numOutputs;
        record.numInputs = infoV6->numInputs;
        record.numAuxOutputs = infoV6->numAuxOutputs;
        record.blockSize = infoV6->blockSize;
    }
    static bool NoOutput(void** data, int32_t* count) {
        if (data)
            *data = nullptr;
        if (count)
            *count = 0;
        return true;
    }
};

class IProcessor_V7 : public IProcessor_V6 {
public:
    // True while a file load handed to the processor is still open.
    virtual bool IsBusy() = 0;  // 36

protected:
    using IProcessor_V6::IProcessor_V6;
};

class IProcessor_V8 : public IProcessor_V7 {
public:
    // Loading work the shell runs from its idle (non-audio) thread.
    virtual void DoIdleWork() = 0;  // 37

protected:
    using IProcessor_V7::IProcessor_V7;
};

class IProcessor_V9 : public IProcessor_V8 {
public:
    // One block: audio, transport, MIDI output. Always true.
    virtual bool Process(ProcessData* data) = 0;  // 38

protected:
    using IProcessor_V8::IProcessor_V8;
};

// Returned by GetProcessorFactory; the caller owns it and deletes it.
class IProcessorFactory {
public:
    virtual int32_t GetInterfaceVersion() = 0;     // 0
    virtual IProcessor_V9* CreateProcessor() = 0;  // 1 (null on failure)
    virtual ~IProcessorFactory() = default;        // 2, 3 (deleting)

    // Read directly by the shell; zero-terminated.
    char libraryVersion[256] = {};
    char vendorName[256] = {};
    char productTitle[256] = {};

protected:
    IProcessorFactory() = default;
    IProcessorFactory(const IProcessorFactory&) = delete;
    IProcessorFactory& operator=(const IProcessorFactory&) = delete;
};

using GetProcessorFactoryFunction = IProcessorFactory* (*)();
inline constexpr const char* kGetProcessorFactoryName = "GetProcessorFactory";

// ---------------------------------------------------------------------------
// Byte layouts both sides rely on. The chain and the info records use single
// non-virtual inheritance, whose member offsets g++ computes exactly; offsetof on
// such classes is only "conditionally supported", hence the local pragma.

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

static_assert(sizeof(void*) == 8, "the boundary layout is that of a 64-bit target");

static_assert(offsetof(Info, numParameters) == 0);
static_assert(offsetof(Info, numOutputs) == 4);
static_assert(offsetof(Info, numInputs) == 8);
static_assert(offsetof(Info, numAuxOutputs) == 12);
static_assert(offsetof(Info, blockSize) == 16);
static_assert(offsetof(Info, interfaceVersion) == 20);
static_assert(sizeof(Info) == 24);
static_assert(offsetof(Info_V2, reservedValue) == 24);
static_assert(sizeof(Info_V2) == 28);
static_assert(offsetof(Info_V3, reservedFlag) == 28);
static_assert(sizeof(Info_V3) == 32);
static_assert(offsetof(Info_V4, numEventOutputPorts) == 32);
static_assert(sizeof(Info_V4) == 36);
// Info_V5/Info_V6: the virtual table pointer, then the Info_V4 at 8; the two
// rate limits follow it at plain-record offsets 36 and 40.
static_assert(offsetof(Info_V6, numParameters) == 8);
static_assert(offsetof(Info_V6, numEventOutputPorts) == 8 + 32);
static_assert(offsetof(Info_V6, minSampleRate) == 8 + 36);
static_assert(offsetof(Info_V6, maxSampleRate) == 8 + 40);

static_assert(offsetof(OutputMidiEvent, data) == 0);
static_assert(offsetof(OutputMidiEvent, reserved) == 3);
static_assert(offsetof(OutputMidiEvent, size) == 8);
static_assert(sizeof(OutputMidiEvent) == 16);
static_assert(offsetof(EventOutputPort, count) == 0);
static_assert(offsetof(EventOutputPort, events) == 8);

static_assert(offsetof(ProcessData, outputs) == 16);
static_assert(offsetof(ProcessData, inputs) == 24);
static_assert(offsetof(ProcessData, numInputs) == 32);
static_assert(offsetof(ProcessData, numOutputs) == 36);
static_assert(offsetof(ProcessData, numFrames) == 40);
static_assert(offsetof(ProcessData, numMidiOut) == 128);
static_assert(offsetof(ProcessData, midiOut) == 136);
static_assert(offsetof(ProcessData, auxOutputs) == 144);
static_assert(offsetof(ProcessData, numAuxOutputs) == 152);
static_assert(offsetof(ProcessData, processMode) == 156);
static_assert(offsetof(ProcessData, tempo) == 164);
static_assert(offsetof(ProcessData, isPlaying) == 168);
static_assert(offsetof(ProcessData, songPosition) == 172);
static_assert(offsetof(ProcessData, sidechainInputs) == 176);
static_assert(offsetof(ProcessData, numSidechainInputs) == 184);
static_assert(offsetof(ProcessData, eventOutputPorts) == 192);
static_assert(offsetof(ProcessData, numEventOutputPorts) == 200);
static_assert(offsetof(ProcessData, reservedInt) == 204);
static_assert(offsetof(ProcessData, reservedFloat) == 208);

static_assert(offsetof(ParamInfo, name) == 0);
static_assert(offsetof(ParamInfo, kind) == 272);
static_assert(offsetof(ParamInfo, blobSize) == 280);

// The chain's members follow the virtual table pointer in this order.
static_assert(offsetof(IProcessor_V9, info) == 8);
static_assert(offsetof(IProcessor_V9, host) == 32);
static_assert(offsetof(IProcessor_V9, infoV2) == 40);
static_assert(offsetof(IProcessor_V9, infoV3) == 68);
static_assert(offsetof(IProcessor_V9, infoV6) == 104);

static_assert(offsetof(IProcessorFactory, libraryVersion) == 8);
static_assert(offsetof(IProcessorFactory, vendorName) == 8 + 256);
static_assert(offsetof(IProcessorFactory, productTitle) == 8 + 512);

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace Quillon::Processor
