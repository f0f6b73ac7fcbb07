#pragma once
// STAND-INS: the procedures the effect description registers, until the
// parameters object with its plug-in instance, the process procedure and the
// editor view are built. An instance made here hosts no plug-in: it has only
// the master bypass, keeps its private data pointer in context field 10, and
// the process procedure leaves its outputs untouched.
#include <memory>

#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"
#include "aaxwrapper/interfaces/aax/AAX_CEffectParameters.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/IFakeHost.h"

class AAXWrapper_Parameters : public AAX_CEffectParameters {
public:
    // Procedure 0.
    static AAX_IEffectParameters* Create();

    AAXWrapper_Parameters() = default;
    ~AAXWrapper_Parameters() override;

    AAX_Result EffectInit() override;
    // Zeroes the block; field 10 also receives this object's address.
    AAX_Result ResetFieldData(AAX_CFieldIndex inFieldIndex, void* oData, uint32_t inDataSize) const override;

    IFakeHost* GetFakeHost() const { return mFakeHost.get(); }
    bool IsStateLoading() const { return mStateLoading; }

private:
    std::unique_ptr<IFakeHost> mFakeHost;  // no plug-in is hosted yet
    bool mStateLoading = false;
};

class CWrapperGUI : public AAX_CEffectGUI {
public:
    // Procedure 1.
    static AAX_IEffectGUI* Create();
};

// Native process procedure: skips every instance without an accepted plug-in.
void AAXWrapper_AlgorithmProcessFunction(AAXWrapper_AlgorithmContext* const inInstancesBegin[],
                                         const void* inInstancesEnd);
