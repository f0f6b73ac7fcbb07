#pragma once
// Interfaces between an AAX host and a bundle. The host implements the
// description side (collection, descriptors, property map), the host services,
// the controller, the MIDI nodes, the transport and the view container; the
// bundle implements the effect parameters and the effect GUI it creates through
// its registered procedures. Objects handed out by the host stay the host's.
#include "aaxwrapper/interfaces/aax/AAX.h"

class AAX_IPropertyMap {
public:
    virtual ~AAX_IPropertyMap() = default;
    virtual AAX_Result AddProperty(AAX_EProperty inProperty, AAX_CPropertyValue inValue) = 0;
    // Whether the property is set, and its value.
    virtual bool GetProperty(AAX_EProperty inProperty, AAX_CPropertyValue* outValue) const = 0;
};

class AAX_IComponentDescriptor {
public:
    virtual ~AAX_IComponentDescriptor() = default;
    virtual AAX_Result AddAudioIn(AAX_CFieldIndex inFieldIndex) = 0;
    virtual AAX_Result AddAudioOut(AAX_CFieldIndex inFieldIndex) = 0;
    virtual AAX_Result AddAudioBufferLength(AAX_CFieldIndex inFieldIndex) = 0;
    virtual AAX_Result AddSampleRate(AAX_CFieldIndex inFieldIndex) = 0;
    virtual AAX_Result AddPrivateData(AAX_CFieldIndex inFieldIndex, int32_t inDataSize, int32_t inOptions) = 0;
    virtual AAX_Result AddDataInPort(AAX_CFieldIndex inFieldIndex, uint32_t inPacketSize,
                                     AAX_EDataInPortType inPortType) = 0;
    virtual AAX_Result AddMIDINode(AAX_CFieldIndex inFieldIndex, AAX_EMIDINodeType inNodeType, const char* inNodeName,
                                   uint32_t inChannelMask) = 0;
    // A new property map owned by the host, or null.
    virtual AAX_IPropertyMap* NewPropertyMap() = 0;
    virtual AAX_Result AddProcessProc_Native(AAX_CProcessProc inProcessProc, AAX_IPropertyMap* inProperties,
                                             AAX_CInstanceInitProc inInstanceInitProc,
                                             AAX_CBackgroundProc inBackgroundProc) = 0;
};

class AAX_IEffectDescriptor {
public:
    virtual ~AAX_IEffectDescriptor() = default;
    // A new component descriptor owned by the host, or null.
    virtual AAX_IComponentDescriptor* NewComponentDescriptor() = 0;
    virtual AAX_Result AddComponent(AAX_IComponentDescriptor* inComponentDescriptor) = 0;
    virtual AAX_Result AddName(const char* inPlugInName) = 0;
    virtual AAX_Result AddCategory(uint32_t inCategory) = 0;
    virtual AAX_Result AddProcPtr(void* inProcPtr, AAX_EProcPtrID inProcID) = 0;
};

// Services a host offers every bundle; Assert reports a failed check of the
// bundle (source file, line, condition text, a kind word) and never stops it.
class AAX_IHostServices {
public:
    virtual ~AAX_IHostServices() = default;
    virtual AAX_Result Assert(const char* inFile, int32_t inLine, const char* inNote, int32_t inFlags) = 0;
};

class AAX_ICollection {
public:
    virtual ~AAX_ICollection() = default;
    // A new effect descriptor owned by the host, or null.
    virtual AAX_IEffectDescriptor* NewDescriptor() = 0;
    virtual AAX_Result AddEffect(const char* inEffectID, AAX_IEffectDescriptor* inEffectDescriptor) = 0;
    virtual AAX_Result SetManufacturerName(const char* inPackageName) = 0;
    virtual AAX_Result AddPackageName(const char* inPackageName) = 0;
    virtual AAX_Result SetPackageVersion(uint32_t inVersion) = 0;
    // The host's services, or null.
    virtual AAX_IHostServices* GetHostServices() = 0;
};

// The host side of one effect instance.
class AAX_IController {
public:
    virtual ~AAX_IController() = default;
    virtual AAX_Result GetSampleRate(float* outSampleRate) const = 0;
    virtual AAX_Result GetInputStemFormat(AAX_EStemFormat* outStemFormat) const = 0;
    virtual AAX_Result GetOutputStemFormat(AAX_EStemFormat* outStemFormat) const = 0;
    virtual AAX_Result GetSignalLatency(int32_t* outSamples) const = 0;
    virtual AAX_Result SetSignalLatency(int32_t inNumSamples) = 0;
    // Hands the algorithm a packet for a context field (a data-in port).
    virtual AAX_Result PostPacket(AAX_CFieldIndex inFieldIndex, const void* inPayload, uint32_t inPayloadSize) = 0;
    // Reports a parameter value set by the plug-in itself.
    virtual AAX_Result ParameterUpdated(AAX_CParamID inParameterID, double inNormalizedValue) = 0;
    virtual AAX_Result TouchParameter(AAX_CParamID inParameterID) = 0;
    virtual AAX_Result ReleaseParameter(AAX_CParamID inParameterID) = 0;
};

// Host transport, read on the audio thread.
class AAX_ITransport {
public:
    virtual ~AAX_ITransport() = default;
    virtual AAX_Result GetCurrentTempo(double* outTempo) const = 0;
    virtual AAX_Result GetCurrentMeter(int32_t* outNumerator, int32_t* outDenominator) const = 0;
    virtual AAX_Result IsTransportPlaying(bool* outIsPlaying) const = 0;
    virtual AAX_Result GetCurrentTickPosition(int64_t* outTickPosition) const = 0;
    virtual AAX_Result GetCurrentNativeSampleLocation(int64_t* outSampleLocation) const = 0;
    virtual AAX_Result GetCustomTickPosition(int64_t* outTickPosition, int64_t inSampleLocation) const = 0;
};

// A MIDI node of a context field: its packets of the cycle, a way to post
// output packets, and (for the transport node) the transport.
class AAX_IMIDINode {
public:
    virtual ~AAX_IMIDINode() = default;
    virtual AAX_CMidiStream* GetNodeBuffer() = 0;
    virtual AAX_Result PostMIDIPacket(AAX_CMidiPacket* inPacket) = 0;
    virtual AAX_ITransport* GetTransport() = 0;
};

// Where the host shows an effect's view.
class AAX_IViewContainer {
public:
    virtual ~AAX_IViewContainer() = default;
    virtual int32_t GetType() = 0;
    virtual void* GetPtr() = 0;
    virtual AAX_Result GetModifiers(uint32_t* outModifiers) = 0;
    virtual AAX_Result SetViewSize(AAX_Point& inSize) = 0;
    virtual AAX_Result HandleParameterMouseDown(AAX_CParamID inParamID, uint32_t inModifiers) = 0;
    virtual AAX_Result HandleParameterMouseDrag(AAX_CParamID inParamID, uint32_t inModifiers) = 0;
    virtual AAX_Result HandleParameterMouseUp(AAX_CParamID inParamID, uint32_t inModifiers) = 0;
};

// An effect instance's parameters and state, created by procedure 0 and
// destroyed by the host through the virtual destructor.
class AAX_IEffectParameters {
public:
    virtual ~AAX_IEffectParameters() = default;
    virtual AAX_Result Initialize(AAX_IController* iController) = 0;
    virtual AAX_Result Uninitialize() = 0;
    virtual AAX_Result NotificationReceived(AAX_CTypeID inNotificationType, const void* inNotificationData,
                                            uint32_t inNotificationDataSize) = 0;
    virtual AAX_Result ResetFieldData(AAX_CFieldIndex inFieldIndex, void* oData, uint32_t inDataSize) const = 0;

    virtual AAX_Result GetNumberOfParameters(int32_t* oNumControls) const = 0;
    // Identifier of the parameter at an index, copied with its terminator into
    // oParamID (room for inMaxLength bytes).
    virtual AAX_Result GetParameterIDFromIndex(int32_t inControlIndex, char* oParamID, int32_t inMaxLength) const = 0;
    virtual AAX_Result GetParameterName(AAX_CParamID inParamID, char* oName, int32_t inMaxLength) const = 0;
    virtual AAX_Result GetParameterNormalizedValue(AAX_CParamID inParamID, double* oValuePtr) const = 0;
    virtual AAX_Result SetParameterNormalizedValue(AAX_CParamID inParamID, double inValue) = 0;
    virtual AAX_Result UpdateParameterNormalizedValue(AAX_CParamID inParamID, double inValue,
                                                      AAX_EUpdateSource inSource) = 0;
    // Posts the packets of parameters changed since the last call.
    virtual AAX_Result GenerateCoefficients() = 0;

    virtual AAX_Result GetNumberOfChunks(int32_t* oNumChunks) const = 0;
    virtual AAX_Result GetChunkIDFromIndex(int32_t inIndex, AAX_CTypeID* oChunkID) const = 0;
    virtual AAX_Result GetChunkSize(AAX_CTypeID inChunkID, uint32_t* oSize) const = 0;
    virtual AAX_Result GetChunk(AAX_CTypeID inChunkID, AAX_SPlugInChunk* oChunk) const = 0;
    virtual AAX_Result SetChunk(AAX_CTypeID inChunkID, const AAX_SPlugInChunk* iChunk) = 0;
};

// An effect instance's view, created by procedure 1.
class AAX_IEffectGUI {
public:
    virtual ~AAX_IEffectGUI() = default;
    virtual AAX_Result Initialize(AAX_IEffectParameters* iEffectParameters) = 0;
    virtual AAX_Result Uninitialize() = 0;
    virtual AAX_Result SetViewContainer(AAX_IViewContainer* iViewContainer) = 0;
    virtual AAX_Result GetViewSize(AAX_Point* oViewSize) const = 0;
    virtual AAX_Result TimerWakeup() = 0;
    virtual AAX_Result ParameterUpdated(AAX_CParamID inParamID) = 0;
};
