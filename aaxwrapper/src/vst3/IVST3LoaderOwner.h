#pragma once
// What the VST3 host context asks of the AAX instance that owns it: the AAX
// controller, the AAX parameter operations behind the plug-in editor's edits,
// the edit flag that stops host changes from being forwarded, and the
// refreshes after the plug-in restarts with new values or titles. The
// instance's parameters object answers it; the context never owns it.
#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

class IVST3LoaderOwner {
public:
    // Null while the instance has no AAX controller.
    virtual AAX_IController* GetAAXController() = 0;
    virtual AAX_Result TouchParameter(AAX_CParamID id) = 0;
    // Sets the AAX parameter and reports the value to the AAX host.
    virtual AAX_Result SetParameterNormalizedValue(AAX_CParamID id, double value) = 0;
    virtual AAX_Result ReleaseParameter(AAX_CParamID id) = 0;
    // False between the plug-in editor's begin-edit and end-edit.
    virtual void SetProcessHostUpdates(bool process) = 0;
    virtual AAX_Result RefreshParameterValues() = 0;
    virtual AAX_Result RefreshParameterNames() = 0;

protected:
    ~IVST3LoaderOwner() = default;
};
