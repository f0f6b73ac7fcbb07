/*
 * Lets a plug-in's editor view resize the AAX view container that shows it, and deletes the frame
 * when its last reference is released.
 */
#include "aaxwrapper/src/vst3/CPlugFrame.h"

#include "log/Log.h"

using namespace Steinberg;

tresult CPlugFrame::queryInterface(const TUID iid, void** obj) {
    if (!obj)
        return kInvalidArgument;
    if (SameID(iid, FUnknown::iid) || SameID(iid, IPlugFrame::iid)) {
        addRef();
        *obj = static_cast<IPlugFrame*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 CPlugFrame::addRef() { return mRefs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 CPlugFrame::release() {
    // Acquire-release order lets the thread that drops the last reference see what the others
    // wrote before it deletes the frame.
    const uint32 left = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

tresult CPlugFrame::resizeView(IPlugView*, ViewRect* newSize) {
    if (!newSize)
        return kInvalidArgument;
    const int32 width = newSize->right - newSize->left;
    const int32 height = newSize->bottom - newSize->top;
    CLog::Log("gui", kLogInfo, "Plugin ask to resize width=", width, " height=", height);
    if (mContainer) {
        // The vertical extent comes first: a view 300 wide and 200 high gives {200, 300}.
        AAX_Point size{float(height), float(width)};
        mContainer->SetViewSize(size);
    }
    return kResultOk;
}
