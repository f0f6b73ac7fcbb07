#pragma once
#include <cstdint>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_CPacketDispatcher.h"
#include "aaxwrapper/interfaces/aax/AAX_CParameterManager.h"
#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

// Base of an effect's parameters object: the parameter manager, the packet
// dispatcher, the host's controller and one state chunk, 'elck', holding the
// values of every parameter.
//
// 'elck' data, little-endian: a 32-bit parameter count, then per parameter a
// 32-bit identifier length, the identifier's bytes and the normalised value as
// a 64-bit float. A chunk whose data is shorter than its entries say, or whose
// fSize is shorter than a header, is refused whole; identifiers this instance
// does not know are skipped.
class AAX_CEffectParameters : public AAX_IEffectParameters {
public:
    static constexpr AAX_CTypeID kControlsChunkID = AAX_FourCC("elck");

    AAX_CEffectParameters() = default;
    ~AAX_CEffectParameters() override = default;

    // Keeps the controller, connects the dispatcher and runs EffectInit.
    AAX_Result Initialize(AAX_IController* iController) override;
    AAX_Result Uninitialize() override;
    AAX_Result NotificationReceived(AAX_CTypeID inNotificationType, const void* inNotificationData,
                                    uint32_t inNotificationDataSize) override;
    // Zeroes the field's block.
    AAX_Result ResetFieldData(AAX_CFieldIndex inFieldIndex, void* oData, uint32_t inDataSize) const override;

    AAX_Result GetNumberOfParameters(int32_t* oNumControls) const override;
    AAX_Result GetParameterIDFromIndex(int32_t inControlIndex, char* oParamID, int32_t inMaxLength) const override;
    AAX_Result GetParameterName(AAX_CParamID inParamID, char* oName, int32_t inMaxLength) const override;
    AAX_Result GetParameterNormalizedValue(AAX_CParamID inParamID, double* oValuePtr) const override;
    // Sets a parameter from the plug-in side and reports the value to the host.
    AAX_Result SetParameterNormalizedValue(AAX_CParamID inParamID, double inValue) override;
    // The host's report of a change: stores the value and marks its packet dirty.
    AAX_Result UpdateParameterNormalizedValue(AAX_CParamID inParamID, double inValue,
                                              AAX_EUpdateSource inSource) override;
    AAX_Result GenerateCoefficients() override;

    AAX_Result GetNumberOfChunks(int32_t* oNumChunks) const override;
    AAX_Result GetChunkIDFromIndex(int32_t inIndex, AAX_CTypeID* oChunkID) const override;
    AAX_Result GetChunkSize(AAX_CTypeID inChunkID, uint32_t* oSize) const override;
    AAX_Result GetChunk(AAX_CTypeID inChunkID, AAX_SPlugInChunk* oChunk) const override;
    AAX_Result SetChunk(AAX_CTypeID inChunkID, const AAX_SPlugInChunk* iChunk) override;

    AAX_Result TouchParameter(AAX_CParamID inParamID);
    AAX_Result ReleaseParameter(AAX_CParamID inParamID);

    AAX_IController* Controller() const { return mController; }
    // Changes whose stored value differed from the one before.
    int64_t NumPlugInChanges() const { return mNumPlugInChanges; }

protected:
    // Adds the effect's parameters; called by Initialize.
    virtual AAX_Result EffectInit() { return AAX_SUCCESS; }

    AAX_CParameterManager mParameterManager;
    AAX_CPacketDispatcher mPacketDispatcher;
    AAX_IController* mController = nullptr;
    int64_t mNumPlugInChanges = 0;

private:
    AAX_Result StoreValue(AAX_CParamID inParamID, double inValue);
    std::vector<unsigned char> ControlsData() const;
};
