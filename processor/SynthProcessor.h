#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DigitalPPMN.h"
#include "dsp/framework/ModuleParam.h"
#include "dsp/framework/ModuleParamSet.h"
#include "dsp/framework/Smoother.h"
#include "log/Log.h"
#include "processor/ConstructionHelper.h"
#include "processor/MtsClient.h"
#include "processor/ProcessorParameters.h"
#include "dsp/framework/ParameterValueWalk.h"
#include "processorsdk/OutputPackets.h"
#include "processorsdk/tools/OutputPacketManager.h"

namespace Quillon::Processor {

// A block of bytes the processor owns (a parameter's byte value).
struct ParameterBlob {
    uint32_t size = 0;
    const void* data = nullptr;
};

// Base of the instrument's processor: the module container of the whole tree
// (Children in template order give the flat ids from 0), followed by the 145
// processor-level parameters (ProcessorParams), plus the master gain
// ("Synth_Master_Volume"), the output meter and the processor hooks.
//
// Lifecycle: the container's cascades visit the children in template order and
// then the processor itself: Init runs every child's Init, then DoInit and
// DoReset(true) here (master gain, output meter, then DoInitProcessor /
// DoResetProcessor of the derived processor); Reset likewise; Terminate runs the
// children's Terminate and then DoTerminate.
//
// SetParameter adds two side effects to the container's store-and-forward:
// "Panic" at 0.5 or more resets the whole tree hard, and "PresetLoading" sets
// the preset-loading flag and, when it falls below 0.5, resets softly and marks
// a preset as loaded; both end in their hooks (OnPanic, OnPresetLoading).
//
// Process renders through ProcessAudioImpl, applies the master gain (a 5 ms
// one-pole ramp after a change, none after a reset) and, when the editor is
// visible, a preset has been loaded, none is loading and the block is not
// offline, meters the output into "VU_LevelLeft"/"VU_LevelRight".
//
// Audio thread: UpdateParameters and Process allocate, lock and throw nothing;
// every buffer is sized in DoInit.
//
// MaxValuePackets/MaxBlobPackets: capacities of the editor feedback lists.
// Instrument: no audio inputs (the only form built).
template <uint32_t MaxValuePackets, uint32_t MaxBlobPackets, bool Instrument, class... Children>
class SynthProcessor : public details::ConstructionHelper<MaxValuePackets, MaxBlobPackets, Instrument, Children...> {
    static_assert(Instrument, "only the instrument form (no audio inputs) is built");
    using Base = details::ConstructionHelper<MaxValuePackets, MaxBlobPackets, Instrument, Children...>;

public:
    using P = ProcessorParams;
    static constexpr uint32_t kNumInputs = 0;
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr double kMasterGainSeconds = 0.005;
    // exp2(dB x this) = 10^(dB / 20).
    static constexpr float kDecibelsToLog2 = 0.1660964f;

    static float DecibelsToGain(float decibels) noexcept { return std::exp2(decibels * kDecibelsToLog2); }

    // head: records i = 0..16, tail: i = 65..144 (ProcessorParameters.h); the
    // 48 per-channel MPE records are added in between. One initialiser per
    // child, as for dsp::ModuleContainer. Without a tuning client:
    template <class... ChildInit>
    SynthProcessor(std::vector<dsp::ModuleParam>&& head, const std::vector<dsp::ModuleParam>& tail, ChildInit&&... init)
        : SynthProcessor(static_cast<const MtsLibrary*>(nullptr), std::move(head), tail,
                         std::forward<ChildInit>(init)...) {}
    //
    // tuning: the tuning library the processor's MTS-ESP client registers
    // with; null: no client (equal temperament, no note filter).
    template <class... ChildInit>
    SynthProcessor(const MtsLibrary* tuning, std::vector<dsp::ModuleParam>&& head,
                   const std::vector<dsp::ModuleParam>& tail, ChildInit&&... init)
        : Base(std::string(), kNumInputs, kNumOutputs, dsp::ModuleParamSet(std::move(head)),
               std::forward<ChildInit>(init)...),
          masterGain(kMasterGainSeconds, 1), outputMeter("DigitalPPM") {
        for (uint32_t i = P::kMpePitchBend0; i < P::kMultiSample1Mic1FilePath; ++i) {
            AddParameter(MakeMpeChannelRecord(i));
            if (i < P::kMpeAftertouch0)
                this->SetParameterPlain(this->FirstOwnId() + i, 0.0f);  // bend centre
        }
        if (tuning)
            mtsClient = std::make_unique<MtsClient>(*tuning);                       // registers with the tuning master
        this->SetParameterPlain(this->FirstOwnId() + P::kSynthMasterVolume, 0.0f);  // 0 dB
        // The output meter's two levels are "Level1" and "Level2".
        outputMeter.params[0].name = "Level1";
        outputMeter.params[1].name = "Level2";
        this->AddParameters(tail);
    }

    // --- Module protocol -----------------------------------------------------
    // The container's store (clamped to 0..1; NaN and unknown ids refused, with
    // no side effect), then the "Panic" and "PresetLoading" side effects.
    bool SetParameter(uint32_t id, float value) override {
        if (!Base::SetParameter(id, value))
            return false;
        const uint32_t first = this->FirstOwnId();
        if (id == first + P::kPanic) {
            if (value >= 0.5f) {
                this->Reset(true);
                OnPanic();
            }
        } else if (id == first + P::kPresetLoading) {
            presetLoading = this->OwnParam(P::kPresetLoading).GetNormalizedValue() >= 0.5f;
            if (!presetLoading) {
                this->Reset(false);
                presetLoaded = true;
            }
            OnPresetLoading(presetLoading);
        }
        return true;
    }

    // Stores a value of "Panic" or "PresetLoading" without its side effect
    // (a write that stays on the side of one half the parameter is on). A
    // "PresetLoading" below one half still says that no load is under way: a
    // shell that only sends the 0 that ends a load gets its meters and editor
    // feedback, without the voices' reset.
    void StoreEventParameter(uint32_t id, float value) {
        if (!Base::SetParameter(id, value))
            return;
        if (id == this->FirstOwnId() + P::kPresetLoading && !presetLoading)
            presetLoaded = true;
    }

    void DoInit(uint32_t blockSize, float sampleRate) override {
        masterGain.SetRate(sampleRate);
        masterGain.UpdateCoefficients();
        gainBuffer.assign(dsp::PaddedBlockSize(blockSize), 0.0f);
        outputMeter.Init(blockSize, sampleRate);
        DoInitProcessor(blockSize, sampleRate);
    }

    void DoReset(bool hard) override {
        masterGain.Reset(DecibelsToGain(this->GetOwnParameterValue(P::kSynthMasterVolume)));
        outputMeter.Reset(hard);
        DoResetProcessor(hard);
    }

    bool UpdateParameters(const dsp::ProcessContext& context) override {
        if (this->IsOwnParameterChanged(P::kGuiVisible))
            guiVisible = this->OwnParam(P::kGuiVisible).GetNormalizedValue() >= 0.5f;
        if (this->IsOwnParameterChanged(P::kSynthMasterVolume)) {
            const float gain = DecibelsToGain(this->GetOwnParameterValue(P::kSynthMasterVolume));
            masterGain.SetTarget(gain);  // also sets the snap threshold; no-op for the present target
        }
        if (mtsClient) {
            const bool master = mtsClient->IsLibraryLoaded() && mtsClient->HasMaster();
            this->OwnParam(P::kMtsHasMaster).StoreNormalized(master ? 1.0f : 0.0f);
        }
        return UpdateProcessorParameters(context);
    }

    bool Process(const dsp::ProcessContext& context) override {
        const bool result = ProcessAudioImpl(context);
        ApplyMasterGain(context);
        if (context.offline == 1 || presetLoading || !presetLoaded || !guiVisible)
            return result;
        dsp::ProcessContext meter = context;
        meter.inputs = context.outputs;
        meter.numInputs = context.numOutputs;
        meter.outputs = nullptr;
        meter.numOutputs = 0;
        outputMeter.RunBlock(meter);
        this->OwnParam(P::kVuLevelLeft).StoreNormalized(outputMeter.GetParameter(0));
        this->OwnParam(P::kVuLevelRight).StoreNormalized(outputMeter.GetParameter(1));
        return result;
    }

    // --- Processor hooks -----------------------------------------------------
    virtual void DoInitProcessor(uint32_t blockSize, float sampleRate) = 0;
    virtual void DoResetProcessor(bool hard) = 0;
    // The block body: renders into output channels 0 and 1.
    virtual bool ProcessAudioImpl(const dsp::ProcessContext& context) = 0;
    // The processor-level parameter update, last step of UpdateParameters.
    virtual bool UpdateProcessorParameters(const dsp::ProcessContext& context) = 0;
    virtual void OnPanic() {}
    virtual void OnPresetLoading(bool /*loading*/) {}
    // Byte values: none by default.
    virtual bool SetParameterBlob(uint32_t /*id*/, const void* /*data*/, uint32_t* /*size*/) { return false; }
    virtual void GetParameterString(uint32_t /*id*/, bool asked, char* text) {
        if (asked && text)
            text[0] = 0;
    }
    virtual uint32_t ReservedProcessorQuery() { return 0; }
    virtual ParameterBlob GetParameterBlob(uint32_t /*id*/) { return {}; }

    // Adds one processor-level record (construction only).
    void AddParameter(const dsp::ModuleParam& record) { this->AddParameters(std::vector<dsp::ModuleParam>{record}); }

    // f(target) for every flat id that a write to `id` passes its value on to:
    // the module ids a processor-level record is linked to, the ids a record
    // of the tree forwards to (an engine's tuning to its oscillators, an
    // effect's mix to its models), and the ids those forward to in turn;
    // nothing for an id that keeps its value to itself.
    template <class F>
    void ForEachLinkedId(uint32_t id, F&& f) {
        struct Visitor final : dsp::IdVisitor {
            explicit Visitor(F& callback) : fn(callback) {}
            void Visit(uint32_t target) override { fn(target); }
            F& fn;
        } visitor(f);
        this->VisitLinkedIds(id, visitor);
    }

    // --- Parameter values by flat id -------------------------------------
    // The tree walk: plain value of `id` into out; nothing for an id beyond the
    // tree and the processor-level records.
    void GetParameterValue(uint32_t id, float& out) noexcept { dsp::WalkParameterValue(*this, id, out); }
    // The processor-level form: the plain value of `id`, 0 for an unknown id.
    float GetParameterValue(uint32_t id) noexcept {
        float out = 0.0f;
        GetParameterValue(id, out);
        return out;
    }

    // --- Editor feedback -----------------------------------------------------
    // Appends a packet (a blob's bytes stay the caller's and must live until
    // the editor has collected the list); a full list drops it, logged at the
    // next hand-out.
    bool PushValuePacket(uint32_t id, float value) noexcept { return outputPackets.PushValue(id, value); }
    bool PushBlobPacket(uint32_t id, uint64_t size, const void* data) noexcept {
        return outputPackets.PushBlob(id, size, data);
    }
    // The lists, emptied by the call; the records stay readable until the
    // next packet is pushed.
    PacketSpan<OutputValuePacket> TakeValuePackets() { return outputPackets.TakeValuePackets(); }
    PacketSpan<OutputBlobPacket> TakeBlobPackets() { return outputPackets.TakeBlobPackets(); }
    const OutputPacketManager<MaxValuePackets, MaxBlobPackets>& GetOutputPackets() const noexcept {
        return outputPackets;
    }

    bool IsGuiVisible() const noexcept { return guiVisible; }
    bool IsPresetLoading() const noexcept { return presetLoading; }
    bool IsPresetLoaded() const noexcept { return presetLoaded; }
    const dsp::SmootherLPF& GetMasterGain() const noexcept { return masterGain; }
    const dsp::DigitalPPMN<2>& GetOutputMeter() const noexcept { return outputMeter; }
    MtsClient* GetMtsClientObject() const noexcept { return mtsClient.get(); }

protected:
    bool guiVisible = false;
    bool presetLoading = false;
    bool presetLoaded = false;
    OutputPacketManager<MaxValuePackets, MaxBlobPackets> outputPackets;

private:
    // Gain over the first numFrames frames of output channels 0 and 1: none at
    // a settled 1, cleared at a settled 0, else the constant or the per-sample
    // ramp (a block of fewer than four frames leaves a moving gain where it is).
    void ApplyMasterGain(const dsp::ProcessContext& context) noexcept {
        if (!context.outputs)
            return;
        const uint32_t n = std::min<uint32_t>(context.numFrames, uint32_t(gainBuffer.size()));
        const uint32_t channels = std::min(context.numOutputs, kNumOutputs);
        if (masterGain.IsSettled()) {
            const float g = float(masterGain.GetCurrent());
            if (g == 1.0f)
                return;
            for (uint32_t ch = 0; ch < channels; ++ch) {
                float* out = context.outputs[ch];
                if (!out)
                    continue;
                if (g == 0.0f) {
                    std::memset(out, 0, sizeof(float) * n);
                } else {
                    for (uint32_t i = 0; i < n; ++i)
                        out[i] *= g;
                }
            }
            return;
        }
        if (n < 4)
            return;
        masterGain.ProcessBlock(gainBuffer.data(), n);
        const float* gain = gainBuffer.data();
        for (uint32_t ch = 0; ch < channels; ++ch) {
            float* out = context.outputs[ch];
            if (!out)
                continue;
            for (uint32_t i = 0; i < n; ++i)
                out[i] *= gain[i];
        }
    }

    dsp::SmootherLPF masterGain;
    dsp::AlignedFloatVector gainBuffer;
    dsp::DigitalPPMN<2> outputMeter;

protected:
    // The tuning client; none until one is created. Declared last so that it is
    // deregistered and deleted first, before the output meter and the tree.
    std::unique_ptr<MtsClient> mtsClient;
};

}  // namespace Quillon::Processor
