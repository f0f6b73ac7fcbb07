#pragma once
// STAND-INS: the editor view and the VST2 host adapter, until they are built.
// The VST2 adapter made here loads nothing: it reports no vendor, so the
// parameters object refuses it and the instance runs with the master bypass
// alone.
#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"

class CWrapperGUI : public AAX_CEffectGUI {
public:
    // Procedure 1.
    static AAX_IEffectGUI* Create();
};

