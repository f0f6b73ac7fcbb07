/*
 * Serves a plug-in's class list to a host: registered classes are described by index and
 * instantiated by id. The list has no lock, so registration must be finished before other threads
 * query it. The factory deletes itself at its last release, so it must live on the heap.
 */
#include "aaxwrapper/interfaces/vst3/VST3Factory.h"

namespace Steinberg {

void PluginFactory::registerClass(const PClassInfo2& info, std::function<FUnknown*()> create) {
    classes_.push_back({info, std::move(create)});
}

tresult PluginFactory::queryInterface(const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || SameID(iid, IPluginFactory::iid) || SameID(iid, IPluginFactory2::iid)) {
        addRef();
        *obj = static_cast<IPluginFactory2*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 PluginFactory::release() {
    const uint32 left = refs_.Release();
    // Tests the decrement's own result; a separate read of the count could show 0 to two threads.
    if (left == 0)
        delete this;
    return left;
}

tresult PluginFactory::getFactoryInfo(PFactoryInfo* info) {
    if (!info)
        return kInvalidArgument;
    *info = info_;
    return kResultOk;
}

tresult PluginFactory::getClassInfo(int32 index, PClassInfo* info) {
    if (!info || index < 0 || index >= countClasses())
        return kInvalidArgument;
    const PClassInfo2& c = classes_[size_t(index)].info;
    std::memcpy(info->cid, c.cid, sizeof(TUID));
    info->cardinality = c.cardinality;
    std::memcpy(info->category, c.category, sizeof info->category);
    std::memcpy(info->name, c.name, sizeof info->name);
    return kResultOk;
}

tresult PluginFactory::getClassInfo2(int32 index, PClassInfo2* info) {
    if (!info || index < 0 || index >= countClasses())
        return kInvalidArgument;
    *info = classes_[size_t(index)].info;
    return kResultOk;
}

tresult PluginFactory::createInstance(FIDString cid, FIDString iid, void** obj) {
    if (!obj)
        return kInvalidArgument;
    *obj = nullptr;
    if (!cid || !iid)
        return kInvalidArgument;
    for (Class& c : classes_) {
        // Ids are 16 raw bytes without a terminator; with duplicate ids the class registered first
        // wins.
        if (std::memcmp(c.info.cid, cid, sizeof(TUID)) != 0)
            continue;
        FUnknown* instance = c.create ? c.create() : nullptr;
        if (!instance)
            return kResultFalse;
        // A successful query adds the caller's reference, so the count goes 1, 2, then 1 after the
        // release; a failed one leaves 1, and the release destroys the instance.
        const tresult result = instance->queryInterface(iid, obj);
        instance->release();
        return result == kResultOk ? kResultOk : kNoInterface;
    }
    return kResultFalse;
}

}  // namespace Steinberg
