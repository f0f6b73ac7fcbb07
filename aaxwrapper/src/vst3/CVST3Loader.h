#pragma once
// The VST3 host context: one hosted VST3 plug-in instance (audio processor,
// component, edit controller) and the host the plug-in talks back to.
//
// Threads:
// - Audio thread: MapAudioBuffers and ProcessBlock (or the adapter's whole
//   block inside an AudioBlock). It never waits and never takes a lock: a
//   block that finds the context suspended does nothing but silence the AAX
//   outputs.
// - Non-real-time threads (the AAX host's, the plug-in editor's, the timer's):
//   every call into the edit controller and every write of the main-to-audio
//   transfer happens under one recursive lock per context, so the transfer has
//   one producer at a time and onTimer never overlaps another controller call.
//   Whatever rewrites the process data or the plug-in's processing state
//   (ActivateBuses, setupProcessing, SetProcessing, BuildMidiMapping) first
//   suspends the context and waits until the audio thread has left the block
//   in flight.
// - The timer runs on a thread of its own (50 ms), or is stepped by hand.
//
// A context whose construction ended early (no component, or a component or
// controller that refused `initialize`) is unusable: it calls nothing more in
// the plug-in but its releases (and terminate of a component that did
// initialise), its blocks do nothing and it answers as without controller.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Controller.h"
#include "aaxwrapper/interfaces/vst3/VST3HostHelpers.h"
#include "aaxwrapper/interfaces/vst3/VST3ParameterChanges.h"
#include "aaxwrapper/interfaces/vst3/VST3Timer.h"
#include "aaxwrapper/src/vst3/IVST3LoaderOwner.h"

class CVST3Loader final : public Steinberg::Vst::IHostApplication,
                          public Steinberg::Vst::IComponentHandler,
                          public Steinberg::Vst::IUnitHandler,
                          public Steinberg::ITimerCallback {
public:
    using tresult = Steinberg::tresult;
    using int32 = Steinberg::int32;
    using uint32 = Steinberg::uint32;
    using ParamID = Steinberg::Vst::ParamID;
    using ParamValue = Steinberg::Vst::ParamValue;

    static constexpr const char* kHostName = "Quillon AAX Wrapper";
    // Largest block the plug-in is set up for; a longer AAX block is silenced.
    static constexpr int32 kMaxSamplesPerBlock = 256;
    static constexpr uint32 kTimerPeriodMs = 50;
    static constexpr double kDefaultSampleRate = 44100.0;
    static constexpr int32 kMidiChannels = 16;
    static constexpr int32 kEventListSize = 2048;

    struct Options {
        Steinberg::Timer::Drive timerDrive = Steinberg::Timer::Drive::kOwnThread;
        uint32 timerPeriodMs = kTimerPeriodMs;
    };

    // factory: never null; the context gives back one reference to it (the
    // one the adapter added) whatever happens. owner may be null.
    CVST3Loader(Steinberg::IPluginFactory* factory, const Steinberg::PClassInfo& classInfo, IVST3LoaderOwner* owner,
                Options options);
    CVST3Loader(Steinberg::IPluginFactory* factory, const Steinberg::PClassInfo& classInfo, IVST3LoaderOwner* owner)
        : CVST3Loader(factory, classInfo, owner, Options{}) {}
    CVST3Loader(const CVST3Loader&) = delete;
    CVST3Loader& operator=(const CVST3Loader&) = delete;

    // FUnknown: the context's life is governed by the adapter; addRef and
    // release always answer 1.
    tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    // IHostApplication
    tresult getName(Steinberg::Vst::String128 name) override;
    tresult createInstance(Steinberg::TUID cid, Steinberg::TUID iid, void** obj) override;

    virtual ~CVST3Loader();

    // IComponentHandler
    tresult beginEdit(ParamID id) override;
    tresult performEdit(ParamID id, ParamValue valueNormalized) override;
    tresult endEdit(ParamID id) override;
    tresult restartComponent(int32 flags) override;
    // IUnitHandler
    tresult notifyUnitSelection(Steinberg::Vst::UnitID unitId) override;
    tresult notifyProgramListChange(Steinberg::Vst::ProgramListID listId, int32 programIndex) override;
    // ITimerCallback: the audio-to-main transfer to the edit controller.
    void onTimer() override;

    // Non-real-time operations.
    bool setupProcessing(bool offline);
    void ActivateBuses();
    void BuildMidiMapping();
    // One input and one output bus arrangement for the audio processor, with
    // the buses prepared again and processing set up again when it was.
    tresult SetBusArrangements(Steinberg::Vst::SpeakerArrangement input, Steinberg::Vst::SpeakerArrangement output);
    // The audio processor's setProcessing, with the context suspended.
    tresult SetProcessing(bool state);
    // A change for the plug-in's processing at the next block (the
    // main-to-audio transfer); false when the transfer is full.
    bool AddInputChange(ParamID id, ParamValue value, int32 sampleOffset = 0);
    // The next block drops its pending input changes.
    void ClearPendingChanges() { mClearPending.store(true, std::memory_order_release); }
    void SetChannelMode(int32 mode) { mChannelMode.store(mode, std::memory_order_relaxed); }
    // Held around every call into the edit controller from outside the context.
    std::recursive_mutex& ControllerMutex() { return mLock; }
    // The timer's callback once, now (a timer driven by hand has no thread).
    void StepTimer();

    // Audio thread: one block of the adapter. Everything that reads the
    // process data, the event lists, the input changes or the MIDI map must
    // run while an AudioBlock is Active; MapAudioBuffers and ProcessBlock open
    // their own when called outside one.
    class AudioBlock {
    public:
        explicit AudioBlock(CVST3Loader& loader) : mLoader(loader), mActive(loader.EnterBlock()) {}
        ~AudioBlock() { mLoader.LeaveBlock(); }
        AudioBlock(const AudioBlock&) = delete;
        AudioBlock& operator=(const AudioBlock&) = delete;
        bool Active() const { return mActive; }

    private:
        CVST3Loader& mLoader;
        const bool mActive;
    };
    void MapAudioBuffers(float** aaxInputs, float** aaxOutputs);
    void ProcessBlock(int32 sampleCount);

    // Queries (non-real-time unless marked).
    bool IsUsable() const { return mUsable; }
    // Null in an unusable context.
    Steinberg::Vst::IAudioProcessor* GetAudioProcessor() const { return mUsable ? mAudioProcessor : nullptr; }
    Steinberg::Vst::IComponent* GetComponent() const { return mUsable ? mComponent : nullptr; }
    Steinberg::Vst::IEditController* GetEditController() const { return mUsable ? mEditController : nullptr; }
    int32 GetProcessMode() const { return mProcessMode; }
    int32 GetChannelMode() const { return mChannelMode.load(std::memory_order_relaxed); }  // also audio
    int32 GetBypassParameter() const { return mBypassParameter; }                          // also audio
    const std::string& GetBypassIdText() const { return mBypassIdText; }
    // Audio thread inside an active block: the adapter's targets.
    bool HasMidiMap() const { return mMidiMap != nullptr; }
    // Parameter of controller 0..129 on a channel, -1 when unassigned.
    int32 GetMidiMappedParameter(int32 channel, int32 controller) const;
    int32 GetProgramChangeParameter(int32 channel) const;
    Steinberg::Vst::ProcessContext* GetProcessContext() { return mProcessData.processContext; }
    Steinberg::Vst::EventList* GetInputEvents() { return mInputEvents.get(); }
    Steinberg::Vst::ParameterChanges& GetInputChanges() { return mInputChanges; }
    Steinberg::Vst::ParameterChangeTransfer& GetMainToAudioTransfer() { return mMainToAudio; }
    Steinberg::Vst::ParameterChangeTransfer& GetAudioToMainTransfer() { return mAudioToMain; }
    Steinberg::Timer* GetTimer() const { return mTimer.get(); }

    // Keeps the audio thread out of the plug-in while it lives: made after
    // the block in flight (if any) has left; later blocks only silence their
    // outputs. Non-real-time threads only.
    class SuspendScope {
    public:
        explicit SuspendScope(CVST3Loader& loader) : mLoader(loader) { mLoader.Suspend(); }
        ~SuspendScope() { mLoader.Resume(); }
        SuspendScope(const SuspendScope&) = delete;
        SuspendScope& operator=(const SuspendScope&) = delete;

    private:
        CVST3Loader& mLoader;
    };

private:
    void Construct(Steinberg::IPluginFactory* factory, const Steinberg::PClassInfo& classInfo);
    void ScanParameters(int32 count);
    void FindProgramChangesPerChannel();
    tresult HandleRestart(int32 flags);
    void ReportLatency(uint32 samples);
    bool EnterBlock();
    void LeaveBlock();
    bool OnAudioThreadInBlock() const;
    void SilenceOutputs(int32 sampleCount);
    void Suspend();
    void Resume();

    IVST3LoaderOwner* mOwner;
    const Options mOptions;
    bool mUsable = false;
    std::atomic<bool> mClearPending{false};

    Steinberg::Vst::IAudioProcessor* mAudioProcessor = nullptr;
    Steinberg::Vst::IComponent* mComponent = nullptr;
    Steinberg::Vst::IEditController* mEditController = nullptr;
    Steinberg::Vst::IUnitInfo* mUnitInfo = nullptr;
    Steinberg::Vst::IMidiMapping* mMidiMapping = nullptr;
    Steinberg::Vst::IConnectionPoint* mProcessorConnection = nullptr;
    Steinberg::Vst::IConnectionPoint* mControllerConnection = nullptr;
    bool mComponentInitialized = false;
    bool mControllerInitialized = false;
    bool mConnected = false;
    std::atomic<bool> mProcessingStarted{false};
    // Set by a successful setupProcessing, which activates the component.
    bool mProcessingReady = false;
    int32 mProcessMode = Steinberg::Vst::kRealtime;

    Steinberg::Vst::HostProcessData mProcessData;
    Steinberg::Vst::ProcessContext mProcessContext;
    Steinberg::Vst::ParameterChanges mInputChanges;
    Steinberg::Vst::ParameterChanges mOutputChanges;
    std::unique_ptr<Steinberg::Vst::EventList> mInputEvents;
    std::unique_ptr<Steinberg::Vst::EventList> mOutputEvents;
    Steinberg::Vst::ParameterChangeTransfer mMainToAudio;
    Steinberg::Vst::ParameterChangeTransfer mAudioToMain;
    uint64_t mMainInputBuses = 0;
    uint64_t mAuxInputBuses = 0;
    uint64_t mMainOutputBuses = 0;
    // Channels of buses the AAX stems do not feed: silence in, discarded out.
    std::vector<float> mSilentInput;
    std::vector<float> mDiscardedOutput;

    std::unique_ptr<Steinberg::Timer> mTimer;
    std::unique_ptr<int32[]> mMidiMap;  // kMidiChannels x kCountCtrlNumber
    struct ProgramChangeParameter {
        ParamID id;
        Steinberg::Vst::UnitID unitId;
    };
    std::vector<ProgramChangeParameter> mProgramChangeList;  // in index order
    std::array<int32, kMidiChannels> mProgramChangeParameters;
    int32 mBypassParameter = -1;
    std::string mBypassIdText;
    std::atomic<int32> mChannelMode{1};

    std::recursive_mutex mLock;
    // Audio exclusion: the audio thread marks the block in flight, the
    // non-real-time side counts its suspensions (sequentially consistent, so
    // either the block sees the suspension or the suspender sees the block).
    std::atomic<int32> mSuspended{0};
    std::atomic<bool> mInBlock{false};
    std::atomic<std::thread::id> mAudioThread{};
    uint32 mLayoutGeneration = 0;  // bumped by every rewrite of the bus layout
    // Audio thread only.
    int32 mBlockDepth = 0;
    bool mBlockActive = false;
    int64_t mMappedGeneration = -1;
    float** mAAXOutputs = nullptr;
    int32 mAAXOutputCount = 0;
    // Latency and restart requests noticed on the audio thread, for the timer.
    std::atomic<int64_t> mReportedLatency{-1};
    std::atomic<int64_t> mPendingLatency{-1};
    std::atomic<int32> mDeferredRestartFlags{0};
    std::atomic<uint32> mOversizedBlocks{0};
    uint32 mOversizedBlocksLogged = 0;
};
