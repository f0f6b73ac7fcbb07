/*
 * Tracks which parameters object and container a view is attached to, and calls the subclass hooks
 * as they change. Both pointers are borrowed and not deleted here.
 */
#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"

AAX_Result AAX_CEffectGUI::Initialize(AAX_IEffectParameters* iEffectParameters) {
    if (!iEffectParameters)
        return AAX_ERROR_NULL_OBJECT;
    mEffectParameters = iEffectParameters;
    CreateViewContents();
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectGUI::Uninitialize() {
    // The container goes first, so DeleteViewContainer still runs with the parameters object set.
    if (mViewContainer)
        SetViewContainer(nullptr);
    mEffectParameters = nullptr;
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectGUI::SetViewContainer(AAX_IViewContainer* iViewContainer) {
    if (iViewContainer == mViewContainer)
        return AAX_SUCCESS;
    // Must precede the assignment, so the hook still sees the old container.
    if (mViewContainer)
        DeleteViewContainer();
    mViewContainer = iViewContainer;
    if (mViewContainer)
        CreateViewContainer();
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectGUI::GetViewSize(AAX_Point* oViewSize) const {
    if (!oViewSize)
        return AAX_ERROR_NULL_OBJECT;
    *oViewSize = {0.0f, 0.0f};
    return AAX_SUCCESS;
}
