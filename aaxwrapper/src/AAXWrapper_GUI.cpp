#include "aaxwrapper/src/AAXWrapper_GUI.h"

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "log/Log.h"

namespace {
constexpr const char* kGui = "gui";
}

AAX_IEffectGUI* CWrapperGUI::Create() {
    CLog::Log(kGui, kLogDebug, "create gui aax callback");
    return new CWrapperGUI();
}

CWrapperGUI::CWrapperGUI() { CLog::Log(kGui, kLogDebug, "CWrapperGUI::CTOR"); }

CWrapperGUI::~CWrapperGUI() {
    CLog::Log(kGui, kLogDebug, "CWrapperGUI::DTOR");
    mFakeHost = nullptr;
}

void CWrapperGUI::CreateViewContents() { CLog::Log(kGui, kLogDebug, "CreateViewContents"); }

void CWrapperGUI::CreateViewContainer() {
    CLog::Log(kGui, kLogDebug, "CreateViewContainer");
    auto* parameters = dynamic_cast<AAXWrapper_Parameters*>(GetEffectParameters());
    mFakeHost = parameters ? parameters->GetFakeHost() : nullptr;
    if (mFakeHost)
        mFakeHost->CreateGUI(GetViewContainer());
}

void CWrapperGUI::DeleteViewContainer() {
    CLog::Log(kGui, kLogDebug, "DeleteViewContainer");
    if (mFakeHost)
        mFakeHost->DeleteGUI();
}

AAX_Result CWrapperGUI::GetViewSize(AAX_Point* oViewSize) const {
    CLog::Log(kGui, kLogDebug, "GetViewSize");
    if (mFakeHost && oViewSize)
        mFakeHost->GetViewSize(&oViewSize->horz, &oViewSize->vert);
    return AAX_SUCCESS;
}

AAX_Result CWrapperGUI::TimerWakeup() {
    if (mFakeHost)
        mFakeHost->TimerWakeup();
    return AAX_SUCCESS;
}
