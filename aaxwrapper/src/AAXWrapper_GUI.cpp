#include "aaxwrapper/src/AAXWrapper_GUI.h"

#include <exception>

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

// The adapters report failed checks (a view still referenced, an editor
// without a size) by throwing when logging is on; the check is logged by
// then, and the exception must not reach the host.
void CWrapperGUI::DeleteViewContainer() {
    CLog::Log(kGui, kLogDebug, "DeleteViewContainer");
    try {
        if (mFakeHost)
            mFakeHost->DeleteGUI();
    } catch (const std::exception&) {
    }
}

AAX_Result CWrapperGUI::GetViewSize(AAX_Point* oViewSize) const {
    CLog::Log(kGui, kLogDebug, "GetViewSize");
    try {
        if (mFakeHost && oViewSize)
            mFakeHost->GetViewSize(&oViewSize->horz, &oViewSize->vert);
    } catch (const std::exception&) {
    }
    return AAX_SUCCESS;
}

AAX_Result CWrapperGUI::TimerWakeup() {
    try {
        if (mFakeHost)
            mFakeHost->TimerWakeup();
    } catch (const std::exception&) {
    }
    return AAX_SUCCESS;
}
