#pragma once
// The effect's view: shows the hosted plug-in's own editor in the AAX view
// container, passing the container, the size queries and the GUI timer to the
// instance's adapter. Without hosted plug-in every hook only logs.
// Threads: the host's non-real-time thread.
#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"

class IFakeHost;

class CWrapperGUI : public AAX_CEffectGUI {
public:
    // Procedure 1.
    static AAX_IEffectGUI* Create();
    ~CWrapperGUI() override;

    // Horizontal: the editor's width, vertical: its height.
    AAX_Result GetViewSize(AAX_Point* oViewSize) const override;
    AAX_Result TimerWakeup() override;

    IFakeHost* GetFakeHost() const { return mFakeHost; }

protected:
    CWrapperGUI();
    void CreateViewContents() override;
    void CreateViewContainer() override;
    void DeleteViewContainer() override;

private:
    IFakeHost* mFakeHost = nullptr;  // the parameters object's adapter, not owned
};
