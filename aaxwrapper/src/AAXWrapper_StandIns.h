#pragma once
// STAND-INS: the editor view, the process procedure and the host adapters,
// until they are built. The adapter made here loads nothing: it reports no
// vendor, so the parameters object refuses it and the instance runs with the
// master bypass alone; the process procedure leaves every output untouched.
#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"

class CWrapperGUI : public AAX_CEffectGUI {
public:
    // Procedure 1.
    static AAX_IEffectGUI* Create();
};

// Native process procedure: skips every instance without an accepted plug-in.
void AAXWrapper_AlgorithmProcessFunction(AAXWrapper_AlgorithmContext* const inInstancesBegin[],
                                         const void* inInstancesEnd);
