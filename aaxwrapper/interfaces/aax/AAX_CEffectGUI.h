#pragma once
#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

// Base of an effect's view: keeps the effect's parameters object and the view
// container. Setting a container calls CreateViewContainer, clearing it calls
// DeleteViewContainer.
class AAX_CEffectGUI : public AAX_IEffectGUI {
public:
    AAX_CEffectGUI() = default;
    ~AAX_CEffectGUI() override = default;

    AAX_Result Initialize(AAX_IEffectParameters* iEffectParameters) override;
    AAX_Result Uninitialize() override;
    AAX_Result SetViewContainer(AAX_IViewContainer* iViewContainer) override;
    AAX_Result GetViewSize(AAX_Point* oViewSize) const override;
    AAX_Result TimerWakeup() override { return AAX_SUCCESS; }
    AAX_Result ParameterUpdated(AAX_CParamID) override { return AAX_SUCCESS; }

    AAX_IEffectParameters* GetEffectParameters() const { return mEffectParameters; }
    AAX_IViewContainer* GetViewContainer() const { return mViewContainer; }

protected:
    virtual void CreateViewContents() {}
    virtual void CreateViewContainer() {}
    virtual void DeleteViewContainer() {}

private:
    AAX_IEffectParameters* mEffectParameters = nullptr;
    AAX_IViewContainer* mViewContainer = nullptr;
};
