#pragma once
// The project's own AAX layer: the types, codes and records an AAX host and a
// plug-in bundle exchange. Written for this system only: it holds what the
// wrapper and the stand-in host use, nothing more. Host and bundle are separate
// images compiled from these headers, so every type that crosses between them
// is a plain record or an interface of pure virtual functions.
#include <cstddef>
#include <cstdint>

using AAX_Result = int32_t;
using AAX_CTypeID = uint32_t;
using AAX_CFieldIndex = int32_t;
using AAX_CPropertyValue = int32_t;
using AAX_CParamID = const char*;
using AAX_CTimestamp = uint32_t;

// Result codes.
enum : AAX_Result {
    AAX_SUCCESS = 0,
    AAX_ERROR_INVALID_PARAMETER_ID = -20001,
    AAX_ERROR_INVALID_STRING_CONVERSION = -20002,
    AAX_ERROR_INVALID_METER_INDEX = -20003,
    AAX_ERROR_NULL_OBJECT = -20004,
    AAX_ERROR_OLDER_VERSION = -20005,
    AAX_ERROR_INVALID_CHUNK_INDEX = -20006,
    AAX_ERROR_INVALID_CHUNK_ID = -20007,
    AAX_ERROR_INCORRECT_CHUNK_SIZE = -20008,
    AAX_ERROR_UNIMPLEMENTED = -20009,
    AAX_ERROR_INVALID_PARAMETER_INDEX = -20010,
    AAX_ERROR_NOT_INITIALIZED = -20011,
    AAX_ERROR_DUPLICATE_EFFECT_ID = -20012,
    AAX_ERROR_DUPLICATE_TYPE_ID = -20013,
    AAX_ERROR_INVALID_FIELD_INDEX = -20014,
};

// A four-character code: the first character in the most significant byte.
constexpr AAX_CTypeID AAX_FourCC(const char (&code)[5]) {
    return (AAX_CTypeID(uint8_t(code[0])) << 24) | (AAX_CTypeID(uint8_t(code[1])) << 16) |
           (AAX_CTypeID(uint8_t(code[2])) << 8) | AAX_CTypeID(uint8_t(code[3]));
}

// Effect categories (a bit set).
enum AAX_EPlugInCategory : uint32_t {
    AAX_ePlugInCategory_None = 0,
    AAX_ePlugInCategory_SWGenerators = 0x800,  // software instrument
};

// Property ids of a component's property map used by this system.
enum AAX_EProperty : int32_t {
    AAX_eProperty_ManufacturerID = 11,
    AAX_eProperty_ProductID = 12,
    AAX_eProperty_PlugInID_Native = 13,
    AAX_eProperty_InputStemFormat = 51,
    AAX_eProperty_OutputStemFormat = 52,
    AAX_eProperty_MaxInstancesPerCall = 58,  // instances the process procedure may get in one call
    AAX_eProperty_CanBypass = 60,
    AAX_eProperty_UsesClientGUI = 116,
    AAX_eProperty_SupportsSaveRestore = 151,
};

// Stem formats: channel count in the low 16 bits, layout index above.
enum AAX_EStemFormat : int32_t {
    AAX_eStemFormat_None = 0,
    AAX_eStemFormat_Mono = 1,
    AAX_eStemFormat_Stereo = 0x10002,
};

// MIDI node types of a context field.
enum AAX_EMIDINodeType : int32_t {
    AAX_eMIDINodeType_LocalInput = 0,
    AAX_eMIDINodeType_LocalOutput = 1,
    AAX_eMIDINodeType_Global = 2,
    AAX_eMIDINodeType_Transport = 3,
};

// Data-in port kinds.
enum AAX_EDataInPortType : int32_t {
    AAX_eDataInPortType_Unbuffered = 0,
    AAX_eDataInPortType_Buffered = 1,
};

// Procedure-pointer ids an effect registers.
enum AAX_EProcPtrID : int32_t {
    kAAX_ProcPtrID_Create_EffectParameters = 0,
    kAAX_ProcPtrID_Create_EffectGUI = 1,
};

// Notifications an effect receives.
enum : AAX_CTypeID {
    AAX_eNotificationEvent_EnteringOfflineMode = AAX_FourCC("AXof"),
    AAX_eNotificationEvent_ExitingOfflineMode = AAX_FourCC("AXox"),
};

// View container kinds; 0 is a generic (platform-less) container.
enum AAX_EViewContainer_Type : int32_t {
    AAX_eViewContainer_Type_NULL = 0,
    AAX_eViewContainer_Type_NSView = 1,
    AAX_eViewContainer_Type_HIView = 2,
    AAX_eViewContainer_Type_HWND = 3,
};

// Where a parameter change comes from.
enum AAX_EUpdateSource : int32_t {
    AAX_eUpdateSource_Unspecified = 0,
    AAX_eUpdateSource_Parameter = 1,
    AAX_eUpdateSource_Chunk = 2,
    AAX_eUpdateSource_Delay = 3,
};

enum AAX_EParameterType : int32_t {
    AAX_eParameterType_Discrete = 0,
    AAX_eParameterType_Continuous = 1,
};

// Private-data options of a context field.
enum AAX_EPrivateDataOptions : int32_t {
    AAX_ePrivateDataOptions_DefaultOptions = 0,
};

// One MIDI message of a cycle: sample offset in the block, byte count, up to
// four bytes (status first), and whether it must be handled at once.
struct AAX_CMidiPacket {
    uint32_t mTimestamp;
    uint32_t mLength;
    unsigned char mData[4];
    bool mIsImmediate;
};

// The packets a MIDI node holds for one cycle.
struct AAX_CMidiStream {
    uint32_t mBufferSize;       // packets in mBuffer
    AAX_CMidiPacket* mBuffer;
};

// A view size: height first, then width.
struct AAX_Point {
    float vert;
    float horz;
};

// A state chunk: a 56-byte header with the total chunk size first, then the
// data from byte 56.
struct AAX_SPlugInChunk {
    int32_t fSize;  // whole chunk in bytes, header included
    int32_t fVersion;
    AAX_CTypeID fManID;
    AAX_CTypeID fProdID;
    AAX_CTypeID fPlugID;
    AAX_CTypeID fChunkID;
    unsigned char fName[32];
    unsigned char fData[1];  // fSize - 56 bytes
};
inline constexpr int32_t kAAX_ChunkHeaderSize = 56;
static_assert(offsetof(AAX_SPlugInChunk, fData) == kAAX_ChunkHeaderSize);

// fSize of a chunk carrying dataSize bytes of data.
constexpr int32_t AAX_ChunkSizeForData(int32_t dataSize) { return kAAX_ChunkHeaderSize + dataSize; }

class AAX_IEffectParameters;
class AAX_IEffectGUI;

// Procedures a bundle registers.
using AAX_CreateEffectParametersProc = AAX_IEffectParameters* (*)();
using AAX_CreateEffectGUIProc = AAX_IEffectGUI* (*)();
// Native process procedure: a half-open range of pointers to algorithm contexts.
using AAX_CProcessProc = void (*)(void* const inInstancesBegin[], const void* inInstancesEnd);
using AAX_CInstanceInitProc = int32_t (*)(const void* inInstanceContextPtr, int32_t inAction);
using AAX_CBackgroundProc = int32_t (*)();

class AAX_ICollection;

// The one function a bundle exports: the host hands it its collection, the
// bundle declares its effects into it (and keeps the collection's host
// services for its failed-check reports while it stays loaded).
inline constexpr const char* kAAX_BundleEntryPointName = "AAX_DescribeBundle";
using AAX_BundleEntryProc = AAX_Result (*)(AAX_ICollection* collection);
