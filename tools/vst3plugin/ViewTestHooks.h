#pragma once
// What a test host can make the plug-in's editor view do in place of a user:
// ask its frame for a new size, edit a parameter through the component handler,
// and report a mouse event on a parameter to AAX. Queried on the view with the
// project's interface id.
#include "aaxwrapper/interfaces/vst3/VST3Base.h"

namespace Quillon::vst3plugin {

class IViewTestHooks : public Steinberg::FUnknown {
public:
    static constexpr Steinberg::FUID iid = Steinberg::FUID::FromText("Q3.TZViewHooks..");
    // Asks the frame for width x height; the frame's answer.
    virtual Steinberg::tresult requestResize(Steinberg::int32 width, Steinberg::int32 height) = 0;
    // beginEdit, performEdit, endEdit on the component handler and the value set.
    virtual Steinberg::tresult editParameter(Steinberg::uint32 id, double valueNormalized) = 0;
    // Hands a mouse event on a parameter (0 down, 1 up, 2 drag) to the AAX
    // host; kResultFalse while no AAX host was given.
    virtual Steinberg::tresult reportParameterMouse(Steinberg::int32 paramIndex, Steinberg::int32 event) = 0;

protected:
    ~IViewTestHooks() = default;
};

}  // namespace Quillon::vst3plugin
