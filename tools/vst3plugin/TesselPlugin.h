#pragma once
// The instrument's VST3 plug-in around the engine library: one object is
// component, audio processor and edit controller (with its MIDI mapping); it
// reaches the engine only through the library's processor interface.
//
// Threads:
// - process (audio thread) hands the block's events and parameter points to
//   the library before the library block holding their offset; it takes no
//   lock and allocates nothing.
// - Every other call comes from non-real-time threads; controller calls that
//   touch the plug-in's own records (state, byte values, handler) hold one
//   mutex. The library takes values and byte values from any thread.
// - The library's idle work runs on a thread of the plug-in's own while the
//   plug-in is initialised.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Controller.h"
#include "aaxwrapper/interfaces/vst3/VST3View.h"
#include "processorsdk/IProcessor.h"

namespace Quillon::vst3plugin {

using Steinberg::int32;
using Steinberg::tresult;
using Steinberg::uint32;
using Steinberg::Vst::ParamID;
using Steinberg::Vst::ParamValue;

inline constexpr Steinberg::FUID kPluginClassId = Steinberg::FUID::FromText("Q3.TesselZandra.");
inline constexpr const char* kPluginName = "Tessel ZANDRA";

class TesselPlugin final : public Steinberg::Vst::IComponent,
                           public Steinberg::Vst::IAudioProcessor,
                           public Steinberg::Vst::IEditController,
                           public Steinberg::Vst::IMidiMapping {
public:
    static constexpr int32 kEditorWidth = 800;
    static constexpr int32 kEditorHeight = 600;
    static constexpr int32 kMidiChannels = 16;
    static constexpr uint32 kIdleIntervalMs = 10;
    static constexpr double kDefaultTempo = 120.0;

    explicit TesselPlugin(Processor::IProcessorFactory* factory);
    virtual ~TesselPlugin();

    // FUnknown
    tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.AddRef(); }
    uint32 release() override;
    // IPluginBase
    tresult initialize(Steinberg::FUnknown* context) override;
    tresult terminate() override;
    // IComponent
    tresult getControllerClassId(Steinberg::TUID classId) override;
    tresult setIoMode(int32) override { return Steinberg::kResultOk; }
    int32 getBusCount(int32 type, int32 dir) override;
    tresult getBusInfo(int32 type, int32 dir, int32 index, Steinberg::Vst::BusInfo& bus) override;
    tresult getRoutingInfo(Steinberg::Vst::RoutingInfo&, Steinberg::Vst::RoutingInfo&) override {
        return Steinberg::kNotImplemented;
    }
    tresult activateBus(int32 type, int32 dir, int32 index, Steinberg::TBool state) override;
    tresult setActive(Steinberg::TBool) override { return Steinberg::kResultOk; }
    // Component and controller alike.
    tresult setState(Steinberg::IBStream* state) override;
    tresult getState(Steinberg::IBStream* state) override;
    // IAudioProcessor
    tresult setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, int32 numIns,
                               Steinberg::Vst::SpeakerArrangement* outputs, int32 numOuts) override;
    tresult getBusArrangement(int32 dir, int32 index, Steinberg::Vst::SpeakerArrangement& arr) override;
    tresult canProcessSampleSize(int32 symbolicSampleSize) override;
    uint32 getLatencySamples() override;
    tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    tresult setProcessing(Steinberg::TBool) override { return Steinberg::kResultOk; }
    tresult process(Steinberg::Vst::ProcessData& data) override;
    uint32 getTailSamples() override { return 0; }
    // IEditController
    tresult setComponentState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }
    int32 getParameterCount() override { return int32(names_.size()); }
    tresult getParameterInfo(int32 paramIndex, Steinberg::Vst::ParameterInfo& info) override;
    tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, Steinberg::Vst::String128 string) override;
    tresult getParamValueByString(ParamID id, Steinberg::Vst::TChar* string, ParamValue& valueNormalized) override;
    ParamValue normalizedParamToPlain(ParamID, ParamValue valueNormalized) override { return valueNormalized; }
    ParamValue plainParamToNormalized(ParamID, ParamValue plainValue) override { return plainValue; }
    ParamValue getParamNormalized(ParamID id) override;
    tresult setParamNormalized(ParamID id, ParamValue value) override;
    tresult setComponentHandler(Steinberg::Vst::IComponentHandler* handler) override;
    Steinberg::IPlugView* createView(Steinberg::FIDString name) override;
    // IMidiMapping
    tresult getMidiControllerAssignment(int32 busIndex, Steinberg::int16 channel,
                                        Steinberg::Vst::CtrlNumber midiControllerNumber, ParamID& id) override;

    // For the editor view: a parameter edit as a user makes it.
    tresult EditFromView(ParamID id, ParamValue value);

private:
    class Callback;
    void IdleLoop();
    void StopIdle();
    // Where the call's next piece starts after the one at `begin`.
    int32 NextPieceStart(Steinberg::Vst::ProcessData& data, int32 begin) const;
    // Hands the events and parameter points of frames begin..end-1 to the
    // library (offsets outside the call count as its first or last frame).
    void HandOver(Steinberg::Vst::ProcessData& data, int32 begin, int32 end);
    bool TakesBytes(uint32 id) const;

    Steinberg::RefCount refs_;
    Processor::IProcessorFactory* factory_;
    Processor::IProcessor_V9* processor_ = nullptr;
    Callback* callback_ = nullptr;
    std::vector<std::string> names_;  // by id
    std::vector<uint8_t> takesBytes_;
    std::vector<uint8_t> notSaved_;
    std::vector<float> defaults_;
    uint32 presetLoading_ = UINT32_MAX;
    ParamID midiMap_[Steinberg::Vst::kCountCtrlNumber];
    bool initialized_ = false;

    // Audio thread.
    double sampleRate_ = 44100.0;
    int32 blockSize_ = 44;
    std::vector<float> scratch_;  // two channels of one piece, when the host gives no output buffers

    // Non-real-time records.
    std::mutex mutex_;
    Steinberg::Vst::IComponentHandler* handler_ = nullptr;
    // Every byte-valued id with the bytes the library last took for it (its
    // default until then).
    std::map<ParamID, std::string> byteValues_;

    // Idle work.
    std::mutex idleMutex_;
    std::condition_variable idleWake_;
    bool idleStop_ = false;
    std::thread idleThread_;
};

}  // namespace Quillon::vst3plugin
