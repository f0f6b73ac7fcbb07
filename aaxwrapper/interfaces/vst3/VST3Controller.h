#pragma once
// The edit side of a plug-in and the host context it talks to: the edit
// controller with its parameters, the component handler, the host
// application, units, MIDI mapping, connection points with messages and
// attribute lists, and the timer callback.
#include "aaxwrapper/interfaces/vst3/VST3Processing.h"

namespace Steinberg {
class IPlugView;

namespace Vst {

struct ParameterInfo {
    enum ParameterFlags : int32 {
        kNoFlags = 0,
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        // Kept away from the AAX side: no AAX parameter mirrors it.
        kIsNotMirrored = 1 << 10,
        // May carry kIsBypass without becoming the plug-in's bypass.
        kIsNotBypassRole = 1 << 11,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16,
    };
    ParamID id = 0;
    String128 title = {};
    String128 shortTitle = {};
    String128 units = {};
    int32 stepCount = 0;  // 0: continuous
    ParamValue defaultNormalizedValue = 0.0;
    UnitID unitId = kRootUnitId;
    int32 flags = 0;
};

// What a plug-in tells its host about edits and changes of its own.
class IComponentHandler : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.ICompHandler.");
    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32 flags) = 0;

protected:
    ~IComponentHandler() = default;
};

enum RestartFlags : int32 {
    kReloadComponent = 1 << 0,
    kIoChanged = 1 << 1,
    kParamValuesChanged = 1 << 2,
    kLatencyChanged = 1 << 3,
    kParamTitlesChanged = 1 << 4,
    kMidiCCAssignmentChanged = 1 << 5,
};

class IEditController : public IPluginBase {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IEditCtrl....");
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32 getParameterCount() = 0;
    virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;
    virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
    virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    // A new view (one reference for the caller) of the named kind, or null.
    virtual IPlugView* createView(FIDString name) = 0;

protected:
    ~IEditController() = default;
};

namespace ViewType {
inline constexpr const char* kEditor = "editor";
}

class IHostApplication : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IHostApp.....");
    virtual tresult getName(String128 name) = 0;
    // A host-made object of class cid answering iid (one reference for the caller).
    virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;

protected:
    ~IHostApplication() = default;
};

struct UnitInfo {
    UnitID id = kRootUnitId;
    UnitID parentUnitId = kNoParentUnitId;
    String128 name = {};
    ProgramListID programListId = kNoProgramListId;
};

struct ProgramListInfo {
    ProgramListID id = kNoProgramListId;
    String128 name = {};
    int32 programCount = 0;
};

class IUnitInfo : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IUnitInfo....");
    virtual int32 getUnitCount() = 0;
    virtual tresult getUnitInfo(int32 unitIndex, UnitInfo& info) = 0;
    virtual int32 getProgramListCount() = 0;
    virtual tresult getProgramListInfo(int32 listIndex, ProgramListInfo& info) = 0;
    virtual tresult getProgramName(ProgramListID listId, int32 programIndex, String128 name) = 0;
    virtual UnitID getSelectedUnit() = 0;
    virtual tresult selectUnit(UnitID unitId) = 0;
    virtual tresult getUnitByBus(int32 type, int32 dir, int32 busIndex, int32 channel, UnitID& unitId) = 0;
    virtual tresult setUnitProgramData(int32 listOrUnitId, int32 programIndex, IBStream* data) = 0;

protected:
    ~IUnitInfo() = default;
};

class IUnitHandler : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IUnitHandler.");
    virtual tresult notifyUnitSelection(UnitID unitId) = 0;
    virtual tresult notifyProgramListChange(ProgramListID listId, int32 programIndex) = 0;

protected:
    ~IUnitHandler() = default;
};

// Controller numbers beyond the 128 MIDI controllers.
enum ControllerNumbers : CtrlNumber {
    kAfterTouch = 128,
    kPitchBend = 129,
    kCountCtrlNumber = 130,
};

class IMidiMapping : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IMidiMapping.");
    virtual tresult getMidiControllerAssignment(int32 busIndex, int16 channel, CtrlNumber midiControllerNumber,
                                                ParamID& id) = 0;

protected:
    ~IMidiMapping() = default;
};

class IAttributeList : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IAttrList....");
    using AttrID = const char*;
    virtual tresult setInt(AttrID id, int64 value) = 0;
    virtual tresult getInt(AttrID id, int64& value) = 0;
    virtual tresult setFloat(AttrID id, double value) = 0;
    virtual tresult getFloat(AttrID id, double& value) = 0;
    virtual tresult setString(AttrID id, const TChar* string) = 0;
    // sizeInBytes: room of string, the terminator included.
    virtual tresult getString(AttrID id, TChar* string, uint32 sizeInBytes) = 0;
    virtual tresult setBinary(AttrID id, const void* data, uint32 sizeInBytes) = 0;
    // data stays valid while the list lives and the attribute is not replaced.
    virtual tresult getBinary(AttrID id, const void*& data, uint32& sizeInBytes) = 0;

protected:
    ~IAttributeList() = default;
};

class IMessage : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IMessage.....");
    virtual FIDString getMessageID() = 0;
    virtual void setMessageID(FIDString id) = 0;
    virtual IAttributeList* getAttributes() = 0;

protected:
    ~IMessage() = default;
};

class IConnectionPoint : public FUnknown {
public:
    static constexpr FUID iid = FUID::FromText("Q3.IConnPoint...");
    virtual tresult connect(IConnectionPoint* other) = 0;
    virtual tresult disconnect(IConnectionPoint* other) = 0;
    virtual tresult notify(IMessage* message) = 0;

protected:
    ~IConnectionPoint() = default;
};

}  // namespace Vst

class ITimerCallback {
public:
    virtual void onTimer() = 0;

protected:
    ~ITimerCallback() = default;
};

}  // namespace Steinberg
