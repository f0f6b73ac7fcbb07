#include "aaxwrapper/src/AAXWrapper_StandIns.h"

#include <cstring>

#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "log/Log.h"

namespace {
constexpr const char* kMasterBypassID = "MasterBypassID";
}

AAX_IEffectParameters* AAXWrapper_Parameters::Create() {
    CLog::Log("parameters", kLogError, "Create");
    return new AAXWrapper_Parameters();
}

AAXWrapper_Parameters::~AAXWrapper_Parameters() { mFakeHost.reset(); }

AAX_Result AAXWrapper_Parameters::EffectInit() {
    auto bypass = std::make_unique<AAX_CParameter<bool>>(kMasterBypassID, "Master Bypass", false,
                                                         AAX_CBinaryTaperDelegate<bool>(),
                                                         AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true);
    bypass->SetNumberOfSteps(2);
    bypass->SetType(AAX_eParameterType_Discrete);
    mParameterManager.AddParameter(std::move(bypass));
    mPacketDispatcher.RegisterPacket(kMasterBypassID, eAAXWrapperField_MasterBypass);
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::ResetFieldData(AAX_CFieldIndex inFieldIndex, void* oData,
                                                 uint32_t iDataSize) const {
    CLog::Log("parameters", kLogInfo, "ResetFieldData");
    if (inFieldIndex == eAAXWrapperField_PrivateData) {
        AAX_ASSERT(iDataSize == sizeof(AAXWrapper_PrivateData));
        if (oData)
            std::memset(oData, 0, iDataSize);
        if (oData && iDataSize >= sizeof(AAXWrapper_PrivateData))
            static_cast<AAXWrapper_PrivateData*>(oData)->mParameters = const_cast<AAXWrapper_Parameters*>(this);
        return AAX_SUCCESS;
    }
    return AAX_CEffectParameters::ResetFieldData(inFieldIndex, oData, iDataSize);
}

AAX_IEffectGUI* CWrapperGUI::Create() { return new CWrapperGUI(); }

void AAXWrapper_AlgorithmProcessFunction(AAXWrapper_AlgorithmContext* const inInstancesBegin[],
                                         const void* inInstancesEnd) {
    for (AAXWrapper_AlgorithmContext* const* it = inInstancesBegin; it != inInstancesEnd; ++it) {
        const AAXWrapper_AlgorithmContext* context = *it;
        const AAXWrapper_Parameters* parameters = context->mPrivateData ? context->mPrivateData->mParameters : nullptr;
        if (!context->mOutputPP || !context->mOutputPP[0] || !parameters || parameters->IsStateLoading() ||
            !parameters->GetFakeHost())
            continue;
    }
}
