#pragma once
// The frame given to a VST3 plug-in's editor view: the view asks it for a new
// size and it passes the size on to the AAX view container. Its reference
// count is atomic: the editor may hold and drop it from its own thread.
#include <atomic>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"
#include "aaxwrapper/interfaces/vst3/VST3View.h"

class CPlugFrame final : public Steinberg::IPlugFrame {
public:
    // Made with one reference (the creator's); the container is not owned.
    explicit CPlugFrame(AAX_IViewContainer* container) : mContainer(container) {}

    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override;
    Steinberg::uint32 release() override;
    // Sets the container's size; the view is not called back.
    Steinberg::tresult resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;

private:
    virtual ~CPlugFrame() = default;

    std::atomic<Steinberg::uint32> mRefs{1};
    AAX_IViewContainer* mContainer;
};
