#pragma once
// STAND-INS: the editor view, until it is built. The adapter maker chooses the
// VST3 or the VST2 adapter by the plug-in file's extension.
#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/AAXWrapper_Process.h"

class CWrapperGUI : public AAX_CEffectGUI {
public:
    // Procedure 1.
    static AAX_IEffectGUI* Create();
};

