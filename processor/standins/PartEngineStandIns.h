#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleCloner.h"
#include "processorcore/VoiceHooksInterfaces.h"
#include "samples/SFZMaster.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

namespace standins {

// One silent voice of a stand-in engine: `Inputs` inputs, 2 outputs, no
// records; writes zeros.
template <uint32_t Inputs>
class SilentVoice final : public dsp::UnitModule {
public:
    SilentVoice() : UnitModule("", Inputs, 2, {}) {}
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& context) override {
        for (uint32_t ch = 0; context.outputs && ch < context.numOutputs; ++ch)
            if (float* out = context.outputs[ch])
                std::fill(out, out + context.numFrames, 0.0f);
        return true;
    }
};

// What a stand-in engine remembers of its voices, for the processor's tests.
struct VoiceRecord {
    uint8_t note = 0;
    uint8_t velocity = 0;
    uint8_t playing = 0;   // between StartVoice and EndVoice
    uint8_t released = 0;  // after ReleaseVoice
    uint32_t starts = 0;   // StartVoice calls, legato ones included
};

}  // namespace standins

// STAND-IN for the multi-sample part's engine until the multi-sample layer
// lands: its ids, names, channels, its sample-player master and the surface
// the part wrapper and the processor use, with silent voice players.
//
// 50 ids: voice players 0..45 ("VoicePlayer_Freq" at 7, "ReleaseMode" at
// 34), engine records 46..49 ("LayerTuning" at 49); 16 voices of 9 inputs and
// 2 outputs. The master's "SFZ WT" loader starts while the engine is built and
// runs until it is destroyed (a failed start throws std::system_error). A
// voice counts as free when no loaded slot's player plays it (the stand-in
// kit plays none, so at once); the part is stereo when a loaded microphone
// slot reports two channels or more.
class MultiSampleEngine final : public standins::StandInModule {
public:
    enum Param : uint32_t {
        kVoicePlayerFreq = 7,
        kVoicePlayerReleaseMode = 34,
        kLayerTuning = 49,
        kNumParameters = 50,
    };
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kInputsPerVoice = 9;
    // Range of a voice player's "Freq" in Hz; the processor clamps to it.
    static constexpr float kMinVoicePlayerFrequency = 0.01f;
    static constexpr float kMaxVoicePlayerFrequency = 40000.0f;
    using VoicePlayers = engine::ModuleCloner<standins::SilentVoice<kInputsPerVoice>, kNumVoices>;
    using VoiceRecord = standins::VoiceRecord;

    explicit MultiSampleEngine(const std::string& name);

    // --- The part wrapper's face ------------------------------------------------
    // The transport hand-over to the kit (nothing to hand over here).
    bool Process(const dsp::ProcessContext&) override { return true; }
    VoicePlayers& GetVoicePlayers() noexcept { return voicePlayers_; }
    std::atomic<uint8_t>& GetVoiceLock() noexcept { return voiceLock_; }
    void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato);
    void ReleaseVoice(uint32_t voice) { voices_[voice].released = 1; }
    void EndVoice(uint32_t voice);
    // No loaded slot's player still plays the voice.
    bool IsVoiceFree(uint32_t voice) noexcept;
    bool IsStereo() const noexcept;

    // --- The processor's face ---------------------------------------------------
    // Voice player v's "Freq" as a plain value in Hz (clamped to 0.01..40000);
    // the stand-in also shows the most recent one in its record 7.
    void SetVoicePlayerFrequency(uint32_t voice, float hz) noexcept;
    float GetVoiceFrequency(uint32_t voice) const noexcept { return frequencies_[voice]; }
    // Semitones: the engine's "KeyboardOffset" when its "TuningMode" is 1,
    // otherwise zero. The stand-in has no such records: the offset is set
    // directly.
    float GetKeyboardOffset() const noexcept { return keyboardOffset_; }
    void SetKeyboardOffset(float semitones) noexcept { keyboardOffset_ = semitones; }
    SFZMaster& GetSfzMaster() noexcept { return sfzMaster_; }
    const SFZMaster& GetSfzMaster() const noexcept { return sfzMaster_; }
    const VoiceRecord& GetVoiceRecord(uint32_t voice) const noexcept { return voices_[voice]; }

    void DoInit(uint32_t blockSize, float sampleRate) override { voicePlayers_.Init(blockSize, sampleRate); }
    void DoReset(bool hard) override { voicePlayers_.Reset(hard); }

private:
    VoicePlayers voicePlayers_{""};
    std::atomic<uint8_t> voiceLock_{0};
    std::array<VoiceRecord, kNumVoices> voices_{};
    std::array<float, kNumVoices> frequencies_{};
    float keyboardOffset_ = 0.0f;
    // Its loader touches nothing of the engine but the master.
    SFZMaster sfzMaster_{"MultiSample"};
};

}  // namespace Quillon::Processor
