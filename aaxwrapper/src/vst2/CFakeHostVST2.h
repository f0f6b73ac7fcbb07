#pragma once
// The hosted plug-in adapter for a VST2 bundle: loads the bundle, creates the
// plug-in's effect through its exported entry, answers the plug-in's host
// callback, and on the AAX audio thread turns each cycle's transport, MIDI
// packets and audio buffers into effProcessEvents and processReplacing calls,
// in pieces of at most kMaxBlock frames (the block size the plug-in was told).
//
// Threads: Process runs on the AAX audio thread; everything else on the host's
// non-real-time threads. The plug-in's MIDI output is posted to the AAX output
// node only when the host callback runs on the thread inside Process. The
// audio thread's "process" and "midi" log lines travel as fixed records
// through a single-producer single-consumer ring, written by TimerWakeup.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "aaxwrapper/interfaces/vst2/VST2Effect.h"
#include "aaxwrapper/interfaces/vst2/VST2Events.h"
#include "aaxwrapper/src/IFakeHost.h"
#include "aaxwrapper/src/vst3/SpscRing.h"
#include "infra/DynamicLibrary.h"

class CFakeHostVST2 final : public IFakeHost {
public:
    // The block size announced to the plug-in; longer cycles are cut.
    static constexpr int32_t kMaxBlock = 256;
    // The AAX chunk header the caller puts before the plug-in's own chunk.
    static constexpr int32_t kChunkHeaderSize = 60;
    static constexpr const char* kHostName = "Quillon AAX Wrapper";

    // One audio-thread log line, kept as numbers until the timer writes it.
    struct LogRecord {
        enum Kind : uint8_t { kProcess, kPushInput } kind;
        uint32_t count;
    };
    using LogRing = SpscRing<LogRecord, 256>;

    CFakeHostVST2(AAXWrapper_Parameters* owner, const std::string& bundlePath);
    ~CFakeHostVST2() override;

    int32_t Init() override;
    void Setup() override;
    void Quit() override;
    std::string GetVendor() override;
    std::string GetVersion() override;
    int32_t GetUniqueID() override;
    int32_t GetParameterCount() override;
    bool GetParameterInfo(int inParamIndex, std::string* outName, float* outValue, bool* outAutomatable) override;
    void Process(AAXWrapper_AlgorithmContext* context) override;
    void AddInputChangeForProcessing(int index, double value) override;
    void UpdateControllerParameter(int, double) override {}
    void DeleteGUI() override;
    void CreateGUI(AAX_IViewContainer* container) override;
    void GetViewSize(float* width, float* height) override;
    int32_t TimerWakeup() override;
    void GetState(int* outSize, void* outpData) override;
    bool SetState(int inSize, void* inpData) override;

    static VstIntPtr staticHostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                        float opt);
    // The plug-in's vendor version as shown: "V" and its bytes, most
    // significant first; empty for 0. Negative answers are read unsigned.
    static std::string FormatVersion(VstInt32 version);

    AEffect* GetEffect() const { return mEffect; }
    const VstTimeInfo& GetTimeInfo() const { return mTimeInfo; }

private:
    static VstPluginMainProc LoadEntryPoint(std::unique_ptr<Quillon::DynamicLibrary>& library, const char* bundlePath);
    static void LogEffectProperties(AEffect* effect);
    static void RunProcessingCheck(AEffect* effect);

    VstIntPtr Dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f);
    VstIntPtr HostCallback(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt);
    VstIntPtr PostOutputEvents(const VstEvents* events);
    void ReadTransport(AAXWrapper_AlgorithmContext& context);
    void RefreshLogLevels();
    void WriteLog();
    void PushLog(LogRecord::Kind kind, uint32_t count);

    std::unique_ptr<Quillon::DynamicLibrary> mLibrary;
    AEffect* mEffect = nullptr;
    VstTimeInfo mTimeInfo{};
    VstEvents mEvents{};
    std::unique_ptr<VstMidiEvent> mMidiEvent;
    // Channel pointers moved to the current piece of the cycle.
    std::vector<float*> mInputs;
    std::vector<float*> mOutputs;
    std::atomic<AAX_IViewContainer*> mViewContainer{nullptr};
    bool mSizePending = true;

    // The cycle in progress and the thread running it; null / unset outside.
    std::atomic<AAXWrapper_AlgorithmContext*> mCurrentContext{nullptr};
    std::atomic<pthread_t> mProcessThread{};
    // Start of the piece being processed within the cycle (audio thread only):
    // the plug-in's output offsets count from there.
    int32_t mPieceOffset = 0;

    LogRing mLog;
    std::atomic<bool> mLogProcess{false};
    std::atomic<bool> mLogMidi{false};
    std::atomic<uint32_t> mLogDropped{0};
    uint32_t mLogDroppedReported = 0;
};
