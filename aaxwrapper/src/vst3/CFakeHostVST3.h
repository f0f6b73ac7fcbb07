#pragma once
// The hosted plug-in adapter for a VST3 bundle: loads the bundle, takes its
// factory and its first audio-module class, owns the host context that holds
// the plug-in, and on the AAX audio thread turns each cycle's transport, MIDI
// packets and audio buffers into VST3 process calls (CHandleMidi).
//
// Threads: Process, GetChannelMode and GetBypassParameterIndex run on the AAX
// audio thread; everything else on the host's non-real-time threads. The audio
// thread hands two things to the non-real-time side, each through a
// single-producer single-consumer ring drained by TimerWakeup: controller
// values that arrived by MIDI (for the edit controller) and fixed "midi" log
// records (formatted and written there, never on the audio thread).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Factory.h"
#include "aaxwrapper/src/IAAXHost.h"
#include "aaxwrapper/src/IFakeHost.h"
#include "aaxwrapper/src/vst3/CPlugFrame.h"
#include "aaxwrapper/src/vst3/CVST3Loader.h"
#include "aaxwrapper/src/vst3/SpscRing.h"
#include "infra/DynamicLibrary.h"

class AAXWrapper_VST3Owner;

class CFakeHostVST3 final : public IFakeHost, public Quillon::IAAXHost {
public:
    // A controller value for the edit controller.
    struct ControllerRecord {
        int32_t id;
        double value;
    };
    // One "midi" log line, kept as numbers until the timer writes it.
    struct MidiLogRecord {
        enum Kind : uint8_t {
            kNoteOff,
            kNoteOn,
            kPolyPressure,
            kProgramChange,
            kAfterTouch,
            kPitchBend,
            kControllerPoint,  // a: queue index, b: timestamp, value
            kChannelEmpty,
            kParamNotDefined,
        };
        Kind kind;
        uint8_t byte;  // the pitch of a note event
        int32_t a;
        int32_t b;
        double value;
    };
    using ControllerQueue = SpscRing<ControllerRecord, 129>;
    using MidiLogRing = SpscRing<MidiLogRecord, 256>;

    // path may be empty (nothing is loaded). loaderOptions: how the host
    // context's timer runs (tests step it by hand).
    CFakeHostVST3(AAXWrapper_Parameters* owner, const std::string& path,
                  CVST3Loader::Options loaderOptions = CVST3Loader::Options{});
    ~CFakeHostVST3() override;

    int32_t Init() override;
    void Setup() override;
    void Quit() override;
    std::string GetVendor() override;
    std::string GetVersion() override;
    int32_t GetUniqueID() override { return 0; }
    int32_t GetParameterCount() override;
    bool GetParameterInfo(int inParamIndex, std::string* outName, float* outValue, bool* outAutomatable) override;
    void Process(AAXWrapper_AlgorithmContext* context) override;
    void SetOfflineMode(bool offline) override;
    void AddInputChangeForProcessing(int index, double value) override;
    void UpdateControllerParameter(int index, double value) override;
    // The plug-in's editor in the AAX view container.
    void DeleteGUI() override;
    void CreateGUI(AAX_IViewContainer* container) override;
    void GetViewSize(float* width, float* height) override;
    int32_t TimerWakeup() override;
    // The product chunk's payload: the edit controller's state behind its
    // 32-bit length. The size query serialises the state and keeps it; the
    // next write serves exactly those bytes, so a state that grew in between
    // never overruns the host's chunk.
    void GetState(int* outSize, void* outpData) override;
    // Refuses a chunk whose length prefix does not fit it.
    bool SetState(int inSize, void* inpData) override;
    int32_t GetChannelMode() override;
    int32_t GetBypassParameterIndex() override;
    const std::string& GetBypassParameterID() override;

    // Quillon::IAAXHost
    void HandleParameterMouseEvent(int paramIndex, int event) override;

    // The bus arrangement of a mono-input insertion (mono or stereo out) and
    // its channel mode.
    void SetMonoInput(bool stereoOutput);

    CVST3Loader* GetLoader() const { return mVst3Loader.get(); }
    // The plug-in's editor view while the editor is open, else null.
    Steinberg::IPlugView* GetView() const { return mView; }
    bool IsOffline() const { return mOffline; }

private:
    friend class CHandleMidi;
    // Step counts of the channels' program-change parameters, asked of the
    // controller here so the audio thread never calls into it.
    void CacheProgramChangeSteps();
    void RefreshMidiLogLevels();
    void WriteMidiLog();
    // The controller's state behind its 32-bit length.
    std::vector<char> SerialiseControllerState(Steinberg::Vst::IEditController& controller);

    Quillon::DynamicLibrary mLibrary;
    Steinberg::IPluginFactory* mFactory = nullptr;
    const CVST3Loader::Options mLoaderOptions;
    std::unique_ptr<AAXWrapper_VST3Owner> mLoaderOwner;
    std::unique_ptr<CVST3Loader> mVst3Loader;
    Steinberg::PClassInfo mClassInfo{};
    Steinberg::PClassInfo2 mClassInfo2{};
    bool mOffline = false;
    AAX_IViewContainer* mViewContainer = nullptr;
    CPlugFrame* mFrame = nullptr;  // one reference
    Steinberg::IPlugView* mView = nullptr;
    // Product chunk bytes (length prefix included) serialised by the last size
    // query and not served yet.
    std::mutex mSavedStateLock;
    std::vector<char> mSavedState;
    bool mHasSavedState = false;
    std::string mNoBypassID;

    std::array<std::atomic<int32_t>, CVST3Loader::kMidiChannels> mProgramChangeSteps{};
    ControllerQueue mControllerQueue;
    MidiLogRing mMidiLog;
    // Which "midi" levels the logger writes (bit n: level n), asked of the
    // logger on the non-real-time side; records of other levels are not made.
    std::atomic<uint32_t> mMidiLogLevels{0};
    // Records lost to a full ring: counted by the audio thread alone, the
    // writer remembers how many it reported.
    std::atomic<uint32_t> mMidiLogDropped{0};
    uint32_t mMidiLogDroppedReported = 0;
};

// The audio-thread side of the adapter: one AAX cycle into the plug-in.
class CHandleMidi {
public:
    // Cycles longer than the plug-in's announced block are cut into slices of
    // at most this many frames.
    static constexpr int32_t kMaxSlice = CVST3Loader::kMaxSamplesPerBlock;

    static void PushInputMidiEvents(CFakeHostVST3& host, AAXWrapper_AlgorithmContext* context);
};
