/*
 * Declares the two sides of an editor window as abstract interfaces, with the rectangle they
 * exchange. The view is given a native parent through attached() and a frame through setFrame(); a
 * resize wanted by the view goes out through the frame's resizeView(), while onSize() brings a new
 * size to the view.
 */
#pragma once
// A plug-in's editor view and the frame through which it asks to be resized.
#include "aaxwrapper/interfaces/vst3/VST3Base.h"

namespace Steinberg {

// Native parent kinds a view is attached to.
inline constexpr FIDString kPlatformTypeNSView = "NSView";
inline constexpr FIDString kPlatformTypeHIView = "HIView";
inline constexpr FIDString kPlatformTypeHWND = "HWND";

// Edges rather than a position and a size: left 10 and right 410 make a width of 400. Nothing
// keeps right from being less than left, so a width can be negative.
struct ViewRect {
    int32 left = 0;
    int32 top = 0;
    int32 right = 0;
    int32 bottom = 0;
    int32 getWidth() const { return right - left; }
    int32 getHeight() const { return bottom - top; }
};

// Declared ahead because the two interfaces name each other in their methods.
class IPlugFrame;

class IPlugView : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IPlugView....");
    virtual tresult isPlatformTypeSupported(FIDString type) = 0;
    virtual tresult attached(void* parent, FIDString type) = 0;
    virtual tresult removed() = 0;
    virtual tresult onWheel(float distance) = 0;
    virtual tresult onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;
    virtual tresult onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;
    virtual tresult getSize(ViewRect* size) = 0;
    virtual tresult onSize(ViewRect* newSize) = 0;
    virtual tresult onFocus(TBool state) = 0;
    virtual tresult setFrame(IPlugFrame* frame) = 0;
    virtual tresult canResize() = 0;
    virtual tresult checkSizeConstraint(ViewRect* rect) = 0;

protected:
    // Protected, so a view cannot be deleted through this interface; its lifetime is ended through
    // release().
    ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IPlugFrame...");
    virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;

protected:
    ~IPlugFrame() = default;
};

}  // namespace Steinberg
