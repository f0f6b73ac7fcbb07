#pragma once
// The stand-in AAX host's run-time side: one effect instance created through
// procedure 0 with a stand-in controller, its algorithm context built from the
// component's field registrations, and the cycles that hand contexts to the
// native process procedure.
//
// Threads: PrepareCycle, the context's buffers and RunCycle belong to the audio
// thread and never allocate; the parameter, notification, chunk and GUI calls
// belong to one control thread and may run while cycles run. Packets posted
// for a data-in port travel through an atomic word read at the next cycle.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/aaxhost/host/HostDescription.h"

namespace Quillon::aaxhost {

struct InstanceSettings {
    float sampleRate = 48000.0f;
    AAX_EStemFormat inputStem = AAX_eStemFormat_Stereo;
    AAX_EStemFormat outputStem = AAX_eStemFormat_Stereo;
    int32_t maxFrames = 1024;
    uint32_t maxMidiPackets = 1024;  // per node and cycle
};

class HostTransport final : public AAX_ITransport {
public:
    AAX_Result GetCurrentTempo(double* outTempo) const override;
    AAX_Result GetCurrentMeter(int32_t* outNumerator, int32_t* outDenominator) const override;
    AAX_Result IsTransportPlaying(bool* outIsPlaying) const override;
    AAX_Result GetCurrentTickPosition(int64_t* outTickPosition) const override;
    AAX_Result GetCurrentNativeSampleLocation(int64_t* outSampleLocation) const override;
    AAX_Result GetCustomTickPosition(int64_t* outTickPosition, int64_t inSampleLocation) const override;

    // Moves the positions by one cycle when playing.
    void Advance(int32_t frames, float sampleRate);

    static constexpr int64_t kTicksPerQuarter = 960000;
    double tempo = 120.0;
    int32_t meterNumerator = 4;
    int32_t meterDenominator = 4;
    bool playing = false;
    int64_t samplePosition = 0;
    int64_t tickPosition = 0;
    float sampleRate = 48000.0f;
};

class HostMIDINode final : public AAX_IMIDINode {
public:
    HostMIDINode(AAX_EMIDINodeType type, uint32_t capacity, HostTransport* transport);
    AAX_CMidiStream* GetNodeBuffer() override { return &stream_; }
    // Output nodes keep posted packets (up to the capacity) until the next cycle.
    AAX_Result PostMIDIPacket(AAX_CMidiPacket* inPacket) override;
    AAX_ITransport* GetTransport() override { return transport_; }

    AAX_EMIDINodeType Type() const { return type_; }
    void SetPackets(const AAX_CMidiPacket* packets, uint32_t count);
    const std::vector<AAX_CMidiPacket>& Posted() const { return posted_; }
    void ClearPosted() { posted_.clear(); }

private:
    AAX_EMIDINodeType type_;
    std::vector<AAX_CMidiPacket> buffer_;
    std::vector<AAX_CMidiPacket> posted_;
    AAX_CMidiStream stream_{0, nullptr};
    HostTransport* transport_;
};

// A generic container (type 0, no native parent) that records what the view
// asks of it.
class HostViewContainer final : public AAX_IViewContainer {
public:
    struct MouseEvent {
        std::string kind;  // "down", "drag", "up"
        std::string paramID;
        uint32_t modifiers;
    };
    int32_t GetType() override { return AAX_eViewContainer_Type_NULL; }
    void* GetPtr() override { return nullptr; }
    AAX_Result GetModifiers(uint32_t* outModifiers) override;
    AAX_Result SetViewSize(AAX_Point& inSize) override;
    AAX_Result HandleParameterMouseDown(AAX_CParamID inParamID, uint32_t inModifiers) override;
    AAX_Result HandleParameterMouseDrag(AAX_CParamID inParamID, uint32_t inModifiers) override;
    AAX_Result HandleParameterMouseUp(AAX_CParamID inParamID, uint32_t inModifiers) override;

    std::vector<AAX_Point> Sizes() const;
    std::vector<MouseEvent> MouseEvents() const;

private:
    AAX_Result Record(const char* kind, AAX_CParamID id, uint32_t modifiers);
    mutable std::mutex mutex_;
    std::vector<AAX_Point> sizes_;
    std::vector<MouseEvent> mouse_;
};

class HostInstance;

class HostController final : public AAX_IController {
public:
    HostController(HostInstance& instance, const InstanceSettings& settings) : instance_(instance), settings_(settings) {}
    AAX_Result GetSampleRate(float* outSampleRate) const override;
    AAX_Result GetInputStemFormat(AAX_EStemFormat* outStemFormat) const override;
    AAX_Result GetOutputStemFormat(AAX_EStemFormat* outStemFormat) const override;
    AAX_Result GetSignalLatency(int32_t* outSamples) const override;
    AAX_Result SetSignalLatency(int32_t inNumSamples) override;
    AAX_Result PostPacket(AAX_CFieldIndex inFieldIndex, const void* inPayload, uint32_t inPayloadSize) override;
    AAX_Result ParameterUpdated(AAX_CParamID inParameterID, double inNormalizedValue) override;
    AAX_Result TouchParameter(AAX_CParamID inParameterID) override;
    AAX_Result ReleaseParameter(AAX_CParamID inParameterID) override;

    int32_t Latency() const { return latency_.load(); }
    // "touch <id>", "release <id>", "update <id> <value>" in call order.
    std::vector<std::string> Events() const;

private:
    void Record(std::string event);
    HostInstance& instance_;
    InstanceSettings settings_;
    std::atomic<int32_t> latency_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class HostInstance {
public:
    // Creates the effect through procedure 0, initialises it with the
    // controller and resets its private data and data-in port fields.
    HostInstance(const HostEffectDescriptor& effect, const InstanceSettings& settings);
    ~HostInstance();
    HostInstance(const HostInstance&) = delete;
    HostInstance& operator=(const HostInstance&) = delete;

    bool Ok() const { return effect_ != nullptr; }
    const std::string& Error() const { return error_; }
    AAX_IEffectParameters* Effect() const { return effect_; }
    AAX_CProcessProc ProcessProc() const { return processProc_; }
    HostController& Controller() { return controller_; }
    HostTransport& Transport() { return transport_; }
    HostMIDINode* MIDINode(AAX_EMIDINodeType type) const;
    HostViewContainer& ViewContainer() { return view_; }
    const InstanceSettings& Settings() const { return settings_; }
    int32_t InputChannels() const { return int32_t(inputs_.size()); }
    int32_t OutputChannels() const { return int32_t(outputs_.size()); }
    float* Input(int32_t channel) { return inputs_[size_t(channel)].data(); }
    float* Output(int32_t channel) { return outputs_[size_t(channel)].data(); }
    // The context handed to the process procedure: one pointer per field index.
    void* Context() { return fields_.data(); }

    // Audio thread, before a cycle: sample count (clamped to 0..maxFrames),
    // MIDI input packets, pending data-in packets; clears posted output MIDI.
    void PrepareCycle(int32_t frames, const AAX_CMidiPacket* midi, uint32_t midiCount);
    // Audio thread, after a cycle: advances the transport.
    void FinishCycle();

    // Control thread.
    AAX_Result SetParameter(const std::string& id, double value);
    AAX_Result Notify(AAX_CTypeID notification);
    // The whole chunk (header included) as GetChunk writes it.
    AAX_Result SaveChunk(AAX_CTypeID id, std::vector<unsigned char>& bytes);
    // Refuses bytes shorter than a header or than the size their header claims.
    AAX_Result LoadChunk(AAX_CTypeID id, const std::vector<unsigned char>& bytes);
    // Creates the view through procedure 1 and gives it the recording container.
    AAX_Result OpenGUI();
    AAX_Result CloseGUI();
    AAX_Result TimerWakeup();
    AAX_Result GetViewSize(AAX_Point* size);
    std::vector<std::string> ParameterIDs() const;

    // Called by the controller.
    AAX_Result PostPacket(AAX_CFieldIndex field, const void* payload, uint32_t size);

private:
    struct Port {
        AAX_CFieldIndex field;
        std::unique_ptr<int32_t> block;
        std::atomic<int32_t> pending{0};
        std::atomic<bool> hasPending{false};
    };

    InstanceSettings settings_;
    HostController controller_;
    HostTransport transport_;
    HostViewContainer view_;
    const HostEffectDescriptor& descriptor_;
    AAX_CProcessProc processProc_ = nullptr;
    AAX_IEffectParameters* effect_ = nullptr;
    AAX_IEffectGUI* gui_ = nullptr;
    std::string error_;

    std::vector<void*> fields_;
    std::vector<std::vector<float>> inputs_, outputs_;
    std::vector<float*> inputPtrs_, outputPtrs_;
    int32_t numSamples_ = 0;
    float sampleRate_ = 0.0f;
    std::vector<std::unique_ptr<uint64_t[]>> privateBlocks_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<std::unique_ptr<HostMIDINode>> midiNodes_;
};

// Runs one cycle of the process procedure over the given instances (at most
// kMaxInstancesPerCycle, all of one effect), as a host that processes several
// instances per call does.
inline constexpr size_t kMaxInstancesPerCycle = 64;
void RunCycle(AAX_CProcessProc proc, HostInstance* const* instances, size_t count);

}  // namespace Quillon::aaxhost
