#pragma once
// The VST3 host context's owner, answered by the AAX instance's parameters
// object: the AAX controller, the parameter operations behind the plug-in
// editor's edits, the edit flag and the refreshes.
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "aaxwrapper/src/vst3/IVST3LoaderOwner.h"

class AAXWrapper_VST3Owner final : public IVST3LoaderOwner {
public:
    explicit AAXWrapper_VST3Owner(AAXWrapper_Parameters& parameters) : mParameters(parameters) {}

    AAX_IController* GetAAXController() override { return mParameters.Controller(); }
    AAX_Result TouchParameter(AAX_CParamID id) override { return mParameters.TouchParameter(id); }
    AAX_Result SetParameterNormalizedValue(AAX_CParamID id, double value) override {
        return mParameters.SetParameterNormalizedValue(id, value);
    }
    AAX_Result ReleaseParameter(AAX_CParamID id) override { return mParameters.ReleaseParameter(id); }
    void SetProcessHostUpdates(bool process) override { mParameters.SetProcessHostUpdates(process); }
    AAX_Result RefreshParameterValues() override { return mParameters.RefreshParameterValues(); }
    AAX_Result RefreshParameterNames() override { return mParameters.RefreshParameterNames(); }

private:
    AAXWrapper_Parameters& mParameters;
};
