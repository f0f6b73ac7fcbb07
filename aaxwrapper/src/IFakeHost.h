#pragma once
#include <cstdint>
#include <string>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

class AAXWrapper_Parameters;
struct AAXWrapper_AlgorithmContext;

// The hosted plug-in as the AAX side drives it, whatever its format: the
// adapter plays the host towards the plug-in. Indices are plug-in parameter
// indices (the AAX parameter identifier in decimal); values are normalised.
// Process, GetChannelMode and GetBypassParameterIndex run on the AAX audio
// thread, everything else on the host's non-real-time thread.
class IFakeHost {
public:
    explicit IFakeHost(AAXWrapper_Parameters* owner) : mOwner(owner) {}
    virtual ~IFakeHost() = default;
    IFakeHost(const IFakeHost&) = delete;
    IFakeHost& operator=(const IFakeHost&) = delete;

    // Once, after the plug-in was accepted; the result is not used.
    virtual int32_t Init() = 0;
    // Prepares processing (end of EffectInit, and again on offline changes).
    virtual void Setup() = 0;
    // Before the adapter is destroyed.
    virtual void Quit() = 0;
    virtual std::string GetVendor() = 0;
    virtual std::string GetVersion() = 0;
    virtual int32_t GetUniqueID() = 0;
    // -1 when the plug-in cannot tell.
    virtual int32_t GetParameterCount() = 0;
    // Name, current value and automatable flag; false for a parameter the
    // wrapper must not mirror.
    virtual bool GetParameterInfo(int inParamIndex, std::string* outName, float* outValue, bool* outAutomatable) = 0;
    virtual void Process(AAXWrapper_AlgorithmContext* context) = 0;
    virtual void SetOfflineMode(bool offline);
    virtual void AddInputChangeForProcessing(int index, double value) = 0;
    virtual void UpdateControllerParameter(int index, double value) = 0;
    virtual void DeleteGUI() = 0;
    virtual void CreateGUI(AAX_IViewContainer* container) = 0;
    virtual void GetViewSize(float* width, float* height) = 0;
    // Main-thread work of the GUI timer; 0.
    virtual int32_t TimerWakeup();
    // With outpData null only the size: the product chunk's fSize. With
    // outpData, *outSize comes in as the room the host made (the chunk's
    // fSize) and goes out as the fSize written; below 60 when nothing could
    // be written.
    virtual void GetState(int* outSize, void* outpData) = 0;
    // False when the chunk was refused (the plug-in's state is unchanged).
    virtual bool SetState(int inSize, void* inpData) = 0;
    // 0 mono to mono, 1 stereo to stereo, 2 mono to stereo.
    virtual int32_t GetChannelMode();
    // The plug-in's own bypass parameter, -1 when it has none.
    virtual int32_t GetBypassParameterIndex();
    // That parameter's index as decimal text, empty when none.
    virtual const std::string& GetBypassParameterID();

protected:
    AAXWrapper_Parameters* mOwner;  // not owned
    std::string mBypassID;
};
